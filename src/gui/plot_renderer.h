// Paints the content of one axes (mesh surfaces, curves, box, ticks, labels, title) with a
// QPainter onto any paint device: the plot widget on screen and a QImage in tests and
// benchmarks go through the same code.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <QColor>
#include <QImage>
#include <QMarginsF>
#include <QPainter>
#include <QRectF>
#include <QSize>
#include <QString>

namespace qm::gui {

// A surface over a grid: z(r, c) stored column-major (rows x cols), row r at y[r], column c at
// x[c]. Coordinates that do not match the grid's size fall back to 1, 2, 3, ...
struct MeshData {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> z;
    std::size_t rows = 0;
    std::size_t cols = 0;
    // Values held elsewhere, used in place of z when `owner` is set: a result of a few hundred
    // megabytes is drawn where it lies, kept alive by `owner`, not copied at every drawing.
    std::span<const double> shared;
    std::shared_ptr<const void> owner;

    std::span<const double> values() const {
        return owner ? shared : std::span<const double>(z);
    }
};

struct CurveData {
    std::vector<double> x;
    std::vector<double> y;
    QColor color{0, 0, 255};
};

// What one axes shows, copied out of the graphics model.
struct AxesScene {
    std::vector<MeshData> meshes;
    std::vector<CurveData> curves;
    QString title;
    QColor titleColor{0, 0, 0};
    double titleFontSize = 10;  // points
    QString xlabel;
    QString ylabel;
    QString zlabel;
    std::vector<QColor> colormap;  // empty: the default colour map
    QColor background{255, 255, 255};
    QColor axisColor{0, 0, 0};
};

// The grid lines a mesh draws: indices of its rows (y) and of its columns (x).
struct MeshLines {
    std::vector<std::size_t> rows;
    std::vector<std::size_t> cols;
    // The grid has more points along an edge of the plot box than the edge has pixels: each
    // line stands for the block of grid lines nearest to it (reducedGrid), not for itself.
    bool reduced = false;
};

class PlotRenderer {
public:
    static constexpr double azimuth = -37.5;  // the default 3D view
    static constexpr double elevation = 30;

    // The rows and columns that a mesh of `rows` x `cols` draws in the plot box `box`: all of
    // them, or a regular subset where lines would come closer than about two pixels. A drawn
    // line runs through every grid point between that can show (see linePiece); where the grid
    // has more points than pixels along an edge, the subset stands for blocks of the grid
    // instead, each drawn at its highest value with the range of its values below.
    static MeshLines meshLines(std::size_t rows, std::size_t cols, const QRectF& box);

    // Paints `scene` with its plot box at `box`; ticks, labels and title go around the box, in
    // the room that margins() gives.
    void paint(QPainter& painter, const QRectF& box, const AxesScene& scene) const;
    // The room around the plot box that tick labels, axis labels and the title need.
    static QMarginsF margins();
    // The scene on a white image of `size`, the plot box inset by margins().
    QImage render(const AxesScene& scene, QSize size) const;

private:
    void paint2D(QPainter& painter, const QRectF& box, const AxesScene& scene) const;
    void paint3D(QPainter& painter, const QRectF& box, const AxesScene& scene) const;
};

}  // namespace qm::gui

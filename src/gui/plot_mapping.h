// Data-to-pixel mapping of the plot renderer, as pure functions: axis ranges and ticks, the 3D
// view projection, colour-map lookup, mesh thinning and the finite runs of a curve. Nothing here
// paints, so all of it is testable without a screen.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <QColor>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QString>

namespace qm::gui {

struct Range {
    double lo = 0;
    double hi = 1;
};

// The smallest range holding every finite value; nullopt when no value is finite.
std::optional<Range> finiteRange(std::span<const double> values);

// A range with a length: constant data still gets an axis around its value, and data that
// varies by less than 1e-9 of its size an axis that wide around its middle, so that neighbouring
// ticks differ in their labels. The range may be longer than the largest double.
Range widenedRange(Range r);

// Where v lies along an axis from limits.lo (0) to limits.hi (1), also where the axis is
// longer than the largest double.
double axisFraction(double v, Range limits);

struct Ticks {
    // The data range rounded out to whole steps; where such a step would lie beyond the largest
    // double, the axis ends at the data instead.
    Range limits;
    std::vector<double> values;  // `step` apart, within the limits
    double step = 0.1;
};

// Round ticks (1, 2 or 5 times a power of ten) covering `data` with at most `maxTicks` ticks;
// more where no coarser step is a double.
Ticks niceTicks(Range data, int maxTicks);

// The texts of the ticks. Very large or very small numbers share one power of ten, which the
// axis shows once ("×10⁻⁴"); `exponent` is 0 when there is none.
struct TickLabels {
    std::vector<QString> labels;
    int exponent = 0;
};
TickLabels tickLabels(const Ticks& ticks);
QString exponentLabel(int exponent);  // "×10⁻⁴"

// Screen coordinates of a point of the unit plot box seen from azimuth/elevation (degrees):
// sx to the right, sy upwards, depth towards the viewer.
struct ViewPoint {
    double sx = 0;
    double sy = 0;
    double depth = 0;
};
ViewPoint viewTransform(double azimuthDeg, double elevationDeg, double x, double y, double z);

// Maps the unit plot box [0,1]^3 into a pixel rectangle (y downwards): the projected box is
// stretched to fill the rectangle, as plots fill their axes.
class BoxProjector {
public:
    BoxProjector(double azimuthDeg, double elevationDeg, const QRectF& target);
    QPointF map(double x, double y, double z) const;
    // Distance towards the viewer; larger is nearer.
    double depth(double x, double y, double z) const;

private:
    double az_;
    double el_;
    double scaleX_ = 1;
    double scaleY_ = 1;
    double offsetX_ = 0;
    double offsetY_ = 0;
};

// The 0-based colour-map entry for a value: the colour limits split into `count` equal bins;
// values outside are clamped; constant limits give the middle entry; -1 for a non-finite value.
int colormapIndex(double value, Range limits, int count);

// The colour map used when a figure sets none: 64 entries from dark blue to dark red.
std::vector<QColor> defaultColormap();

// The indices kept when n grid lines must be shown with at most `maxCount` lines: a regular
// stride from the first, always ending with the last. All indices when n <= maxCount.
std::vector<std::size_t> thinnedIndices(std::size_t n, std::size_t maxCount);

// What a drawn mesh line keeps between two of its drawn grid points: a line is drawn through
// every grid point it crosses, but points that cannot show are left out. Of the values strictly
// between positions `from` and `to` (the line's values lie at base[k * step]), the lowest is
// kept when it lies below both ends and the highest when it lies above both, in their order
// along the line; so the drawn line reaches the data's maximum and minimum, however narrow
// the peak, while a piece that only rises or falls costs one segment.
struct LinePiece {
    bool broken = false;                // a value in between is not finite: a gap in the line
    std::size_t count = 0;              // how many of `kept` are used
    std::array<std::size_t, 2> kept{};  // their positions along the line, in order
};
LinePiece linePiece(const double* base, std::size_t step, std::size_t from, std::size_t to);

// Where the grid points that a plot keeps split a grid direction of n points: kept point k
// stands for the points nearer to it than to its neighbours (a point half-way goes to the
// lower one), [bounds[k], bounds[k + 1]). `kept` rises from 0 and ends with n - 1.
std::vector<std::size_t> blockBounds(const std::vector<std::size_t>& kept, std::size_t n);

// A grid of rows x cols values (column-major) reduced to the nodes a plot can show. Node
// (a, b) sits at grid point (rows[a], cols[b]) and stands for its block, the grid rows
// rowBounds[a] to rowBounds[a + 1] (exclusive) by the columns colBounds[b] to colBounds[b + 1];
// it keeps the lowest and the highest finite value of the block, NaN both when there is none.
// Every grid point lies in exactly one block: no extreme of the data is lost, and a node shows
// the whole range of its block, never a sample of it, so no pattern appears that the data
// does not have.
struct ReducedGrid {
    std::vector<std::size_t> rows, cols;
    std::vector<std::size_t> rowBounds, colBounds;
    std::vector<double> low, high;  // node (a, b) at a * cols.size() + b
};
ReducedGrid reducedGrid(std::span<const double> z, std::size_t rows, std::size_t cols,
                        std::vector<std::size_t> keptRows, std::vector<std::size_t> keptCols);

// The runs [begin, end) of consecutive points whose x and y are both finite: a NaN or Inf
// leaves a gap in a curve. Only the common length of x and y counts.
std::vector<std::pair<std::size_t, std::size_t>> finiteRuns(std::span<const double> x,
                                                            std::span<const double> y);

// A polyline in pixels with the points that cannot show dropped: of each run of consecutive
// points within one pixel column only the first, the lowest, the highest and the last are kept,
// so the drawn envelope stays the same while a long curve costs about four points per column.
QPolygonF reducedPolyline(const QPolygonF& pixels);

}  // namespace qm::gui

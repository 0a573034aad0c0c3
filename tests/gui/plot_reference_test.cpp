// Plots of results that a plot box can show line by line, and curves, look exactly as the
// pictures in reference/: the renderer must not change them while it learns to draw larger
// results. Run with QM_WRITE_REFERENCE=<folder> to write the pictures there instead of comparing,
// when a change of the look is meant.
#include "gui/plot_renderer.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

namespace qm::gui {
namespace {

// Both ends are included: steps(0, 1.5, 151) advances by 0.01 and its last value is 1.5. A single
// value takes the start, because dividing by n - 1 would then give 0/0. With n zero the result is
// empty.
std::vector<double> steps(double a, double b, std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) {
        v[k] = n == 1 ? a : a + (b - a) * static_cast<double>(k) / static_cast<double>(n - 1);
    }
    return v;
}

// Samples f on a grid whose columns run over x in [0, 1] and whose rows run over time in [0, 1.5],
// so each f must accept those ranges.
AxesScene surface(std::size_t rows, std::size_t cols, const std::function<double(double, double)>& f,
                  const char* title) {
    MeshData mesh;
    mesh.x = steps(0, 1, cols);
    mesh.y = steps(0, 1.5, rows);
    mesh.rows = rows;
    mesh.cols = cols;
    mesh.z.resize(rows * cols);
    for (std::size_t c = 0; c < cols; ++c) {
        // Values lie column by column, so rows is the stride: with 151 rows, row 2 of column 1 is
        // element 153.
        for (std::size_t r = 0; r < rows; ++r) mesh.z[r + c * rows] = f(mesh.x[c], mesh.y[r]);
    }
    AxesScene scene;
    scene.meshes.push_back(std::move(mesh));
    scene.title = title;
    scene.titleColor = QColor(0, 0, 255);
    scene.xlabel = "x";
    scene.ylabel = "t";
    return scene;
}

// A density pulse that moves and decays, as the Default set leaves it, and its total.
double pulse(double x, double t) {
    // The crest starts at x = 0.05 and reaches 0.65 at t = 1.5, while its height falls from 15 to
    // about 2.5.
    const double d = (x - 0.05 - 0.4 * t) / 0.08;
    return 15 * std::exp(-1.2 * t - d * d);
}
double total(double x, double t) { return 0.6 * std::exp(-t) * (1 - 0.8 * x * x); }

double peaks(double x, double y) {
    // Stretches the grid's [0, 1] and [0, 1.5] to [-3, 3] on both axes before the formula is
    // applied.
    x = 6 * x - 3;
    y = 4 * y - 3;
    return 3 * (1 - x) * (1 - x) * std::exp(-x * x - (y + 1) * (y + 1)) -
           10 * (x / 5 - x * x * x - std::pow(y, 5)) * std::exp(-x * x - y * y) -
           std::exp(-(x + 1) * (x + 1) - y * y) / 3;
}

double holed(double x, double t) {
    // On the 40 by 40 grid this blanks columns 14 to 25 and rows 15 to 24, counted from 0, which
    // leaves finite values all round the hole.
    if (std::abs(x - 0.5) < 0.15 && std::abs(t - 0.75) < 0.2) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return x + t;
}

AxesScene curve() {
    AxesScene scene;
    CurveData c;
    c.x = steps(0, 1.5, 151);
    for (double t : c.x) c.y.push_back(0.6 * std::exp(-t) + 0.05 * std::sin(12 * t));
    scene.curves.push_back(std::move(c));
    scene.title = "Population 1:  Total Population";
    scene.titleColor = QColor(0, 0, 255);
    scene.xlabel = "t";
    return scene;
}

// The scene is a function, so each one is built only when the loop reaches it. The file name
// serves for reading, for writing and for the failure trace.
struct Picture {
    const char* file;
    std::function<AxesScene()> scene;
    QSize size;
};

// An axes of the main window at its first size, and a large one.
const QSize kWindowAxes(448, 312);
const QSize kLarge(800, 600);

const std::vector<Picture>& pictures() {
    static const std::vector<Picture> all = {
        {"density_151x101_window.png",
         [] { return surface(151, 101, pulse, "Population 1:  Population Density"); },
         kWindowAxes},
        {"density_151x101_large.png",
         [] { return surface(151, 101, pulse, "Population 1:  Population Density"); }, kLarge},
        {"total_151x101_window.png",
         [] { return surface(151, 101, total, "Population 1:  Total Population"); },
         kWindowAxes},
        {"density_301x201_large.png",
         [] { return surface(301, 201, pulse, "Population 1:  Population Density"); }, kLarge},
        {"peaks_49x49_large.png", [] { return surface(49, 49, peaks, "peaks"); }, kLarge},
        {"holed_40x40_window.png", [] { return surface(40, 40, holed, "gaps"); }, kWindowAxes},
        {"curve_151_window.png", curve, kWindowAxes},
        {"empty_window.png",
         [] {
             // Without meshes or curves, only the axes and the title are left to compare.
             AxesScene scene;
             scene.title = "Population 1:  Population Density";
             scene.titleColor = QColor(0, 0, 255);
             return scene;
         },
         kWindowAxes},
    };
    return all;
}

TEST(PlotReference, SmallResultsLookAsTheyDid) {
    const QDir references(QString(QM_TEST_SOURCE_DIR) + "/gui/reference");
    const char* writeTo = std::getenv("QM_WRITE_REFERENCE");
    for (const Picture& p : pictures()) {
        SCOPED_TRACE(p.file);
        const QImage drawn =
            PlotRenderer().render(p.scene(), p.size).convertToFormat(QImage::Format_ARGB32);
        // An empty variable counts as unset, so the test then compares as usual.
        if (writeTo != nullptr && *writeTo != '\0') {
            QDir().mkpath(writeTo);
            EXPECT_TRUE(drawn.save(QDir(writeTo).filePath(p.file)));
            // Skips the comparison, so pictures can be written before any reference exists.
            continue;
        }
        const QImage expected =
            QImage(references.filePath(p.file)).convertToFormat(QImage::Format_ARGB32);
        // A file that cannot be loaded gives a null image, which stays null through the
        // conversion. The assertion ends the whole test, so later pictures are not compared.
        ASSERT_FALSE(expected.isNull()) << "missing reference picture";
        // Must hold before the loop, which reads both images at coordinates bounded by the drawn
        // one alone.
        ASSERT_EQ(drawn.size(), expected.size());
        // Counting instead of stopping at the first mismatch lets the failure tell how much
        // changed. There is no tolerance: one differing pixel fails.
        int differing = 0;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) differing += drawn.pixel(x, y) != expected.pixel(x, y);
        }
        EXPECT_EQ(differing, 0);
    }
}

}  // namespace
}  // namespace qm::gui

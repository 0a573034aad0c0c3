#include "gui/plot_renderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include <QDir>
#include <QPolygonF>

#include <gtest/gtest.h>

#include "gui/plot_mapping.h"

namespace qm::gui {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
const QSize imageSize(800, 600);

// Saves the image where the test run keeps its artifacts, for a person to look at.
void saveArtifact(const QImage& image, const char* name) {
    const char* dir = std::getenv("QM_TEST_ARTIFACTS");
    if (dir == nullptr || *dir == '\0') {
        return;
    }
    QDir().mkpath(dir);
    EXPECT_TRUE(image.save(QDir(dir).filePath(name)));
}

std::vector<double> linspace(double a, double b, std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) {
        v[k] = n == 1 ? a : a + (b - a) * static_cast<double>(k) / static_cast<double>(n - 1);
    }
    return v;
}

MeshData meshOf(std::vector<double> x, std::vector<double> y,
                const std::function<double(double, double)>& f) {
    MeshData mesh;
    mesh.rows = y.size();
    mesh.cols = x.size();
    mesh.z.resize(mesh.rows * mesh.cols);
    for (std::size_t c = 0; c < mesh.cols; ++c) {
        for (std::size_t r = 0; r < mesh.rows; ++r) {
            mesh.z[r + c * mesh.rows] = f(x[c], y[r]);
        }
    }
    mesh.x = std::move(x);
    mesh.y = std::move(y);
    return mesh;
}

double peaks(double x, double y) {
    return 3 * (1 - x) * (1 - x) * std::exp(-x * x - (y + 1) * (y + 1)) -
           10 * (x / 5 - x * x * x - std::pow(y, 5)) * std::exp(-x * x - y * y) -
           std::exp(-(x + 1) * (x + 1) - y * y) / 3;
}

AxesScene titled(const char* title) {
    AxesScene scene;
    scene.title = title;
    scene.titleColor = QColor(0, 0, 255);
    return scene;
}

bool isSaturated(QRgb p) {
    int hi = std::max({qRed(p), qGreen(p), qBlue(p)});
    int lo = std::min({qRed(p), qGreen(p), qBlue(p)});
    return hi - lo > 90;
}

bool isRed(QRgb p) { return qRed(p) > 200 && qGreen(p) < 90 && qBlue(p) < 90; }
bool isBlue(QRgb p) { return qBlue(p) > 200 && qRed(p) < 90 && qGreen(p) < 90; }

std::size_t countPixels(const QImage& image, const std::function<bool(QRgb)>& test,
                        const QPolygonF& within = {}) {
    std::size_t count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!within.isEmpty() && !within.containsPoint(QPointF(x, y), Qt::OddEvenFill)) {
                continue;
            }
            count += test(image.pixel(x, y)) ? 1 : 0;
        }
    }
    return count;
}

QRectF plotBox() {
    return QRectF(QPointF(0, 0), QSizeF(imageSize)).marginsRemoved(PlotRenderer::margins());
}

TEST(PlotRenderer, MeshOfPeaksShowsColouredEdges) {
    AxesScene scene = titled("Population 1:  Population Density");
    scene.meshes.push_back(meshOf(linspace(-3, 3, 49), linspace(-3, 3, 49), peaks));
    scene.xlabel = "x";
    scene.ylabel = "t";
    QImage image = PlotRenderer().render(scene, imageSize);
    saveArtifact(image, "mesh_peaks.png");
    EXPECT_GT(countPixels(image, isSaturated), 5000u);

    // About the size of an axes in the main window.
    QImage small = PlotRenderer().render(scene, QSize(440, 300));
    saveArtifact(small, "mesh_peaks_small.png");
    EXPECT_GT(countPixels(small, isSaturated), 1000u);
}

TEST(PlotRenderer, NearerQuadsHideWhatLiesBehind) {
    // A ridge across the front of a flat floor: floor edges (red) must not show through it.
    AxesScene scene;
    scene.colormap = {QColor(255, 0, 0), QColor(0, 160, 0)};
    std::vector<double> g = linspace(0, 1, 5);
    scene.meshes.push_back(meshOf(g, g, [](double, double y) {
        return y == 0 ? 0.5 : y == 0.25 ? 1.0 : 0.0;
    }));
    QImage image = PlotRenderer().render(scene, imageSize);
    saveArtifact(image, "mesh_ridge.png");

    BoxProjector projector(PlotRenderer::azimuth, PlotRenderer::elevation, plotBox());
    // The ridge's front face, shrunk so that anti-aliased edges around it do not count.
    QPolygonF face{projector.map(0.05, 0.02, 0.55), projector.map(0.95, 0.02, 0.55),
                   projector.map(0.95, 0.23, 0.95), projector.map(0.05, 0.23, 0.95)};
    std::size_t floorBehindFace = 0;
    for (double x : linspace(0, 1, 21)) {
        for (double y : linspace(0.5, 1, 11)) {
            floorBehindFace += face.containsPoint(projector.map(x, y, 0), Qt::OddEvenFill);
        }
    }
    ASSERT_GT(floorBehindFace, 20u) << "the face must stand before part of the floor";
    EXPECT_EQ(countPixels(image, isRed, face), 0u);
    EXPECT_GT(countPixels(image, isRed), 200u) << "the floor in front of nothing is seen";
}

TEST(PlotRenderer, EachEdgeTakesTheColourOfThePointItStartsFrom) {
    // One peak on a flat floor, low blue and high red: the edge that leaves the peak towards
    // larger x is red, though the quad nearer the eye that shares it starts on the floor.
    AxesScene scene;
    scene.colormap = {QColor(0, 0, 255), QColor(255, 0, 0)};
    std::vector<double> g = linspace(0, 1, 5);
    scene.meshes.push_back(
        meshOf(g, g, [](double x, double y) { return x == 0.5 && y == 0.5 ? 1.0 : 0.0; }));
    QImage image = PlotRenderer().render(scene, imageSize);
    saveArtifact(image, "mesh_peak.png");

    BoxProjector projector(PlotRenderer::azimuth, PlotRenderer::elevation, plotBox());
    auto colourAlong = [&](std::array<double, 3> from, std::array<double, 3> to) {
        std::size_t red = 0, blue = 0;
        for (double f : linspace(0.3, 0.7, 9)) {
            QRgb c = image.pixel(projector
                                     .map(from[0] + f * (to[0] - from[0]),
                                          from[1] + f * (to[1] - from[1]),
                                          from[2] + f * (to[2] - from[2]))
                                     .toPoint());
            red += qRed(c) > 150 && qBlue(c) < 150;
            blue += qBlue(c) > 150 && qRed(c) < 150;
        }
        return std::pair(red, blue);
    };
    auto [fromPeakRed, fromPeakBlue] = colourAlong({0.5, 0.5, 1}, {0.75, 0.5, 0});
    EXPECT_GE(fromPeakRed, 4u);
    EXPECT_EQ(fromPeakBlue, 0u);
    auto [toPeakRed, toPeakBlue] = colourAlong({0.5, 0.25, 0}, {0.5, 0.5, 1});
    EXPECT_EQ(toPeakRed, 0u);
    EXPECT_GE(toPeakBlue, 4u);
}

TEST(PlotRenderer, ConstantSurfaceUsesOneColour) {
    AxesScene scene;
    scene.colormap = {QColor(255, 0, 0), QColor(0, 0, 255), QColor(0, 160, 0)};
    scene.meshes.push_back(meshOf(linspace(0, 1, 20), linspace(0, 2, 30),
                                  [](double, double) { return 4.0; }));
    QImage image = PlotRenderer().render(scene, imageSize);
    saveArtifact(image, "mesh_constant.png");
    EXPECT_GT(countPixels(image, isBlue), 1000u);
    EXPECT_EQ(countPixels(image, isRed), 0u);
}

TEST(PlotRenderer, NaNAndInfLeaveGapsInTheMesh) {
    AxesScene scene = titled("gaps");
    scene.meshes.push_back(meshOf(linspace(0, 1, 40), linspace(0, 1, 40), [](double x, double y) {
        if (std::abs(x - 0.5) < 0.15 && std::abs(y - 0.5) < 0.15) {
            return nan;
        }
        if (x > 0.8 && y < 0.2) {
            return x > 0.9 ? -inf : inf;
        }
        return x + y;  // a tilted plane hides no part of itself
    }));
    QImage image = PlotRenderer().render(scene, imageSize);
    saveArtifact(image, "mesh_gaps.png");
    EXPECT_GT(countPixels(image, isSaturated), 2000u);

    // The middle of the hole shows no edge.
    BoxProjector projector(PlotRenderer::azimuth, PlotRenderer::elevation, plotBox());
    QPointF centre = projector.map(0.5, 0.5, 0.5);
    QPolygonF spot{centre + QPointF(-4, -4), centre + QPointF(4, -4), centre + QPointF(4, 4),
                   centre + QPointF(-4, 4)};
    EXPECT_EQ(countPixels(image, isSaturated, spot), 0u);
}

// Every finite value is drawn, however large and however few. The density of a run whose
// numbers overflow, -1e308 in its first row and NaN after, shows that row as a line at its
// height; a lone finite value among NaN is a dot; and numbers over the whole range of the
// doubles make a surface.
TEST(PlotRenderer, EveryFiniteValueIsDrawn) {
    const std::vector<double> x = linspace(0, 1, 30), t = linspace(0, 1.5, 20);
    BoxProjector projector(PlotRenderer::azimuth, PlotRenderer::elevation, plotBox());
    // Whether a coloured pixel lies within two pixels of the point of the plot box.
    const auto colouredNear = [&](const QImage& image, double px, double py, double pz) {
        const QPoint centre = projector.map(px, py, pz).toPoint();
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                if (isSaturated(image.pixel(centre + QPoint(dx, dy)))) return true;
            }
        }
        return false;
    };

    AxesScene overflowed = titled("overflowed");
    overflowed.meshes.push_back(meshOf(x, t, [](double, double time) {
        return time == 0 ? -1e308 : nan;
    }));
    QImage image = PlotRenderer().render(overflowed, imageSize);
    saveArtifact(image, "mesh_first_row_only.png");
    // The constant's axis runs from -1.1e308 to -0.9e308: the row is at half height.
    for (double along : {0.1, 0.3, 0.5, 0.7, 0.9}) {
        EXPECT_TRUE(colouredNear(image, along, 0, 0.5)) << "at x = " << along;
    }

    AxesScene lone;
    lone.meshes.push_back(meshOf(x, t, [&](double xv, double time) {
        return xv == x[15] && time == t[10] ? 5.0 : nan;
    }));
    image = PlotRenderer().render(lone, imageSize);
    saveArtifact(image, "mesh_lone_value.png");
    // A dot of the colour map's middle, a light green, on the white and grey of the axes.
    const auto coloured = [](QRgb p) {
        return std::max({qRed(p), qGreen(p), qBlue(p)}) -
                   std::min({qRed(p), qGreen(p), qBlue(p)}) > 40;
    };
    EXPECT_GT(countPixels(image, coloured), 3u);
    EXPECT_LT(countPixels(image, coloured), 100u);

    AxesScene spread = titled("spread");
    spread.meshes.push_back(meshOf(x, t, [](double xv, double time) {
        return time > 1 && xv > 0.5 ? nan : (2 * xv - 1) * 1.7e308;
    }));
    image = PlotRenderer().render(spread, imageSize);
    saveArtifact(image, "mesh_whole_range.png");
    EXPECT_GT(countPixels(image, isSaturated), 3000u);
}

TEST(PlotRenderer, DegenerateMeshesRender) {
    struct Case {
        const char* name;
        std::size_t rows, cols;
        bool coloured;
    };
    for (Case c : {Case{"1x1", 1, 1, true}, Case{"1xN", 1, 30, true}, Case{"Nx1", 30, 1, true},
                   Case{"empty", 0, 0, false}}) {
        AxesScene scene = titled(c.name);
        scene.titleColor = Qt::black;
        scene.meshes.push_back(meshOf(linspace(0, 1, c.cols), linspace(0, 1, c.rows),
                                      [](double x, double y) { return x * x - y; }));
        QImage image = PlotRenderer().render(scene, imageSize);
        EXPECT_EQ(countPixels(image, isSaturated) > 0, c.coloured) << c.name;
        if (c.rows == 1 && c.cols > 1) {
            saveArtifact(image, "mesh_one_row.png");
        }
    }
}

TEST(PlotRenderer, MismatchedOrMissingDataDoesNotCrash) {
    AxesScene scene;
    MeshData shortZ;
    shortZ.rows = 10;
    shortZ.cols = 10;
    shortZ.z.assign(7, 1.0);  // fewer values than the grid: drawn as nothing
    scene.meshes.push_back(shortZ);
    MeshData wrongX = meshOf(linspace(0, 1, 5), linspace(0, 1, 5), [](double, double) {
        return 1.0;
    });
    wrongX.x.resize(3);  // coordinates that do not fit fall back to 1, 2, 3, ...
    scene.meshes.push_back(wrongX);
    QImage image = PlotRenderer().render(scene, imageSize);
    EXPECT_FALSE(image.isNull());

    AxesScene allNaN;
    allNaN.meshes.push_back(meshOf(linspace(0, 1, 8), linspace(0, 1, 8),
                                   [](double, double) { return nan; }));
    EXPECT_EQ(countPixels(PlotRenderer().render(allNaN, imageSize), isSaturated), 0u);
}

TEST(PlotRenderer, LargeMeshRendersThinned) {
    AxesScene scene = titled("1001 x 1001");
    std::vector<double> g = linspace(-3, 3, 1001);
    scene.meshes.push_back(meshOf(g, g, peaks));
    QImage image = PlotRenderer().render(scene, imageSize);
    saveArtifact(image, "mesh_1001.png");
    EXPECT_GT(countPixels(image, isSaturated), 5000u);
}

// A dense run carrying a narrow pulse that moves across the sizes while its crest rises
// slowly: a smooth ridge a few grid points wide, narrower than the spacing of the lines that a
// mesh of this size can draw. Time, size and height run over [0, 1], [0, 1] and [0, 100], so
// that the axes show exactly those ranges.
MeshData movingPulse(std::size_t rows, std::size_t cols, double width) {
    return meshOf(linspace(0, 1, cols), linspace(0, 1, rows), [width](double x, double t) {
        const double d = (x - (0.8 - 0.6 * t)) / width;
        return (92 + 8 * t) * std::exp(-d * d);
    });
}

// The pulse drawn in two colours, the lines its mesh draws, and whether something is drawn
// within a pixel of a point.
struct DrawnPulse {
    DrawnPulse(MeshData pulse, const char* artifact) {
        scene.colormap = {QColor(0, 0, 255), QColor(255, 0, 0)};
        scene.meshes.push_back(std::move(pulse));
        image = PlotRenderer().render(scene, imageSize);
        saveArtifact(image, artifact);
        lines = PlotRenderer::meshLines(mesh().rows, mesh().cols, plotBox());
    }
    const MeshData& mesh() const { return scene.meshes.front(); }
    double z(std::size_t r, std::size_t c) const { return mesh().z[r + c * mesh().rows]; }
    bool drawnAt(double x, double y, double height) const {
        const QPoint p = projector.map(x, y, height / 100).toPoint();
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                if (isSaturated(image.pixel(p.x() + dx, p.y() + dy))) return true;
            }
        }
        return false;
    }

    AxesScene scene;
    QImage image;
    MeshLines lines;
    BoxProjector projector{PlotRenderer::azimuth, PlotRenderer::elevation, plotBox()};
};

// Up to one grid point per pixel, each drawn line runs through the points of its own row or
// column that can show: it reaches its maximum where the data has it.
TEST(PlotRenderer, EveryDrawnLineOfADenseMeshReachesItsMaximumOnANarrowMovingPulse) {
    const DrawnPulse drawn(movingPulse(301, 401, 0.001), "mesh_moving_pulse_lines.png");
    const MeshData& mesh = drawn.mesh();
    const MeshLines& lines = drawn.lines;
    ASSERT_FALSE(lines.reduced) << "the test needs lines through their own points";
    ASSERT_LT(lines.rows.size(), mesh.rows * 2 / 3) << "the test needs a thinned mesh";
    ASSERT_LT(lines.cols.size(), mesh.cols * 2 / 3);
    auto z = [&](std::size_t r, std::size_t c) { return drawn.z(r, c); };
    // Something is drawn at the point where a line reaches its maximum.
    auto drawnAt = [&](std::size_t r, std::size_t c) {
        return drawn.drawnAt(mesh.x[c], mesh.y[r], z(r, c));
    };
    std::size_t rowLines = 0, rowsReaching = 0;
    for (std::size_t r : lines.rows) {
        std::size_t top = 0;
        for (std::size_t c = 0; c < mesh.cols; ++c) {
            if (z(r, c) > z(r, top)) top = c;
        }
        ++rowLines;
        rowsReaching += drawnAt(r, top);
    }
    std::size_t colLines = 0, colsReaching = 0;
    for (std::size_t c : lines.cols) {
        std::size_t top = 0;
        for (std::size_t r = 0; r < mesh.rows; ++r) {
            if (z(r, c) > z(top, c)) top = r;
        }
        if (z(top, c) < 50) continue;  // a size the pulse never reaches
        ++colLines;
        colsReaching += drawnAt(top, c);
    }
    EXPECT_EQ(rowsReaching, rowLines);
    EXPECT_GT(colLines, 50u);
    EXPECT_EQ(colsReaching, colLines);
}

// Beyond one grid point per pixel, each drawn line stands for the block of lines nearest to
// it: at each of its points it reaches the highest value of that point's block, so the crest
// of the pulse is drawn on every line, as high as any of the lines it stands for has it.
TEST(PlotRenderer, EveryDrawnLineOfAReducedMeshReachesTheMaximumOfTheLinesItStandsFor) {
    const DrawnPulse drawn(movingPulse(1001, 2001, 0.002), "mesh_moving_pulse.png");
    const MeshData& mesh = drawn.mesh();
    const MeshLines& lines = drawn.lines;
    ASSERT_TRUE(lines.reduced) << "the test needs more grid points than pixels";
    ASSERT_LT(lines.rows.size(), mesh.rows / 3);
    ASSERT_LT(lines.cols.size(), mesh.cols / 3);
    const std::vector<std::size_t> rowBounds = blockBounds(lines.rows, mesh.rows);
    const std::vector<std::size_t> colBounds = blockBounds(lines.cols, mesh.cols);
    // The drawn line of the block [first, last) that holds `k`.
    auto lineOf = [](const std::vector<std::size_t>& bounds, std::size_t k) {
        return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), k) -
                                        bounds.begin()) - 1;
    };
    // The highest value of the block of rows (or columns) [first, last) across the grid is
    // drawn where the lines of its block cross.
    auto reaches = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
        std::size_t topRow = r0, topColumn = c0;
        for (std::size_t c = c0; c < c1; ++c) {
            for (std::size_t r = r0; r < r1; ++r) {
                if (drawn.z(r, c) > drawn.z(topRow, topColumn)) {
                    topRow = r;
                    topColumn = c;
                }
            }
        }
        const double top = drawn.z(topRow, topColumn);
        return std::pair(top, drawn.drawnAt(mesh.x[lines.cols[lineOf(colBounds, topColumn)]],
                                            mesh.y[lines.rows[lineOf(rowBounds, topRow)]], top));
    };
    std::size_t rowLines = 0, rowsReaching = 0;
    for (std::size_t a = 0; a < lines.rows.size(); ++a) {
        ++rowLines;
        rowsReaching += reaches(rowBounds[a], rowBounds[a + 1], 0, mesh.cols).second;
    }
    std::size_t colLines = 0, colsReaching = 0;
    for (std::size_t b = 0; b < lines.cols.size(); ++b) {
        const auto [top, reached] = reaches(0, mesh.rows, colBounds[b], colBounds[b + 1]);
        if (top < 50) continue;  // sizes the pulse never reaches
        ++colLines;
        colsReaching += reached;
    }
    EXPECT_EQ(rowsReaching, rowLines);
    EXPECT_GT(colLines, 50u);
    EXPECT_EQ(colsReaching, colLines);
}

// A result of 200,001 times that is flat but for one value: the peak is drawn at its height,
// however many times lie between the drawn lines.
TEST(PlotRenderer, ALonePeakAmongManyTimesIsDrawnAtItsHeight) {
    const std::size_t peakRow = 123457, peakColumn = 37;
    AxesScene scene;
    scene.colormap = {QColor(0, 0, 255), QColor(255, 0, 0)};
    scene.meshes.push_back(meshOf(linspace(0, 1, 101), linspace(0, 1, 200001),
                                  [](double, double) { return 0.0; }));
    MeshData& mesh = scene.meshes.front();
    mesh.z[peakRow + peakColumn * mesh.rows] = 100;
    const QImage image = PlotRenderer().render(scene, imageSize);
    saveArtifact(image, "mesh_lone_peak.png");

    const MeshLines lines = PlotRenderer::meshLines(mesh.rows, mesh.cols, plotBox());
    ASSERT_TRUE(lines.reduced);
    const std::vector<std::size_t> bounds = blockBounds(lines.rows, mesh.rows);
    const std::size_t line =
        static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), peakRow) -
                                 bounds.begin()) - 1;
    BoxProjector projector(PlotRenderer::azimuth, PlotRenderer::elevation, plotBox());
    const QPoint top =
        projector.map(mesh.x[peakColumn], mesh.y[lines.rows[line]], 1).toPoint();
    std::size_t drawn = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) drawn += isSaturated(image.pixel(top + QPoint(dx, dy)));
    }
    EXPECT_GT(drawn, 0u);
}

// Values that swing between -1 and 1 from one time to the next, with a period of 7 times or of
// 2: each drawn point shows the whole swing of the times it stands for, so both draw the same
// band, where lines through single times would show slow waves that are not in the data.
TEST(PlotRenderer, AFastSwingDrawsAsTheBandItFills) {
    const std::vector<double> swing7 = {1, -1, 0.2, 0.7, -0.5, 0.3, -0.8};
    auto render = [](const std::function<double(std::size_t)>& at) {
        AxesScene scene;
        MeshData mesh = meshOf(linspace(0, 1, 21), linspace(0, 1.5, 200001),
                               [](double, double) { return 0.0; });
        for (std::size_t c = 0; c < mesh.cols; ++c) {
            for (std::size_t r = 0; r < mesh.rows; ++r) mesh.z[r + c * mesh.rows] = at(r);
        }
        scene.meshes.push_back(std::move(mesh));
        return PlotRenderer().render(scene, imageSize);
    };
    const QImage seven = render([&](std::size_t r) { return swing7[r % 7]; });
    const QImage two = render([](std::size_t r) { return r % 2 == 0 ? 1.0 : -1.0; });
    saveArtifact(seven, "mesh_swing.png");
    EXPECT_GT(countPixels(seven, isSaturated), 5000u);
    EXPECT_TRUE(seven == two);
}

TEST(PlotRenderer, CurveInItsColourWithGaps) {
    AxesScene scene;
    scene.title = "Population 1:  Total Population";
    scene.titleColor = Qt::black;
    scene.xlabel = "t";
    CurveData curve;
    curve.x = linspace(0, 1.5, 151);
    for (double t : curve.x) {
        curve.y.push_back(t > 0.6 && t < 0.7 ? nan : t > 1.2 && t < 1.25 ? inf
                                                                         : std::exp(-t) + t * t);
    }
    scene.curves.push_back(curve);
    QImage image = PlotRenderer().render(scene, imageSize);
    saveArtifact(image, "curve.png");
    EXPECT_GT(countPixels(image, isBlue), 400u);

    CurveData none;
    none.x = {1, 2, 3};
    none.y = {nan, inf, -inf};
    AxesScene empty;
    empty.curves.push_back(none);
    EXPECT_EQ(countPixels(PlotRenderer().render(empty, imageSize), isBlue), 0u);
}

TEST(PlotRenderer, DenseCurveShowsItsEnvelope) {
    AxesScene scene;
    CurveData curve;
    for (int k = 0; k < 200000; ++k) {
        curve.x.push_back(k * 1e-5);
        curve.y.push_back(std::sin(k * 3e-5) + 0.2 * std::sin(k * 0.7));
    }
    scene.curves.push_back(curve);
    QImage image = PlotRenderer().render(scene, imageSize);
    saveArtifact(image, "curve_dense.png");
    // The fast wiggle fills a band around the slow wave.
    EXPECT_GT(countPixels(image, isBlue), 20000u);
}

TEST(PlotRenderer, SinglePointCurveIsVisible) {
    AxesScene scene;
    CurveData point;
    point.x = {0};
    point.y = {2.5e-4};
    scene.curves.push_back(point);
    QImage image = PlotRenderer().render(scene, imageSize);
    saveArtifact(image, "curve_point.png");
    EXPECT_GT(countPixels(image, isBlue), 3u);
}

TEST(PlotRenderer, EmptyAxesShowBoxAndTitle) {
    AxesScene scene = titled("Population 1:  Population Density");
    QImage image = PlotRenderer().render(scene, imageSize);
    saveArtifact(image, "axes_empty.png");
    EXPECT_GT(countPixels(image, isBlue), 50u);  // the title
    QRectF box = plotBox();
    // The box's frame is dark, its inside white.
    QRgb frame = image.pixel(static_cast<int>(box.center().x()), static_cast<int>(box.bottom()));
    EXPECT_LT(qGray(frame), 128);
    QRgb inside = image.pixel(box.center().toPoint());
    EXPECT_EQ(qGray(inside), 255);
}

TEST(PlotRenderer, TinyTargetsDrawNothingAndDoNotCrash) {
    AxesScene scene = titled("tiny");
    scene.meshes.push_back(meshOf(linspace(0, 1, 50), linspace(0, 1, 50), peaks));
    for (QSize size : {QSize(1, 1), QSize(90, 80), QSize(120, 100)}) {
        QImage image = PlotRenderer().render(scene, size);
        EXPECT_EQ(image.size(), size);
    }
}

}  // namespace
}  // namespace qm::gui

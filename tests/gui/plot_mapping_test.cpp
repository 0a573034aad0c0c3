#include "gui/plot_mapping.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::gui {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(FiniteRange, IgnoresNaNAndInf) {
    std::vector<double> values{nan, 3, -inf, -2, inf, 7, nan};
    auto range = finiteRange(values);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->lo, -2);
    EXPECT_EQ(range->hi, 7);
}

TEST(FiniteRange, NoneWithoutFiniteValues) {
    EXPECT_FALSE(finiteRange(std::vector<double>{}));
    EXPECT_FALSE(finiteRange(std::vector<double>{nan, inf, -inf}));
}

struct TickCase {
    Range data;
    int maxTicks;
    Range limits;
    std::vector<const char*> labels;
    int exponent;
};

class NiceTicks : public testing::TestWithParam<TickCase> {};

TEST_P(NiceTicks, RoundNumbersCoveringTheData) {
    const TickCase& c = GetParam();
    Ticks ticks = niceTicks(c.data, c.maxTicks);
    EXPECT_NEAR(ticks.limits.lo, c.limits.lo, 1e-12 * std::abs(c.limits.hi - c.limits.lo));
    EXPECT_NEAR(ticks.limits.hi, c.limits.hi, 1e-12 * std::abs(c.limits.hi - c.limits.lo));
    EXPECT_LE(ticks.values.size(), static_cast<std::size_t>(c.maxTicks));
    TickLabels labels = tickLabels(ticks);
    ASSERT_EQ(labels.labels.size(), c.labels.size());
    for (std::size_t k = 0; k < c.labels.size(); ++k) {
        EXPECT_EQ(labels.labels[k].toStdString(), c.labels[k]) << "tick " << k;
    }
    EXPECT_EQ(labels.exponent, c.exponent);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, NiceTicks,
    testing::Values(
        TickCase{{0, 1}, 6, {0, 1}, {"0", "0.2", "0.4", "0.6", "0.8", "1"}, 0},
        TickCase{{0, 1}, 11, {0, 1}, {"0", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7",
                                      "0.8", "0.9", "1"}, 0},
        TickCase{{0, 1.5}, 5, {0, 1.5}, {"0", "0.5", "1", "1.5"}, 0},
        TickCase{{0.03, 1.47}, 5, {0, 1.5}, {"0", "0.5", "1", "1.5"}, 0},
        TickCase{{-3e-5, 2e-4}, 6, {-5e-5, 2e-4}, {"-0.5", "0", "0.5", "1", "1.5", "2"}, -4},
        TickCase{{0, 150}, 5, {0, 150}, {"0", "50", "100", "150"}, 0},
        TickCase{{0, 25000}, 4, {0, 30000}, {"0", "1", "2", "3"}, 4},
        // Constant data gets an axis around its value instead of a division by zero.
        TickCase{{5, 5}, 3, {4, 6}, {"4", "5", "6"}, 0},
        TickCase{{0, 0}, 3, {-1, 1}, {"-1", "0", "1"}, 0},
        TickCase{{0.25, 0.25}, 3, {0, 0.5}, {"0", "0.5"}, 0},
        // Numbers near the largest double, constant or spread over its whole range: the power
        // of ten they share, and an axis that ends at the data where a round step would lie
        // beyond the doubles.
        TickCase{{-1e308, -1e308}, 5, {-1.1e308, -0.9e308},
                 {"-1.1", "-1.05", "-1", "-0.95", "-0.9"}, 308},
        TickCase{{-1e308, 1e308}, 5, {-1e308, 1e308}, {"-1", "-0.5", "0", "0.5", "1"}, 308},
        TickCase{{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max()},
                 6,
                 {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max()},
                 {"-1", "0", "1"},
                 308},
        TickCase{{1e308, 1.5e308}, 6, {1e308, 1.5e308}, {"1", "1.1", "1.2", "1.3", "1.4", "1.5"},
                 308},
        // Data that varies by less than its labels could show gets an axis around its middle.
        TickCase{{1, 1 + 1e-15}, 5, {0.9999999995, 1.000000001},
                 {"0.9999999995", "1", "1.0000000005", "1.000000001"}, 0}));

// Every finite range gets ticks that are doubles, within limits that hold the data, and labels
// that, times the power of ten shown, read back as the ticks they stand at.
TEST(NiceTicksLimits, LabelsOfEveryFiniteRangeReadBackAsTheirTicks) {
    const double most = std::numeric_limits<double>::max();
    const double least = std::numeric_limits<double>::denorm_min();
    const std::vector<Range> ranges = {
        {-1e308, -1e308}, {-1e308, 1e308}, {-most, most}, {most, most}, {-most, -most},
        {1.7e308, most},  {-most, 0},      {1e-320, 1e308}, {0, 1e-320}, {least, least},
        {-5e-320, 5e-320}, {1e-310, 1e-310}, {1, 1 + 1e-15}, {-7, -7 + 1e-12},
        {123456.789, 123456.789}, {-3e-5, 2e-4}, {0, 0}};
    for (const Range& data : ranges) {
        for (int maxTicks : {2, 5, 11}) {
            SCOPED_TRACE(testing::Message() << data.lo << " to " << data.hi << ", at most "
                                            << maxTicks << " ticks");
            const Ticks ticks = niceTicks(data, maxTicks);
            ASSERT_GE(ticks.values.size(), 2u);
            EXPECT_TRUE(std::isfinite(ticks.limits.lo) && std::isfinite(ticks.limits.hi));
            EXPECT_LE(ticks.limits.lo, data.lo);
            EXPECT_GE(ticks.limits.hi, data.hi);
            EXPECT_LE(ticks.limits.lo, ticks.values.front());
            EXPECT_GE(ticks.limits.hi, ticks.values.back());
            for (double x : {data.lo, data.hi}) {
                EXPECT_GE(axisFraction(x, ticks.limits), 0);
                EXPECT_LE(axisFraction(x, ticks.limits), 1);
            }
            const TickLabels labels = tickLabels(ticks);
            ASSERT_EQ(labels.labels.size(), ticks.values.size());
            // Below the normal doubles the ticks are as near their round numbers as the
            // spacing of the doubles there allows.
            const double tolerance = std::max(1e-6 * ticks.step, 4 * least);
            for (std::size_t k = 0; k < ticks.values.size(); ++k) {
                EXPECT_TRUE(std::isfinite(ticks.values[k]));
                if (k > 0) {
                    EXPECT_NE(labels.labels[k], labels.labels[k - 1]);
                }
                const std::string written = labels.labels[k].toStdString() + "e" +
                                            std::to_string(labels.exponent);
                char* end = nullptr;
                const double read = std::strtod(written.c_str(), &end);
                EXPECT_EQ(*end, '\0') << written;
                EXPECT_LE(std::abs(read - ticks.values[k]), tolerance)
                    << written << " at " << ticks.values[k];
            }
        }
    }
}

TEST(AxisFraction, AlongAxesLongerThanTheLargestDouble) {
    const double most = std::numeric_limits<double>::max();
    EXPECT_EQ(axisFraction(0, {-1e308, 1e308}), 0.5);
    EXPECT_EQ(axisFraction(1e308, {-1e308, 1e308}), 1);
    EXPECT_EQ(axisFraction(-most, {-most, most}), 0);
    EXPECT_EQ(axisFraction(most, {-most, most}), 1);
    EXPECT_EQ(axisFraction(0.25, {0, 1}), 0.25);
    EXPECT_EQ(colormapIndex(-1e308, {-1e308, 1e308}, 64), 0);
    EXPECT_EQ(colormapIndex(0, {-1e308, 1e308}, 64), 32);
    EXPECT_EQ(colormapIndex(most, {-most, most}, 64), 63);
}

TEST(NiceTicksLimits, ExtremeRangesStayFinite) {
    for (Range r : {Range{-1e308, 1e308}, Range{1e300, 1e300}, Range{-5e-320, 5e-320},
                    Range{std::numeric_limits<double>::lowest(),
                          std::numeric_limits<double>::max()}}) {
        Ticks ticks = niceTicks(r, 6);
        ASSERT_GE(ticks.values.size(), 2u);
        EXPECT_LE(ticks.values.size(), 6u);
        EXPECT_TRUE(std::isfinite(ticks.limits.lo) && std::isfinite(ticks.limits.hi));
        EXPECT_LT(ticks.limits.lo, ticks.limits.hi);
    }
}

TEST(ExponentLabel, UsesSuperscripts) {
    EXPECT_EQ(exponentLabel(-4), QString::fromUtf8("×10⁻⁴"));
    EXPECT_EQ(exponentLabel(12), QString::fromUtf8("×10¹²"));
}

TEST(BoxProjector, DefaultViewPlacesCornersAsPlotsShowThem) {
    QRectF target(10, 20, 400, 300);
    BoxProjector p(-37.5, 30, target);
    // The corner (xmin, ymax) is leftmost, (xmax, ymin) rightmost, the floor's front corner
    // lowest, the top's back corner highest; the box fills the target exactly.
    EXPECT_NEAR(p.map(0, 1, 0).x(), target.left(), 1e-9);
    EXPECT_NEAR(p.map(0, 1, 1).x(), target.left(), 1e-9);
    EXPECT_NEAR(p.map(1, 0, 0).x(), target.right(), 1e-9);
    EXPECT_NEAR(p.map(0, 0, 0).y(), target.bottom(), 1e-9);
    EXPECT_NEAR(p.map(1, 1, 1).y(), target.top(), 1e-9);
    // x runs to the right and up, y to the left and up, z straight up.
    QPointF origin = p.map(0, 0, 0);
    EXPECT_GT(p.map(1, 0, 0).x(), origin.x());
    EXPECT_LT(p.map(1, 0, 0).y(), origin.y());
    EXPECT_LT(p.map(0, 1, 0).x(), origin.x());
    EXPECT_LT(p.map(0, 1, 0).y(), origin.y());
    EXPECT_NEAR(p.map(0, 0, 1).x(), origin.x(), 1e-9);
    // The viewer stands nearest the floor's front corner.
    EXPECT_GT(p.depth(0, 0, 0), p.depth(1, 0, 0));
    EXPECT_GT(p.depth(0, 0, 0), p.depth(0, 1, 0));
    EXPECT_GT(p.depth(1, 0, 0), p.depth(1, 1, 0));
}

TEST(BoxProjector, ProjectionKeepsLengthsOfTheViewPlane) {
    // The view transform is a rotation: it keeps distances in the unit box.
    for (auto [x, y, z] : {std::tuple{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.3, -0.4, 0.5}}) {
        ViewPoint v = viewTransform(-37.5, 30, x, y, z);
        EXPECT_NEAR(v.sx * v.sx + v.sy * v.sy + v.depth * v.depth, x * x + y * y + z * z,
                    1e-12);
    }
}

TEST(ColormapIndex, BinsClampsAndRejectsNonFinite) {
    Range limits{-1, 3};
    EXPECT_EQ(colormapIndex(-1, limits, 64), 0);
    EXPECT_EQ(colormapIndex(3, limits, 64), 63);
    EXPECT_EQ(colormapIndex(1, limits, 64), 32);
    EXPECT_EQ(colormapIndex(-7, limits, 64), 0);
    EXPECT_EQ(colormapIndex(9, limits, 64), 63);
    EXPECT_EQ(colormapIndex(nan, limits, 64), -1);
    EXPECT_EQ(colormapIndex(inf, limits, 64), -1);
    EXPECT_EQ(colormapIndex(2, Range{2, 2}, 64), 32);  // constant data: no division by zero
    EXPECT_EQ(colormapIndex(0.5, Range{0, 1}, 0), -1);
}

TEST(DefaultColormap, RunsFromBlueToRed) {
    std::vector<QColor> map = defaultColormap();
    ASSERT_EQ(map.size(), 64u);
    EXPECT_GT(map.front().blueF(), 0.5);
    EXPECT_LT(map.front().redF(), 0.1);
    EXPECT_GT(map.back().redF(), 0.5);
    EXPECT_LT(map.back().blueF(), 0.1);
}

struct ThinCase {
    std::size_t n;
    std::size_t maxCount;
};

class ThinnedIndices : public testing::TestWithParam<ThinCase> {};

TEST_P(ThinnedIndices, RegularSubsetWithBothEnds) {
    auto [n, maxCount] = GetParam();
    std::vector<std::size_t> kept = thinnedIndices(n, maxCount);
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), std::max<std::size_t>(maxCount, 2));
    EXPECT_EQ(kept.front(), 0u);
    EXPECT_EQ(kept.back(), n - 1);
    if (n <= maxCount) {
        EXPECT_EQ(kept.size(), n);
    }
    // Every stride but the last is the same; the last is no longer than the others.
    if (kept.size() > 2) {
        std::size_t stride = kept[1] - kept[0];
        for (std::size_t k = 1; k + 1 < kept.size(); ++k) {
            EXPECT_EQ(kept[k] - kept[k - 1], stride);
        }
        EXPECT_LE(kept.back() - kept[kept.size() - 2], stride);
        EXPECT_GT(kept.back(), kept[kept.size() - 2]);
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, ThinnedIndices,
                         testing::Values(ThinCase{1001, 600}, ThinCase{1001, 300},
                                         ThinCase{1001, 1001}, ThinCase{1002, 1001},
                                         ThinCase{101, 600}, ThinCase{1, 600},
                                         ThinCase{2, 2}, ThinCase{1001, 0}));

TEST(ThinnedIndicesSize, ThinsToThePixelWidth) {
    // A 1001-line grid shown 600 pixels wide keeps fewer lines than pixels, but not far fewer.
    std::vector<std::size_t> kept = thinnedIndices(1001, 600);
    EXPECT_LE(kept.size(), 600u);
    EXPECT_GE(kept.size(), 300u);
    EXPECT_TRUE(thinnedIndices(0, 10).empty());
}

TEST(LinePiece, KeepsTheExtremesBeyondBothEndsInTheirOrder) {
    struct Case {
        std::vector<double> values;  // the line from one drawn point to the next
        std::vector<std::size_t> kept;
        bool broken;
    };
    const std::vector<Case> cases = {
        {{0, 0, 9, 0, 0}, {2}, false},         // a peak between the ends
        {{5, 3, -4, 3, 5}, {2}, false},        // a trough
        {{0, 7, 1, -6, 0}, {1, 3}, false},     // both, the high one first
        {{0, -6, 1, 7, 0}, {1, 3}, false},     // both, the low one first
        {{0, 1, 2, 3, 4}, {}, false},          // rising: the ends are the extremes
        {{4, 9, 9, 9, 9}, {}, false},          // the highest value is an end's
        {{2, 2, 2, 2, 2}, {}, false},          // flat
        {{0, 3, nan, 1, 0}, {}, true},         // a gap between the ends
        {{0, 3, inf, 1, 0}, {}, true},
        {{nan, 3, 1}, {}, false},              // no line reaches an end that cannot show
        {{0, 1}, {}, false},                   // neighbours: nothing between
    };
    for (const Case& c : cases) {
        const LinePiece piece = linePiece(c.values.data(), 1, 0, c.values.size() - 1);
        EXPECT_EQ(piece.broken, c.broken);
        if (!c.broken) {
            EXPECT_EQ(std::vector<std::size_t>(piece.kept.begin(),
                                               piece.kept.begin() + piece.count),
                      c.kept);
        }
    }
    // A row of a column-major matrix: every third value, from position 1 to position 4.
    const std::vector<double> matrix = {0, 0, 0, 1, 0, 0, 8, 0, 0, 2, 0, 0, 1, 0, 0};
    const LinePiece row = linePiece(matrix.data(), 3, 1, 4);
    ASSERT_EQ(row.count, 1u);
    EXPECT_EQ(row.kept[0], 2u);
}

TEST(BlockBounds, EveryPointBelongsToTheNearestKeptPoint) {
    using Bounds = std::vector<std::size_t>;
    EXPECT_EQ(blockBounds({0, 2, 4}, 5), (Bounds{0, 2, 4, 5}));    // a point half-way goes down
    EXPECT_EQ(blockBounds({0, 3, 6}, 7), (Bounds{0, 2, 5, 7}));
    EXPECT_EQ(blockBounds({0, 1, 2}, 3), (Bounds{0, 1, 2, 3}));    // all kept: one each
    EXPECT_EQ(blockBounds({0, 4, 8, 9}, 10), (Bounds{0, 3, 7, 9, 10}));
    EXPECT_EQ(blockBounds({0}, 1), (Bounds{0, 1}));
}

// Grids of every shape, reduced to fewer nodes than points: each node keeps exactly the lowest
// and the highest finite value of its block, and the blocks cover the grid once.
TEST(ReducedGridOf, KeepsEveryBlocksExtremes) {
    struct Case {
        std::size_t rows, cols, nodeRows, nodeCols;
    };
    const std::vector<Case> cases = {
        {200001, 11, 150, 11}, {1001, 1001, 81, 101}, {37, 53, 5, 7},
        {7, 9, 7, 9},          {1, 40, 1, 6},         {40, 1, 9, 1},
    };
    unsigned seed = 7;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        std::vector<double> z(c.rows * c.cols);
        for (double& v : z) {
            const double u = next();
            v = u < 0.01 ? nan : u < 0.015 ? inf : u < 0.02 ? -inf : 1e3 * (next() - 0.5);
        }
        // A block of NaN alone, where the grid has room for one.
        if (c.rows > 10 && c.cols > 10) {
            for (std::size_t col = 0; col < c.cols / 2; ++col) {
                for (std::size_t row = 0; row < c.rows / 2; ++row) z[row + col * c.rows] = nan;
            }
        }
        const ReducedGrid grid =
            reducedGrid(z, c.rows, c.cols, thinnedIndices(c.rows, c.nodeRows),
                        thinnedIndices(c.cols, c.nodeCols));
        const std::size_t nr = grid.rows.size(), nc = grid.cols.size();
        ASSERT_EQ(grid.rowBounds.size(), nr + 1);
        ASSERT_EQ(grid.colBounds.size(), nc + 1);
        EXPECT_EQ(grid.rowBounds.front(), 0u);
        EXPECT_EQ(grid.rowBounds.back(), c.rows);
        EXPECT_EQ(grid.colBounds.back(), c.cols);
        std::size_t mismatches = 0;
        for (std::size_t a = 0; a < nr; ++a) {
            EXPECT_LE(grid.rowBounds[a], grid.rows[a]);
            EXPECT_LT(grid.rows[a], grid.rowBounds[a + 1]);
            for (std::size_t b = 0; b < nc; ++b) {
                double low = inf, high = -inf;
                for (std::size_t col = grid.colBounds[b]; col < grid.colBounds[b + 1]; ++col) {
                    for (std::size_t row = grid.rowBounds[a]; row < grid.rowBounds[a + 1];
                         ++row) {
                        const double v = z[row + col * c.rows];
                        if (!std::isfinite(v)) continue;
                        low = std::min(low, v);
                        high = std::max(high, v);
                    }
                }
                const double keptLow = grid.low[a * nc + b], keptHigh = grid.high[a * nc + b];
                const bool same = low > high ? std::isnan(keptLow) && std::isnan(keptHigh)
                                             : keptLow == low && keptHigh == high;
                mismatches += same ? 0 : 1;
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(FiniteRuns, NaNAndInfSplitTheCurve) {
    std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<double> y{1, nan, 3, 4, inf, 6, -inf, 8};
    using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(finiteRuns(x, y), (Runs{{0, 1}, {2, 4}, {5, 6}, {7, 8}}));
    x[2] = nan;
    EXPECT_EQ(finiteRuns(x, y), (Runs{{0, 1}, {3, 4}, {5, 6}, {7, 8}}));
    EXPECT_EQ(finiteRuns(std::vector<double>{1, 2, 3}, std::vector<double>{4, 5}),
              (Runs{{0, 2}}));
    EXPECT_TRUE(finiteRuns(std::vector<double>{nan}, std::vector<double>{1}).empty());
    EXPECT_TRUE(finiteRuns({}, {}).empty());
}

TEST(ReducedPolyline, KeepsTheEnvelopeOfADenseCurve) {
    QPolygonF dense;
    for (int k = 0; k < 100000; ++k) {
        dense << QPointF(k * 0.008, 300 + 200 * std::sin(k * 0.37) * std::cos(k * 0.0011));
    }
    QPolygonF kept = reducedPolyline(dense);
    EXPECT_LE(kept.size(), 4 * 800);
    EXPECT_EQ(kept.front(), dense.front());
    EXPECT_EQ(kept.back(), dense.back());
    auto yRange = [](const QPolygonF& p, double from, double to) {
        double lo = INFINITY, hi = -INFINITY;
        for (QPointF q : p) {
            if (q.x() >= from && q.x() < to) {
                lo = std::min(lo, q.y());
                hi = std::max(hi, q.y());
            }
        }
        return std::pair{lo, hi};
    };
    for (double column : {0.0, 17.0, 400.0, 799.0}) {
        EXPECT_EQ(yRange(kept, column, column + 1), yRange(dense, column, column + 1)) << column;
    }
}

TEST(ReducedPolyline, SparseCurvesStayWhole) {
    QPolygonF sparse{{0, 5}, {3.5, 1}, {7, 9}, {6.2, 2}, {1, 1}};
    EXPECT_EQ(reducedPolyline(sparse), sparse);
    EXPECT_TRUE(reducedPolyline(QPolygonF()).isEmpty());
}

}  // namespace
}  // namespace qm::gui

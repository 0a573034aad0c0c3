// The numerical core on its own: the worked step, the structure of the step system, the order of
// the sums, and the weighted populations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/scheme.h"
#include "engine/simulation.h"

namespace qm::engine {
namespace {

// The same rates at every point for each of `populations` populations: growth g, reproduction b,
// mortality m and inflow c, with their diagonal terms for the steps dt and dx.
std::vector<StepRates> constantRates(std::size_t populations, std::size_t n, double dt, double dx,
                                     double g, double b, double m, double c) {
    std::vector<StepRates> rates(populations);
    for (StepRates& r : rates) {
        r.g.assign(n, g);
        r.b.assign(n, b);
        r.m.assign(n, m);
        r.d.assign(n, diagonalTerm(dt, dx, g, m));
        r.c = c;
    }
    return rates;
}

// One population, two size points: dt 0.1, dx 0.5, g = (1, 1), m = 0, b = (0, 2), inflow 0.5,
// probability 1, row k = (0.2, 0.4).
TEST(ImplicitStep, WorkedExampleGivesTheKnownRowAndWeightedPopulation) {
    const double dt = 0.1, dx = 0.5;
    EXPECT_DOUBLE_EQ(diagonalTerm(dt, dx, 1, 0), 1.2);

    Simulation sim(1, 2, dx, dt, {1.0}, 1);
    PopulationRows& p = sim.population(0);
    p.u.reset(2, 2);
    p.ptotal.reset(2, 2);
    std::copy_n(std::vector<double>{0.2, 0.4}.begin(), 2, p.u.appendRow().begin());
    p.ptotal.appendRow();
    p.w.setFull(2, {1, 1, 1, 1});
    sim.prepare();

    StepRates rates{{1, 1}, {0, 2}, {0, 0}, {1.2, 1.2}, 0.5};
    sim.step(std::span<const StepRates>(&rates, 1));

    ASSERT_EQ(p.u.rows(), 2u);
    EXPECT_DOUBLE_EQ(p.u.row(1)[0], 0.9);
    EXPECT_DOUBLE_EQ(p.u.row(1)[1], 29.0 / 60.0);
    EXPECT_DOUBLE_EQ(p.ptotal.row(1)[0], 29.0 / 120.0);
    EXPECT_DOUBLE_EQ(p.ptotal.row(1)[1], 29.0 / 120.0);
}

// Population 2 is born of population 1 only: its boundary takes population 1's births from row
// k, although row k+1 of population 1 is computed first.
TEST(ImplicitStep, BirthsComeFromTheKnownRowOfEveryPopulation) {
    const double dt = 0.1, dx = 0.5;
    Simulation sim(2, 3, dx, dt, {0, 1, 1, 0}, 1);
    const std::vector<std::vector<double>> rowK{{0.0, 2.0, 4.0}, {0.0, 1.0, 3.0}};
    for (std::size_t i = 0; i < 2; ++i) {
        PopulationRows& p = sim.population(i);
        p.u.reset(3, 2);
        p.ptotal.reset(3, 2);
        std::copy(rowK[i].begin(), rowK[i].end(), p.u.appendRow().begin());
        p.ptotal.appendRow();
        p.w.setUniform({1, 1, 1});
        sim.prepare();
    }
    const double d = diagonalTerm(dt, dx, 1, 0);
    std::vector<StepRates> rates(2, StepRates{{1, 1, 1}, {0, 3, 5}, {0, 0, 0}, {d, d, d}, 0.25});
    sim.step(rates);
    // Births of population 1 from row k: 3*2 + 5*4; of population 2: 3*1 + 5*3.
    EXPECT_DOUBLE_EQ(sim.population(1).u.row(1)[0], 0.25 + dx * (3 * 2.0 + 5 * 4.0));
    EXPECT_DOUBLE_EQ(sim.population(0).u.row(1)[0], 0.25 + dx * (3 * 1.0 + 5 * 3.0));
}

TEST(ImplicitStep, OldBoundaryDensityPlaysNoPart) {
    const std::vector<double> g{1, 1, 1}, d{1.3, 1.3, 1.3};
    std::vector<double> a(3), b(3);
    solveStep(0.1, 0.5, 0.7, g, d, std::vector<double>{5.0, 0.4, 0.1}, a);
    solveStep(0.1, 0.5, 0.7, g, d, std::vector<double>{-9.0, 0.4, 0.1}, b);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(double) * 3));
}

// The system is lower triangular: a change at size point s reaches only points s and above.
TEST(ImplicitStep, ChangeAtOnePointLeavesSmallerSizesAlone) {
    const std::vector<double> g{0.5, 0.7, 0.9, 1.1, 1.3}, d{1.1, 1.2, 1.3, 1.4, 1.5};
    std::vector<double> known{0.0, 1.0, 2.0, 3.0, 4.0};
    std::vector<double> before(5), after(5);
    solveStep(0.01, 0.25, 0.3, g, d, known, before);
    known[3] = 30.0;
    solveStep(0.01, 0.25, 0.3, g, d, known, after);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(before[r], after[r]) << r;
    for (int r = 3; r < 5; ++r) EXPECT_NE(before[r], after[r]) << r;
}

TEST(ImplicitStep, ZeroGrowthAtSizeZeroGivesInfinitiesAndGoesOn) {
    const std::vector<double> g{0, 1, 1}, d{1.2, 1.2, 1.2};
    std::vector<double> y(3);
    solveStep(0.1, 0.5, 0.4, g, d, std::vector<double>{0.0, 0.1, 0.1}, y);
    EXPECT_TRUE(std::isinf(y[0]));
    EXPECT_TRUE(std::isnan(y[1]));  // the sub-diagonal entry is ((-dt)/dx)*0, times infinity
    solveStep(0.1, 0.5, 0.0, g, d, std::vector<double>{0.0, 0.1, 0.1}, y);
    EXPECT_TRUE(std::isnan(y[0]));
}

TEST(Sums, StartWithTheFirstTermSoNegativeZeroKeepsItsSign) {
    const std::vector<double> b{7.0, 1.0, 1.0}, u{3.0, -0.0, -0.0};
    const double s = birthsSum(b, u);
    EXPECT_EQ(s, 0.0);
    EXPECT_TRUE(std::signbit(s));
    EXPECT_EQ(birthsSum(std::vector<double>{1.0}, std::vector<double>{1.0}), 0.0);
}

TEST(Sums, RunLeftToRight) {
    // 1e16 + 1 + 1 loses both ones from the left; any other order keeps them.
    const std::vector<double> ones{0, 1, 1, 1}, u{0, 1e16, 1, 1};
    EXPECT_EQ(birthsSum(ones, u), 1e16);
    const std::vector<double> prob{1, 1, 1};
    EXPECT_EQ(births(1.0, prob, std::vector<double>{1e16, 1, 1}), 1e16);
}

// Several populations' sums taken side by side are each population's own sum, bit for bit:
// counts that fill the groups of four and that do not, lengths with no term and with one, a
// negative zero, and a sum that only the left-to-right order gives.
TEST(Sums, TakenSideBySideEqualEachPopulationsOwn) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> number(-1, 1);
    for (const std::size_t n : {1u, 2u, 3u, 40u}) {
        for (const std::size_t count : {1u, 3u, 4u, 5u, 9u}) {
            std::vector<std::vector<double>> b(count, std::vector<double>(n));
            std::vector<std::vector<double>> u(count, std::vector<double>(n));
            std::vector<const double*> bs, us;
            for (std::size_t p = 0; p < count; ++p) {
                for (double& v : b[p]) v = number(random);
                for (double& v : u[p]) v = number(random);
                bs.push_back(b[p].data());
                us.push_back(u[p].data());
            }
            if (n >= 3) {
                std::fill(u[0].begin(), u[0].end(), -0.0);
                u[count - 1][1] = 1e16;
                std::fill(b[count - 1].begin(), b[count - 1].end(), 1.0);
            }
            std::vector<double> sums(count, 7.0);
            birthsSums(bs, us, n, sums);
            for (std::size_t p = 0; p < count; ++p) {
                const double own = birthsSum(b[p], u[p]);
                EXPECT_EQ(0, std::memcmp(&own, &sums[p], sizeof own))
                    << n << " points, population " << p << " of " << count;
            }
        }
    }
}

TEST(Births, WeighEveryPopulationsSumByItsProbability) {
    // baby = 0 + (dx*p1)*S1 + (dx*p2)*S2
    const std::vector<double> prob{0.25, 0.75}, sums{2.0, 4.0};
    EXPECT_DOUBLE_EQ(births(0.5, prob, sums), 0.5 * 0.25 * 2.0 + 0.5 * 0.75 * 4.0);
}

class WeightedRows : public ::testing::TestWithParam<std::size_t> {};

// Without x every row of the matrix is the same, and the uniform form gives the full form's
// numbers bit for bit.
TEST_P(WeightedRows, UniformRowsEqualTheFullMatrix) {
    const std::size_t n = GetParam();
    std::mt19937_64 random(n);
    std::uniform_real_distribution<double> number(-1, 1);
    std::vector<double> row(n), u(n), full(n * n);
    for (double& v : row) v = number(random);
    for (double& v : u) v = number(random);
    for (std::size_t l = 0; l < n; ++l)
        for (std::size_t j = 0; j < n; ++j) full[l * n + j] = row[l];
    WeightingMatrix a, b;
    a.setFull(n, full);
    b.setUniform(row);
    std::vector<double> outA(n), outB(n);
    a.weightedRows(u, 0.01, 0, n, outA);
    b.weightedRows(u, 0.01, 0, n, outB);
    EXPECT_EQ(0, std::memcmp(outA.data(), outB.data(), n * sizeof(double)));
    if (n == 1) {
        EXPECT_EQ(outA[0], 0.0);
    }
}

// Every row's sum is the reference's: from the left, column 1 left out, then times dx.
TEST_P(WeightedRows, EachRowIsItsOwnLeftToRightSum) {
    const std::size_t n = GetParam();
    std::mt19937_64 random(n + 1);
    std::uniform_real_distribution<double> number(-1, 1);
    std::vector<double> w(n * n), u(n);
    for (double& v : w) v = number(random);
    for (double& v : u) v = number(random);
    WeightingMatrix matrix;
    matrix.setFull(n, w);
    std::vector<double> out(n);
    matrix.weightedRows(u, 0.125, 0, n, out);
    for (std::size_t j = 0; j < n; ++j) {
        double s = 0;
        if (n >= 2) {
            s = w[1 * n + j] * u[1];
            for (std::size_t l = 2; l < n; ++l) s = s + w[l * n + j] * u[l];
        }
        ASSERT_EQ(out[j], 0.125 * s) << j;
    }
}

// A density of negative zeros weighs to negative zero: the sums and the lanes that carry them
// keep the sign.
TEST_P(WeightedRows, NegativeZerosKeepTheirSign) {
    const std::size_t n = GetParam();
    WeightingMatrix full, uniform;
    full.setFull(n, std::vector<double>(n * n, 0.5));
    uniform.setUniform(std::vector<double>(n, 0.5));
    const std::vector<double> u(n, -0.0);
    std::vector<double> out(n);
    for (const WeightingMatrix* w : {&full, &uniform}) {
        w->weightedRows(u, 0.25, 0, n, out);
        for (std::size_t j = 0; j < n; ++j) {
            EXPECT_EQ(std::signbit(out[j]), n >= 2) << j;
        }
    }
}

// A matrix written panel by panel, as the prepared weighting writes it, is the matrix given by
// columns: the same entries, the same weighted populations; a copy shares the numbers.
TEST_P(WeightedRows, PanelsWrittenInPlaceEqualTheMatrixByColumns) {
    const std::size_t n = GetParam();
    constexpr std::size_t kRows = WeightingMatrix::kPanelRows;
    std::mt19937_64 random(n + 2);
    std::uniform_real_distribution<double> number(-1, 1);
    std::vector<double> w(n * n), u(n);
    for (double& v : w) v = number(random);
    for (double& v : u) v = number(random);
    WeightingMatrix byColumns, byPanels;
    byColumns.setFull(n, w);
    byPanels.setFullByPanels(n);
    ASSERT_EQ(byPanels.panels(), (n + kRows - 1) / kRows);
    for (std::size_t p = byPanels.panels(); p-- > 0;) {  // in any order
        const std::span<double> panel = byPanels.panel(p);
        ASSERT_EQ(panel.size(), kRows * n);
        for (std::size_t l = 0; l < n; ++l) {
            for (std::size_t r = 0; r < kRows; ++r) {
                const std::size_t j = p * kRows + r;
                panel[l * kRows + r] = j < n ? w[l * n + j] : 0.0;
            }
        }
    }
    const WeightingMatrix copy = byPanels;
    EXPECT_TRUE(copy.sameAs(byColumns));
    EXPECT_TRUE(byColumns.sameAs(copy));
    for (std::size_t j = 1; j <= n; ++j) {
        for (std::size_t l = 1; l <= n; ++l) ASSERT_EQ(copy.at(j, l), w[(l - 1) * n + j - 1]);
    }
    std::vector<double> outA(n), outB(n);
    byColumns.weightedRows(u, 0.5, 0, n, outA);
    copy.weightedRows(u, 0.5, 0, n, outB);
    EXPECT_EQ(0, std::memcmp(outA.data(), outB.data(), n * sizeof(double)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, WeightedRows, ::testing::Values(1, 2, 3, 17, 130, 301));

// Making the pages of a block ahead leaves what it holds as it was, whether the block is small
// or large, and whether the stretch begins and ends on a page or not.
TEST(NumberBlock, MakingPagesAheadKeepsTheNumbers) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
        NumberBlock block(count, "out of memory");
        ASSERT_EQ(block.size(), count);
        const std::span<double> numbers(block.data(), count);
        for (std::size_t k = 0; k < count; ++k) numbers[k] = static_cast<double>(k) + 0.5;
        makePages(numbers.subspan(count / 3));
        makePages(numbers);
        adviseHugePages(numbers);
        for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(numbers[k], static_cast<double>(k) + 0.5);
        // A large block lies on whole huge pages.
        if (count * sizeof(double) >= (std::size_t{2} << 20)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % (std::size_t{2} << 20), 0u);
        }
    }
}

// The rows reach their columns a batch at a time, written in parts of the columns as the tasks
// of a step write them, and the value taken at the end is the rows as one column-major matrix:
// after a whole run, and after a stop that leaves rows of the room unused.
TEST(RowStore, ColumnsHoldEveryRowForEveryBatchAndStop) {
    const std::size_t n = 701;
    for (const std::size_t batch : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
        for (const std::size_t reserved : {std::size_t{5}, std::size_t{760}}) {
            for (const std::size_t rows : {reserved, reserved / 2 + 1}) {
                std::mt19937_64 random(reserved * batch + rows);
                std::uniform_real_distribution<double> number(-1, 1);
                std::vector<double> expected(rows * n);
                RowStore store;
                store.reset(n, reserved, batch);
                for (std::size_t r = 0; r < rows; ++r) {
                    const std::span<double> row = store.appendRow();
                    for (std::size_t c = 0; c < n; ++c) {
                        row[c] = expected[c * rows + r] = number(random);
                    }
                    if (store.flushDue()) {
                        store.makeColumns();
                        for (const auto& [first, last] :
                             {std::pair<std::size_t, std::size_t>{250, 251}, {0, 250}, {251, n}}) {
                            store.flushColumns(first, last);
                        }
                        store.flushed();
                    }
                    ASSERT_EQ(store.row(r)[n - 1], expected[(n - 1) * rows + r]);
                }
                for (std::size_t r = 0; r < rows; ++r) {
                    for (std::size_t c = 0; c < n; c += 7) {
                        ASSERT_EQ(store.at(r, c), expected[c * rows + r]) << r << ", " << c;
                    }
                }
                const Value whole = store.takeValue();
                ASSERT_EQ(whole.rows(), rows);
                ASSERT_EQ(whole.cols(), n);
                EXPECT_EQ(0, std::memcmp(whole.numbers().data(), expected.data(),
                                         expected.size() * sizeof(double)))
                    << "batch " << batch << ", " << rows << " of " << reserved << " rows";
                // The latest rows stay readable for work that may still look at them.
                EXPECT_EQ(store.row(rows - 1)[0], expected[rows - 1]);
            }
        }
    }
}

// Stores reset together keep their columns side by side in one block, and their values are
// those columns where they lie: taking the results copies nothing.
TEST(RowStore, ValuesTakeTheColumnsWhereTheyLie) {
    RowStore a, b;
    RowStore* const stores[] = {&a, &b};
    const std::span<double> block = RowStore::resetTogether(stores, 3, 4, 1);
    ASSERT_EQ(block.size(), 2u * 3 * 4);
    for (RowStore* store : stores) {
        for (double v = 1; v <= 4; ++v) {
            const std::span<double> row = store->appendRow();
            std::fill(row.begin(), row.end(), v);
        }
    }
    const Value first = a.takeValue();
    const Value second = b.takeValue();
    EXPECT_EQ(first.numbers().data(), block.data());
    EXPECT_EQ(second.numbers().data(), block.data() + 12);
    EXPECT_EQ(second, Value::matrix(4, 3, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
}

// A stopped run's results, taken together, lie closed up from the start of their block, and
// hold the numbers that stores reset one by one hold.
TEST(RowStore, ResultsOfAStoppedRunCloseUpAtTheStartOfTheirBlock) {
    const std::size_t n = 300, populations = 3;
    const auto run = [&](bool together, std::vector<Value>& values) {
        Simulation sim(populations, n, 1.0 / (n - 1), 0.01, std::vector<double>(9, 0.25), 1);
        if (together) sim.reserveResults(40);  // room for 40 rows, batches of 1
        for (std::size_t i = 0; i < populations; ++i) {
            PopulationRows& p = sim.population(i);
            if (!together) {
                p.u.reset(n, 40);
                p.ptotal.reset(n, 40);
            }
            std::span<double> first = p.u.appendRow();
            for (std::size_t j = 0; j < n; ++j) first[j] = std::sin(0.01 * j + i);
            p.ptotal.appendRow();
            p.w.setUniform(std::vector<double>(n, 1.0 + i));
            sim.prepare();
            sim.updateWeighted(i, 0, 0);
        }
        const std::vector<StepRates> rates =
            constantRates(populations, n, 0.01, 1.0 / (n - 1), 0.8, 1.5, 0.1, 0);
        for (int k = 0; k < 4; ++k) sim.step(rates);
        values = sim.takeResults();
    };
    std::vector<Value> together, alone;
    run(true, together);
    run(false, alone);
    ASSERT_EQ(together.size(), 2 * populations);
    for (std::size_t k = 0; k < together.size(); ++k) {
        ASSERT_EQ(together[k].rows(), 5u);
        ASSERT_EQ(alone[k].numel(), 5 * n);
        EXPECT_EQ(0, std::memcmp(together[k].numbers().data(), alone[k].numbers().data(),
                                 5 * n * sizeof(double)))
            << k;
        EXPECT_EQ(together[k].numbers().data(), together[0].numbers().data() + k * 5 * n);
    }
}

TEST(RowStore, RoundTripsAColumnMajorMatrixAndAppendsInPlace) {
    const Value stored = Value::matrix(2, 3, {1, 4, 2, 5, 3, 6});  // [1 2 3; 4 5 6]
    for (const std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
        RowStore rows;
        rows.assign(stored, 2, batch);
        EXPECT_EQ(rows.row(1)[2], 6.0);
        EXPECT_EQ(rows.at(0, 1), 2.0);
        for (double v : {7.0, 8.0}) {
            const std::span<double> row = rows.appendRow();
            std::fill(row.begin(), row.end(), v);
        }
        EXPECT_EQ(rows.at(2, 0), 7.0);
        EXPECT_THROW(rows.appendRow(), RuntimeError);
        const Value back = rows.takeValue();
        ASSERT_EQ(back.rows(), 4u);
        EXPECT_EQ(back.number(1, 3), 3.0);
        EXPECT_EQ(back.number(2, 3), 6.0);
        EXPECT_EQ(back.number(4, 1), 8.0);
        EXPECT_EQ(back.number(4, 3), 8.0);
    }
}

// The same run on one thread and on any other number stores the same bits: odd numbers, more
// threads than a step has tasks, and as many as the machine lets the run use (0); with the rows
// reaching their columns one at a time or in batches, and with room left unused (a stop).
TEST(Threads, ResultsDoNotDependOnTheNumberOfThreads) {
    const std::size_t n = 700, populations = 2;
    auto run = [&](unsigned threads, std::size_t batch, std::size_t reserved) {
        Simulation sim(populations, n, 1.0 / (n - 1), 0.01, {0.5, 0.5, 0.25, 0.75}, threads);
        std::mt19937_64 random(42);
        std::uniform_real_distribution<double> number(0, 1);
        for (std::size_t i = 0; i < populations; ++i) {
            PopulationRows& p = sim.population(i);
            p.u.reset(n, reserved, batch);
            p.ptotal.reset(n, reserved, batch);
            for (double& v : p.u.appendRow()) v = number(random);
            p.ptotal.appendRow();
            std::vector<double> w(n * n);
            for (double& v : w) v = number(random);
            p.w.setFull(n, std::move(w));
        }
        sim.prepare();
        for (std::size_t i = 0; i < populations; ++i) sim.updateWeighted(i, 0, 0);
        const std::vector<StepRates> rates =
            constantRates(populations, n, 0.01, 1.0 / (n - 1), 0.8, 1.5, 0.1, 0.25);
        for (int k = 0; k < 5; ++k) sim.step(rates);
        std::vector<double> all;
        for (std::size_t i = 0; i < populations; ++i) {
            const Value u = sim.population(i).u.takeValue();
            const Value p = sim.population(i).ptotal.takeValue();
            all.insert(all.end(), u.numbers().begin(), u.numbers().end());
            all.insert(all.end(), p.numbers().begin(), p.numbers().end());
        }
        return all;
    };
    const std::vector<double> one = run(1, 1, 6);
    for (const unsigned threads : {1u, 2u, 3u, 4u, 7u, 200u, 0u}) {
        for (const auto& [batch, reserved] :
             {std::pair<std::size_t, std::size_t>{1, 6}, {3, 6}, {3, 9}, {8, 6}}) {
            const std::vector<double> other = run(threads, batch, reserved);
            ASSERT_EQ(one.size(), other.size());
            EXPECT_EQ(0, std::memcmp(one.data(), other.data(), one.size() * sizeof(double)))
                << threads << " threads, batch " << batch << ", room for " << reserved;
        }
    }
}

// Populations whose weighting matrices are the same share one, read once per step; each still
// gets exactly the numbers it would get alone.
TEST(SharedWeighting, GivesEveryPopulationItsOwnNumbers) {
    const std::size_t n = 300;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> number(-1, 1);
    std::vector<double> w(n * n);
    for (double& v : w) v = number(random);
    std::vector<std::vector<double>> first(3, std::vector<double>(n));
    for (auto& row : first)
        for (double& v : row) v = number(random);

    const auto run = [&](std::size_t populations, std::size_t offset) {
        std::vector<double> identity(populations * populations, 0.0);
        for (std::size_t i = 0; i < populations; ++i) identity[i * populations + i] = 1;
        Simulation sim(populations, n, 0.01, 0.001, identity, 1);
        for (std::size_t i = 0; i < populations; ++i) {
            PopulationRows& p = sim.population(i);
            p.u.reset(n, 4);
            p.ptotal.reset(n, 4);
            std::copy(first[offset + i].begin(), first[offset + i].end(), p.u.appendRow().begin());
            p.ptotal.appendRow();
            p.w.setFull(n, w);
            sim.prepare();
            sim.updateWeighted(i, 0, 0);
        }
        const std::vector<StepRates> rates =
            constantRates(populations, n, 0.001, 0.01, 0.5, 2.0, 0.1, 0.1);
        for (int k = 0; k < 3; ++k) sim.step(rates);
        std::vector<Value> results;
        for (std::size_t i = 0; i < populations; ++i) {
            results.push_back(sim.population(i).ptotal.takeValue());
        }
        return results;
    };
    const std::vector<Value> together = run(3, 0);
    for (std::size_t i = 0; i < 3; ++i) {
        const Value alone = run(1, i).front();
        EXPECT_EQ(0, std::memcmp(alone.numbers().data(), together[i].numbers().data(),
                                 alone.numel() * sizeof(double)))
            << i;
    }
}

}  // namespace
}  // namespace qm::engine

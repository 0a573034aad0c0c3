// What a run computes and draws, from formula texts typed into the records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine_app.h"

namespace qm::engine {
namespace {

using testing::EngineApp;

struct Formulas {
    const char* uo;
    const char* g;
    const char* m;
    const char* b;
    const char* c;
    const char* w;
    const char* gam;
};

// The stored densities and weighted populations of populations 1 .. n, bit for bit.
void expectSameBits(const Value& results, const Value& others, std::size_t n,
                    const std::string& label) {
    for (std::size_t element : {3, 4}) {
        for (std::size_t i = 1; i <= n; ++i) {
            const auto a = results.cellAt(element).cellAt(i).numbers();
            const auto b = others.cellAt(element).cellAt(i).numbers();
            ASSERT_EQ(a.size(), b.size()) << label;
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)))
                << label << ": element " << element << ", population " << i;
        }
    }
}

class Results : public ::testing::Test {
protected:
    EngineApp app;

    void population(std::size_t i, const Formulas& f) {
        app.setRecord(i, "uo", f.uo);
        app.setRecord(i, "g", f.g);
        app.setRecord(i, "m", f.m);
        app.setRecord(i, "b", f.b);
        app.setRecord(i, "c", f.c);
        app.setRecord(i, "w", f.w);
        app.setRecord(i, "gam", f.gam);
    }
    Value results() { return app.param().cellAt(4); }
    Value density(std::size_t i = 1) { return results().cellAt(3).cellAt(i); }
    Value weighted(std::size_t i = 1) { return results().cellAt(4).cellAt(i); }
    std::string axesText(const char* axes, const char* role) {
        const double h = app.graphics().get(app.control(axes), role).scalarValue();
        return app.graphics().get(h, "String").text();
    }
};

// One population on two size points, dt 0.1, dx 0.5: g = 1, m = 0, b = (0, 2), inflow 0.5,
// probability 1 and the initial row (0.2, 0.4). Then baby = 0.4, f = (0.9, 0.4) and the next
// row is (0.9, 29/60); with weighting 1 both weighted populations are 0.5 * 29/60.
TEST_F(Results, WorkedStep) {
    for (const char* w : {"1+0*x", "1"}) {
        population(1, {"0.2+0.4*x", "1", "0", "4*x", "0.5", w, "1"});
        app.grid("0.1", "1", "0.5", "1");
        app.start();
        const Value u = density(), p = weighted();
        ASSERT_EQ(u.rows(), 2u) << w;
        EXPECT_DOUBLE_EQ(u.number(1, 1), 0.2);
        EXPECT_DOUBLE_EQ(u.number(1, 2), 0.4);
        EXPECT_DOUBLE_EQ(u.number(2, 1), 0.9);
        EXPECT_DOUBLE_EQ(u.number(2, 2), 29.0 / 60.0);
        EXPECT_DOUBLE_EQ(p.number(2, 1), 29.0 / 120.0);
        EXPECT_DOUBLE_EQ(p.number(2, 2), 29.0 / 120.0);
    }
}

// Constant rates and weighting 1: summing the rows of the step system gives
// P(k+1) = P(k) (1 + dt b) / (1 + dt m) while nothing reaches the largest size.
TEST_F(Results, TotalPopulationFollowsTheSchemesGrowthLaw) {
    population(1, {"exp(-200*(x-0.2)^2)", "0.5", "0.3", "1.2", "0", "1", "1"});
    app.grid("1", "100", "2", "200");
    app.start();
    const Value p = weighted();
    const double factor = (1 + 0.01 * 1.2) / (1 + 0.01 * 0.3);
    ASSERT_EQ(p.rows(), 101u);
    for (std::size_t k = 2; k <= 101; ++k) {
        EXPECT_NEAR(p.number(k, 1) / p.number(k - 1, 1), factor, 1e-12) << k;
    }
    const double exact = std::sqrt(M_PI / 200) * std::exp(0.9);
    EXPECT_NEAR(p.number(101, 1) / exact, 1, 0.01);
}

// Pure transport typed as formulas: u(x,t) = u0(x - t), and the error at t = 0.25 halves with
// the grid (first order).
TEST_F(Results, TransportTypedAsFormulasConvergesAtFirstOrder) {
    const char* bump = "(x>0.1)*(x<0.7)*sin(pi*(x-0.1)/0.6)^4";
    const auto exact = [](double x) {
        return x > 0.1 && x < 0.7 ? std::pow(std::sin(M_PI * (x - 0.1) / 0.6), 4) : 0.0;
    };
    std::vector<double> errors;
    for (int intervals : {200, 400, 800}) {
        population(1, {bump, "1", "0", "0", "0", "y", "1"});
        app.grid("0.25", std::to_string(intervals / 4), "1", std::to_string(intervals));
        app.start();
        const Value u = density();
        double error = 0;
        for (std::size_t j = 1; j <= u.cols(); ++j) {
            const double x = static_cast<double>(j - 1) / intervals;
            error += std::abs(u.number(u.rows(), j) - exact(x - 0.25)) / intervals;
        }
        errors.push_back(error);
    }
    for (std::size_t k = 1; k < errors.size(); ++k) {
        const double order = std::log2(errors[k - 1] / errors[k]);
        EXPECT_GT(order, 0.8) << k;
        EXPECT_LT(order, 1.2) << k;
    }
}

// With growth 1, no births and the inflow t, the new density at size 0 is the inflow at the
// time of the known row: t(k) on Start, t(R) first on Continue.
TEST_F(Results, InflowIsTakenAtTheTimeOfTheKnownRow) {
    population(1, {"1", "1", "0", "0", "t", "y", "1"});
    app.grid("0.5", "5", "1", "4");
    app.start();
    for (std::size_t k = 1; k <= 5; ++k) {
        EXPECT_DOUBLE_EQ(density().number(k + 1, 1), (k - 1) * 0.1) << k;
    }
    app.continueRun();
    EXPECT_DOUBLE_EQ(density().number(7, 1), 5 * 0.1);
    EXPECT_DOUBLE_EQ(density().number(12, 1), 10 * 0.1);
}

// Without x the weighting matrix has equal rows, so every size point holds the same weighted
// population; the lower plot is a curve over time whose handle shows under ans.
TEST_F(Results, WeightingWithoutXGivesEqualColumnsAndACurve) {
    population(1, {"exp(-x)", "1", "0.1", "x", "0", "y^2", "1"});
    app.grid("0.05", "5", "1", "8");
    app.start();
    const Value p = weighted();
    for (std::size_t r = 1; r <= p.rows(); ++r) {
        for (std::size_t j = 2; j <= p.cols(); ++j) ASSERT_EQ(p.number(r, j), p.number(r, 1));
    }
    EXPECT_EQ(axesText("Axes_population_moment", "XLabel"), "t");
    EXPECT_EQ(axesText("Axes_population_moment", "Title"), "Population 1:  Total Population");
    EXPECT_NE(app.output().find("ans ="), std::string::npos) << app.output();
}

TEST_F(Results, SurfacesWriteNothingAndTheAxesKeepTheirTags) {
    population(1, {"exp(-x)", "1", "0.1", "x", "0", "x*y", "1"});
    app.grid("0.05", "5", "1", "8");
    app.start();
    EXPECT_EQ(app.output(), "");
    EXPECT_EQ(axesText("Axes_population_density", "Title"), "Population 1:  Population Density");
    EXPECT_EQ(axesText("Axes_population_density", "XLabel"), "x");
    EXPECT_EQ(axesText("Axes_population_density", "YLabel"), "t");
    EXPECT_EQ(axesText("Axes_population_moment", "XLabel"), "x");
    EXPECT_EQ(axesText("Axes_population_moment", "YLabel"), "t");
    const double title =
        app.graphics().get(app.control("Axes_population_moment"), "Title").scalarValue();
    EXPECT_EQ(app.graphics().get(title, "Color").numbers()[2], 1.0);
    EXPECT_EQ(app.graphics().get(title, "FontSize").scalarValue(), 10.0);
}

// The titles name the selected population in plain digits, and carry the colour, the font size
// and the units of the engine's title style.
TEST_F(Results, TitlesNameTheSelectedPopulation) {
    app.setText("EditText_number_of_populations", "12");
    app.grid("0.03", "3", "1", "4");
    for (std::size_t i = 1; i <= 12; ++i) {
        population(i, {"exp(-x)", "1", "0.1", "x", "0", i % 2 == 0 ? "x*y" : "y", "0"});
    }
    for (const int p : {2, 10, 11, 12}) {
        SCOPED_TRACE(p);
        app.setValue("PopupMenu_populations", p);
        app.start();
        const std::string number = std::to_string(p);
        EXPECT_EQ(axesText("Axes_population_density", "Title"),
                  "Population " + number + ":  Population Density");
        EXPECT_EQ(axesText("Axes_population_moment", "Title"),
                  "Population " + number + ":  Total Population");
        for (const char* axes : {"Axes_population_density", "Axes_population_moment"}) {
            const double title = app.graphics().get(app.control(axes), "Title").scalarValue();
            EXPECT_EQ(app.graphics().get(title, "Color"), Value::row({0, 0, 1})) << axes;
            EXPECT_EQ(app.graphics().get(title, "FontSize"), Value::scalar(10)) << axes;
            EXPECT_EQ(app.graphics().get(title, "Units").text(), "normalized") << axes;
        }
    }
}

// With the Continuous switch off every "<=" of the run's weighting texts is "<"; the record
// keeps the text as typed.
TEST_F(Results, ContinuousSwitchOffMakesEveryLessOrEqualStrict) {
    const auto run = [&](const char* w, double continuous) {
        population(1, {"exp(-x)", "1", "0.1", "x", "0", w, "1"});
        app.grid("0.05", "5", "1", "8", continuous);
        app.start();
        return weighted();
    };
    const Value strictTyped = run("(y<=x)*(x<=2*y)+(y>=x)", 0);
    EXPECT_EQ(app.param().cellAt(3).field(1, "w").text(), "(y<=x)*(x<=2*y)+(y>=x)");
    const Value strict = run("(y<x)*(x<2*y)+(y>=x)", 1);
    const Value continuous = run("(y<=x)*(x<=2*y)+(y>=x)", 1);
    EXPECT_TRUE(strictTyped == strict);
    EXPECT_FALSE(strictTyped == continuous);
}

// Ten populations alike: P10 is found as P10 (not P1 followed by 0), so a rate in P10 gives
// what the same rate in P1 gives.
TEST_F(Results, TenPopulationsFindP10) {
    app.setText("EditText_number_of_populations", "10");
    app.grid("0.03", "3", "1", "6");
    const auto run = [&](const char* growth) {
        for (std::size_t i = 1; i <= 10; ++i) {
            population(i, {"exp(-x)", i == 1 ? growth : "0.5+P1", "0.1", "x", "0", "x*y",
                           "0.1*ones(1,10)"});
        }
        app.start();
        return density(1);
    };
    const Value withP1 = run("0.5+P1");
    const Value withP10 = run("0.5+P10");
    EXPECT_EQ(app.runStatus(), "IDLE");
    EXPECT_TRUE(withP1 == withP10);
}

// The Default set writes sums of every weighted population into the rates; at the largest
// number of populations they are sums of a thousand terms, and the run takes them.
TEST_F(Results, TheDefaultSetRunsAtTheLargestNumberOfPopulations) {
    app.setText("EditText_number_of_populations", "1000");
    app.world().program.call("Change_Number_of_Populations", {}, 0);
    app.pressDefault();
    app.grid("0.02", "2", "1", "4");
    app.start();
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Finished");
    EXPECT_EQ(app.runStatus(), "IDLE");
    const Value& u = app.param().cellAt(4).cellAt(3);
    ASSERT_EQ(u.numel(), 1000u);
    // Every population has the same formulas and the same start, so the same numbers; and the
    // weighted populations they sum are not zero, so the rates do depend on them.
    EXPECT_EQ(u.cellAt(1).rows(), 3u);
    EXPECT_TRUE(u.cellAt(1) == u.cellAt(1000));
    EXPECT_GT(app.param().cellAt(4).cellAt(4).cellAt(1000).number(1, 5), 0);
}

TEST_F(Results, ZeroGrowthAtSizeZeroGivesInfinitiesAndTheRunGoesOn) {
    population(1, {"1", "x", "0", "1", "1", "1", "1"});
    app.grid("0.03", "3", "1", "4");
    app.start();
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Finished");
    EXPECT_TRUE(std::isinf(density().number(2, 1)));
    EXPECT_EQ(density().rows(), 4u);
}

TEST_F(Results, ARunThatCannotFitInMemoryFailsBeforeItAllocates) {
    struct Case {
        const char* populations;
        const char* intervals;
    };
    for (const Case c :
         {Case{"1", "1e7"}, Case{"1", "1e12"}, Case{"1", "Inf"}, Case{"1e6", "10"}}) {
        EngineApp fresh;
        fresh.setText("EditText_number_of_populations", c.populations);
        fresh.setRecord(1, "w", "x*y");
        fresh.setRecord(1, "gam", "1");
        fresh.grid("1", "10", "1", c.intervals);
        try {
            fresh.start();
            ADD_FAILURE() << c.populations << " " << c.intervals;
        } catch (const RuntimeError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("The simulation needs ", 0), 0u) << message;
            EXPECT_NE(message.find("more than is available now"), std::string::npos) << message;
        }
        EXPECT_EQ(fresh.runStatus(), "ACTIVE");
    }
}

// The stored results of the Default set for `populations` populations, up to `tmax` in `steps`
// steps on `intervals` size intervals, computed on `threads` threads.
Value defaultResults(const char* populations, const char* tmax, const char* steps,
                     const char* intervals, unsigned threads) {
    EngineApp fresh;
    fresh.useEngine({EngineOptions::Evaluation::Prepared, threads});
    fresh.setText("EditText_number_of_populations", populations);
    fresh.pressDefault();
    fresh.grid(tmax, steps, "1", intervals);
    fresh.start();
    return fresh.param().cellAt(4);
}

TEST_F(Results, ResultsDoNotDependOnTheNumberOfThreads) {
    const Value one = defaultResults("2", "0.02", "2", "700", 1);
    for (const unsigned threads : {3u, 4u, 0u}) {
        expectSameBits(one, defaultResults("2", "0.02", "2", "700", threads), 2,
                       std::to_string(threads) + " threads");
    }
}

// A run stopped with rows still waiting for their columns, then continued, stores the same bits
// on any number of threads; so do many populations that share one small weighting matrix, which
// are worked on by every thread.
TEST_F(Results, StoppedContinuedAndManyPopulationsDoNotDependOnTheNumberOfThreads) {
    const auto stoppedAndContinued = [](unsigned threads) {
        EngineApp fresh;
        fresh.useEngine({EngineOptions::Evaluation::Prepared, threads});
        fresh.setText("EditText_number_of_populations", "3");
        fresh.pressDefault();
        fresh.grid("0.6", "60", "1", "700");
        fresh.at(20, [&fresh] { fresh.pressStop(); });
        fresh.start();
        EXPECT_EQ(fresh.param().cellAt(4).cellAt(3).cellAt(1).rows(), 20u);
        fresh.continueRun();
        return fresh.param().cellAt(4);
    };
    const Value one = stoppedAndContinued(1);
    ASSERT_EQ(one.cellAt(3).cellAt(1).rows(), 81u);
    expectSameBits(one, defaultResults("3", "0.8", "80", "700", 1), 3, "one run of as many steps");
    for (const unsigned threads : {4u, 0u}) {
        expectSameBits(one, stoppedAndContinued(threads), 3,
                       "stopped and continued, " + std::to_string(threads) + " threads");
    }

    const Value single = defaultResults("300", "0.1", "10", "100", 1);
    for (const unsigned threads : {3u, 0u}) {
        expectSameBits(single, defaultResults("300", "0.1", "10", "100", threads), 300,
                       "300 populations, " + std::to_string(threads) + " threads");
    }
}

// Two populations of the Default set with the records changed as given, on `intervals` size
// intervals and 4 steps: the stored results.
struct Record {
    std::size_t population;
    const char* field;
    const char* text;
};
Value twoPopulations(EngineOptions options, const std::vector<Record>& records,
                     const char* intervals) {
    EngineApp fresh;
    fresh.useEngine(options);
    fresh.setText("EditText_number_of_populations", "2");
    fresh.pressDefault();
    for (const Record& r : records) fresh.setRecord(r.population, r.field, r.text);
    fresh.grid("0.02", "4", "1", intervals);
    fresh.start();
    return fresh.param().cellAt(4);
}

// With workers, the prepared rates are evaluated over parts of the grid and the weighting
// matrices in parts of their panels, each part by its own copy of a formula: the numbers of
// one thread all the same (which the paths test holds to the reference), on a grid large enough
// for a pool. 601 points: the last panel of a matrix holds 9 rows; the parts of the grid and of
// the panels fall differently for every number of threads.
//
// Formulas that leave a part to the evaluator at every point are evaluated in parts of the grid
// on the workers too, in the set-up (initial densities, weighting matrices in x and y, and in y
// alone) and in every step.
TEST_F(Results, RatesAndWeightingsMadeInPartsStoreTheOneThreadBits) {
    struct Case {
        const char* label;
        std::vector<Record> records;
        const char* intervals;
    };
    const std::vector<Case> cases = {
        {"programs",
         {{2, "g", "(1-x)/(1+P1^2)+0.1*(P2>0.5)"},
          {2, "c", "t^2"},
          {2, "w", "exp(-(x-y)^2)*(y<x)+0.5*(y==x)"}},
         "600"},
        {"point by point",
         {{1, "uo", "sum(ones(1,20)*x)/20+max([x 0.2])"},
          {1, "g", "sum(ones(1,30)*x)/30+1+0*length('a')"},
          {1, "w", "sum([x y]*[y;1])+0*str2num('2')"},
          {2, "m", "max([P1 P2 0.1])"},
          {2, "w", "mean([y 1])"}},
         "90"},
    };
    for (const Case& c : cases) {
        const Value one =
            twoPopulations({EngineOptions::Evaluation::Prepared, 1}, c.records, c.intervals);
        for (const unsigned threads : {5u, 3u, 8u, 0u}) {
            expectSameBits(
                one,
                twoPopulations({EngineOptions::Evaluation::Prepared, threads}, c.records,
                               c.intervals),
                2, std::string(c.label) + ", " + std::to_string(threads) + " threads");
        }
    }
}

// A weighting matrix made in parts on the workers: where one part fails, the run fails with the
// reference's error at the reference's point, as on one thread.
TEST_F(Results, WeightingFailingOnAWorkerThreadGivesTheReferenceError) {
    const auto failure = [](EngineOptions::Evaluation evaluation, unsigned threads) {
        EngineApp fresh;
        fresh.useEngine({evaluation, threads});
        fresh.pressDefault();
        fresh.setRecord(1, "w", "ones(1,1+(x>0.01))*y");
        fresh.grid("0.02", "2", "1", "600");
        try {
            fresh.start();
        } catch (const RuntimeError& e) {
            return std::string(e.what()) + " | " + fresh.runStatus() + " | " +
                   fresh.text("StaticText_status_bar");
        }
        return std::string("no error");
    };
    const std::string reference = failure(EngineOptions::Evaluation::Text, 1);
    EXPECT_NE(reference.find("Weighing Function"), std::string::npos) << reference;
    EXPECT_EQ(failure(EngineOptions::Evaluation::Prepared, 1), reference);
    EXPECT_EQ(failure(EngineOptions::Evaluation::Prepared, 4), reference);
}

// Rates evaluated side by side on worker threads: a failure there is reported as the reference
// reports it, at the first failing point in the reference's order.
TEST_F(Results, RateFailingOnAWorkerThreadGivesTheReferenceError) {
    app.useEngine({EngineOptions::Evaluation::Prepared, 4});
    app.setText("EditText_number_of_populations", "2");
    app.pressDefault();
    app.setRecord(2, "m", "ones(1,1+(x>0.5))");
    app.grid("0.02", "2", "1", "700");
    try {
        app.start();
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "The field \"Morality Rate\" of population 2 gives a 1x2 double value "
                     "at size point 352; one number is needed there.");
    }
    EXPECT_EQ(app.runStatus(), "ACTIVE");
    EXPECT_EQ(app.text("StaticText_status_bar"), "1");
}

}  // namespace
}  // namespace qm::engine

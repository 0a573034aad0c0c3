// Continue: the stored rows taken up, the time grid laid out again, tsteps + 1 more rows, and
// the failures that leave the run status "ACTIVE".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_app.h"

namespace qm::engine {
namespace {

using testing::EngineApp;

class Continuation : public ::testing::Test {
protected:
    EngineApp app;

    void smallDefault(const char* steps = "150", const char* tmax = "1.5",
                      const char* intervals = "10") {
        app.pressDefault();
        app.grid(tmax, steps, "1", intervals);
    }
    void recordStatus() {
        shown.clear();
        app.frontEnd().onEveryPause = [this] {
            shown.push_back(app.text("StaticText_status_bar"));
        };
    }
    Value results() { return app.param().cellAt(4); }
    Value density(std::size_t i = 1) { return results().cellAt(3).cellAt(i); }

    std::vector<std::string> shown;
};

TEST_F(Continuation, AfterAFullRunAddsTstepsPlusOneRows) {
    smallDefault();
    app.start();
    const Value first = density();
    ASSERT_EQ(first.rows(), 151u);

    recordStatus();
    app.continueRun();
    ASSERT_EQ(shown.size(), 151u);
    EXPECT_EQ(shown.front(), "151");
    EXPECT_EQ(shown.back(), "301");
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Finished");

    const Value u = density();
    const Value t = results().cellAt(2);
    ASSERT_EQ(u.rows(), 302u);
    ASSERT_EQ(t.numel(), 302u);
    EXPECT_DOUBLE_EQ(t.number(302), 301 * 0.01);
    // The stored rows are taken as they were.
    for (std::size_t r = 1; r <= 151; ++r) {
        for (std::size_t j = 1; j <= 11; ++j) ASSERT_EQ(u.number(r, j), first.number(r, j));
    }
}

TEST_F(Continuation, AfterAStopStartsAtTheLastStoredRow) {
    smallDefault("20", "0.2");
    app.at(6, [this] { app.pressStop(); });
    app.start();
    ASSERT_EQ(density().rows(), 6u);

    recordStatus();
    app.continueRun();
    EXPECT_EQ(shown.front(), "6");
    EXPECT_EQ(shown.back(), "26");
    EXPECT_EQ(density().rows(), 27u);
    EXPECT_DOUBLE_EQ(results().cellAt(2).number(27), 26 * 0.01);

    // The same rows as one run of 26 steps: continuing is seamless.
    EngineApp whole;
    whole.pressDefault();
    whole.grid("0.26", "26", "1", "10");
    whole.start();
    const Value reference = whole.param().cellAt(4).cellAt(3).cellAt(1);
    EXPECT_TRUE(density() == reference);
}

// A Continue stopped at its first pause stores the stored densities and the time grid cut to
// R times with the current step.
TEST_F(Continuation, StoppedAtItsFirstPauseKeepsTheStoredRows) {
    smallDefault("5", "0.05");
    app.start();
    const Value before = density();
    app.setText("EditText_maximum_time", "0.1");  // dt now 0.02
    app.at(1, [this] { app.pressStop(); });
    app.continueRun();
    EXPECT_TRUE(density() == before);
    const Value t = results().cellAt(2);
    ASSERT_EQ(t.numel(), 6u);
    EXPECT_DOUBLE_EQ(t.number(6), 5 * 0.02);
}

TEST_F(Continuation, NewWeightingFormulaActsFromTheLastStoredRowOn) {
    smallDefault("5", "0.05");
    app.start();
    const Value before = results().cellAt(4).cellAt(1);
    app.setRecord(1, "w", "2*(0.2*(y<=x)+(y>x))*y");
    app.at(1, [this] { app.pressStop(); });
    app.continueRun();
    const Value after = results().cellAt(4).cellAt(1);
    for (std::size_t j = 1; j <= 11; ++j) {
        for (std::size_t r = 1; r <= 5; ++r) ASSERT_EQ(after.number(r, j), before.number(r, j));
        EXPECT_DOUBLE_EQ(after.number(6, j), 2 * before.number(6, j));
    }
}

TEST_F(Continuation, FewerPopulationsKeepTheOthersAsStored) {
    app.setText("EditText_number_of_populations", "2");
    smallDefault("4", "0.04");
    app.start();
    const Value second = density(2);
    app.setText("EditText_number_of_populations", "1");
    for (const char* field : {"g", "m", "b", "gam"}) app.setRecord(1, field, "1");
    app.continueRun();
    EXPECT_EQ(density(1).rows(), 10u);
    EXPECT_TRUE(density(2) == second);
}

// The failures happen after "ACTIVE" is written; the stored results stay as they were.
TEST_F(Continuation, FailuresLeaveActiveAndTheStoredResults) {
    struct Case {
        const char* name;
        const char* populations;
        const char* intervals;
        bool storeFirst;
    };
    for (const Case c :
         {Case{"no stored results", "1", "10", false}, Case{"more populations", "2", "10", true},
          Case{"other size grid", "1", "12", true}, Case{"two size points", "1", "1", true},
          // The stored populations would be kept beside a size grid they do not fit.
          Case{"no populations on another size grid", "0", "12", true}}) {
        EngineApp fresh;
        fresh.pressDefault();
        fresh.grid("0.03", "3", "1", "10");
        if (c.storeFirst) fresh.start();
        const Value stored = fresh.param().cellAt(4);
        fresh.setText("EditText_number_of_populations", c.populations);
        fresh.setText("EditText_number_of_x_intervals", c.intervals);
        fresh.setRecord(2, "w", "1");
        try {
            fresh.continueRun();
            ADD_FAILURE() << c.name;
        } catch (const RuntimeError& e) {
            if (!c.storeFirst) {
                EXPECT_STREQ(e.what(), "Index exceeds matrix dimensions: there are no stored "
                                       "results to continue. Start a run first.");
            }
        }
        EXPECT_EQ(fresh.runStatus(), "ACTIVE") << c.name;
        EXPECT_TRUE(fresh.param().cellAt(4) == stored) << c.name;
        EXPECT_EQ(fresh.text("StaticText_status_bar"), "Initializing") << c.name;
    }
}

// Continue without populations adds no rows; stopped, it stores the results as they were and
// draws the stored density over the stored times, then reads w_has_x, which no population set:
// the warning, and the index error.
TEST_F(Continuation, NoPopulationsWarnThatWHasXIsReadBeforeItIsSet) {
    smallDefault("3", "0.03");
    app.start();
    const Value stored = density();
    app.setText("EditText_number_of_populations", "0");
    app.at(2, [this] { app.pressStop(); });
    const std::size_t before = app.output().size();
    try {
        app.continueRun();
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("the run has no populations"), std::string::npos) << e.what();
    }
    EXPECT_EQ(app.output().substr(before),
              "Warning: The variable 'w_has_x' is used before it is set; it reads as empty.\n");
    EXPECT_EQ(app.runStatus(), "IDLE");
    EXPECT_TRUE(density() == stored);
    EXPECT_EQ(results().cellAt(2).numel(), stored.rows());
}

TEST_F(Continuation, TwiceInARowAddsTstepsPlusOneEachTime) {
    smallDefault("3", "0.03");
    app.start();
    app.continueRun();
    app.continueRun();
    EXPECT_EQ(density().rows(), 4u + 4u + 4u);
    EXPECT_EQ(results().cellAt(2).numel(), 12u);
}

}  // namespace
}  // namespace qm::engine

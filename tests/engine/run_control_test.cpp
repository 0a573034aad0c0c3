// Run control through the whole program: the run status, the step numbers, Stop in a pause,
// the stop and finish procedures, and what an error leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_app.h"

namespace qm::engine {
namespace {

using testing::EngineApp;

class RunControl : public ::testing::Test {
protected:
    EngineApp app;

    // The Default set on a small grid: 21 size points, `steps` steps of 0.01.
    void smallDefault(int steps = 10) {
        app.pressDefault();
        app.grid(std::to_string(steps * 0.01), std::to_string(steps), "1", "20");
    }
    // The status bar text at every pause.
    void recordStatus() {
        app.frontEnd().onEveryPause = [this] {
            shown.push_back(app.text("StaticText_status_bar"));
        };
    }
    Value results() { return app.param().cellAt(4); }
    std::size_t rowsOf(std::size_t element, std::size_t population) {
        return results().cellAt(element).cellAt(population).rows();
    }

    std::vector<std::string> shown;
};

TEST_F(RunControl, AskingForAnOutputFailsBeforeAnythingElse) {
    app.graphics().close(app.window());  // no window to find: the test must fail first
    try {
        app.world().program.call("Start_quillmere", {}, 1);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "Run-time Error: File: Start_quillmere Line: 1 Column: 1 The function "
                     "\"Start_quillmere\" was called with more than the declared number of "
                     "outputs (0).");
    }
}

TEST_F(RunControl, OnlyTheExactStatusIdleLetsARunBegin) {
    smallDefault();
    for (const char* status : {"ACTIVE", "idle", "IDLE ", ""}) {
        Value state = app.param();
        state.setCell(1, Value::text(status));
        app.setParam(state);
        app.setText("StaticText_status_bar", "before");
        app.start();
        app.continueRun();
        EXPECT_EQ(app.text("StaticText_status_bar"), "before") << status;
        EXPECT_TRUE(app.param() == state) << status;
        EXPECT_EQ(app.frontEnd().pauses, 0);
    }
}

TEST_F(RunControl, StartShowsEveryStepNumberAndFinishes) {
    smallDefault(10);
    recordStatus();
    app.start();
    const std::vector<std::string> expected{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Finished");
    EXPECT_EQ(app.runStatus(), "IDLE");
    EXPECT_EQ(results().cellAt(2).numel(), 11u);
    EXPECT_EQ(rowsOf(3, 1), 11u);
    EXPECT_EQ(rowsOf(4, 1), 11u);
    EXPECT_EQ(results().cellAt(1).numel(), 21u);
}

// A stop seen at the stop test of step k keeps k rows and the times t(1:k).
TEST_F(RunControl, StopAtAPauseKeepsTheRowsComputedSoFar) {
    struct Case {
        int pause;
        std::size_t rows;
    };
    for (const Case c : {Case{1, 1}, Case{4, 4}, Case{10, 10}}) {
        EngineApp fresh;
        fresh.pressDefault();
        fresh.grid("0.1", "10", "1", "20");
        fresh.at(c.pause, [&fresh] { fresh.pressStop(); });
        fresh.start();
        const Value stored = fresh.param().cellAt(4);
        EXPECT_EQ(fresh.runStatus(), "IDLE");
        EXPECT_EQ(fresh.text("StaticText_status_bar"), "Simulation Stop By User");
        ASSERT_EQ(stored.cellAt(2).numel(), c.rows) << c.pause;
        for (std::size_t r = 1; r <= c.rows; ++r) {
            EXPECT_DOUBLE_EQ(stored.cellAt(2).number(r), (r - 1) * 0.01);
        }
        EXPECT_EQ(stored.cellAt(3).cellAt(1).rows(), c.rows);
        EXPECT_EQ(stored.cellAt(4).cellAt(1).rows(), c.rows);
    }
}

TEST_F(RunControl, ErrorAfterActiveLeavesActiveUntilStop) {
    smallDefault(10);
    app.setRecord(1, "g", "no_such_function(x)");
    const Value before = app.param();
    EXPECT_THROW(app.start(), RuntimeError);
    EXPECT_EQ(app.runStatus(), "ACTIVE");
    EXPECT_TRUE(app.param().cellAt(4) == before.cellAt(4));
    EXPECT_EQ(app.text("StaticText_status_bar"), "1");

    // Start and Continue now do nothing ...
    app.setRecord(1, "g", "1");
    const int pauses = app.frontEnd().pauses;
    app.start();
    app.continueRun();
    EXPECT_EQ(app.frontEnd().pauses, pauses);
    // ... until Stop clears the status.
    app.pressStop();
    EXPECT_EQ(app.runStatus(), "IDLE");
    app.start();
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Finished");
}

// A rate whose matrix product would hold the window too long ends the run at its first step
// with the product's own message, as any failing formula does.
TEST_F(RunControl, ProductBeyondTheBoundOnWorkEndsTheRunWithItsMessage) {
    smallDefault(10);
    app.setRecord(1, "m", "x*sum(sum(ones(11585,75)*ones(75,11585)))");
    try {
        app.start();
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "The matrix product 11585x75 times 75x11585 is too large: it "
                               "takes 10065916875 multiplications, and one operation may take "
                               "at most 10000000000.");
    }
    EXPECT_EQ(app.runStatus(), "ACTIVE");
    EXPECT_EQ(app.text("StaticText_status_bar"), "1");
}

TEST_F(RunControl, ErrorDuringSetUpLeavesInitializing) {
    smallDefault(10);
    app.setText("EditText_maximum_x", "abc");
    EXPECT_THROW(app.start(), RuntimeError);
    EXPECT_EQ(app.runStatus(), "ACTIVE");
    EXPECT_EQ(app.text("StaticText_status_bar"), "Initializing");
}

TEST_F(RunControl, TheCallbackTextsReachTheCommand) {
    smallDefault(3);
    app.pressStart();
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Finished");
    app.press(app.control("Pushbutton_continue"));
    EXPECT_EQ(rowsOf(3, 1), 8u);  // 4 rows, then 3 + 1 more
}

// Any input selects Continue, which needs stored results: without them it fails after
// "ACTIVE", so the path taken shows in the run status.
TEST_F(RunControl, AnyInputSelectsContinue) {
    const std::vector<std::vector<Value>> inputs{
        {Value::text("")}, {Value::scalar(0)}, {Value::text("a"), Value::text("b")}};
    for (const std::vector<Value>& in : inputs) {
        EngineApp fresh;
        fresh.pressDefault();
        fresh.grid("0.02", "2", "1", "4");
        EXPECT_THROW(fresh.world().program.call("Start_quillmere", in, 0), RuntimeError);
        EXPECT_EQ(fresh.runStatus(), "ACTIVE");
    }
}

// The run keeps the texts it read at its start; the edit reaches the stored record.
TEST_F(RunControl, FormulaEditedDuringARunActsOnTheNextRunOnly) {
    smallDefault(6);
    app.start();
    const Value reference = results();

    // Typed into the growth rate field and accepted there, in the third pause.
    app.at(3, [this] {
        app.setText("EditText_growth_rate", "0.1");
        app.press(app.control("EditText_growth_rate"));
    });
    app.start();
    EXPECT_TRUE(results().cellAt(3) == reference.cellAt(3));
    EXPECT_EQ(app.param().cellAt(3).field(1, "g").text(), "0.1");
}

TEST_F(RunControl, DefaultPressedDuringARunChangesOnlyTheRecords) {
    smallDefault(6);
    app.setRecord(1, "uo", "1");
    app.start();
    const Value reference = results();

    app.at(2, [this] { app.pressDefault(); });
    app.start();
    EXPECT_TRUE(results().cellAt(3) == reference.cellAt(3));
    EXPECT_EQ(app.param().cellAt(3).field(1, "uo").text(), "3*exp(-10*(x-.01)^2)");
    EXPECT_EQ(app.text("EditText_number_of_time_steps"), "150");
}

TEST_F(RunControl, ClosingTheWindowInAPauseEndsTheCommand) {
    smallDefault(5);
    app.at(2, [this] { app.graphics().closeFromUser(app.window()); });
    EXPECT_THROW(app.start(), RuntimeError);
}

// A Stop pressed and then Start pressed in the same pause runs a second run inside the first;
// the first then stops and stores its own results over the second's.
TEST_F(RunControl, StartInsideAPauseAfterStopRunsToTheEndFirst) {
    smallDefault(5);
    app.at(2, [this] {
        app.pressStop();
        app.pressStart();
    });
    app.start();
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Stop By User");
    EXPECT_EQ(rowsOf(3, 1), 2u);
}

// The selected population is read at the end: one beyond the run fails in the plots, after the
// results and "IDLE" are stored, and the final text is not shown.
TEST_F(RunControl, ErrorInThePlotsKeepsTheStoredResults) {
    smallDefault(3);
    app.setValue("PopupMenu_populations", 2);
    EXPECT_THROW(app.start(), RuntimeError);
    EXPECT_EQ(app.runStatus(), "IDLE");
    EXPECT_EQ(rowsOf(3, 1), 4u);
    EXPECT_EQ(app.text("StaticText_status_bar"), "3");
}

// At a stop the popup is read before the write-back: the same selection fails there and
// stores nothing.
TEST_F(RunControl, StopWithAPopulationBeyondTheRunStoresNothing) {
    smallDefault(3);
    app.setValue("PopupMenu_populations", 2);
    app.at(2, [this] { app.pressStop(); });
    EXPECT_THROW(app.start(), RuntimeError);
    EXPECT_EQ(app.runStatus(), "IDLE");  // as Stop wrote it
    EXPECT_TRUE(results().isEmpty());
    EXPECT_EQ(app.text("StaticText_status_bar"), "2");
}

// No step to run: the finish follows the set-up, with the one row of the initial state.
TEST_F(RunControl, ZeroTimeStepsFinishWithoutAStep) {
    smallDefault();
    app.setText("EditText_number_of_time_steps", "0");
    recordStatus();
    app.start();
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Finished");
    EXPECT_EQ(rowsOf(3, 1), 1u);
}

// A number of time steps below zero or NaN lays out fewer times than the run would store rows:
// the run fails before its first step instead of storing densities without their times.
TEST_F(RunControl, ATimeGridShorterThanTheRowsFailsBeforeTheFirstStep) {
    const struct {
        const char* steps;
        bool continuing;
    } cases[] = {{"-3", false}, {"-0.5", false}, {"NaN", false}, {"-3", true}, {"NaN", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.steps) + (c.continuing ? " on Continue" : " on Start"));
        EngineApp fresh;
        fresh.pressDefault();
        fresh.grid("0.03", "3", "1", "10");
        fresh.start();
        const Value stored = fresh.param().cellAt(4);
        fresh.setText("EditText_number_of_time_steps", c.steps);
        EXPECT_THROW(c.continuing ? fresh.continueRun() : fresh.start(), RuntimeError);
        EXPECT_EQ(fresh.runStatus(), "ACTIVE");
        EXPECT_TRUE(fresh.param().cellAt(4) == stored);
        EXPECT_EQ(fresh.text("StaticText_status_bar"), "Initializing");
    }
}

// The warnings for variables read before they are set, in the order the command gave them.
std::vector<std::string> unsetReads(const std::string& output) {
    std::vector<std::string> names;
    const std::string head = "Warning: The variable '";
    for (std::size_t at = output.find(head); at != std::string::npos;
         at = output.find(head, at + 1)) {
        const std::size_t begin = at + head.size();
        names.push_back(output.substr(begin, output.find('\'', begin) - begin));
    }
    return names;
}

// Without populations the steps run empty; the results stored are the grids and two empty
// values read with the warning, and the plots then read u once more, warn once more and find
// no density.
TEST_F(RunControl, NoPopulationsStoreEmptyResultsAndFailInThePlots) {
    smallDefault(3);
    app.setText("EditText_number_of_populations", "0");
    EXPECT_THROW(app.start(), RuntimeError);
    EXPECT_EQ(app.runStatus(), "IDLE");
    EXPECT_TRUE(results().cellAt(3).isEmpty());
    EXPECT_EQ(app.text("StaticText_status_bar"), "3");
    EXPECT_NE(app.output().find(
                  "Warning: The variable 'u' is used before it is set; it reads as empty."),
              std::string::npos);
    EXPECT_EQ(unsetReads(app.output()), (std::vector<std::string>{"u", "Ptotal", "u"}));
}

// A stop without populations reads u to count its rows: one warning, and the stop fails there,
// before anything is stored.
TEST_F(RunControl, NoPopulationsStoppedWarnOnceAndStoreNothing) {
    smallDefault(3);
    app.setText("EditText_number_of_populations", "0");
    app.at(2, [this] { app.pressStop(); });
    EXPECT_THROW(app.start(), RuntimeError);
    EXPECT_TRUE(results().isEmpty());
    EXPECT_EQ(unsetReads(app.output()), std::vector<std::string>{"u"});
}

}  // namespace
}  // namespace qm::engine

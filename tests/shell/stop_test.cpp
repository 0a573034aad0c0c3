#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app_fixture.h"

namespace qm {
namespace {

using testing::App;

Value someResults() {
    return Value::cellRow({Value::row({0, 0.5, 1}), Value::row({0, 0.1}),
                           Value::cellRow({Value::zeros(2, 3)}),
                           Value::cellRow({Value::zeros(2, 3)})});
}

Value stateWith(const std::string& status, const Value& results) {
    Value records = Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 2);
    records.setField(2, "g", Value::text("x+1"));
    return Value::cellRow({Value::text(status), Value::row({1.5, 150, 1, 100}), records, results});
}

// A stand-in for a run: marks the state active, pauses once as the engine does between its
// steps, and notes the run status it finds after the pause.
struct PausingRun {
    std::vector<std::string> seenAfterPause;

    void install(App& app) {
        FunctionEntry run;
        run.name = "Pausing_Run";
        run.declaredInputs = 0;
        run.declaredOutputs = 0;
        run.body = [this, &app](const Args&, int) {
            World& world = app.world();
            const graphics::Handle window = shell::mainWindow(world);
            Value data = shell::readState(world, window);
            data.setCell(1, Value::text("ACTIVE"));
            shell::writeState(world, window, data);
            world.graphics.drawnow();
            seenAfterPause.push_back(shell::readState(world, window).cellAt(1).text());
            return Outputs{};
        };
        app.world().program.add(run);
    }
};

TEST(Stop, OutsideARunChangesNothing) {
    App app;
    const Value before = app.param();
    app.press("Pushbutton_stop");
    EXPECT_EQ(app.param(), before);
    EXPECT_EQ(app.text("StaticText_status_bar"), "");
    EXPECT_EQ(app.output(), "");
}

// Whatever the run status was, Stop writes "IDLE" and leaves elements 2 to 4 as they were.
TEST(Stop, WritesIdleOverAnyStatus) {
    for (const char* status : {"ACTIVE", "IDLE", "idle", ""}) {
        SCOPED_TRACE(status);
        App app;
        app.setParam(stateWith(status, someResults()));
        app.press("Pushbutton_stop");
        EXPECT_EQ(app.param(), stateWith("IDLE", someResults()));
    }
}

// Stop pressed once, or twice within one pause (which acts as once): the run finds "IDLE" at
// its check after the pause, and only element 1 changed.
TEST(Stop, InsideARunThePauseSeesIdle) {
    for (int presses : {1, 2}) {
        SCOPED_TRACE(presses);
        App app;
        PausingRun run;
        run.install(app);
        const graphics::Handle stop = app.control("Pushbutton_stop");
        for (int k = 0; k < presses; ++k) app.frontEnd().queue([&] { app.press(stop); });
        const Value before = app.param();
        app.call("Pausing_Run");
        EXPECT_EQ(run.seenAfterPause, std::vector<std::string>{"IDLE"});
        Value expected = before;
        expected.setCell(1, Value::text("IDLE"));
        EXPECT_EQ(app.param(), expected);
    }
}

TEST(Stop, WithoutAPauseTheRunStaysActive) {
    App app;
    PausingRun run;
    run.install(app);
    app.call("Pausing_Run");
    EXPECT_EQ(run.seenAfterPause, std::vector<std::string>{"ACTIVE"});
}

TEST(Stop, ArityAndAMissingWindowAreErrors) {
    App app;
    const std::string prefix =
        "Run-time Error: File: Stop_Simulation Line: 1 Column: 1 The function "
        "\"Stop_Simulation\" was called with more than the declared number of ";
    try {
        app.call("Stop_Simulation", {Value::text("now")}, 1);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.what(), prefix + "outputs (0).");
    }
    try {
        app.call("Stop_Simulation", {Value::text("now")}, 0);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.what(), prefix + "inputs (0).");
    }
    app.graphics().close(app.window());
    EXPECT_THROW(app.call("Stop_Simulation"), RuntimeError);
}

// A state that a loaded file made into something else: an empty one becomes a run status,
// a number is refused.
TEST(Stop, OddStatesFromFiles) {
    App app;
    app.setParam(Value::empty());
    app.call("Stop_Simulation");
    EXPECT_EQ(app.param(), Value::cellRow({Value::text("IDLE")}));

    app.setParam(Value::scalar(3));
    EXPECT_THROW(app.call("Stop_Simulation"), RuntimeError);
    EXPECT_EQ(app.param(), Value::scalar(3));
}

// With the real run: Stop pressed during the first pause ends the run at the check after it,
// with the rows computed so far stored and "IDLE" written back.
TEST(Stop, DuringARunStoresWhatWasComputed) {
    App app;
    app.press(app.findAll("Pushbutton_start").at(1));  // Default: 150 time steps
    const graphics::Handle stop = app.control("Pushbutton_stop");
    app.frontEnd().queue([&] { app.press(stop); });
    app.press(app.findAll("Pushbutton_start").at(0));
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Stop By User");
    const Value param = app.param();
    EXPECT_EQ(param.cellAt(1).text(), "IDLE");
    ASSERT_EQ(param.cellAt(4).numel(), 4u);
    EXPECT_LT(param.cellAt(4).cellAt(2).numel(), 151u);
}

// Default pressed during a run: the run ends with its own formulas, and its final write keeps
// the default texts in the records.
TEST(Stop, DefaultDuringARunSurvivesTheRunsFinalWrite) {
    App app;
    app.press(app.findAll("Pushbutton_start").at(1));
    app.type("EditText_growth_rate", "0.5");
    ASSERT_EQ(app.param().cellAt(3).field(1, "g").text(), "0.5");
    const graphics::Handle defaults = app.findAll("Pushbutton_start").at(1);
    app.frontEnd().queue([&] { app.press(defaults); });
    app.press(app.findAll("Pushbutton_start").at(0));
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Finished");
    EXPECT_EQ(app.param().cellAt(3).field(1, "g").text(), "5*(P1)*exp(-2*(P1))*(1-x)");
    EXPECT_EQ(app.param().cellAt(1).text(), "IDLE");
}

}  // namespace
}  // namespace qm

// Stop, edits, Start and Close while a costly set-up or step is being computed: the user's
// actions run at once, a stop keeps every complete step as a stop in a pause does, and nothing
// a callback does reaches the work in hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_app.h"
#include "support/long_texts.h"

namespace qm::engine {
namespace {

using testing::EngineApp;
using testing::sameBits;

// 1 at every point, after a reduction of a million numbers there: a few milliseconds a point,
// so that no step of a test ends before the user acts, and nothing a stop must wait long for.
constexpr const char* kCostlyOne = "1+0*sum((1:2^20)*x)";
constexpr const char* kCostlyWeighting = "y+0*sum((1:2^20)*x)";

struct Path {
    const char* name;
    EngineOptions::Evaluation evaluation;
};
const Path kPaths[] = {{"prepared", EngineOptions::Evaluation::Prepared},
                       {"text", EngineOptions::Evaluation::Text}};

// The Default set on 21 size points and `steps` steps, with the growth rate `growth`.
void smallDefault(EngineApp& app, const Path& path, const char* growth, int steps = 4) {
    app.useEngine({path.evaluation, 2});
    app.pressDefault();
    app.setRecord(1, "g", growth);
    app.grid(std::to_string(0.01 * steps), std::to_string(steps), "1", "20");
}

// The surface drawn in the upper axes.
Value drawnDensity(EngineApp& app) {
    for (const graphics::Handle h : app.graphics().object(app.control("Axes_population_density"))
                                        .children()) {
        if (app.graphics().object(h).type() == graphics::ObjectType::Surface) {
            return app.graphics().get(h, "ZData");
        }
    }
    return Value();
}

// A stop while step k is computed keeps the k rows that a stop in the pause before it keeps,
// bit for bit, and draws them.
TEST(StopDuringWork, KeepsEveryCompleteStepAsAStopInThePauseDoes) {
    for (const Path& path : kPaths) {
        for (const int k : {1, 3}) {
            SCOPED_TRACE(std::string(path.name) + ", step " + std::to_string(k));
            EngineApp reference;
            smallDefault(reference, path, "1");
            reference.at(k, [&reference] { reference.pressStop(); });
            reference.start();

            EngineApp app;
            smallDefault(app, path, kCostlyOne);
            app.whileWorking(k, [&app] { app.pressStop(); });
            app.start();
            EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Stop By User");
            EXPECT_EQ(app.runStatus(), "IDLE");
            const Value stored = app.param().cellAt(4);
            ASSERT_EQ(stored.cellAt(2).numel(), static_cast<std::size_t>(k));
            EXPECT_TRUE(sameBits(stored, reference.param().cellAt(4)));
            EXPECT_TRUE(sameBits(drawnDensity(app), stored.cellAt(3).cellAt(1)));
            EXPECT_EQ(app.frontEnd().pauses, k);
        }
    }
}

// On Continue too: the stored rows and those of the complete steps.
TEST(StopDuringWork, OnContinueKeepsTheStoredRowsAndTheCompleteSteps) {
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        EngineApp reference;
        smallDefault(reference, path, "1", 2);
        reference.start();
        reference.at(2, [&reference] { reference.pressStop(); });
        reference.continueRun();

        EngineApp app;
        smallDefault(app, path, "1", 2);
        app.start();
        app.setRecord(1, "g", kCostlyOne);
        app.whileWorking(2, [&app] { app.pressStop(); });
        app.continueRun();
        EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Stop By User");
        EXPECT_EQ(app.param().cellAt(4).cellAt(2).numel(), 4u);
        EXPECT_TRUE(sameBits(app.param().cellAt(4), reference.param().cellAt(4)));
    }
}

// A stop while the set-up is computed ends the run before its first row: the stored results
// and the plots stay those of the run before.
TEST(StopDuringWork, DuringTheSetUpKeepsTheResultsBefore) {
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        EngineApp app;
        smallDefault(app, path, "1", 2);
        app.start();
        const Value before = app.param().cellAt(4);
        const Value drawn = drawnDensity(app);
        app.setRecord(1, "w", kCostlyWeighting);
        app.whileWorking(0, [&app] { app.pressStop(); });
        app.start();
        EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Stop By User");
        EXPECT_EQ(app.runStatus(), "IDLE");
        EXPECT_TRUE(sameBits(app.param().cellAt(4), before));
        EXPECT_TRUE(sameBits(drawnDensity(app), drawn));
    }
}

// A set-up of only scalar operations whose formula texts are long for its grid is made on the
// run's thread, where a Stop ends it like any other.
TEST(StopDuringWork, ASetUpThatLooksQuickAndIsNotIsStoppedToo) {
    EngineApp app;
    smallDefault(app, kPaths[0], "1", 2);
    app.setRecord(1, "w", qm::testing::joined("x*y", 4000, "+").c_str());
    app.setText("EditText_number_of_x_intervals", "200");
    app.whileWorking(0, [&app] { app.pressStop(); });
    app.start();
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Stop By User");
    EXPECT_EQ(app.runStatus(), "IDLE");
    EXPECT_TRUE(app.param().cellAt(4).isEmpty());
}

// A set-up of the short Default formulas that is large by its rows and weighting matrices is
// made on the run's thread from the start, with the event loop turning, and not tried on the
// window's thread first: a Stop ends it there.
TEST(StopDuringWork, ASetUpLargeByItsSizeIsMadeOnTheRunsThread) {
    EngineApp app;
    app.useEngine({EngineOptions::Evaluation::Prepared, 0});
    app.setText("EditText_number_of_populations", "3");
    app.pressDefault();
    app.grid("3", "300", "1", "1000");
    bool turned = false;
    app.whileWorking(0, [&app, &turned] {
        turned = true;
        app.pressStop();
    });
    app.start();
    EXPECT_TRUE(turned);
    EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Stop By User");
    EXPECT_EQ(app.runStatus(), "IDLE");
    EXPECT_TRUE(app.param().cellAt(4).isEmpty());
}

// Edits, Default, a second Start and Continue while a step is computed: the edits reach the
// window state at once and survive the run's final write, the Start and the Continue find
// "ACTIVE" and do nothing, and the run ends with its own formulas, as if nobody had acted.
TEST(StopDuringWork, CallbacksRunAtOnceAndLeaveTheWorkAlone) {
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        EngineApp reference;
        smallDefault(reference, path, "1", 2);
        reference.start();

        EngineApp app;
        smallDefault(app, path, kCostlyOne, 2);
        bool ran = false;
        app.whileWorking(1, [&] {
            const int pauses = app.frontEnd().pauses;
            app.pressDefault();
            app.setRecord(1, "m", "0.5");
            app.pressStart();
            app.continueRun();
            EXPECT_EQ(app.frontEnd().pauses, pauses) << "a second run began";
            EXPECT_EQ(app.runStatus(), "ACTIVE");
            ran = true;
        });
        app.start();
        EXPECT_TRUE(ran);
        EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Finished");
        EXPECT_EQ(app.param().cellAt(3).field(1, "m").text(), "0.5");
        EXPECT_EQ(app.param().cellAt(3).field(1, "g").text(), "5*(P1)*exp(-2*(P1))*(1-x)");
        EXPECT_TRUE(sameBits(app.param().cellAt(4), reference.param().cellAt(4)));
    }
}

// Stop and then Start while a step is computed: the Start finds "IDLE" and runs a whole second
// run there and then; the first run then stops and stores its own rows over the second's.
TEST(StopDuringWork, StartAfterStopRunsASecondRunFirst) {
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        EngineApp app;
        smallDefault(app, path, kCostlyOne, 2);
        app.whileWorking(1, [&app] {
            app.pressStop();
            app.pressStart();
            EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Finished");
            EXPECT_EQ(app.param().cellAt(4).cellAt(2).numel(), 3u);
        });
        app.start();
        EXPECT_EQ(app.text("StaticText_status_bar"), "Simulation Stop By User");
        EXPECT_EQ(app.runStatus(), "IDLE");
        // The step under way when Stop came may have ended before the second run did.
        EXPECT_LE(app.param().cellAt(4).cellAt(2).numel(), 2u);
    }
}

// The main window closed while a step or the set-up is computed: the command ends with the
// error of its next look at the window, as after a close in a pause.
TEST(StopDuringWork, ClosingTheWindowEndsTheCommand) {
    for (const Path& path : kPaths) {
        for (const int k : {0, 2}) {
            SCOPED_TRACE(std::string(path.name) + ", work " + std::to_string(k));
            EngineApp app;
            smallDefault(app, path, kCostlyOne);
            if (k == 0) app.setRecord(1, "w", kCostlyWeighting);
            app.whileWorking(k, [&app] { app.graphics().closeFromUser(app.window()); });
            EXPECT_THROW(app.start(), RuntimeError);
            EXPECT_TRUE(app.graphics().figures().empty());
        }
    }
}

}  // namespace
}  // namespace qm::engine

#include <stdexcept>
#include <vector>

#include "fixture.h"

namespace qm::graphics::testing {
namespace {

using Callbacks = GraphicsTest;

TEST_F(Callbacks, GcboAndGcfDuringAndAfterACallback) {
    const Handle first = g.figure({});
    const Handle b = button(first, "look");
    const Handle second = g.figure({});
    Handle seenObject = -1;
    Handle seenFigure = -1;
    commands["look"] = [&] {
        seenObject = g.gcbo();
        seenFigure = g.gcf();
    };
    ASSERT_EQ(g.gcf(), second);
    g.dispatchCallback(b);
    EXPECT_EQ(seenObject, b);
    EXPECT_EQ(seenFigure, first);
    EXPECT_EQ(g.gcbo(), 0);
    EXPECT_EQ(g.gcf(), second);
    EXPECT_FALSE(g.inCallback());
}

TEST_F(Callbacks, AFigureMadeInACallbackIsCurrentUntilItEnds) {
    const Handle main = g.figure({});
    Handle dialog = 0;
    commands["open"] = [&] {
        dialog = g.figure({});
        EXPECT_EQ(g.gcf(), dialog);
    };
    g.dispatchCallback(button(main, "open"));
    EXPECT_EQ(g.gcf(), main);
    EXPECT_TRUE(g.exists(dialog));
}

TEST_F(Callbacks, AFailingCallbackIsReportedAndTheNextOneStillRuns) {
    const Handle main = g.figure({});
    const Handle bad = button(main, "Broken_Command");
    int goodRuns = 0;
    commands["good"] = [&] { ++goodRuns; };
    const Handle good = button(main, "good");

    g.dispatchCallback(bad);
    EXPECT_EQ(out.str(),
              "RuntimeError\n"
              "Exception!  File: runtime/functions.cpp, Line: 1\n"
              "    Undefined function or variable 'Broken_Command'.\n");
    const auto dialogs = g.findobj(0, "Tag", Value::text("Msgbox_Error Dialog"));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(g.get(dialogs[0], "Color"), g.get(main, "Color"));  // plain, not red
    EXPECT_EQ(g.findobj(dialogs[0], "String",
                        Value::text("Undefined function or variable 'Broken_Command'."))
                  .size(),
              1u);
    EXPECT_EQ(g.gcbo(), 0);
    EXPECT_FALSE(g.inCallback());

    g.dispatchCallback(good);
    EXPECT_EQ(goodRuns, 1);
}

TEST_F(Callbacks, StateIsRestoredWhenACallbackFails) {
    const Handle first = g.figure({});
    const Handle b = button(first, "fail");
    const Handle second = g.figure({});
    commands["fail"] = [&] { throw RuntimeError("boom"); };
    g.dispatchCallback(b);
    EXPECT_EQ(g.gcbo(), 0);
    // The error dialog is the newest window, made after the callback's state was restored.
    const Handle dialog = g.findobj(0, "Tag", Value::text("Msgbox_Error Dialog")).at(0);
    EXPECT_GT(dialog, second);
}

// An error dialog belongs to the window the user acts in: that of the object whose callback
// opens it or fails, the window of a dialog whose own callback does, or the current one.
TEST_F(Callbacks, ErrorDialogsBelongToTheWindowTheUserActsIn) {
    const Handle main = g.figure({});
    const Handle other = g.figure({});
    Handle opened = 0;
    commands["open"] = [&] { opened = g.errordlg("from a field"); };
    commands["fail"] = [&] { throw RuntimeError("boom"); };
    const auto newestDialog = [&] {
        return g.findobj(0, "Tag", Value::text("Msgbox_Error Dialog")).back();
    };

    g.dispatchCallback(button(main, "open"));
    EXPECT_EQ(g.object(opened).owner(), main);
    g.dispatchCallback(button(main, "fail"));
    EXPECT_EQ(g.object(newestDialog()).owner(), main);
    // From a dialog's own control: the dialog's window.
    g.dispatchCallback(button(opened, "open"));
    EXPECT_EQ(g.object(opened).owner(), main);
    // Outside any callback: the current window, which the last dialog is not.
    g.setCurrentFigure(other);
    EXPECT_EQ(g.object(g.errordlg("at start")).owner(), other);
    EXPECT_EQ(g.object(main).owner(), 0);
}

TEST_F(Callbacks, OtherFailuresAreReportedAsRunTimeErrors) {
    const Handle w = g.figure({});
    commands["std"] = [] { throw std::runtime_error("library failure"); };
    commands["oom"] = [] { throw std::bad_alloc(); };
    g.dispatchCallback(button(w, "std"));
    g.dispatchCallback(button(w, "oom"));
    EXPECT_NE(out.str().find("    library failure\n"), std::string::npos);
    EXPECT_NE(out.str().find("    Out of memory."), std::string::npos);
    EXPECT_EQ(g.findobj(0, "Tag", Value::text("Msgbox_Error Dialog")).size(), 2u);
}

TEST_F(Callbacks, NestedDispatchInsideDrawnowSeesItsOwnObject) {
    // A run presses drawnow in its pause; Stop was pressed meanwhile.
    const Handle w = g.figure({});
    const Handle startButton = button(w, "Start_quillmere", "Pushbutton_start");
    const Handle stopButton = button(w, "Stop_Simulation", "Pushbutton_stop");
    std::vector<Handle> seen;
    commands["Stop_Simulation"] = [&] { seen.push_back(g.gcbo()); };
    commands["Start_quillmere"] = [&] {
        seen.push_back(g.gcbo());
        frontEnd.queue.queue([&] { g.dispatchCallback(stopButton); });
        g.drawnow();
        seen.push_back(g.gcbo());
    };
    g.dispatchCallback(startButton);
    EXPECT_EQ(seen, (std::vector<Handle>{startButton, stopButton, startButton}));
    EXPECT_EQ(g.gcbo(), 0);
    EXPECT_EQ(frontEnd.drawnows, 1);
}

TEST_F(Callbacks, ACallbackMayCloseItsOwnWindow) {
    const Handle main = g.figure({});
    const Handle dialog = g.figure({});
    const Handle ok = button(dialog, "ok");
    commands["ok"] = [&] { g.close(g.gcf()); };
    g.dispatchCallback(ok);
    EXPECT_FALSE(g.exists(dialog));
    EXPECT_EQ(g.gcf(), main);
    EXPECT_TRUE(out.str().empty());
}

// A callback that lets user actions run (a run in its pause) and fails once the user has closed
// its window meanwhile: the report goes to standard output alone, and no dialog opens, whether
// or not another window is still open.
TEST_F(Callbacks, AFailureAfterTheUserClosedTheCallbacksWindowIsReportedOnStandardOutputAlone) {
    for (const bool otherWindowOpen : {false, true}) {
        SCOPED_TRACE(otherWindowOpen ? "another window open" : "no other window");
        for (const Handle f : g.figures()) g.close(f);
        out.str("");
        const Handle main = g.figure({});
        const Handle other = otherWindowOpen ? g.figure({}) : 0;
        commands["run"] = [&] {
            frontEnd.queue.queue([&] { g.closeFromUser(main); });
            g.drawnow();
            g.get(main, "UserData");  // the state read again after the pause
        };
        g.dispatchCallback(button(main, "run"));
        EXPECT_EQ(out.str(),
                  "RuntimeError\n"
                  "Exception!  File: runtime/functions.cpp, Line: 1\n"
                  "    Invalid handle " + handleName(main) + ".\n");
        EXPECT_TRUE(g.findobj(0, "Tag", Value::text("Msgbox_Error Dialog")).empty());
        EXPECT_EQ(g.figures(), otherWindowOpen ? std::vector<Handle>{other} : std::vector<Handle>{});
        EXPECT_TRUE(g.closedByUser(main));
    }
}

// A callback that closed its own window and then failed: the dialog belongs to the window still
// open that is current, and is a dialog of no window only when none is left open.
TEST_F(Callbacks, AFailureAfterACallbackClosedItsOwnWindowOpensTheDialogOverTheCurrentWindow) {
    const Handle main = g.figure({});
    const Handle fileDialog = g.figure({});
    commands["close and fail"] = [&] {
        g.close(g.gcf());
        throw RuntimeError("boom");
    };
    g.dispatchCallback(button(fileDialog, "close and fail"));
    std::vector<Handle> dialogs = g.findobj(0, "Tag", Value::text("Msgbox_Error Dialog"));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(g.object(dialogs[0]).owner(), main);
    EXPECT_TRUE(g.object(dialogs[0]).isDialog());
    EXPECT_FALSE(g.closedByUser(fileDialog));

    g.close(dialogs[0]);
    g.dispatchCallback(button(main, "close and fail"));
    dialogs = g.findobj(0, "Tag", Value::text("Msgbox_Error Dialog"));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(g.object(dialogs[0]).owner(), 0);
    EXPECT_TRUE(g.object(dialogs[0]).isDialog());
    EXPECT_FALSE(g.object(g.figure({})).isDialog());
}

TEST_F(Callbacks, StaleOrEmptyCallbacksDoNothing) {
    const Handle w = g.figure({});
    const Handle plain = g.uicontrol(w, {});
    const Handle gone = button(w, "x");
    g.close(w);
    g.dispatchCallback(gone);
    g.dispatchCallback(g.uicontrol(g.figure({}), {}));
    g.dispatchCallback(plain);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(out.str().empty());
}

TEST_F(Callbacks, OtherCallbackPropertiesRunTheSameWay) {
    const Handle w = g.figure({});
    const Handle a = g.axes(w, {});
    const Handle t = g.text(a, {{"ButtonDownFcn", Value::text("ctlpanel SelectMoveResize")}});
    g.dispatchCallback(t, "ButtonDownFcn");
    EXPECT_EQ(ran, (std::vector<std::string>{"ctlpanel SelectMoveResize"}));
    EXPECT_NE(out.str().find("Undefined function"), std::string::npos);
}

TEST_F(Callbacks, WithoutAnEvaluatorACallbackFailsCleanly) {
    std::ostringstream sink;
    HeadlessFrontEnd headless;
    Graphics bare(headless, sink);
    const Handle w = bare.figure({});
    bare.dispatchCallback(bare.uicontrol(w, {{"Callback", Value::text("anything")}}));
    EXPECT_NE(sink.str().find("No evaluator"), std::string::npos);
}

TEST(HeadlessFrontEnd, RunsActionsThatQueueFurtherActions) {
    HeadlessFrontEnd fe;
    std::vector<int> order;
    fe.queue([&] {
        order.push_back(1);
        fe.queue([&] { order.push_back(3); });
    });
    fe.queue([&] {
        order.push_back(2);
        fe.processEvents();  // a drawnow inside an action runs what is left
        order.push_back(4);
    });
    fe.processEvents();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(fe.pending(), 0u);
}

TEST(HeadlessFrontEnd, AFailingActionLeavesTheRestQueued) {
    HeadlessFrontEnd fe;
    int runs = 0;
    fe.queue([] { throw RuntimeError("x"); });
    fe.queue([&] { ++runs; });
    EXPECT_THROW(fe.processEvents(), RuntimeError);
    EXPECT_EQ(fe.pending(), 1u);
    fe.processEvents();
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qm::graphics::testing

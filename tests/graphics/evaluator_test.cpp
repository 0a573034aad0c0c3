// The graphics functions as texts reach them: failure commands through eval and callback
// command texts through the evaluator in the command context.
#include <gtest/gtest.h>

#include <sstream>

#include "runtime/graphics/platform_functions.h"
#include "runtime/world.h"

namespace qm::graphics {
namespace {

// Both function sets are bound to the same graphics model, so a name used in a text and a direct
// call on g act on the same windows. Texts given to run may use command functions, and each test
// then checks the result through g.
class ThroughEvaluator : public ::testing::Test {
protected:
    ThroughEvaluator() {
        // The platform's functions go into one table and the plotting entries into the program's
        // own. A text that calls both kinds, as the plot test does, needs both steps.
        registerPlatformFunctions(world.platform, world.graphics);
        for (FunctionEntry& e : plottingEntries(world.graphics)) world.program.add(std::move(e));
    }

    void run(std::string_view text) { world.evaluator.execute(text, Reach::Command); }
    std::vector<Handle> dialogs() {
        // Handle 0 is the root, so the search covers all open windows. The tag is the one errordlg
        // gives its window.
        return g.findobj(0, "Tag", Value::text("Msgbox_Error Dialog"));
    }

    // Members are built in declaration order: the stream and the front end must exist before the
    // world that is constructed from them, and g is bound last.
    std::ostringstream out;
    HeadlessFrontEnd frontEnd;
    World world{out, frontEnd};
    Graphics& g = world.graphics;
};

TEST_F(ThroughEvaluator, FailureCommandOpensARedErrorDialog) {
    // The inner call gives back the dialog's handle and set then colours it, so this works only if
    // errordlg yields its value within an expression.
    run("set(errordlg('There is a syntax error in the Growth Rate function'),'Color','Red')");
    ASSERT_EQ(dialogs().size(), 1u);
    const Handle d = dialogs()[0];
    EXPECT_EQ(g.get(d, "Color"), Value::row({1, 0, 0}));
    // The search starts at the dialog itself, so the message must be in that window and in exactly
    // one object of it.
    EXPECT_EQ(g.findobj(d, "String",
                        Value::text("There is a syntax error in the Growth Rate function"))
                  .size(),
              1u);
    EXPECT_TRUE(out.str().empty());
}

TEST_F(ThroughEvaluator, FormulaTextsCannotReachTheGraphics) {
    // These names are registered for command reach, so a formula fails on them whether they are
    // written as a call or as a bare name.
    for (const char* text : {"errordlg('x')", "figure", "gcf", "findobj('Tag','x')"}) {
        EXPECT_THROW(world.evaluator.evaluate(text, Reach::Formula), RuntimeError) << text;
    }
    // The refusal comes before the call: had "figure" run and failed later, a window would be left
    // here.
    EXPECT_TRUE(g.figures().empty());
}

TEST_F(ThroughEvaluator, CallbackTextsRunWithTheirObject) {
    const Handle w = g.figure({{"Tag", Value::text("Fig_multiple_population")}});
    const Handle status = g.uicontrol(w, {{"Style", Value::text("text")},
                                          {"Tag", Value::text("StaticText_status_bar")}});
    // While the callback runs, gcbo is this button and gcf its window, so the text copies the
    // button's own tag into the status bar.
    const Handle b = g.uicontrol(
        w, {{"Callback",
             Value::text("set(findobj(gcf,'Tag','StaticText_status_bar'),'String',"
                         "get(gcbo,'Tag'))")},
            {"Tag", Value::text("Pushbutton_stop")}});
    g.dispatchCallback(b);
    EXPECT_EQ(g.get(status, "String"), Value::text("Pushbutton_stop"));
    EXPECT_TRUE(out.str().empty());
}

TEST_F(ThroughEvaluator, ErrorDialogOkButtonClosesIt) {
    // A second window is open so that the OK callback has to pick the dialog and leave this one.
    const Handle main = g.figure({});
    const Handle d = g.errordlg("message");
    const Handle ok = g.findobj(d, "String", Value::text("OK")).at(0);
    g.dispatchCallback(ok);
    EXPECT_FALSE(g.exists(d));
    EXPECT_EQ(g.figures(), (std::vector<Handle>{main}));
    EXPECT_TRUE(out.str().empty());
}

TEST_F(ThroughEvaluator, AFailingCallbackTextIsReportedAndShown) {
    const Handle w = g.figure({});
    const Handle b = g.uicontrol(w, {{"Callback", Value::text("No_Such_Command")}});
    // The error does not leave dispatchCallback. It is written to the stream and shown in a dialog
    // instead.
    g.dispatchCallback(b);
    // With start position 0, rfind gives 0 only when the output begins with this text, so whatever
    // follows is left open.
    EXPECT_EQ(out.str().rfind("RuntimeError\nException!  File: ", 0), 0u) << out.str();
    ASSERT_EQ(dialogs().size(), 1u);
    // A reported error leaves its dialog in a colour other than red, unlike the failure command
    // above.
    EXPECT_NE(g.get(dialogs()[0], "Color"), Value::row({1, 0, 0}));
}

TEST_F(ThroughEvaluator, PlotsDrawnByName) {
    const Handle w = g.figure({});
    const Handle a = g.axes(w, {{"Tag", Value::text("Axes_population_moment")}});
    // This makes the axes current, and the commands below rely on it because none of them names an
    // axes.
    run("axes(findobj('Tag','Axes_population_moment'))");
    run("cla");
    // Columns follow the first vector and rows the second: 3 values and 2 values fit the 2 by 3
    // matrix.
    run("mesh([0 1 2],[0 0.5],[1 2 3;4 5 6])");
    run("title('Population 1:  Total Population','Color','blue','FontSize',10,'Units',"
        "'normalized')");
    run("xlabel('x')");
    run("ylabel('t')");
    const Handle title = g.get(a, "Title").number(1);
    EXPECT_EQ(g.get(title, "String"), Value::text("Population 1:  Total Population"));
    EXPECT_EQ(g.get(title, "Color"), Value::row({0, 0, 1}));
    std::size_t surfaces = 0;
    for (Handle c : g.object(a).children()) {
        surfaces += g.object(c).type() == ObjectType::Surface ? 1 : 0;
    }
    EXPECT_EQ(surfaces, 1u);
    // Two x values cannot fit three columns, so the text fails and the error reaches the caller of
    // run.
    EXPECT_THROW(run("mesh([0 1],[0 0.5],[1 2 3;4 5 6])"), RuntimeError);
}

}  // namespace
}  // namespace qm::graphics

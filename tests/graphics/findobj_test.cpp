/*
 * Checks which objects a property search returns and in what order, on a fixed pair of windows
 * built anew for each test. The fixture's constructor creates the objects in a set order and keeps
 * their handles, and the tests compare whole result lists with those handles, so a missing, extra
 * or misplaced object fails. Searches start at the root, a window, an axes or a list of starts.
 * One test also goes through the callback runner, since some objects can be found only while a
 * callback runs.
 */
#include "fixture.h"

namespace qm::graphics::testing {
namespace {

// Two windows built as the program builds them: controls found by Tag, axes texts hidden.
class FindobjTest : public GraphicsTest {
protected:
    // The order of creation here is the order expected in the results, so moving a line changes
    // what the tests must expect. Two tags are repeated on purpose: one within the main window,
    // one across both windows.
    FindobjTest() {
        main = g.figure({{"Tag", Value::text("Fig_multiple_population")}});
        start = tagged(main, "Pushbutton_start");
        status = tagged(main, "StaticText_status_bar");
        axes = g.axes(main, {{"Tag", Value::text("Axes_population_density")}});
        hidden = g.text(axes, {{"Tag", Value::text("Axes1Text1")},
                               {"HandleVisibility", Value::text("off")}});
        defaultButton = tagged(main, "Pushbutton_start");
        dialog = g.figure({{"Tag", Value::text("Fig_saveload")}});
        dialogTitle = tagged(dialog, "StaticText_title");
        dialogStatus = tagged(dialog, "StaticText_status_bar");
    }

    Handle tagged(Handle window, const char* tag) {
        return g.uicontrol(window, {{"Tag", Value::text(tag)}});
    }

    std::vector<Handle> byTag(Handle from, const char* tag) {
        return g.findobj(from, "Tag", Value::text(tag));
    }

    Handle main, start, status, axes, hidden, defaultButton, dialog, dialogTitle, dialogStatus;
};

TEST_F(FindobjTest, FromTheRootSearchesEveryWindowInCreationOrder) {
    EXPECT_EQ(byTag(0, "Fig_multiple_population"), (std::vector<Handle>{main}));
    // The main window's control comes first because it was made before the dialog's.
    EXPECT_EQ(byTag(0, "StaticText_status_bar"), (std::vector<Handle>{status, dialogStatus}));
    EXPECT_EQ(byTag(0, "StaticText_title"), (std::vector<Handle>{dialogTitle}));
}

TEST_F(FindobjTest, TwoObjectsWithOneTagAreBothFound) {
    EXPECT_EQ(byTag(main, "Pushbutton_start"), (std::vector<Handle>{start, defaultButton}));
}

TEST_F(FindobjTest, WithinAWindowOnlyThatWindowIsSearched) {
    EXPECT_EQ(byTag(main, "StaticText_status_bar"), (std::vector<Handle>{status}));
    EXPECT_EQ(byTag(dialog, "StaticText_status_bar"), (std::vector<Handle>{dialogStatus}));
    EXPECT_TRUE(byTag(main, "StaticText_title").empty());
    // The start object itself is found when it matches.
    EXPECT_EQ(byTag(main, "Fig_multiple_population"), (std::vector<Handle>{main}));
}

TEST_F(FindobjTest, HiddenObjectsAreNotFound) {
    EXPECT_TRUE(byTag(0, "Axes1Text1").empty());
    // Starting at the axes that holds the text makes no difference: the object's own visibility
    // decides.
    EXPECT_TRUE(byTag(axes, "Axes1Text1").empty());
    EXPECT_TRUE(byTag(main, "Nothing_here").empty());
}

TEST_F(FindobjTest, CallbackVisibleObjectsAreFoundOnlyDuringCallbacks) {
    g.set(dialogTitle, "HandleVisibility", Value::text("callback"));
    EXPECT_TRUE(byTag(0, "StaticText_title").empty());
    std::vector<Handle> during;
    // The search has to run inside the callback, so its result is kept in a local variable and
    // compared after the dispatch has ended.
    commands["look"] = [&] { during = byTag(0, "StaticText_title"); };
    g.dispatchCallback(button(main, "look"));
    EXPECT_EQ(during, (std::vector<Handle>{dialogTitle}));
}

TEST_F(FindobjTest, SeveralConditionsAndStartsCombine) {
    // Both status bars share a tag, but only this one gets the text, so the two conditions
    // together leave one match.
    g.set(status, "String", Value::text("Simulation Finished"));
    g.set(status, "ForegroundColor", Value::text("Red"));
    EXPECT_EQ(g.findobj({0}, {{"Tag", Value::text("StaticText_status_bar")},
                              {"String", Value::text("Simulation Finished")}}),
              (std::vector<Handle>{status}));
    // Values are compared in their stored form: a colour name matches its row.
    EXPECT_EQ(g.findobj({0}, {{"ForegroundColor", Value::text("red")}}),
              (std::vector<Handle>{status}));
    // Every window of a list, each object once.
    EXPECT_EQ(g.findobj({dialog, main, main}, {{"Tag", Value::text("StaticText_status_bar")}}),
              (std::vector<Handle>{status, dialogStatus}));
    // An empty list of starts searches nothing. It does not fall back to the root.
    EXPECT_TRUE(g.findobj(std::vector<Handle>{}, {{"Tag", Value::text("x")}}).empty());
    // A property an object does not have does not match it (and is no error).
    EXPECT_EQ(g.findobj({0}, {{"Type", Value::text("axes")}}), (std::vector<Handle>{axes}));
    // A name that no object has gives an empty result, whereas get with an unknown name is an
    // error.
    EXPECT_TRUE(g.findobj({0}, {{"NoSuchThing", Value::scalar(1)}}).empty());
}

TEST_F(FindobjTest, AnEmptyTagFindsUntaggedObjects) {
    // Everything else in this window carries a tag, the window included, so this control is the
    // only match for an empty one.
    const Handle plain = g.uicontrol(main, {});
    EXPECT_EQ(g.findobj(main, "Tag", Value::text("")), (std::vector<Handle>{plain}));
}

TEST_F(FindobjTest, AnInvalidStartIsAnError) {
    // A start that is no object is refused, so a stale handle cannot pass for a search without
    // matches.
    EXPECT_THROW(byTag(99, "x"), RuntimeError);
}

}  // namespace
}  // namespace qm::graphics::testing

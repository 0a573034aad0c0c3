/*
 * Checks the object model directly through its C++ interface: numbering, the tree of parents and
 * children, the storing and refusing of property values, closing, and the notices sent to the
 * front end. Each test starts with an empty model from the shared fixture, builds the few objects
 * it needs and reads them back with get, findobj or the object itself. The front end's event list
 * shows what was announced and in what order. Callback texts run through the fixture's command
 * table, so a test must enter an action there before it dispatches one.
 */
#include <cmath>

#include "fixture.h"

namespace qm::graphics::testing {
namespace {

using Model = GraphicsTest;

TEST_F(Model, FiguresAreNumberedInCreationOrderAndNumbersAreNotReused) {
    EXPECT_EQ(g.figure({}), 1);
    EXPECT_EQ(g.figure({}), 2);
    // The control and the menu are made between figures to show that they do not use up figure
    // numbers: the next figure is still 3.
    const Handle control = g.uicontrol(1, {});
    const Handle menu = g.uimenu(2, {});
    // Closing figure 1 does not free its number. The next figure gets 3, so an old handle cannot
    // come to mean a new window.
    g.close(1);
    EXPECT_EQ(g.figure({}), 3);
    EXPECT_EQ(g.figures(), (std::vector<Handle>{2, 3}));

    // Other objects never take a figure's number.
    EXPECT_NE(control, std::floor(control));
    // A value that differs from its floor has a fraction, while figures have whole numbers, so the
    // two kinds of handle cannot collide.
    EXPECT_NE(menu, std::floor(menu));
    EXPECT_NE(control, menu);
}

TEST_F(Model, RootIsHandleZeroAndHoldsTheFigures) {
    const Handle f = g.figure({});
    EXPECT_EQ(g.object(0).type(), ObjectType::Root);
    EXPECT_EQ(g.get(f, "Parent"), Value::scalar(0));
    // Children is a column even with one entry, and the comparison includes the shape.
    EXPECT_EQ(g.get(0, "Children"), Value::column({f}));
    EXPECT_EQ(g.get(0, "CurrentFigure"), Value::scalar(f));
    EXPECT_EQ(g.get(f, "Type"), Value::text("figure"));
}

TEST_F(Model, PropertyNamesMatchInAnyCaseAndKeepTheirCanonicalSpelling) {
    const Handle f = g.figure({});
    // Two known names and one unknown name are given in odd spellings. The known ones take the
    // model's spelling, the unknown one keeps the spelling it was first given.
    const Handle c = g.uicontrol(f, {{"backgroundcolor", Value::row({1, 1, 1})},
                                     {"STRING", Value::text("hello")},
                                     {"myOwnThing", Value::scalar(7)}});
    EXPECT_EQ(g.get(c, "BackgroundColor"), Value::row({1, 1, 1}));
    EXPECT_EQ(g.get(c, "string"), Value::text("hello"));
    EXPECT_EQ(g.get(c, "MYOWNTHING"), Value::scalar(7));

    std::vector<std::string> names;
    for (const auto& [name, value] : g.object(c).properties()) names.push_back(name);
    // Only properties that were set are listed, in the order given. Defaults do not appear, so the
    // list has three names.
    EXPECT_EQ(names, (std::vector<std::string>{"BackgroundColor", "String", "myOwnThing"}));

    // A different case reaches the same entry, so the count stays at 3, and the notice carries the
    // canonical name "String", not the "string" passed in.
    g.set(c, "string", Value::text("again"));
    EXPECT_EQ(g.object(c).properties().size(), 3u);
    EXPECT_EQ(frontEnd.events.back(), "changed " + handleName(c) + " String");
}

TEST_F(Model, UnsetKnownPropertiesGiveDefaultsAndUnknownOnesFail) {
    const Handle f = g.figure({});
    const Handle c = g.uicontrol(f, {});
    const Handle a = g.axes(f, {});
    const Handle t = g.text(a, {});
    struct Case {
        Handle h;
        const char* name;
        Value expected;
    };
    // A default can depend on the type of object: Units is "pixels" for a control and "normalized"
    // for an axes. CurrentAxes was not set by the test either, but follows from creating the axes.
    const std::vector<Case> cases = {
        {c, "Value", Value::scalar(0)},
        {c, "Visible", Value::text("on")},
        {c, "HandleVisibility", Value::text("on")},
        {c, "String", Value::text("")},
        {c, "Style", Value::text("pushbutton")},
        {c, "Tag", Value::text("")},
        {c, "UserData", Value::empty()},
        {c, "Callback", Value::text("")},
        {c, "Units", Value::text("pixels")},
        {a, "Units", Value::text("normalized")},
        {a, "Title", Value::empty()},
        {f, "CurrentAxes", Value::scalar(a)},
        {t, "Rotation", Value::scalar(0)},
        {t, "String", Value::text("")},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(g.get(k.h, k.name), k.expected) << k.name;
    }
    EXPECT_EQ(g.get(f, "Colormap").cols(), 3u);
    EXPECT_EQ(g.get(a, "ColorOrder").cols(), 3u);

    // An unknown name may be set, as myOwnThing is above, but reading it before that is an error.
    EXPECT_THROW(g.get(c, "NoSuchProperty"), RuntimeError);
    EXPECT_THROW(g.get(f, "Value"), RuntimeError);  // known, but not a figure's
}

TEST_F(Model, ColoursAreStoredAsRows) {
    const Handle f = g.figure({});
    const Handle c = g.uicontrol(f, {});
    struct Case {
        Value given;
        Value stored;
    };
    // Names match in any case, single letters are accepted, and a column of three numbers is
    // turned into a row. The caller therefore reads one form whatever was given.
    const std::vector<Case> cases = {
        {Value::text("Red"), Value::row({1, 0, 0})},
        {Value::text("White"), Value::row({1, 1, 1})},
        {Value::text("BLACK"), Value::row({0, 0, 0})},
        {Value::text("blue"), Value::row({0, 0, 1})},
        {Value::text("g"), Value::row({0, 1, 0})},
        {Value::text("k"), Value::row({0, 0, 0})},
        {Value::text("Yellow"), Value::row({1, 1, 0})},
        {Value::row({0.2, 0.4, 0.6}), Value::row({0.2, 0.4, 0.6})},
        {Value::column({1, 0.5, 0}), Value::row({1, 0.5, 0})},
    };
    for (const Case& k : cases) {
        // Each colour is tried on a control's and on a figure's property, so both must convert in
        // the same way.
        g.set(c, "ForegroundColor", k.given);
        EXPECT_EQ(g.get(c, "ForegroundColor"), k.stored) << describeShape(k.given);
        g.set(f, "Color", k.given);
        EXPECT_EQ(g.get(f, "Color"), k.stored);
    }
}

TEST_F(Model, RefusedValuesAreErrorsAndKeepTheFormerValue) {
    const Handle f = g.figure({});
    // Position is set beforehand to have a known value to compare with after the refusals.
    const Handle c = g.uicontrol(f, {{"Position", Value::row({1, 2, 3, 4})}});
    const Handle t = g.text(g.axes(f, {}), {});
    const Handle menu = g.uimenu(f, {{"Position", Value::scalar(2)}});
    struct Case {
        Handle h;
        const char* name;
        Value v;
    };
    // Each entry breaks one rule: size, kind, range, choice of words, or a property that cannot be
    // set later. The text "abcd" has four elements, so a test of the count alone would let it
    // through as a Position. NAN needs its own case because comparing it with a limit is always
    // false, so a check for negative sizes alone would miss it.
    const std::vector<Case> cases = {
        {c, "Position", Value::row({1, 2})},
        {c, "Position", Value::text("abcd")},
        {c, "Position", Value::row({0, 0, -1, 5})},
        {c, "Position", Value::row({0, 0, NAN, 5})},
        {t, "Position", Value::row({1, 2, 3, 4})},
        {menu, "Position", Value::row({1, 2, 3, 4})},
        {f, "Colormap", Value::zeros(4, 2)},
        {f, "Colormap", Value::matrix(1, 3, {0, 2, 0})},
        {c, "ForegroundColor", Value::text("reddish")},
        {c, "ForegroundColor", Value::row({1, 2, 0})},
        {c, "ForegroundColor", Value::row({1, 0})},
        {c, "FontSize", Value::scalar(-1)},
        {c, "FontSize", Value::text("big")},
        {c, "Style", Value::text("slider")},
        {c, "Visible", Value::text("maybe")},
        {c, "String", Value::scalar(5)},
        {c, "String", Value::cellRow({Value::scalar(1)})},
        {c, "Tag", Value::cellRow({Value::text("a")})},
        {c, "Value", Value::text("1")},
        {c, "Parent", Value::scalar(f)},
        {c, "Children", Value::empty()},
        {c, "", Value::scalar(1)},
    };
    for (const Case& k : cases) {
        EXPECT_THROW(g.set(k.h, k.name, k.v), RuntimeError) << k.name;
    }
    // Four refused positions later the first one is still complete, so a value is tested before
    // anything is stored. Style was never set, so it still reads as its default.
    EXPECT_EQ(g.get(c, "Position"), Value::row({1, 2, 3, 4}));
    EXPECT_EQ(g.get(c, "Style"), Value::text("pushbutton"));
}

TEST_F(Model, ChoicesAreStoredInTheirOwnSpelling) {
    // The given "PopupMenu" is matched in any case but stored as "popupmenu", so later comparisons
    // with the lower case word hold.
    const Handle c = g.uicontrol(g.figure({}), {{"Style", Value::text("PopupMenu")}});
    EXPECT_EQ(g.get(c, "Style"), Value::text("popupmenu"));
    g.set(c, "FontWeight", Value::text("BOLD"));
    EXPECT_EQ(g.get(c, "FontWeight"), Value::text("bold"));
}

TEST_F(Model, ARefusedPropertyCreatesNothing) {
    const Handle f = g.figure({});
    // The figure's own creation is already in the list, so the count is taken here and must not
    // grow.
    const std::size_t events = frontEnd.events.size();
    // The tag is valid and comes before the bad position. Creation is all or nothing, so the good
    // pair must leave no trace either.
    EXPECT_THROW(g.uicontrol(f, {{"Tag", Value::text("x")}, {"Position", Value::row({1, 2})}}),
                 RuntimeError);
    EXPECT_THROW(g.figure({{"Colormap", Value::row({1, 2})}}), RuntimeError);
    EXPECT_TRUE(g.object(f).children().empty());
    EXPECT_EQ(frontEnd.events.size(), events);
    EXPECT_TRUE(g.findobj(0, "Tag", Value::text("x")).empty());
    EXPECT_EQ(g.figure({}), 2);  // the refused figure took no number
}

TEST_F(Model, ParentsMustBeOfTheRightType) {
    const Handle f = g.figure({});
    const Handle a = g.axes(f, {});
    // Controls need a figure and texts an axes. The two lines after these show a handle that does
    // not exist and a menu placed directly under the root.
    EXPECT_THROW(g.uicontrol(a, {}), RuntimeError);
    EXPECT_THROW(g.text(f, {}), RuntimeError);
    EXPECT_THROW(g.axes(77, {}), RuntimeError);
    EXPECT_THROW(g.uimenu(0, {}), RuntimeError);
    // A Parent among the properties takes the place of the argument.
    const Handle t = g.text(f, {{"Parent", Value::scalar(a)}});
    EXPECT_EQ(g.object(t).parent(), a);
    // A menu is also accepted inside another menu, which is how submenus are made.
    const Handle sub = g.uimenu(g.uimenu(f, {}), {});
    EXPECT_EQ(g.object(sub).type(), ObjectType::Menu);
}

TEST_F(Model, InvalidHandlesAreErrors) {
    const Handle f = g.figure({});
    // After closing, the handle counts as unknown: get, set and a second close all fail instead of
    // doing nothing.
    g.close(f);
    EXPECT_FALSE(g.exists(f));
    EXPECT_THROW(g.get(f, "Tag"), RuntimeError);
    EXPECT_THROW(g.set(f, "Tag", Value::text("x")), RuntimeError);
    EXPECT_THROW(g.close(f), RuntimeError);
    // NAN is not equal to anything, itself included, so a lookup has to treat it as missing rather
    // than rely on comparison.
    EXPECT_THROW(g.get(NAN, "Tag"), RuntimeError);
    // The root is a valid object but no figure, and it cannot be closed.
    EXPECT_THROW(g.close(0), RuntimeError);
}

TEST_F(Model, PopupStringIsGivenBackAsSet) {
    const Handle f = g.figure({});
    const Value entries = Value::textCell({"Population 1", "Population 2"});
    const Handle p = g.uicontrol(f, {{"Style", Value::text("popupmenu")}, {"String", entries}});
    // What get returns is the value as set, a cell here and plain text below. Only stringEntries
    // turns the different forms into one list.
    EXPECT_EQ(g.get(p, "String"), entries);
    EXPECT_EQ(g.object(p).stringEntries(),
              (std::vector<std::string>{"Population 1", "Population 2"}));
    g.set(p, "String", Value::text("Population 1"));
    EXPECT_EQ(g.get(p, "String"), Value::text("Population 1"));
    // A bar separates entries within one text, so "a|b" gives two.
    g.set(p, "String", Value::text("a|b"));
    EXPECT_EQ(g.object(p).stringEntries(), (std::vector<std::string>{"a", "b"}));
    // Characters fill the matrix by columns: x and y, then z and a blank. Each row is one entry
    // and loses its trailing blank, so "y " becomes "y".
    g.set(p, "String", Value::charMatrix(2, 2, "xyz "));  // rows "xz" and "y "
    EXPECT_EQ(g.object(p).stringEntries(), (std::vector<std::string>{"xz", "y"}));
}

TEST_F(Model, UserDataIsStoredAndGivenBackWithoutCopying) {
    const Handle f = g.figure({});
    Value state = Value::cell(1, 4);
    state.setCell(1, Value::text("IDLE"));
    // A large matrix is put in the cell to stand for the state a window carries, where copying on
    // every get would be costly.
    state.setCell(4, Value::zeros(300, 300));
    g.set(f, "UserData", state);
    const Value back = g.get(f, "UserData");
    // Equal storage identities show that set and get passed on the same data. Equal contents alone
    // would not prove that.
    EXPECT_EQ(back.storageId(), state.storageId());

    // Changing the copy leaves the window's value alone.
    Value copy = back;
    // Because storage is shared, a write must first separate the copy. Otherwise the window would
    // read "ACTIVE" here without any call to set.
    copy.setCell(1, Value::text("ACTIVE"));
    EXPECT_EQ(g.get(f, "UserData").cellAt(1), Value::text("IDLE"));
}

TEST_F(Model, SettingStringOrValueFromCodeRunsNoCallback) {
    int runs = 0;
    commands["Store_Parameters"] = [&] { ++runs; };
    const Handle f = g.figure({});
    const Handle edit = g.uicontrol(f, {{"Style", Value::text("edit")},
                                        {"Callback", Value::text("Store_Parameters")}});
    // Creation has already been announced, so the list is emptied to count only the changes that
    // follow.
    frontEnd.events.clear();
    g.set(edit, "String", Value::text("1.5"));
    g.set(edit, "Value", Value::scalar(1));
    // One call with two pairs sends two notices. With the two single calls before it that makes
    // the four expected below.
    g.set(edit, {{"String", Value::text("2")}, {"Value", Value::scalar(0)}});
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(frontEnd.events.size(), 4u);
    EXPECT_EQ(frontEnd.events.front(), "changed " + handleName(edit) + " String");

    // A user's edit is stored without a notice back to the front end and without a callback.
    frontEnd.events.clear();
    g.setFromUser(edit, "String", Value::text("typed"));
    EXPECT_EQ(g.get(edit, "String"), Value::text("typed"));
    EXPECT_TRUE(frontEnd.events.empty());
    EXPECT_EQ(runs, 0);
    // Storing the user's text and running the callback are separate steps, and the callback runs
    // only at this call.
    g.dispatchCallback(edit);
    EXPECT_EQ(runs, 1);
}

TEST_F(Model, FrontEndIsToldOfCreationWithAllProperties) {
    // This front end reads the tag inside the creation notice itself. An object announced before
    // its properties were stored would give an empty tag here.
    struct Seen : FrontEnd {
        void created(const Object& o) override { tags.push_back(o.string("Tag")); }
        void changed(const Object&, const std::string&) override {}
        void deleted(const Object&) override {}
        void processEvents() override {}
        void waitForAllWindows() override {}
        std::vector<std::string> tags;
    } seen;
    std::ostringstream sink;
    // A second model is needed because the fixture's own one is already tied to the recording
    // front end.
    Graphics model(seen, sink);
    // The figure is an argument of the outer call, so it is created and announced first, hence "w"
    // before "c".
    model.uicontrol(model.figure({{"Tag", Value::text("w")}}), {{"Tag", Value::text("c")}});
    EXPECT_EQ(seen.tags, (std::vector<std::string>{"w", "c"}));
}

TEST_F(Model, AxesLabelsAreTextsOfThatAxes) {
    const Handle f = g.figure({});
    const Handle a = g.axes(f, {});
    const Handle other = g.axes(f, {});
    const Handle t = g.text(a, {{"String", Value::text("x")}});
    g.set(a, "XLabel", Value::scalar(t));
    EXPECT_EQ(g.get(a, "xlabel"), Value::scalar(t));

    // The text lies in the first axes, so the second refuses it as a label. The next two lines
    // refuse a figure as a label and a label on a figure.
    EXPECT_THROW(g.set(other, "XLabel", Value::scalar(t)), RuntimeError);
    EXPECT_THROW(g.set(a, "Title", Value::scalar(f)), RuntimeError);
    EXPECT_THROW(g.set(f, "Title", Value::scalar(t)), RuntimeError);

    // A new label replaces the former text, which would otherwise stay as a loose text.
    const Handle t2 = g.text(a, {});
    // The former label is deleted, not just detached, so the axes is left with one child.
    g.set(a, "XLabel", Value::scalar(t2));
    EXPECT_FALSE(g.exists(t));
    EXPECT_EQ(g.object(a).children(), (std::vector<Handle>{t2}));
}

TEST_F(Model, CloseRemovesTheFigureWithEverythingInItAndTellsTheFrontEnd) {
    const Handle keep = g.figure({{"Tag", Value::text("keep")}});
    const Handle f = g.figure({});
    const Handle menu = g.uimenu(f, {});
    const Handle c = g.uicontrol(f, {});
    const Handle a = g.axes(f, {});
    const Handle t = g.text(a, {});
    frontEnd.events.clear();
    g.close(f);

    for (Handle h : {f, menu, c, a, t}) EXPECT_FALSE(g.exists(h));
    // Contents go before their container: the text before its axes, and everything before the
    // figure. Siblings go in creation order. A front end can therefore drop each item while its
    // parent is still there.
    EXPECT_EQ(frontEnd.events,
              (std::vector<std::string>{"deleted uimenu " + handleName(menu),
                                        "deleted uicontrol " + handleName(c),
                                        "deleted text " + handleName(t),
                                        "deleted axes " + handleName(a),
                                        "deleted figure " + handleName(f)}));
    EXPECT_EQ(g.figures(), (std::vector<Handle>{keep}));
    EXPECT_EQ(g.gcf(), keep);  // the closed figure cannot stay current

    g.closeFromUser(f);  // already gone: nothing happens
    // Once the last figure has gone, gcf gives 0 and does not open a new window, unlike the gcf
    // function called by name.
    g.closeFromUser(keep);
    EXPECT_TRUE(g.figures().empty());
    EXPECT_EQ(g.gcf(), 0);
}

TEST_F(Model, CloseOfSomethingElseThanAFigureIsAnError) {
    const Handle f = g.figure({});
    const Handle c = g.uicontrol(f, {});
    EXPECT_THROW(g.close(c), RuntimeError);
    EXPECT_TRUE(g.exists(c));
    // From code, closing a control is an error; the same request from the user's side is quietly
    // ignored. Neither removes the control.
    g.closeFromUser(c);
    EXPECT_TRUE(g.exists(c));
}

TEST_F(Model, ErrorDialogIsAPlainWindowWithTheMessageAndAnOkButton) {
    const Handle main = g.figure({});
    const Handle d = g.errordlg("There is a syntax error");
    EXPECT_EQ(g.object(d).type(), ObjectType::Figure);
    EXPECT_EQ(g.gcf(), d);
    EXPECT_EQ(g.get(d, "Name"), Value::text("Error Dialog"));
    EXPECT_EQ(g.get(d, "Tag"), Value::text("Msgbox_Error Dialog"));
    // The dialog gets the same colour as any other new figure. Red comes only from the later set.
    EXPECT_EQ(g.get(d, "Color"), g.get(main, "Color"));  // not red

    const auto message = g.findobj(d, "String", Value::text("There is a syntax error"));
    ASSERT_EQ(message.size(), 1u);
    const auto ok = g.findobj(d, "String", Value::text("OK"));
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(g.get(ok[0], "Style"), Value::text("pushbutton"));

    g.set(d, "Color", Value::text("Red"));
    EXPECT_EQ(g.get(d, "Color"), Value::row({1, 0, 0}));

    // Its button closes it: during the callback gcf is the dialog.
    commands[g.object(ok[0]).string("Callback")] = [&] { g.close(g.gcf()); };
    // The button's own callback text was used as the key of the action above, so the runner finds
    // it whatever its wording is.
    g.dispatchCallback(ok[0]);
    EXPECT_FALSE(g.exists(d));
    EXPECT_EQ(g.figures(), (std::vector<Handle>{main}));
}

}  // namespace
}  // namespace qm::graphics::testing

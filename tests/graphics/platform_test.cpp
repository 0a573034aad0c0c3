/*
 * Checks the graphics functions as a command text would call them: by name, with a list of values
 * and a number of wanted outputs. The constructor fills two tables from the same graphics model,
 * and call picks the table that knows the name. Tests then compare the returned values and look at
 * the model directly to see the effect. Many functions act on the current figure or axes, so the
 * order of the calls within a test matters.
 */
#include "runtime/graphics/platform_functions.h"

#include "fixture.h"

namespace qm::graphics::testing {
namespace {

// The platform's functions and the plotting entries, called by name through their entry
// points as a callback text or eval reaches them.
class PlatformTest : public GraphicsTest {
protected:
    PlatformTest() {
        registerPlatformFunctions(platform, g);
        // Entries are moved out of the list into the table, so the loop needs a reference that can
        // be changed.
        for (FunctionEntry& e : plottingEntries(g)) program.add(std::move(e));
    }

    // A name missing from the platform table is tried in the program's, which then also deals with
    // a wholly unknown name. The default of one output suits functions that return something;
    // commands such as set must be called with 0, or the arity test refuses them. A call that
    // gives nothing back yields a default Value.
    Value call(std::string_view name, std::vector<Value> args, int nargout = 1) {
        const FunctionTable& table = platform.find(name) ? platform : program;
        Outputs out = table.call(name, std::move(args), nargout);
        return out.empty() ? Value() : out.front();
    }

    static Value t(std::string_view s) { return Value::text(s); }
    static Value h(Handle v) { return Value::scalar(v); }

    FunctionTable platform;
    FunctionTable program;
};

TEST_F(PlatformTest, PlatformFunctionsAreRegisteredWithTheirNumbers) {
    struct Case {
        const char* name;
        int outputs;
    };
    const std::vector<Case> cases = {
        {"set", 0},    {"get", 1},    {"findobj", 1}, {"figure", 1},   {"uimenu", 1},
        {"uicontrol", 1}, {"axes", 1}, {"text", 1},   {"gcf", 1},      {"gcbo", 1},
        {"close", 0},  {"errordlg", 1}, {"drawnow", 0}, {"plot", 1},
    };
    // The equal count rules out extra entries, which the loop over expected names could not
    // notice.
    EXPECT_EQ(platform.entries().size(), cases.size());
    for (const Case& c : cases) {
        const FunctionEntry* e = platform.find(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        // Here -1 stands for no fixed number of inputs: figure, for one, is called elsewhere with
        // one input and with two. Each function tests its own arguments.
        EXPECT_EQ(e->declaredInputs, -1) << c.name;
        EXPECT_EQ(e->declaredOutputs, c.outputs) << c.name;
        EXPECT_EQ(e->reach, Reach::Command) << c.name;
        // The same name looked up for a formula gives no entry, which is what keeps formulas away
        // from the windows.
        EXPECT_EQ(platform.find(c.name, Reach::Formula), nullptr) << c.name;
    }
}

TEST_F(PlatformTest, PlottingEntriesComeInTheProgramTablesOrder) {
    struct Case {
        const char* name;
        int inputs;
        int outputs;
    };
    const std::vector<Case> cases = {{"cla", -1, 1},    {"mesh", -1, 1},   {"title", -2, 1},
                                     {"xlabel", -2, 1}, {"ylabel", -2, 1}, {"parseparams", 1, 2}};
    const std::vector<FunctionEntry> entries = plottingEntries(g);
    // This must stop the test on failure, because the loop below uses the same index in both
    // lists.
    ASSERT_EQ(entries.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(entries[k].name, cases[k].name);
        EXPECT_EQ(entries[k].declaredInputs, cases[k].inputs) << cases[k].name;
        EXPECT_EQ(entries[k].declaredOutputs, cases[k].outputs) << cases[k].name;
    }
}

TEST_F(PlatformTest, ArityIsTestedAtTheEntryPoint) {
    const Handle w = g.figure({});
    try {
        // One output is asked of a function that declares none. The handle and the pair are valid,
        // so only the arity can fail.
        call("set", {h(w), t("Tag"), t("x")}, 1);
        ADD_FAILURE() << "set gave an output";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Run-time Error: File: set Line: 1 Column: 1 The function \"set\" was called "
                  "with more than the declared number of outputs (0).");
    }
    try {
        // One input is declared and two are given. The single output asked for by default is
        // within the declared two, so the inputs are what is refused.
        call("parseparams", {Value::cell(0, 0), Value::cell(0, 0)});
        ADD_FAILURE() << "parseparams took two inputs";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Run-time Error: File: parseparams Line: 1 Column: 1 The function "
                  "\"parseparams\" was called with more than the declared number of inputs (1).");
    }
}

TEST_F(PlatformTest, BuildAWindowAndFindItsControls) {
    const Value w = call("figure", {t("Tag"), t("Fig_multiple_population")});
    EXPECT_EQ(w, h(1));
    // The parent may be given as a pair, as here, or as a leading handle, as for the menu below.
    const Value c = call("uicontrol", {t("Parent"), w, t("Style"), t("edit"), t("Tag"),
                                       t("EditText_maximum_time")});
    const Value m = call("uimenu", {w, t("Label"), t("&Save")});
    EXPECT_EQ(g.object(m.number(1)).parent(), 1);

    EXPECT_EQ(call("findobj", {t("Tag"), t("Fig_multiple_population")}), h(1));
    EXPECT_EQ(call("findobj", {w, t("Tag"), t("EditText_maximum_time")}), c);
    // No match gives an empty value and no error, so a caller can pass the result straight on to
    // set or get.
    EXPECT_EQ(call("findobj", {t("Tag"), t("none")}), Value::empty());
    // An empty first input is an empty list of starts. Taking it as left out would search from the
    // root and find the control.
    EXPECT_EQ(call("findobj", {Value::empty(), t("Tag"), t("EditText_maximum_time")}),
              Value::empty());
    EXPECT_THROW(call("findobj", {t("Tag")}), RuntimeError);
    // Options with a leading dash are not supported and are refused, not taken as a property name.
    EXPECT_THROW(call("findobj", {t("-depth"), h(1)}), RuntimeError);
}

TEST_F(PlatformTest, SetTakesSeveralPairsAndSeveralHandles) {
    const Handle w = g.figure({});
    const Handle a = g.uicontrol(w, {});
    const Handle b = g.uicontrol(w, {});
    // Two handles and two pairs make four assignments.
    call("set", {Value::row({a, b}), t("String"), t("SAVING DATA"), t("foregroundcolor"),
                 t("White")},
         0);
    for (Handle x : {a, b}) {
        EXPECT_EQ(g.get(x, "String"), t("SAVING DATA"));
        EXPECT_EQ(g.get(x, "ForegroundColor"), Value::row({1, 1, 1}));
    }
    call("set", {Value::empty(), t("String"), t("nobody")}, 0);  // no handle: nothing to do

    // Several handles give a cell with one row for each, in the order of the handles. A single
    // handle gives the bare value, so callers must tell the two forms apart.
    const Value both = call("get", {Value::row({a, b}), t("String")});
    ASSERT_TRUE(both.isCell());
    EXPECT_EQ(both.rows(), 2u);
    EXPECT_EQ(both.cellAt(2), t("SAVING DATA"));
    EXPECT_EQ(call("get", {h(a), t("string")}), t("SAVING DATA"));
    EXPECT_EQ(call("get", {Value::empty(), t("String")}), Value::empty());

    // Pairs must be complete, the names must be texts, get needs a property name, and a text is no
    // handle.
    EXPECT_THROW(call("set", {h(a), t("String")}, 0), RuntimeError);
    EXPECT_THROW(call("set", {h(a), t("String"), t("x"), t("Value")}, 0), RuntimeError);
    EXPECT_THROW(call("set", {h(a), Value::scalar(3), t("x")}, 0), RuntimeError);
    EXPECT_THROW(call("get", {h(a)}), RuntimeError);
    EXPECT_THROW(call("get", {t("a"), t("String")}), RuntimeError);
}

TEST_F(PlatformTest, ErrorDialogCanBeColouredRed) {
    // The dialog is created while the arguments are built, and its handle becomes the first input
    // of set.
    call("set", {call("errordlg", {t("There is a syntax error in the Growth Rate function")}),
                 t("Color"), t("Red")},
         0);
    const auto dialogs = g.findobj(0, "Name", t("Error Dialog"));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(g.get(dialogs[0], "Color"), Value::row({1, 0, 0}));
}

TEST_F(PlatformTest, GcfAndGcbo) {
    // Outside a callback there is no callback object, so the result is empty.
    EXPECT_EQ(call("gcbo", {}), Value::empty());
    EXPECT_EQ(call("gcf", {}), h(1));  // as the platform does, a figure is made when none is open
    // The gcf call above has already taken number 1, so this window is 2 and becomes the current
    // one.
    const Handle w = g.figure({});
    Value seen;
    commands["look"] = [&] { seen = call("gcbo", {}); };
    const Handle b = button(w, "look");
    g.dispatchCallback(b);
    EXPECT_EQ(seen, h(b));
    // With the number of an open figure, the call makes it current again and creates nothing. The
    // number 9 is not open and is refused, not created.
    EXPECT_EQ(call("figure", {h(1)}), h(1));
    EXPECT_EQ(g.gcf(), 1);
    EXPECT_THROW(call("figure", {h(9)}), RuntimeError);
}

TEST_F(PlatformTest, CloseFormsAndRefusals) {
    const Handle a = g.figure({});
    const Handle b = g.figure({});
    const Handle c = g.figure({});
    const Handle control = g.uicontrol(a, {});
    // All handles are tested before the first window is closed. Closing one by one would have
    // removed the figure before reaching the control.
    EXPECT_THROW(call("close", {Value::row({a, control})}, 0), RuntimeError);
    EXPECT_TRUE(g.exists(a));  // a bad handle in the list closes nothing
    // An empty list closes nothing. It must not be taken for a call without inputs, which closes
    // the current figure.
    call("close", {Value::empty()}, 0);
    call("close", {h(a)}, 0);
    EXPECT_EQ(g.figures(), (std::vector<Handle>{b, c}));
    // The last figure created is still current, so it goes and the second remains.
    call("close", {}, 0);  // the current figure
    EXPECT_EQ(g.figures(), (std::vector<Handle>{b}));
    call("close", {t("all")}, 0);
    EXPECT_TRUE(g.figures().empty());
    EXPECT_THROW(call("close", {t("some")}, 0), RuntimeError);
}

TEST_F(PlatformTest, DrawnowRunsQueuedActions) {
    int runs = 0;
    // The recording front end passes a drawnow on to this queue, so the action waits until then.
    frontEnd.queue.queue([&] { ++runs; });
    call("drawnow", {}, 0);
    EXPECT_EQ(runs, 1);
}

TEST_F(PlatformTest, ResultPlotsAsTheEngineDrawsThem) {
    const Handle w = g.figure({});
    const Handle density = g.axes(w, {{"Tag", t("Axes_population_density")}});
    const Handle moment = g.axes(w, {{"Tag", t("Axes_population_moment")}});
    const Value x = Value::row({0, 0.5, 1});
    const Value times = Value::row({0, 0.01});
    // Two rows for the two times and three columns for the three x values: the shape mesh
    // requires.
    const Value u = Value::matrix(2, 3, {3, 2, 1, 0, 1, 2});

    // The calls up to the next axes call name no axes and so draw into this one.
    call("axes", {h(density)});
    EXPECT_EQ(call("cla", {}, 0), Value());
    EXPECT_EQ(call("mesh", {x, times, u}, 0), Value());  // no output asked: none given
    call("title", {t("Population 1:  Population Density"), t("Color"), t("blue"),
                   t("FontSize"), Value::scalar(10), t("Units"), t("normalized")},
         0);
    call("xlabel", {t("x")}, 0);
    call("ylabel", {t("t")}, 0);
    call("set", {h(density), t("Tag"), t("Axes_population_density")}, 0);

    // From here on the other axes is current. The xlabel below goes there and does not add to the
    // texts counted in the first.
    call("axes", {h(moment)});
    call("cla", {}, 0);
    const Value line = call("plot", {times, Value::column({1, 2})}, 0);  // plot always gives one
    ASSERT_TRUE(line.isDouble());
    EXPECT_EQ(g.object(line.number(1)).parent(), moment);
    call("xlabel", {t("t")}, 0);

    std::vector<ObjectType> drawn;
    for (Handle c : g.object(density).children()) drawn.push_back(g.object(c).type());
    // One mesh gives one surface, and title, xlabel and ylabel give the three texts.
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), ObjectType::Surface), 1);
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), ObjectType::Text), 3);
    const Handle title = g.get(density, "Title").number(1);
    EXPECT_EQ(g.get(title, "Color"), Value::row({0, 0, 1}));
    EXPECT_EQ(call("findobj", {t("Tag"), t("Axes_population_density")}), h(density));

    // With one output wanted, the same call returns a number, where the call with none returned
    // nothing.
    EXPECT_TRUE(call("mesh", {x, times, u}, 1).isDouble());
    EXPECT_EQ(call("cla", {h(density)}, 1), h(density));
    // Used as the second vector, x has 3 values but the matrix has 2 rows. The next line leaves
    // out a vector altogether.
    EXPECT_THROW(call("mesh", {x, x, u}, 0), RuntimeError);
    EXPECT_THROW(call("mesh", {x, u}, 0), RuntimeError);
    EXPECT_THROW(call("title", {}, 0), RuntimeError);  // the text input is used, so needed
}

TEST_F(PlatformTest, ParseparamsSplitsAtTheFirstText) {
    Value list = Value::cellRow({Value::scalar(1), Value::row({2, 3}), t("Color"), t("blue"),
                                 Value::scalar(4)});
    Outputs out = program.call("parseparams", {list}, 2);
    ASSERT_EQ(out.size(), 2u);
    // The split is at "Color", the first text. Everything after it stays in the second part, even
    // the number 4, so the order is kept and nothing is dropped.
    EXPECT_EQ(out[0], Value::cellRow({Value::scalar(1), Value::row({2, 3})}));
    EXPECT_EQ(out[1], Value::cellRow({t("Color"), t("blue"), Value::scalar(4)}));

    // An empty list still gives two outputs, both empty cells, so a caller can go through them
    // without a special case.
    out = program.call("parseparams", {Value::cellRow({})}, 2);
    EXPECT_TRUE(out[0].isCell() && out[0].isEmpty());
    EXPECT_TRUE(out[1].isCell() && out[1].isEmpty());
    EXPECT_THROW(program.call("parseparams", {t("x")}, 2), RuntimeError);
}

TEST_F(PlatformTest, TextAndAxesByName) {
    const Handle w = g.figure({});
    const Value a = call("axes", {t("Parent"), h(w), t("Tag"), t("A")});
    // No parent is named, so the text goes into the axes just created, which has become current.
    const Value label = call("text", {Value::scalar(0.5), Value::scalar(1), t("hello"),
                                      t("Color"), t("r")});
    EXPECT_EQ(g.object(label.number(1)).parent(), a.number(1));
    // Two coordinates are stored as a row of two, without a third being filled in.
    EXPECT_EQ(g.get(label.number(1), "Position"), Value::row({0.5, 1}));
    EXPECT_EQ(g.get(label.number(1), "String"), t("hello"));
    const Value other = call("text", {t("Parent"), a, t("String"), t("x")});
    EXPECT_EQ(g.object(other.number(1)).parent(), a.number(1));
    // One number before the text is not a position. Either both coordinates come first or, as
    // above, only pairs are given.
    EXPECT_THROW(call("text", {Value::scalar(1), t("x")}), RuntimeError);
}

}  // namespace
}  // namespace qm::graphics::testing

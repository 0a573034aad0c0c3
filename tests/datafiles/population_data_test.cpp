// Saving and loading population data files: what the file holds, what loading puts back into
// the main window, and what a file that lacks something leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "datafile_app.h"
#include "datafiles/datafiles.h"
#include "engine/memory_guard.h"
#include "matfile/level5_builder.h"
#include "runtime/expr/lexer.h"
#include "runtime/matfile/matfile.h"
#include "support/address_space.h"

namespace qm::datafiles {
namespace {

namespace fs = std::filesystem;
using testing::DataFileTest;
using testing::Handle;
using testing::kGridTags;
using testing::kRecordTags;
using testing::namedRecords;
using testing::WholeWindow;
using testing::windowShowingResults;

// Everything of the main window that loading may change.
struct WindowView {
    Value param;
    std::vector<std::string> grid;
    double cont = 0;
    std::string count;
    Value menuEntries;
    double menuValue = 0;
    std::vector<std::string> records;

    static WindowView of(qm::testing::App& app) {
        WindowView v;
        v.param = app.param();
        for (const std::string& tag : kGridTags) v.grid.push_back(app.text(tag));
        v.cont = app.value("Radiobutton_cont");
        v.count = app.text("EditText_number_of_populations");
        v.menuEntries = app.graphics().get(app.control("PopupMenu_populations"), "String");
        v.menuValue = app.value("PopupMenu_populations");
        for (const std::string& tag : kRecordTags) v.records.push_back(app.text(tag));
        return v;
    }
    friend bool operator==(const WindowView&, const WindowView&) = default;
};

std::vector<std::string> variableNames(const fs::path& file) {
    std::vector<std::string> names;
    const matfile::Contents contents = matfile::load(file);
    for (const auto& [name, value] : contents.variables()) names.push_back(name);
    return names;
}

using qm::testing::App;

void save(App& app, const fs::path& path) {
    savePopulationData(app.world(), Value::text(path.string()));
}
void load(App& app, const fs::path& path) {
    loadPopulationData(app.world(), Value::text(path.string()));
}
void defaults(App& app) { app.call("Default"); }
void smallGrid(App& app) {
    app.type("EditText_number_of_time_steps", "12");
    app.type("EditText_number_of_x_intervals", "10");
}
// A run of the default set on a small grid, to its finish.
void run(App& app) {
    defaults(app);
    smallGrid(app);
    app.call("Start_quillmere");
}
Value status(App& app) { return app.param().cellAt(1); }

// The six variables of a data file around `param`, with grid texts and a switch that differ
// from a fresh window's, so that each write of loading can be seen.
std::vector<matfile::Variable> dataFile(const Value& param) {
    return {{"param", param},          {"tmax", Value::text("2")},  {"tsteps", Value::text("20")},
            {"xmax", Value::text("3")}, {"xintv", Value::text("30")}, {"CONT", Value::scalar(1)}};
}
Value stateWith(const Value& records) {
    return Value::cellRow({Value::text("IDLE"), Value::row({9, 9, 9, 9}), records, Value::empty()});
}

class PopulationData : public DataFileTest {
protected:
    fs::path file(const std::string& name = "DATA1.MAT") { return home() / name; }
};

TEST_F(PopulationData, TheFileHoldsTheSixVariablesInOrder) {
    save(app, file());
    EXPECT_EQ(variableNames(file()),
              (std::vector<std::string>{"param", "tmax", "tsteps", "xmax", "xintv", "CONT"}));
    const matfile::Contents saved = matfile::load(file());
    EXPECT_EQ(saved.get("param"), app.param());
    for (const char* grid : {"tmax", "tsteps", "xmax", "xintv"}) {
        EXPECT_TRUE(saved.get(grid).isChar() && saved.get(grid).isEmpty()) << grid;
    }
    EXPECT_EQ(saved.get("CONT"), Value::scalar(0));
    EXPECT_TRUE(saved.get("param").cellAt(4).isEmpty());

    defaults(app);
    save(app, file());  // replaces the file whole
    const matfile::Contents again = matfile::load(file());
    EXPECT_EQ(again.get("tmax"), Value::text("1.5"));
    EXPECT_EQ(again.get("xintv"), Value::text("100"));
    EXPECT_EQ(again.get("CONT"), Value::scalar(1));
    EXPECT_EQ(again.variables().size(), 6u);
}

TEST_F(PopulationData, SavingReplacesAnyOtherFileWhole) {
    matfile::save(file(), {{"junk", Value::scalar(1)}, {"param", Value::scalar(2)}});
    save(app, file());
    EXPECT_EQ(variableNames(file()),
              (std::vector<std::string>{"param", "tmax", "tsteps", "xmax", "xintv", "CONT"}));
}

TEST_F(PopulationData, RoundTripsIntoAFreshWindow) {
    const struct {
        const char* name;
        void (*prepare)(App&);
    } cases[] = {
        {"after Default", [](App& a) { defaults(a); }},
        {"after a run", [](App& a) { run(a); }},
        {"with three populations",
         [](App& a) {
             a.type("EditText_number_of_populations", "3");
             defaults(a);
             a.select("PopupMenu_populations", 3);
         }},
        {"with a rejected grid text",
         [](App& a) {
             defaults(a);
             a.type("EditText_maximum_x", "2");
             a.type("EditText_maximum_time", "-4");  // rejected: stays in the field only
             a.graphics().set(a.control("Radiobutton_cont"), "Value", Value::scalar(0));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App source;  // each case starts from a fresh window
        c.prepare(source);
        const WindowView saved = WindowView::of(source);
        save(source, file());

        App fresh;
        load(fresh, file());
        WindowView loaded = WindowView::of(fresh);
        EXPECT_EQ(loaded.param, saved.param);
        EXPECT_EQ(loaded.grid, saved.grid);
        EXPECT_EQ(loaded.cont, saved.cont);
        const std::size_t n = saved.param.cellAt(3).numel();
        EXPECT_EQ(loaded.count, std::to_string(n));
        EXPECT_EQ(fresh.graphics().object(fresh.control("PopupMenu_populations")).stringEntries()
                      .size(),
                  n);
        EXPECT_EQ(loaded.menuValue, 1);  // population 1 shown, whatever was selected
        for (std::size_t k = 0; k < kRecordTags.size(); ++k) {
            EXPECT_EQ(loaded.records[k],
                      saved.param.cellAt(3).field(1, testing::kFields[k]).text());
        }
    }
}

// Formulas with characters beyond ASCII come back as typed, the tail after those characters
// included, and run; the file holds them as UTF-16 units counted in units, which readers that
// take as many units as the dimensions say read whole.
TEST_F(PopulationData, FormulasBeyondAsciiComeBackAsTypedAndRun) {
    const std::string growth = "3*exp(-10*(x-.01)^2)*length('µé')/2";
    const std::string weighing = "1+0*length('😀')/2";
    defaults(app);
    smallGrid(app);
    app.type("EditText_growth_rate", growth);
    app.type("EditText_weighing_function", weighing);
    ASSERT_EQ(app.param().cellAt(3).field(1, "g").text(), growth) << app.output();
    ASSERT_EQ(app.param().cellAt(3).field(1, "w").text(), weighing) << app.output();
    save(app, file());

    const matfile::testing::Level5 b;
    const auto stored = [&](std::uint32_t cols, const std::u16string& units) {
        return b.matrix(matfile::testing::mxCHAR, {1, cols}, "",
                        b.element(matfile::testing::miUTF16, b.units16(units)));
    };
    const std::string bytes = matfile::testing::readBytes(file());
    EXPECT_NE(bytes.find(stored(35, u"3*exp(-10*(x-.01)^2)*length('µé')/2")), std::string::npos);
    EXPECT_NE(bytes.find(stored(18, u"1+0*length('😀')/2")), std::string::npos);

    App fresh;
    load(fresh, file());
    EXPECT_EQ(fresh.param(), app.param());
    EXPECT_EQ(fresh.text("EditText_growth_rate"), growth);
    EXPECT_EQ(fresh.text("EditText_weighing_function"), weighing);
    fresh.call("Start_quillmere");
    EXPECT_EQ(fresh.text("StaticText_status_bar"), "Simulation Finished") << fresh.output();
    app.call("Start_quillmere");
    EXPECT_EQ(fresh.param().cellAt(4), app.param().cellAt(4));
}

TEST_F(PopulationData, RecordsComeBackWhateverTheWindowShowedBefore) {
    app.setParam(Value::cellRow({Value::text("IDLE"), Value::row({1, 2, 3, 4}), namedRecords(3),
                                 Value::empty()}));
    save(app, file());

    app.type("EditText_number_of_populations", "5");
    app.select("PopupMenu_populations", 2);
    app.type("EditText_maximum_time", "-4");  // rejected: a red field and status bar
    load(app, file());
    // Loading sets texts only: the colours and the status bar stay as the rejection left them.
    EXPECT_EQ(app.graphics().get(app.control("EditText_maximum_time"), "BackgroundColor"),
              Value::row({1, 0, 0}));
    EXPECT_EQ(app.text("StaticText_status_bar"), "PLEASE CORRECT YOUR ERROR");
    EXPECT_EQ(app.text("EditText_number_of_populations"), "3");
    EXPECT_EQ(app.value("PopupMenu_populations"), 1);
    EXPECT_EQ(app.param().cellAt(3), namedRecords(3));  // the third record keeps its texts
    EXPECT_EQ(app.text("EditText_uo"), "uo1");
    EXPECT_EQ(app.text("StaticText_growth_rate"), "Growth Rate, g(x,P1,...,P3)");
}

TEST_F(PopulationData, StoredResultsAreDrawnAgainAfterLoading) {
    run(app);
    save(app, file());
    App fresh;
    const auto drawings = [&](App& a) {
        return a.graphics().object(a.control("Axes_population_density")).children().size();
    };
    const std::size_t before = drawings(fresh);
    load(fresh, file());
    EXPECT_EQ(fresh.param(), app.param());
    EXPECT_GT(drawings(fresh), before);
}

TEST_F(PopulationData, AFileSavedDuringARunRestoresItsActiveStatus) {
    defaults(app);
    smallGrid(app);
    const Value before = app.param();
    // The user saves while the run waits between two steps.
    app.frontEnd().queue([this] { saveThroughDialog(file("running.mat")); });
    app.call("Start_quillmere");
    EXPECT_EQ(status(app), Value::text("IDLE"));

    const matfile::Contents saved = matfile::load(file("running.mat"));
    EXPECT_EQ(saved.get("param").cellAt(1), Value::text("ACTIVE"));
    EXPECT_EQ(saved.get("param").cellAt(4), before.cellAt(4));  // the results of before the run

    loadThroughDialog(file("running.mat"));
    EXPECT_EQ(app.output().find("Error"), std::string::npos) << app.output();
    EXPECT_EQ(status(app), Value::text("ACTIVE"));
    const Value loaded = app.param();
    app.call("Start_quillmere");  // no run while the status says one is running
    app.call("Start_quillmere", {Value::text("Continue")});
    EXPECT_EQ(app.param(), loaded);
    app.call("Stop_Simulation");
    EXPECT_EQ(status(app), Value::text("IDLE"));
}

// The run reads the window state again after each pause: a loaded "IDLE" stops it as Stop
// does, a loaded "ACTIVE" lets it go on. Its closing write then puts its own status and results
// over the loaded ones, and keeps the rest of what was loaded.
TEST_F(PopulationData, ALoadDuringARunHandsTheRunTheLoadedStatus) {
    const struct {
        const char* loadedStatus;
        const char* statusBar;
        bool allSteps;
    } cases[] = {{"IDLE", "Simulation Stop By User", false},
                 {"ACTIVE", "Simulation Finished", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loadedStatus);
        App window;
        run(window);  // results of an earlier run, which the loaded file keeps too
        Value loaded = window.param();
        loaded.setCell(1, Value::text(c.loadedStatus));
        loaded.setCell(2, Value::row({9, 9, 9, 9}));
        matfile::save(file(), dataFile(loaded));

        window.frontEnd().queue([&] { load(window, file()); });
        window.call("Start_quillmere");

        EXPECT_EQ(window.text("StaticText_status_bar"), c.statusBar);
        const Value after = window.param();
        EXPECT_EQ(after.cellAt(1), Value::text("IDLE"));
        EXPECT_EQ(after.cellAt(2), loaded.cellAt(2));
        EXPECT_EQ(after.cellAt(3), loaded.cellAt(3));
        const std::size_t times = after.cellAt(4).cellAt(2).numel();
        EXPECT_EQ(times == 13, c.allSteps) << times << " times stored";  // 12 steps
        EXPECT_EQ(window.text("EditText_maximum_time"), "2");  // the loaded grid texts
    }
}

// Loading reads the six variables it uses: any other, even one of a class the run-time cannot
// hold (as other tools may add), is passed over.
TEST_F(PopulationData, FurtherVariablesAreIgnored) {
    const Value param = stateWith(namedRecords(2));
    std::vector<matfile::Variable> variables = dataFile(param);
    variables.insert(variables.begin(), {"notes", Value::text("a note")});
    variables.emplace_back("tmax2", Value::scalar(7));
    matfile::save(file(), variables);
    const matfile::testing::Level5 b;
    std::ofstream(file(), std::ios::binary | std::ios::app)
        << b.matrix(matfile::testing::mxFUNCTION, {1, 1}, "handle", "");

    load(app, file());
    EXPECT_EQ(app.param(), param);
    EXPECT_EQ(app.text("EditText_maximum_time"), "2");
    EXPECT_EQ(app.text("EditText_number_of_populations"), "2");
    EXPECT_EQ(app.output(), "");
}

// A variable that is missing, or that its control refuses, fails where it is used; what was
// written before it goes back, so the window keeps the user's set whole.
TEST_F(PopulationData, AMissingOrRefusedVariableLeavesTheWindowAsItWas) {
    const Value param = stateWith(namedRecords(2));
    const std::vector<matfile::Variable> full = dataFile(param);
    struct Case {
        std::string name;
        std::vector<matfile::Variable> variables;
        std::string message;
    };
    std::vector<Case> cases;
    for (std::size_t missing = 0; missing < full.size(); ++missing) {
        std::vector<matfile::Variable> kept = full;
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(missing));
        cases.push_back({"without " + full[missing].first, kept,
                         "Undefined function or variable '" + full[missing].first + "'."});
    }
    std::vector<matfile::Variable> numberAsTime = full;
    numberAsTime[2].second = Value::scalar(20);
    cases.push_back({"tsteps a number", numberAsTime,
                     "Bad value for the String property of a uicontrol: a text or a cell of "
                     "texts expected, not a 1x1 double array."});
    std::vector<matfile::Variable> textAsSwitch = full;
    textAsSwitch[5].second = Value::text("on");
    cases.push_back({"CONT a text", textAsSwitch,
                     "Bad value for the Value property of a uicontrol: numbers expected, not a "
                     "1x2 char array."});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App window;
        window.call("Default");
        matfile::save(file(), c.variables);
        const WindowView before = WindowView::of(window);
        try {
            load(window, file());
            ADD_FAILURE() << "loaded";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(WindowView::of(window), before);
    }
}

TEST_F(PopulationData, AFileThatIsNoDataFileChangesNothing) {
    defaults(app);
    testing::touch(file("notes.mat"), "this is text, not a MAT-file");
    fs::create_directory(file("folder.mat"));
    const WindowView before = WindowView::of(app);
    for (const std::string name : {"notes.mat", "missing.mat", "folder.mat", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(load(app, file(name)), RuntimeError);
        EXPECT_EQ(WindowView::of(app), before);
    }
    EXPECT_THROW(app.call("Load_Population_Data"), RuntimeError);  // no file named at all
    const std::string withNul = file().string() + std::string(1, '\0') + "x";
    EXPECT_THROW(loadPopulationData(app.world(), Value::text(withNul)), RuntimeError);
    EXPECT_EQ(WindowView::of(app), before);
}

// A state of another form than a save writes would replace the user's state with one that no
// command can work with (Stop, the runs, the fields, the plots): the file is refused whole.
TEST_F(PopulationData, AFileWhoseStateIsNoWindowStateIsRefusedWhole) {
    const Value records = namedRecords(2);
    const Value x = Value::row({0, 0.5, 1});
    const Value density = Value::zeros(2, 3);
    auto withResults = [&](const Value& u, const Value& ptotal) {
        Value state = stateWith(records);
        state.setCell(4, Value::cellRow({x, Value::row({0, 0.1}), u, ptotal}));
        return state;
    };
    auto with = [&](std::size_t element, const Value& v) {
        Value state = stateWith(records);
        state.setCell(element, v);
        return state;
    };
    const struct {
        const char* name;
        Value param;
    } cases[] = {
        {"a number", Value::scalar(5)},
        {"three elements", Value::cellRow({Value::text("IDLE"), Value::empty(), records})},
        {"a 2x2 cell", Value::cell(2, 2)},
        {"status in lower case", with(1, Value::text("idle"))},
        {"status a number", with(1, Value::scalar(1))},
        {"records a number", with(3, Value::scalar(7))},
        {"records of two fields", with(3, Value::structArray({"uo", "g"}, 1, 2))},
        {"results of two elements", with(4, Value::cellRow({x, x}))},
        {"densities without weighted populations",
         withResults(Value::cellRow({density}), Value::empty())},
        {"densities on another size grid",
         withResults(Value::cellRow({Value::zeros(2, 4)}), Value::cellRow({Value::zeros(2, 4)}))},
        {"more rows than times",
         withResults(Value::cellRow({Value::zeros(3, 3)}), Value::cellRow({Value::zeros(3, 3)}))},
        {"a density that is text",
         withResults(Value::cellRow({Value::text("abc")}), Value::cellRow({density}))},
        {"sizes that are text",
         with(4, Value::cellRow({Value::text("abc"), Value::row({0, 0.1}),
                                 Value::cellRow({density}), Value::cellRow({density})}))},
        {"times that are a struct",
         with(4, Value::cellRow({x, Value::structArray({"t"}, 1, 2), Value::cellRow({density}),
                                 Value::cellRow({density})}))},
    };
    defaults(app);
    const WindowView before = WindowView::of(app);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        matfile::save(file(), dataFile(c.param));
        try {
            load(app, file());
            ADD_FAILURE() << "loaded";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Unable to load '" + file().string() +
                                                      "': the file is no population data file "
                                                      "as a save writes it: its ",
                                                  0),
                      0u)
                << e.what();
        }
        EXPECT_EQ(WindowView::of(app), before);
    }

    // What runs and saves leave loads: either status, fewer rows than times for populations a
    // Continue left as they were, and results without populations.
    const Value sound[] = {
        with(1, Value::text("ACTIVE")),
        withResults(Value::cellRow({density, Value::zeros(1, 3)}),
                    Value::cellRow({density, Value::zeros(1, 3)})),
        withResults(Value::empty(), Value::empty()),
    };
    for (const Value& param : sound) {
        matfile::save(file(), dataFile(param));
        load(app, file());
        EXPECT_EQ(app.param(), param);
    }
}

// Each refusal says in the user's words what is wrong with the file, the class of a value once.
TEST_F(PopulationData, TheRefusalOfAStateSaysWhatIsWrongWithIt) {
    const std::string head = "Unable to load '" + file().string() +
                             "': the file is no population data file as a save writes it: ";
    Value lowerCase = stateWith(namedRecords(1));
    lowerCase.setCell(1, Value::text("idle"));
    Value twoFields = stateWith(Value::structArray({"uo", "g"}, 1, 2));
    Value shortResults = stateWith(namedRecords(1));
    shortResults.setCell(4, Value::cellRow({Value::row({0, 1}), Value::row({0, 1})}));
    const struct {
        Value param;
        std::string says;
    } cases[] = {
        {Value::text("hello"), "its saved window state is a 1x5 char array, not a cell of four "
                               "elements."},
        {Value::cell(1, 3), "its saved window state is a 1x3 cell array, not a cell of four "
                            "elements."},
        {lowerCase, "its run status says neither that a simulation is running nor that none is."},
        {twoFields, "its populations are not one row that holds, for each population, the seven "
                    "settings that the main window shows."},
        {shortResults, "its saved results do not fit together: every population needs population "
                       "densities and total populations over the same sizes and at most the "
                       "saved times."},
    };
    for (const auto& c : cases) {
        matfile::save(file(), dataFile(c.param));
        try {
            load(app, file());
            ADD_FAILURE() << "loaded: " << c.says;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), head + c.says);
        }
    }
}

// Called by name without its input, each command fails where it first uses the input, with an
// error that names it; Call_SaveLoad_Fig has built its window by then.
TEST_F(PopulationData, ACommandCalledWithoutItsInputNamesIt) {
    defaults(app);
    const WindowView before = WindowView::of(app);
    const struct {
        const char* command;
        const char* says;
        std::size_t dialogsAfter;
    } cases[] = {
        {"Save_Population_Data", "Input argument 'file' of Save_Population_Data is undefined.", 0},
        {"Load_Population_Data", "Input argument 'file' of Load_Population_Data is undefined.", 0},
        {"Call_SaveLoad_Fig", "Input argument 'action' of Call_SaveLoad_Fig is undefined.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        try {
            app.call(c.command);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), c.says);
        }
        EXPECT_EQ(dialogs().size(), c.dialogsAfter);
        EXPECT_EQ(WindowView::of(app), before);
    }
    EXPECT_TRUE(fs::is_empty(home()));
}

// The number field takes at most 1000 populations. Loaded, a larger file would leave its
// records behind a menu and labels that still show the old count, for the next run to take.
TEST_F(PopulationData, AFileWithMoreRecordsThanTheNumberFieldTakesIsRefusedWhole) {
    defaults(app);
    const WindowView before = WindowView::of(app);
    const std::size_t figures = app.graphics().figures().size();
    matfile::save(file(), dataFile(stateWith(namedRecords(1001))));
    try {
        load(app, file());
        ADD_FAILURE() << "loaded";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to load '" + file().string() + "': the file holds the settings of "
                  "1001 populations. Too many populations: the field \"Number of Populations\" "
                  "allows at most 1000.");
    }
    EXPECT_EQ(WindowView::of(app), before);
    EXPECT_EQ(app.graphics().figures().size(), figures);  // no dialog of the number field

    // Through the dialog the refusal is reported and the dialog stays open for another name.
    const Handle d = openForLoading();
    type(d, "EditText_file", file().filename().string());
    pressOk(d);
    EXPECT_NE(app.output().find("the settings of 1001 populations"), std::string::npos);
    EXPECT_EQ(dialogs(), std::vector<Handle>{d});
    EXPECT_EQ(WindowView::of(app), before);

    // At the limit the whole file is loaded.
    const Value largest = stateWith(namedRecords(1000));
    matfile::save(file(), dataFile(largest));
    pressOk(d);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(app.param(), largest);
    EXPECT_EQ(app.text("EditText_number_of_populations"), "1000");
    EXPECT_EQ(app.graphics().object(app.control("PopupMenu_populations")).stringEntries().size(),
              1000u);
    EXPECT_EQ(app.text("EditText_uo"), "uo1");
}

// A file of a million records is refused for their count at the cost of their header, before
// they are read: also where the memory that is left is scarce.
TEST_F(PopulationData, MillionsOfRecordsAreRefusedBeforeTheyAreRead) {
    defaults(app);
    const WindowView before = WindowView::of(app);
    const matfile::testing::Level5 b;
    std::string bytes = b.header() + b.paramWithEmptyRecords(1000000);
    for (const auto& [name, value] : dataFile(Value::empty())) {
        if (name != "param") bytes += b.value(value, name);
    }
    matfile::testing::writeBytes(file(), bytes);
    const std::string refused = "Unable to load '" + file().string() +
                                "': the file holds the settings of 1000000 populations. "
                                "Too many populations";
    const auto loadMessage = [&]() -> std::string {
        try {
            load(app, file());
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "(loaded)";
    };
    EXPECT_THAT(loadMessage(), ::testing::StartsWith(refused));
    EXPECT_EQ(WindowView::of(app), before);
    if (!qm::testing::kAddressSpaceLimits) return;
    EXPECT_EQ(qm::testing::inLimitedAddressSpace(64u << 20,
                                                 [&] {
                                                     const std::string m = loadMessage();
                                                     return m.rfind(refused, 0) == 0 ? "" : m;
                                                 }),
              "");
}

// Files as other writers make them load whole and run: every field-name length stored in a
// normal element rather than a small one, or a further variable that loading passes over
// (nested deeper than a read may go, or millions of empty records).
TEST_F(PopulationData, FilesOfOtherWritersLoadAndRun) {
    defaults(app);
    smallGrid(app);
    save(app, file("ours.mat"));
    const std::string ours = matfile::testing::readBytes(file("ours.mat"));
    const matfile::testing::Level5 b;
    std::string normalLengths = b.header();
    const matfile::Contents saved = matfile::load(file("ours.mat"));
    for (const auto& [name, value] : saved.variables()) {
        normalLengths += b.value(value, name, true);
    }
    std::string deep = b.doubleMatrix({1, 1}, "", {1});
    for (int i = 0; i < 65; ++i) deep = b.matrix(matfile::testing::mxCELL, {1, 1}, "", deep);
    const std::string deepExtra = b.matrix(matfile::testing::mxCELL, {1, 1}, "deep", deep);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"field-name lengths in normal elements", normalLengths},
        {"a further variable nested 66 levels deep", ours + deepExtra},
        {"a further variable of 3 million empty records",
         ours + b.emptyRecords("extra", 3000000, testing::kFields)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        matfile::testing::writeBytes(file(), bytes);
        App other;
        load(other, file());
        EXPECT_EQ(other.param(), app.param());
        EXPECT_EQ(other.text("EditText_number_of_time_steps"), "12");
        other.call("Start_quillmere");
        EXPECT_EQ(other.text("StaticText_status_bar"), "Simulation Finished");
    }
}

std::string loadMessage(App& app, const fs::path& file) {
    try {
        load(app, file);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "(loaded)";
}

// A load into a window where Default was pressed: its message ("(loaded)" when it loaded), and,
// when it failed, whether the window is as it was.
struct FreshLoad {
    std::string message;
    bool unchanged = false;
};
FreshLoad loadIntoDefaultWindow(App& window, const fs::path& file) {
    window.call("Default");
    const WindowView before = WindowView::of(window);
    FreshLoad loaded;
    loaded.message = loadMessage(window, file);
    loaded.unchanged = loaded.message != "(loaded)" && WindowView::of(window) == before;
    return loaded;
}

// What `check` gives in a child whose address space may grow by 64 MiB and whose files, the one
// in memory that a load may copy the file into included, by 16 MiB at most.
std::string whereMemoryIsScarce(const std::function<std::string()>& check) {
    return qm::testing::inLimitedAddressSpace(64u << 20, [&]() -> std::string {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        const rlimit files{16u << 20, 16u << 20};
        if (::setrlimit(RLIMIT_FSIZE, &files) != 0) return "no limit on file sizes";
        return check();
    });
}

// `v` as a crafted array element of no name.
matfile::testing::Runs valueRuns(const Value& v) {
    matfile::testing::Runs r;
    r += matfile::testing::Level5().value(v, "");
    return r;
}

// The elements of a saved file, with element `index` (0 for `param`) replaced.
std::string withElement(const std::string& saved, std::size_t index, const std::string& element) {
    std::vector<std::string> elements = matfile::testing::topElements(saved);
    elements.at(index) = element;
    std::string bytes = saved.substr(0, 128);
    for (const std::string& e : elements) bytes += e;
    return bytes;
}

// Compressed rows of zeros as the maximum time, some 600 times smaller than they declare: one
// of 50 million numbers (400 MB), and one of 500 million (4 GB) whose name is stored in a rarer
// form. The maximum-time field takes a text: each is refused by its
// header as the field would refuse it, before any of it is inflated or copied, also where memory
// is scarce; and the Default set still loads there.
TEST_F(PopulationData, CompressedZerosAsTheMaximumTimeAreRefusedByTheirHeader) {
    defaults(app);
    save(app, file("default.mat"));
    const std::string saved = matfile::testing::readBytes(file("default.mat"));
    const WindowView before = WindowView::of(app);
    const matfile::testing::Level5 b;
    const struct {
        std::uint32_t count;
        std::uint32_t nameType;
    } bombs[] = {{50000000, matfile::testing::miINT8}, {500000000, matfile::testing::miUINT8}};
    for (const auto& bomb : bombs) {
        SCOPED_TRACE(bomb.count);
        matfile::testing::writeBytes(
            file(), withElement(saved, 1, b.compressedZeros("tmax", bomb.count, bomb.nameType)));
        EXPECT_LT(fs::file_size(file()), 5u << 20);
        const std::string refused =
            "Bad value for the String property of a uicontrol: a text or a cell of texts "
            "expected, not a 1x" + std::to_string(bomb.count) + " double array.";
        EXPECT_EQ(loadMessage(app, file()), refused);
        EXPECT_EQ(WindowView::of(app), before);
        if (!qm::testing::kAddressSpaceLimits) continue;
        EXPECT_EQ(whereMemoryIsScarce([&] {
                      const std::string m = loadMessage(app, file());
                      return m == refused ? "" : m;
                  }),
                  "");
    }
    if (!qm::testing::kAddressSpaceLimits) return;
    EXPECT_EQ(whereMemoryIsScarce([&] { return loadMessage(app, file("default.mat")); }),
              "(loaded)");
}

// The grid fields take a text, or a cell of text rows and empty arrays, and the Continuous
// switch numbers: a grid text longer than the evaluator reads, or a switch that is not one
// number, is refused by its header as a value of the wrong class is, before anything is written.
TEST_F(PopulationData, GridTextsAndTheSwitchAreJudgedByTheirHeaderAgainstTheirControls) {
    defaults(app);
    const Value param = stateWith(namedRecords(2));
    const std::string longest(expr::kMaxTextLength, '1');
    const std::string half(expr::kMaxTextLength / 2, '2');
    const std::string string = "Bad value for the String property of a uicontrol: a text or a "
                               "cell of texts expected, not a ";
    const std::string value = "Bad value for the Value property of a uicontrol: ";
    const struct {
        const char* what;
        std::size_t variable;  // in the order of the file
        Value value;
        std::string refusal;  // empty: loaded
    } cases[] = {
        {"a text longer than the evaluator reads", 1, Value::text(longest + "5"),
         string + "1x100001 char array."},
        {"texts in a cell longer together", 4, Value::textCell({half, half + "2"}),
         string + "1x2 cell array."},
        {"a number in a cell", 3, Value::cellRow({Value::text("1"), Value::scalar(5)}),
         string + "1x2 cell array."},
        {"a switch of two numbers", 5, Value::row({1, 0}),
         value + "a number expected, not a 1x2 double array."},
        {"an empty switch", 5, Value::empty(),
         value + "a number expected, not a 0x0 double array."},
        {"the longest text", 1, Value::text(longest), ""},
        {"a cell of a text and an empty array", 3,
         Value::cellRow({Value::text("1"), Value::empty()}), ""},
        {"the switch off", 5, Value::scalar(0), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<matfile::Variable> variables = dataFile(param);
        variables[c.variable].second = c.value;
        matfile::save(file(), variables);
        App window;
        const FreshLoad loaded = loadIntoDefaultWindow(window, file());
        if (c.refusal.empty()) {
            EXPECT_EQ(loaded.message, "(loaded)");
            const Handle control = window.control(
                c.variable == 5 ? "Radiobutton_cont" : kGridTags[c.variable - 1]);
            EXPECT_EQ(window.graphics().get(control, c.variable == 5 ? "Value" : "String"),
                      c.value);
        } else {
            EXPECT_EQ(loaded.message, c.refusal);
            EXPECT_TRUE(loaded.unchanged);
        }
    }
}

// The window state {status, grid settings, records, results} whose stored results hold, for one
// population, `times` times of one size: the times and both surfaces columns of zeros, stored
// compressed in a few hundred kilobytes. Its name is stored as `nameType`.
std::string stateWithTallResults(std::uint32_t times, std::uint32_t nameType) {
    const matfile::testing::Level5 b;
    using matfile::testing::mxCELL;
    matfile::testing::Runs results;
    results += b.doubleMatrix({1, 1}, "", {0});  // x
    results += b.zeros(1, times);                 // t
    results += b.matrix(mxCELL, {1, 1}, "", b.zeros(times, 1));  // u
    results += b.matrix(mxCELL, {1, 1}, "", b.zeros(times, 1));  // Ptotal
    matfile::testing::Runs state;
    state += b.value(Value::text("IDLE"), "") + b.value(Value::row({9, 9, 9, 9}), "") +
             b.value(namedRecords(1), "");
    state += b.matrix(mxCELL, {1, 4}, "", results);
    return b.compressed(b.matrix(mxCELL, {1, 4}, "param", state, nameType));
}

// Stored results are read only when their headers show that they fit together, hold no more
// populations than a run can have, and fit with the whole load in the memory the system can still
// give, copy in memory included: a file of a few hundred kilobytes may declare gigabytes of
// results.
TEST_F(PopulationData, StoredResultsAreReadOnlyWhenTheirHeadersShowThatTheyFit) {
    defaults(app);
    const WindowView before = WindowView::of(app);
    Value tooMany = stateWith(namedRecords(2));
    tooMany.setCell(4, Value::cellRow({Value::empty(), Value::empty(), Value::cell(1, 1001),
                                       Value::cell(1, 1001)}));
    matfile::save(file(), dataFile(tooMany));
    EXPECT_EQ(loadMessage(app, file()),
              "Unable to load '" + file().string() + "': the file holds the results of 1001 "
              "populations. Too many populations: the field \"Number of Populations\" allows at "
              "most 1000.");
    EXPECT_EQ(WindowView::of(app), before);

    matfile::save(file("ours.mat"), dataFile(stateWith(namedRecords(1))));
    const std::string ours = matfile::testing::readBytes(file("ours.mat"));
    // 50 million times of a surface whose sizes disagree with x: refused by its header.
    const matfile::testing::Level5 b;
    using matfile::testing::mxCELL;
    matfile::testing::Runs disagreeing;
    disagreeing += b.doubleMatrix({1, 3}, "", {0, 0.5, 1}) + b.doubleMatrix({1, 1}, "", {0});
    disagreeing += b.matrix(mxCELL, {1, 1}, "", b.zeros(50000000, 1));
    disagreeing += b.value(Value::cellRow({Value::zeros(1, 3)}), "");
    matfile::testing::Runs state;
    state += b.value(Value::text("IDLE"), "") + b.value(Value::row({9, 9, 9, 9}), "") +
             b.value(namedRecords(1), "");
    state += b.matrix(mxCELL, {1, 4}, "", disagreeing);
    matfile::testing::writeBytes(
        file(), withElement(ours, 0, b.compressed(b.matrix(mxCELL, {1, 4}, "param", state))));
    const std::string notTogether =
        "Unable to load '" + file().string() + "': the file is no population data file as a save "
        "writes it: its saved results do not fit together: every population needs population "
        "densities and total populations over the same sizes and at most the saved times.";
    EXPECT_EQ(loadMessage(app, file()), notTogether);
    EXPECT_EQ(WindowView::of(app), before);

    // Results that fit together and not in memory: 8 million times (128 MiB to read).
    matfile::testing::writeBytes(
        file("tall.mat"),
        withElement(ours, 0, stateWithTallResults(8u << 20, matfile::testing::miUINT8)));
    if (!qm::testing::kAddressSpaceLimits) return;
    const std::string noMemory = "Unable to read file '" + file("tall.mat").string() +
                                 "': there is not enough memory to read it.";
    EXPECT_EQ(whereMemoryIsScarce([&] {
                  const std::string m = loadMessage(app, file("tall.mat"));
                  return m == noMemory ? "" : m;
              }),
              "");
    EXPECT_EQ(whereMemoryIsScarce([&] {
                  const std::string m = loadMessage(app, file());
                  return m == notTogether ? "" : m;
              }),
              "");
    // What fits loads, rewritten too.
    matfile::testing::writeBytes(
        file("tall.mat"),
        withElement(ours, 0, stateWithTallResults(1000, matfile::testing::miUINT8)));
    EXPECT_EQ(whereMemoryIsScarce([&] { return loadMessage(app, file("tall.mat")); }),
              "(loaded)");
}

// The window state {status, grid settings, records, results} with the records `records` and the
// grid settings `grid`, as they are to be written (crafted elements), compressed.
std::string craftedState(const matfile::testing::Runs& grid,
                         const matfile::testing::Runs& records) {
    const matfile::testing::Level5 b;
    matfile::testing::Runs state;
    state += b.value(Value::text("IDLE"), "");
    state += grid;
    state += records;
    state += b.value(Value::empty(), "");
    return b.compressed(b.matrix(matfile::testing::mxCELL, {1, 4}, "param", state));
}

// One record whose initial density is a text of `characters` ones.
matfile::testing::Runs recordOfLongText(std::uint32_t characters) {
    const matfile::testing::Level5 b;
    matfile::testing::Runs text;
    text += b.tag(matfile::testing::miUTF8, characters);
    text.pieces.emplace_back("1", characters);
    matfile::testing::Runs body;
    body += b.fieldNames(testing::kFields, 8);
    body += b.matrix(matfile::testing::mxCHAR, {1, characters}, "", text);
    for (std::size_t f = 1; f < testing::kFields.size(); ++f) body += b.value(Value::empty(), "");
    return b.matrix(matfile::testing::mxSTRUCT, {1, 1}, "", body);
}

// The grid settings hold at most one number for each grid field, and each setting of a record
// is a formula text, at most as long as the evaluator reads: a file that holds more in either is
// refused by the header of that array, before any of it is read or inflated, also where memory is
// scarce; what a save writes loads (the grid settings grow one position at a time as the grid
// fields are accepted).
TEST_F(PopulationData, GridSettingsAndRecordSettingsAreJudgedByTheirHeaders) {
    defaults(app);
    const std::string head =
        "Unable to load '" + file().string() + "': the file is no population data file as a save "
        "writes it: ";
    const std::string grid =
        head + "its grid settings are not the numbers of the four grid fields: at most four "
        "numbers.";
    const std::string longest(expr::kMaxTextLength, '1');
    const auto withGrid = [](const Value& settings) {
        Value state = stateWith(namedRecords(2));
        state.setCell(2, settings);
        return state;
    };
    const auto withSetting = [](std::size_t record, const char* field, const Value& setting) {
        Value records = namedRecords(2);
        records.setField(record, field, setting);
        return stateWith(records);
    };
    const struct {
        const char* what;
        Value param;
        std::string refusal;  // empty: loaded
    } cases[] = {
        {"five grid settings", withGrid(Value::row({1, 2, 3, 4, 5})), grid},
        {"grid settings as text", withGrid(Value::text("1.5")), grid},
        {"a setting that is a number", withSetting(2, "g", Value::scalar(3)),
         head + "the setting 'g' of population 2 is a 1x1 double array, not a formula text."},
        {"a setting of two rows", withSetting(1, "w", Value::charMatrix(2, 1, "xy")),
         head + "the setting 'w' of population 1 is a 2x1 char array, not a formula text."},
        {"a setting longer than the evaluator reads", withSetting(1, "uo", Value::text(longest + "1")),
         head + "the setting 'uo' of population 1 is a text of 100001 characters, more than a "
                "formula may have (at most 100000)."},
        {"no grid settings", withGrid(Value::empty()), ""},
        {"the number of time steps alone accepted", withGrid(Value::row({0, 150})), ""},
        {"the longest setting", withSetting(1, "uo", Value::text(longest)), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        matfile::save(file(), dataFile(c.param));
        App window;
        const FreshLoad loaded = loadIntoDefaultWindow(window, file());
        if (c.refusal.empty()) {
            EXPECT_EQ(loaded.message, "(loaded)");
            EXPECT_EQ(window.param(), c.param);
        } else {
            EXPECT_EQ(loaded.message, c.refusal);
            EXPECT_TRUE(loaded.unchanged);
        }
    }

    // Compressed, a few hundred kilobytes declare gigabytes.
    const matfile::testing::Level5 b;
    const std::string six = [&] {
        matfile::save(file("six.mat"), dataFile(stateWith(namedRecords(1))));
        return matfile::testing::readBytes(file("six.mat"));
    }();
    const struct {
        const char* what;
        std::string param;
        std::string refusal;
    } bombs[] = {
        {"grid settings of 50 million zeros",
         craftedState(b.zeros(1, 50000000), valueRuns(namedRecords(1))), grid},
        {"an initial density of 50 million characters",
         craftedState(valueRuns(Value::row({1, 2, 3, 4})), recordOfLongText(50000000)),
         head + "the setting 'uo' of population 1 is a text of 50000000 characters, more than a "
                "formula may have (at most 100000)."},
    };
    for (const auto& bomb : bombs) {
        SCOPED_TRACE(bomb.what);
        matfile::testing::writeBytes(file(), withElement(six, 0, bomb.param));
        EXPECT_LT(fs::file_size(file()), 1u << 20);
        const WindowView before = WindowView::of(app);
        EXPECT_EQ(loadMessage(app, file()), bomb.refusal);
        EXPECT_EQ(WindowView::of(app), before);
        if (!qm::testing::kAddressSpaceLimits) continue;
        EXPECT_EQ(whereMemoryIsScarce([&] {
                      const std::string m = loadMessage(app, file());
                      return m == bomb.refusal ? "" : m;
                  }),
                  "");
    }
}

// Bytes that a variable's compressed element holds after the parts of its array are never
// inflated: a maximum time of '1.5' followed by a gigabyte of zeros and then damage loads as
// '1.5', where memory is scarce too.
TEST_F(PopulationData, WhatAVariableHoldsAfterItsArrayIsNeverInflated) {
    defaults(app);
    matfile::save(file("six.mat"), dataFile(stateWith(namedRecords(1))));
    const std::string six = matfile::testing::readBytes(file("six.mat"));
    const matfile::testing::Level5 b;
    std::string tmax = b.value(Value::text("1.5"), "tmax");
    const std::uint64_t zeros = 1ull << 30;
    tmax.replace(4, 4, b.u32(static_cast<std::uint32_t>(tmax.size() - 8 + zeros)));
    matfile::testing::Runs element;
    element += tmax;
    element.pieces.emplace_back(std::string(8, '\0'), zeros / 8);
    matfile::testing::writeBytes(file(), withElement(six, 1, b.compressedThenCorrupt(element)));
    EXPECT_LT(fs::file_size(file()), 2u << 20);
    EXPECT_EQ(loadMessage(app, file()), "(loaded)");
    EXPECT_EQ(app.text("EditText_maximum_time"), "1.5");
    if (!qm::testing::kAddressSpaceLimits) return;
    EXPECT_EQ(whereMemoryIsScarce([&] { return loadMessage(app, file()); }), "(loaded)");
}

// The Default set of 1000 populations (25 MB of formula texts) takes about as much memory to
// load as its texts: it loads in address space that holds them and the window's work, where a
// count of more than they take would refuse it.
TEST_F(PopulationData, TheDefaultSetOfAThousandPopulationsLoadsWhereItsTextsFit) {
    app.type("EditText_number_of_populations", "1000");
    defaults(app);
    save(app, file());
    EXPECT_GT(fs::file_size(file()), 20u << 20);
    App window;
    EXPECT_EQ(loadMessage(window, file()), "(loaded)");
    EXPECT_EQ(window.param(), app.param());
    if (!qm::testing::kAddressSpaceLimits) return;
    EXPECT_EQ(qm::testing::inLimitedAddressSpace(160u << 20,
                                                 [&] {
                                                     // As the program allocates.
                                                     engine::allocateFromOneArena();
                                                     return loadMessage(window, file());
                                                 }),
              "(loaded)");
}

TEST_F(PopulationData, SavingWithoutAPlaceToSaveWritesNothing) {
    EXPECT_THROW(app.call("Save_Population_Data"), RuntimeError);
    EXPECT_THROW(save(app, home() / "no" / "such.mat"), RuntimeError);
    EXPECT_THROW(save(app, home() / ""), RuntimeError);  // an empty file name leaves the directory
    const std::string withNul = file().string() + std::string(1, '\0') + "x";
    EXPECT_THROW(savePopulationData(app.world(), Value::text(withNul)), RuntimeError);
    EXPECT_TRUE(fs::is_empty(home()));

    app.graphics().close(app.window());  // the main window is gone: nothing to save
    EXPECT_THROW(save(app, file()), RuntimeError);
    EXPECT_FALSE(fs::exists(file()));
}

// A file whose state is of the form a save writes, but that the window cannot show (its records
// counted and population 1 drawn), is refused before anything of the window changes, with a
// message that names the file and what is wrong in it; the window stays byte for byte as it was.
TEST_F(PopulationData, AFileThatTheWindowCannotShowIsRefusedWithoutAChange) {
    const Value x = Value::row({0, 0.25, 0.5, 0.75});
    const Value fiveTimes = Value::row({0, 0.1, 0.2, 0.3, 0.4});
    const auto withResults = [&](const Value& records, const Value& times, const Value& u,
                                 const Value& ptotal) {
        Value state = stateWith(records);
        state.setCell(4, Value::cellRow({x, times, Value::cellRow({u}), Value::cellRow({ptotal})}));
        return state;
    };
    // The weighting text of population 1 uses x: its total populations are drawn as a surface.
    Value withX = namedRecords(2);
    withX.setField(1, "w", Value::text("(y<=x)*y"));
    const std::string cannot = "Unable to load '" + file().string() +
                               "': the main window cannot show the file: ";
    const std::string surface = "the saved sizes a 1x4 double array and the saved times a 1x5 "
                                "double array, where a surface needs one row for each time and "
                                "one column for each size, and one of each at least.";
    const struct {
        const char* what;
        Value param;
        std::string refusal;
    } cases[] = {
        {"densities of fewer rows than saved times",
         withResults(namedRecords(2), fiveTimes, Value::zeros(2, 4), Value::zeros(2, 4)),
         cannot + "its population densities of population 1 are a 2x4 double array, " + surface},
        {"densities without rows",
         withResults(namedRecords(2), fiveTimes, Value::zeros(0, 4), Value::zeros(0, 4)),
         cannot + "its population densities of population 1 are a 0x4 double array, " + surface},
        {"no records: a 0x0 struct", stateWith(Value::structArray(testing::kFields, 0, 0)),
         cannot + "it holds the settings of no population, and a load shows population 1."},
        {"no records: as a save after 0 populations writes them",
         stateWith(Value::structArray(testing::kFields, 1, 0)),
         cannot + "it holds the settings of no population, and a load shows population 1."},
        {"no records: an empty array", stateWith(Value::empty()),
         cannot + "it holds the settings of no population, and a load shows population 1."},
        {"a curve of one row over four times",
         withResults(namedRecords(2), Value::row({0, 0.1, 0.2, 0.3}), Value::zeros(1, 4),
                     Value::zeros(1, 4)),
         cannot + "its total populations of population 1 are a 1x4 double array and the saved "
                  "times a 1x4 double array, where a curve over time needs one row for each time "
                  "and one column at least."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        App window;
        windowShowingResults(window);
        const WholeWindow before = WholeWindow::of(window);
        const std::string output = window.output();
        matfile::save(file(), dataFile(c.param));
        EXPECT_EQ(loadMessage(window, file()), c.refusal);
        EXPECT_TRUE(WholeWindow::of(window) == before);
        EXPECT_EQ(window.output(), output);
    }

    // What the window can show loads: the same surface over a times grid that fits it, one row
    // of densities over as many times when the weighting text uses x, and fewer rows than times
    // for a population beyond the first, as a Continue leaves them.
    const Value sound[] = {
        withResults(namedRecords(2), fiveTimes, Value::zeros(5, 4), Value::zeros(5, 4)),
        withResults(withX, Value::row({0, 0.1, 0.2, 0.3}), Value::zeros(1, 4), Value::zeros(1, 4)),
        [&] {
            Value state = stateWith(namedRecords(2));
            state.setCell(4, Value::cellRow({x, fiveTimes,
                                             Value::cellRow({Value::zeros(5, 4), Value::zeros(2, 4)}),
                                             Value::cellRow({Value::zeros(5, 4), Value::zeros(2, 4)})}));
            return state;
        }(),
    };
    for (const Value& param : sound) {
        App window;
        windowShowingResults(window);
        matfile::save(file(), dataFile(param));
        EXPECT_EQ(loadMessage(window, file()), "(loaded)");
        EXPECT_EQ(window.param(), param);
    }
}

// Stored results of random shapes, as other tools write them (most of them such that their
// headers fit together), over records of random counts: every file either loads whole, or is
// refused with the window byte for byte as it was.
TEST_F(PopulationData, EveryFileLoadsWholeOrLeavesTheWindowAsItWas) {
    windowShowingResults(app);
    std::mt19937 random(36);
    const auto upTo = [&](int n) { return static_cast<std::size_t>(random() % (n + 1)); };
    const auto numbers = [&](std::size_t rows, std::size_t cols) {
        std::vector<double> v(rows * cols);
        for (double& d : v) d = static_cast<double>(random() % 100) / 10;
        return Value::matrix(rows, cols, std::move(v));
    };
    // A vector of n numbers: mostly a row, sometimes a column.
    const auto vector = [&](std::size_t n) {
        return random() % 4 == 0 ? numbers(n, n == 0 ? 0 : 1) : numbers(n == 0 ? 0 : 1, n);
    };
    std::size_t loaded = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Value records;
        switch (random() % 6) {
            case 0: records = Value::structArray(testing::kFields, 0, 0); break;
            case 1: records = Value::empty(); break;
            default: records = namedRecords(1 + upTo(2));
        }
        if (records.numel() > 0 && random() % 2 == 0) {
            records.setField(1, "w", Value::text("(y<=x)*y"));
        }
        Value state = stateWith(records);
        if (random() % 5 != 0) {
            const std::size_t points = upTo(4);
            const std::size_t times = upTo(5);
            const Value x = random() % 8 == 0 ? numbers(2, 2) : vector(points);
            const Value t = vector(times);
            const std::size_t populations = upTo(2);
            Value u = populations == 0 ? Value::empty() : Value::cell(1, populations);
            Value ptotal = u;
            for (std::size_t p = 1; p <= populations; ++p) {
                const std::size_t rows = upTo(static_cast<int>(times) + (random() % 6 == 0));
                const std::size_t cols = random() % 8 == 0 ? upTo(4) : x.numel();
                u.setCell(p, numbers(rows, cols));
                ptotal.setCell(p, random() % 8 == 0 ? numbers(upTo(5), cols) : numbers(rows, cols));
            }
            state.setCell(4, Value::cellRow({x, t, u, ptotal}));
        }
        matfile::save(file(), dataFile(state));
        const WholeWindow before = WholeWindow::of(app);
        const std::string output = app.output();
        const std::string message = loadMessage(app, file());
        if (message == "(loaded)") {
            ++loaded;
            EXPECT_EQ(app.param(), state);
            EXPECT_EQ(app.text("EditText_uo"), "uo1");
        } else {
            EXPECT_TRUE(WholeWindow::of(app) == before) << message;
            EXPECT_EQ(app.output(), output) << message;
            EXPECT_THAT(message, ::testing::StartsWith("Unable to load '" + file().string() + "'"));
        }
    }
    // Both outcomes are met often.
    RecordProperty("loaded", static_cast<int>(loaded));
    EXPECT_GT(loaded, 50u);
    EXPECT_LT(loaded, 250u);
}

// A step that fails after the load has begun to write, for a reason no check foresaw (here a
// second plot tagged as the window's own, which the population switch cannot tell apart), puts
// back everything the load wrote: the window state, the grid texts, the switch, the number of
// populations, the menu and its selection, the rate labels and the record texts.
TEST_F(PopulationData, AStepThatFailsAfterTheFirstWritePutsTheWindowBack) {
    windowShowingResults(app);
    app.type("EditText_maximum_time", "-4");  // rejected: the field differs from the state
    app.graphics().axes(app.window(), {{"Tag", Value::text("Axes_population_moment")}});
    app.graphics().setCurrentFigure(app.window());
    const WholeWindow before = WholeWindow::of(app);
    const WindowView shown = WindowView::of(app);
    matfile::save(file(), dataFile(stateWith(namedRecords(3))));
    EXPECT_EQ(loadMessage(app, file()),
              "The main window has more than one Total Population plot.");
    EXPECT_TRUE(WholeWindow::of(app) == before);
    EXPECT_EQ(WindowView::of(app), shown);
    EXPECT_EQ(app.text("EditText_maximum_time"), "-4");
    EXPECT_EQ(app.text("StaticText_growth_rate"), "Growth Rate, g(x,P1,P2)");
}

}  // namespace
}  // namespace qm::datafiles

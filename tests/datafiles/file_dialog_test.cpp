// The file dialog as the user drives it: opened from the "&Save" and "&Load" menus, browsed with
// the directory popup and the directory field, a file picked or typed, then OK. Every test works
// in a temporary folder of its own, which is the working directory and so the start directory.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "datafile_app.h"
#include "datafiles/datafiles.h"
#include "matfile/level5_builder.h"
#include "runtime/matfile/matfile.h"

namespace qm::datafiles {
namespace {

namespace fs = std::filesystem;
using testing::DataFileTest;
using testing::Handle;
using testing::touch;

using Texts = std::vector<std::string>;

// Fixture shared by the dialog tests: SetUp builds one small tree, and the two listing helpers
// check the widgets, the stored directories and the working directory together. A change to the
// tree has to be carried into expectHomeListing and into the 1-based positions that the tests pass
// to pick, where 3 in the popup of the start directory means "sub".
class FileDialog : public DataFileTest {
protected:
    void SetUp() override {
        // Two data files (one in capitals), a file of another kind, a hidden data file, two
        // subdirectories and a hidden one.
        touch(home() / "b.mat");
        touch(home() / "A.MAT");
        touch(home() / "notes.txt");
        touch(home() / ".hidden.mat");
        fs::create_directory(home() / "sub");
        fs::create_directory(home() / "zeta");
        fs::create_directory(home() / ".git");
        // "sub" holds a file and a directory that the start directory lacks, so a listing that was
        // not renewed shows up at once. "zeta" stays empty, because the test of the empty file
        // list browses there.
        touch(home() / "sub" / "inner.mat");
        fs::create_directory(home() / "sub" / "deeper");
    }

    // What a listing of `where` must show, with `home()` as the start directory.
    void expectListing(Handle d, const fs::path& where, const Texts& directories,
                       const Texts& files) {
        // Directories and files go to two separate widgets, "." and ".." leading the directories.
        // The hidden entries and "notes.txt" must appear in neither, and the order is part of the
        // comparison.
        EXPECT_EQ(entries(d, "PopupMenu_directory"), directories);
        EXPECT_EQ(entries(d, "Listbox_files"), files);
        // Both selections must be back at the first entry after a listing. A Value kept from a
        // longer list could point past the end of a shorter one, as 4 would in the three entries
        // of "sub".
        EXPECT_EQ(get(d, "PopupMenu_directory", "Value"), Value::scalar(1));
        EXPECT_EQ(get(d, "Listbox_files", "Value"), Value::scalar(1));
        EXPECT_EQ(text(d, "EditText_curdir"), where.string());
        // The dialog keeps a pair: the directory being browsed first, the start directory second.
        // Browsing changes only the first, and the process must be back in the start directory
        // afterwards, since relative paths are resolved from there.
        EXPECT_EQ(datadir(d), Value::textCell({where.string(), home().string()}));
        EXPECT_EQ(fs::current_path(), home());
    }
    void expectHomeListing(Handle d) {
        expectListing(d, home(), {".", "..", "sub", "zeta"}, {"A.MAT", "b.mat"});
    }
};

TEST_F(FileDialog, TheMenusOpenItForSavingAndForLoading) {
    const struct {
        const char* menu;
        const char* title;
    } cases[] = {{"uimenu1", "SAVING DATA"}, {"uimenu2", "LOADING DATA"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.menu);
        const Handle d = open(c.menu);
        ASSERT_NE(d, 0);
        EXPECT_EQ(text(d, "StaticText_title"), c.title);
        EXPECT_EQ(text(d, "EditText_file"), "");  // "DATA2.MAT" of its creation is gone
        expectHomeListing(d);
        // Closing the window here lets the second case start without a dialog left over from the
        // first.
        g().close(d);
    }
    EXPECT_EQ(app.output(), "");
}

TEST_F(FileDialog, TheWindowCarriesItsTagsCallbacksAndLayout) {
    const Handle d = openForLoading();
    EXPECT_EQ(g().get(d, "Position"),
              Value::row({0.2265625, 0.3567708333333333, 0.5625, 0.4765625}));
    EXPECT_EQ(g().get(d, "Units"), Value::text("normalized"));
    const struct {
        const char* tag;
        const char* callback;
        const char* style;
    } controls[] = {
        {"Frame1", "", "frame"},
        {"Listbox_files", "SaveLoad('DISPLAY_FILE');", "listbox"},
        {"StaticText_title", "", "text"},
        {"PopupMenu_directory", "SaveLoad('CHANGEDIR')", "popupmenu"},
        {"EditText_file", "", "edit"},
        {"Pushbutton_ok", "SaveLoad('OK')", "pushbutton"},
        {"EditText_curdir", "SaveLoad('MANUALCHANGEDIR')", "edit"},
    };
    const std::vector<Handle>& children = g().object(d).children();
    // An assertion rather than an expectation, because the loop indexes the table by child number:
    // one child more than the table has rows would read past its end.
    ASSERT_EQ(children.size(), std::size(controls));
    for (std::size_t k = 0; k < children.size(); ++k) {
        SCOPED_TRACE(controls[k].tag);
        EXPECT_EQ(g().object(children[k]).string("Tag"), controls[k].tag);  // creation order
        EXPECT_EQ(g().object(children[k]).string("Callback"), controls[k].callback);
        EXPECT_EQ(g().object(children[k]).string("Style"), controls[k].style);
        EXPECT_EQ(g().get(children[k], "Units"), Value::text("normalized"));
    }
    // These values belong to single controls and so have no column in the table above.
    EXPECT_EQ(get(d, "StaticText_title", "ForegroundColor"), Value::row({0, 0, 1}));
    EXPECT_EQ(get(d, "Frame1", "BackgroundColor"), Value::row({0, 0, 1}));
    EXPECT_EQ(get(d, "EditText_file", "UserData"), Value::text("[ ]"));
}

TEST_F(FileDialog, SaveLoadFigBuildsTheBareWindow) {
    // Calling the builder directly skips the opening code that sets title, file name and lists, so
    // the values checked below are those of creation: the name is still "DATA2.MAT" and the popup
    // holds only ".".
    const Outputs made = app.call("SaveLoad_Fig", {}, 1);
    ASSERT_EQ(made.size(), 1u);
    const Handle d = made[0].scalarValue();
    EXPECT_EQ(g().gcf(), d);
    EXPECT_EQ(text(d, "StaticText_title"), "LOADING DATA");
    EXPECT_EQ(text(d, "EditText_file"), "DATA2.MAT");
    EXPECT_EQ(entries(d, "PopupMenu_directory"), Texts{"."});
    EXPECT_GE(entries(d, "Listbox_files").size(), 6u);  // so that its Value 6 selects one
    EXPECT_EQ(get(d, "Listbox_files", "Value"), Value::scalar(6));

    // Asking for no output returns none, yet a window is built all the same, which makes two with
    // the one above.
    EXPECT_TRUE(app.call("SaveLoad_Fig", {}, 0).empty());
    EXPECT_EQ(dialogs().size(), 2u);
    EXPECT_EQ(app.output(), "");
}

// The generated companion file, without some of its variables, in the working directory, where
// it is looked for first.
void writeDialogDataWithout(const fs::path& folder, const std::vector<std::string>& missing) {
    // The full file is read from the program's own directory at each call, so the gaps of one case
    // do not carry over into the next. The remaining variables keep their order.
    const matfile::Contents full = matfile::load(fs::path(QM_BIN_DIR) / "SaveLoad_Fig.mat");
    std::vector<matfile::Variable> kept;
    for (const auto& v : full.variables()) {
        if (std::find(missing.begin(), missing.end(), v.first) == missing.end()) kept.push_back(v);
    }
    kept.emplace_back("extra", Value::scalar(1));
    matfile::save(folder / "SaveLoad_Fig.mat", kept);
    // And one the run-time cannot hold, which the dialog never asks for.
    const matfile::testing::Level5 b;
    // A Level 5 file is a header followed by self-contained elements, so one more can be appended
    // to a finished file; the save has to come first. The temporary stream closes at the end of
    // the statement, so the bytes are in the file before the caller opens the dialog.
    std::ofstream(folder / "SaveLoad_Fig.mat", std::ios::binary | std::ios::app)
        << b.matrix(matfile::testing::mxFUNCTION, {1, 1}, "handle", "");
}

TEST_F(FileDialog, FurtherVariablesOfTheCompanionFileHaveNoEffect) {
    writeDialogDataWithout(home(), {});
    const Handle d = openForSaving();
    ASSERT_NE(d, 0);
    EXPECT_EQ(text(d, "StaticText_title"), "SAVING DATA");
    // The companion file is itself a data file in the start directory and is therefore listed,
    // which is why expectHomeListing does not fit. Its place shows a case-sensitive order: capital
    // "S" comes before small "b".
    expectListing(d, home(), {".", "..", "sub", "zeta"}, {"A.MAT", "SaveLoad_Fig.mat", "b.mat"});
    EXPECT_EQ(app.output(), "");
}

TEST_F(FileDialog, ADamagedCompanionFileBuildsWhatComesBeforeTheGap) {
    // Each row pairs a gap with what was already built when it was met. Where two variables are
    // missing, the error names the one that is read first: without "mat3" and "mat4" it names
    // "mat3", and only "Frame1" exists by then.
    const struct {
        std::vector<std::string> missing;  // the first is the one the error names
        std::vector<std::string> built;    // the controls of the window left behind
    } cases[] = {
        {{"mat1"}, {}},
        {{"mat2", "mat0"}, {}},  // the window's values are taken from its UserData back
        {{"mat1", "mat0"}, {}},
        {{"mat3"}, {"Frame1"}},
        {{"mat4"}, {"Frame1", "Listbox_files", "StaticText_title"}},
        {{"mat3", "mat4"}, {"Frame1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing.front());
        writeDialogDataWithout(home(), c.missing);
        try {
            app.call("Call_SaveLoad_Fig", {Value::text("SAVE")});
            ADD_FAILURE() << "opened";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Undefined function or variable '" + c.missing.front() + "'.");
        }
        const std::vector<Handle> left = dialogs();
        // The early rows fail before a window exists, the later ones leave exactly one. The
        // assertion also guards the front() calls below against an empty list.
        ASSERT_EQ(left.size(), c.built.empty() ? 0u : 1u);
        if (left.empty()) continue;
        std::vector<std::string> tags;
        for (Handle h : g().object(left.front()).children()) {
            tags.push_back(g().object(h).string("Tag"));
        }
        EXPECT_EQ(tags, c.built);
        // Only the "mat4" row gets as far as the title control. Its text is still the one from
        // creation, although the call asked for "SAVE".
        if (c.built.size() > 2) {  // the opening never reached INITIALIZE
            EXPECT_EQ(text(left.front(), "StaticText_title"), "LOADING DATA");
        }
        // The unfinished window has to go, or the count of dialogs in the next case would include
        // it.
        g().close(left.front());
    }
    // With the companion file nowhere, nothing is built.
    fs::remove(home() / "SaveLoad_Fig.mat");
    // The program's directory is the other place where the companion file is found. Pointing it at
    // the folder from which the file was just removed leaves neither place with a copy.
    app.world().programDir = home();
    EXPECT_THROW(app.call("Call_SaveLoad_Fig", {Value::text("LOAD")}), RuntimeError);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(fs::current_path(), home());
}

TEST_F(FileDialog, ArityErrorsNameTheFunctionAndBuildNothing) {
    // Builds the whole expected text; the function's name goes in twice and the declared count at
    // the end. Line and column are fixed at 1.
    const auto message = [](const std::string& name, int declared, const char* what) {
        return "Run-time Error: File: " + name + " Line: 1 Column: 1 The function \"" + name +
               "\" was called with more than the declared number of " + what + " (" +
               std::to_string(declared) + ").";
    };
    const Value x = Value::text("SAVE");
    // Rows with too many inputs and too many outputs at once, such as the second, expect the
    // message about outputs: that count is checked first.
    const struct {
        const char* name;
        std::vector<Value> inputs;
        int nargout;
        std::string expected;
    } cases[] = {
        {"Call_SaveLoad_Fig", {x}, 1, message("Call_SaveLoad_Fig", 0, "outputs")},
        {"Call_SaveLoad_Fig", {x, x}, 1, message("Call_SaveLoad_Fig", 0, "outputs")},
        {"Call_SaveLoad_Fig", {x, x}, 0, message("Call_SaveLoad_Fig", 1, "inputs")},
        {"SaveLoad_Fig", {x}, 2, message("SaveLoad_Fig", 1, "outputs")},
        {"SaveLoad_Fig", {x}, 0, message("SaveLoad_Fig", 0, "inputs")},
        {"SaveLoad", {x, x, x, x, x}, 1, message("SaveLoad", 0, "outputs")},
        {"Load_Population_Data", {x, x}, 1, message("Load_Population_Data", 0, "outputs")},
        {"Load_Population_Data", {x, x}, 0, message("Load_Population_Data", 1, "inputs")},
        {"Save_Population_Data", {x}, 1, message("Save_Population_Data", 0, "outputs")},
        {"Save_Population_Data", {x, x}, 0, message("Save_Population_Data", 1, "inputs")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        try {
            app.call(c.name, c.inputs, c.nargout);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
    EXPECT_TRUE(dialogs().empty());
    // Pins the helper itself, as the cases compare against nothing but its result. The 152
    // characters are the 17-letter name twice, 7 for "outputs", 1 digit and 110 of fixed text.
    EXPECT_EQ(message("Call_SaveLoad_Fig", 0, "outputs").size(), 152u);
}

TEST_F(FileDialog, AnActionThatIsNeitherSaveNorLoadKeepsTheLoadingTitle) {
    // The action is compared exactly: small letters, a trailing blank and the empty text all fail
    // to match "SAVE", and the title from creation stays. The rest of the opening still runs, so
    // the lists are filled.
    for (const char* action : {"save", "SAVE ", ""}) {
        SCOPED_TRACE(action);
        app.call("Call_SaveLoad_Fig", {Value::text(action)});
        // Call_SaveLoad_Fig declares no outputs, so the new window is found as the current figure.
        const Handle d = g().gcf();
        EXPECT_EQ(text(d, "StaticText_title"), "LOADING DATA");
        expectHomeListing(d);
        g().close(d);
    }
}

TEST_F(FileDialog, CallSaveLoadFigWithoutItsInputLeavesTheBareWindow) {
    // The window is built before the missing input is read, so the error comes too late to prevent
    // it. The file name from creation shows that the later steps of the opening did not run.
    EXPECT_THROW(app.call("Call_SaveLoad_Fig"), RuntimeError);
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(text(dialogs().front(), "EditText_file"), "DATA2.MAT");
}

TEST_F(FileDialog, ChangeDirEntersAnEntryOfThePopupAndComesBack) {
    const Handle d = openForSaving();
    // A name is typed first so that the emptied field further down is an effect of the directory
    // change and not just its state after opening.
    type(d, "EditText_file", "typed.mat");
    pick(d, "PopupMenu_directory", 3);  // "sub"
    expectListing(d, home() / "sub", {".", "..", "deeper"}, {"inner.mat"});
    EXPECT_EQ(text(d, "EditText_file"), "");

    pick(d, "PopupMenu_directory", 2);  // ".."
    // The fields must show the start directory itself and not "sub/..": the stored path is the
    // resolved one.
    expectHomeListing(d);

    pick(d, "PopupMenu_directory", 1);  // "." lists the same directory again
    expectHomeListing(d);
    EXPECT_EQ(app.output(), "");
}

TEST_F(FileDialog, ChangeDirIntoAnEntryThatIsGoneFailsAndChangesNothingElse) {
    const Handle d = openForSaving();
    fs::remove(home() / "zeta");
    type(d, "EditText_file", "typed.mat");
    // The selection is set and the callback called by hand, because pick goes through the event
    // loop, which reports an error instead of letting it reach the test. Value 4 is "zeta", which
    // the popup still lists.
    EXPECT_THROW(
        {
            g().setFromUser(part(d, "PopupMenu_directory"), "Value", Value::scalar(4));
            app.call("SaveLoad", {Value::text("CHANGEDIR")});
        },
        RuntimeError);
    EXPECT_EQ(text(d, "EditText_file"), "");  // emptied before the cd
    // The lists and the stored pair still describe the start directory, the removed entry
    // included, because the failure comes before any new listing is shown.
    EXPECT_EQ(entries(d, "PopupMenu_directory"), (Texts{".", "..", "sub", "zeta"}));
    EXPECT_EQ(datadir(d), Value::textCell({home().string(), home().string()}));
    EXPECT_EQ(fs::current_path(), home());
}

TEST_F(FileDialog, ManualChangeDirEntersAnExistingDirectoryAsCdReportsIt) {
    const Handle d = openForLoading();
    const struct {
        std::string typed;
        fs::path shown;
    } cases[] = {
        {(home() / "sub").string(), home() / "sub"},
        {(home() / "sub" / "deeper" / "..").string() + "/", home() / "sub"},
        {"zeta", home() / "zeta"},  // relative to the working directory, the start directory
        {".", home()},
    };
    // The rows build on one another. "zeta" is typed while "sub" is being browsed, and "sub" has
    // no such entry, so it can be found only from the start directory; likewise "." leads home and
    // not back to "zeta".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Typed anew in each round, since every successful change empties the field.
        type(d, "EditText_file", "typed.mat");
        type(d, "EditText_curdir", c.typed);
        EXPECT_EQ(text(d, "EditText_curdir"), c.shown.string());
        EXPECT_EQ(text(d, "EditText_file"), "");
        EXPECT_EQ(datadir(d), Value::textCell({c.shown.string(), home().string()}));
        EXPECT_EQ(fs::current_path(), home());
    }
    EXPECT_EQ(app.output(), "");
}

TEST_F(FileDialog, ManualChangeDirToAMissingDirectoryChangesNothing) {
    const Handle d = openForLoading();
    type(d, "EditText_file", "typed.mat");
    // Four ways of not naming a directory: an unknown relative name, an existing file, an empty
    // text and an unknown absolute path. The file name typed before the loop has to survive all of
    // them.
    for (const std::string& typed :
         std::vector<std::string>{"nowhere", "notes.txt", "", (home() / "nowhere").string()}) {
        SCOPED_TRACE(typed);
        type(d, "EditText_curdir", typed);
        EXPECT_EQ(text(d, "EditText_curdir"), typed);  // the typed text stays
        EXPECT_EQ(text(d, "EditText_file"), "typed.mat");
        EXPECT_EQ(entries(d, "Listbox_files"), (Texts{"A.MAT", "b.mat"}));
        EXPECT_EQ(datadir(d), Value::textCell({home().string(), home().string()}));
        EXPECT_EQ(fs::current_path(), home());
    }
    EXPECT_EQ(app.output(), "");
}

TEST_F(FileDialog, TheRootIsStoredAsTheEmptyBrowseDirectory) {
    const Handle d = openForLoading();
    type(d, "EditText_curdir", "/");
    EXPECT_EQ(text(d, "EditText_curdir"), "/");
    // The field shows "/", but the stored text is empty, so that putting a slash between directory
    // and name gives "/tmp" and not "//tmp".
    EXPECT_EQ(datadir(d).cellAt(1), Value::text(""));
    const Texts directories = entries(d, "PopupMenu_directory");
    ASSERT_GE(directories.size(), 2u);
    // Only the first two entries are compared, as the rest depends on the machine.
    EXPECT_EQ(Texts(directories.begin(), directories.begin() + 2), (Texts{".", ".."}));

    // The join gives "/name": the popup's entries are entered from the root.
    const auto tmp = std::find(directories.begin(), directories.end(), "tmp");
    ASSERT_NE(tmp, directories.end());
    // The popup counts from 1 and the vector from 0, so an entry at index 2 is picked as Value 3.
    pick(d, "PopupMenu_directory", static_cast<double>(tmp - directories.begin() + 1));
    // "/tmp" may be a symbolic link. The field shows the directory as reported after entering it,
    // hence the canonical path.
    EXPECT_EQ(text(d, "EditText_curdir"), fs::canonical("/tmp").string());
    EXPECT_EQ(fs::current_path(), home());
}

TEST_F(FileDialog, DisplayFileCopiesTheSelectedEntry) {
    const Handle d = openForLoading();
    // Entry 2 comes first because opening already selects entry 1: the first pick has to bring a
    // real change of the selection.
    pick(d, "Listbox_files", 2);
    EXPECT_EQ(text(d, "EditText_file"), "b.mat");
    pick(d, "Listbox_files", 1);
    EXPECT_EQ(text(d, "EditText_file"), "A.MAT");
    EXPECT_EQ(get(d, "Listbox_files", "Value"), Value::scalar(1));
}

TEST_F(FileDialog, DisplayFileOnAnEmptyListIsAnErrorAndKeepsTheName) {
    const Handle d = openForLoading();
    type(d, "EditText_curdir", (home() / "zeta").string());
    EXPECT_TRUE(entries(d, "Listbox_files").empty());
    EXPECT_TRUE(get(d, "Listbox_files", "String").isCell());  // the empty cell, no empty text
    // Typed after the change of directory, which would have emptied it.
    type(d, "EditText_file", "kept.mat");

    EXPECT_THROW(app.call("SaveLoad", {Value::text("DISPLAY_FILE")}), RuntimeError);
    EXPECT_EQ(text(d, "EditText_file"), "kept.mat");

    // From the list itself, the error goes to the event loop: reported, nothing changed.
    pick(d, "Listbox_files", 1);
    EXPECT_NE(app.output().find("Index exceeds matrix dimensions"), std::string::npos);
    EXPECT_EQ(text(d, "EditText_file"), "kept.mat");
}

TEST_F(FileDialog, FileWritesItsNameIntoTheField) {
    const Handle d = openForLoading();
    // The position of the keyword depends on the number of arguments: alone it is the first, and
    // the name is then empty; with two or three it is the second, after the name. A third
    // argument, here 7, has no effect on the field.
    const struct {
        std::vector<Value> args;
        std::string shown;
    } cases[] = {
        {{Value::text("x.mat"), Value::text("FILE")}, "x.mat"},
        {{Value::text("y.mat"), Value::text("FILE"), Value::scalar(7)}, "y.mat"},
        {{Value::text("FILE")}, ""},
        {{Value::text("C:"), Value::text("FILE")}, "C:"},  // no drive letters here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // "before" differs from each expected text, so a call that wrote nothing would be noticed,
        // even where the expected text is empty.
        type(d, "EditText_file", "before");
        app.call("SaveLoad", c.args);
        EXPECT_EQ(text(d, "EditText_file"), c.shown);
    }
}

TEST_F(FileDialog, UnknownKeywordsAndArgumentCountsDoNothing) {
    const Handle d = openForLoading();
    type(d, "EditText_file", "kept.mat");
    const Value ok = Value::text("OK");
    // Keywords must match exactly, in case and in length. A number in the keyword's place is
    // passed over like an unknown word and raises no error.
    for (const auto& args : std::vector<std::vector<Value>>{
             {Value::text("ok")}, {Value::text("OK ")}, {Value::scalar(1)}, {Value::text("")}}) {
        app.call("SaveLoad", args);
    }
    EXPECT_EQ(app.output(), "");
    // No argument, or four or more: the action is never set, and reading it says so.
    app.call("SaveLoad");
    // "OK" stands where a call with two arguments has its action, yet with four it is not picked
    // up. The text compared below holds the warning exactly twice, once for each of these calls.
    app.call("SaveLoad", {Value::text("a"), ok, Value::text("b"), Value::text("c")});
    const std::string warning =
        "Warning: The variable 'action' is used before it is set; it reads as empty.\n";
    EXPECT_EQ(app.output(), warning + warning);
    EXPECT_EQ(dialogs(), std::vector<Handle>{d});
    EXPECT_EQ(text(d, "EditText_file"), "kept.mat");
    EXPECT_EQ(text(d, "StaticText_title"), "LOADING DATA");
}

TEST_F(FileDialog, InitializeWithoutATypeStoresTheDirectoryAndKeepsTheTitle) {
    // Opened for saving on purpose: "SAVING DATA" differs from the title of creation, so a kept
    // title can be told from one that was set again.
    const Handle d = openForSaving();
    // With two arguments the first is the directory, and the type is left unset. "/x" goes into
    // both halves of the pair as it stands, and no listing is made from it.
    app.call("SaveLoad", {Value::text("/x"), Value::text("INITIALIZE")});
    EXPECT_EQ(datadir(d), Value::textCell({"/x", "/x"}));
    EXPECT_EQ(text(d, "StaticText_title"), "SAVING DATA");
    EXPECT_EQ(app.output(),
              "Warning: The variable 'type' is used before it is set; it reads as empty.\n");
}

TEST_F(FileDialog, TwoOpenDialogsNeverMix) {
    // Gives "sub" a second file. Entry 2 is then "second.mat" in the first dialog but "b.mat" in
    // the other one, so a mix-up of the two lists would show in the field.
    touch(home() / "sub" / "second.mat");
    const Handle first = openForSaving();
    pick(first, "PopupMenu_directory", 3);  // "sub"
    const Handle second = openForLoading();
    // Opening the second sets neither the title nor the directory of the first.
    EXPECT_EQ(text(first, "StaticText_title"), "SAVING DATA");
    EXPECT_EQ(text(second, "StaticText_title"), "LOADING DATA");
    EXPECT_EQ(datadir(first).cellAt(1), Value::text((home() / "sub").string()));
    expectHomeListing(second);

    // The user goes back to the first dialog: its own list, its own field, its own OK.
    pick(first, "Listbox_files", 2);
    EXPECT_EQ(text(first, "EditText_file"), "second.mat");
    EXPECT_EQ(text(second, "EditText_file"), "");
    type(first, "EditText_file", "saved.mat");
    pressOk(first);
    EXPECT_TRUE(fs::exists(home() / "sub" / "saved.mat"));
    EXPECT_EQ(dialogs(), std::vector<Handle>{second});
    EXPECT_EQ(app.output(), "");
}

TEST_F(FileDialog, OkSavesToTheBrowseDirectoryAndCloses) {
    const Handle d = openForSaving();
    pick(d, "PopupMenu_directory", 3);  // "sub"
    type(d, "EditText_file", "typed");  // OK adds no extension; the save adds ".mat"
    pressOk(d);
    EXPECT_EQ(app.output(), "");
    EXPECT_TRUE(dialogs().empty());
    const auto saved = home() / "sub" / "typed.mat";
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_FALSE(fs::exists(home() / "sub" / "typed"));
    EXPECT_TRUE(matfile::load(saved).has("param"));
    EXPECT_EQ(fs::current_path(), home());

    // The file is in the list of the next dialog, and the name as typed loads it.
    const Handle again = openForLoading();
    pick(again, "PopupMenu_directory", 3);
    const std::vector<std::string> listed = entries(again, "Listbox_files");
    EXPECT_NE(std::find(listed.begin(), listed.end(), "typed.mat"), listed.end());
    // The file was saved while this field was empty. The 42 typed here makes the load visible: the
    // field has to become empty again.
    app.type("EditText_maximum_time", "42");
    type(again, "EditText_file", "typed");
    pressOk(again);
    EXPECT_EQ(app.output(), "");
    EXPECT_TRUE(dialogs().empty());
    EXPECT_EQ(app.text("EditText_maximum_time"), "");
}

// The field's text is joined to the browse directory as it stands: a path typed there is not
// taken on its own.
TEST_F(FileDialog, OkJoinsTheBrowseDirectoryAndTheFieldAsTheyAre) {
    // The browse directory is "sub" in each row, so "../up.mat" becomes "sub/../up.mat" and lands
    // in the start directory, while "/rooted.mat" stays below "sub" because a double slash counts
    // as one.
    const struct {
        std::string typed;
        fs::path saved;
    } cases[] = {
        {"plain.mat", home() / "sub" / "plain.mat"},
        {"deeper/inner.mat", home() / "sub" / "deeper" / "inner.mat"},
        {"/rooted.mat", home() / "sub" / "rooted.mat"},  // "sub//rooted.mat"
        {"../up.mat", home() / "up.mat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // A new dialog for each row, since a successful OK closes the one it was pressed in.
        const Handle d = openForSaving();
        pick(d, "PopupMenu_directory", 3);  // "sub"
        type(d, "EditText_file", c.typed);
        pressOk(d);
        EXPECT_EQ(app.output(), "");
        EXPECT_TRUE(dialogs().empty());
        EXPECT_TRUE(fs::exists(c.saved));
    }
}

TEST_F(FileDialog, OkWithATitleOfAnotherCaseDoesNothing) {
    const Handle d = openForSaving();
    // OK takes the direction from the title's text, so that text is more than decoration: a change
    // of case alone leaves OK with neither a save nor a load to do.
    g().set(part(d, "StaticText_title"), "String", Value::text("Saving Data"));
    type(d, "EditText_file", "x.mat");
    pressOk(d);
    EXPECT_EQ(dialogs(), std::vector<Handle>{d});
    EXPECT_FALSE(fs::exists(home() / "x.mat"));
    EXPECT_EQ(app.output(), "");
}

TEST_F(FileDialog, OkWithAFileThatIsNoDataFileKeepsTheDialogAndTheWindow) {
    const Value param = app.param();
    // An existing file of another kind, a missing file, and an empty name, which leaves only the
    // directory in the joined path. Each has to fail before the window's settings are touched.
    for (const char* name : {"notes.txt", "missing.mat", ""}) {
        SCOPED_TRACE(name);
        const Handle d = openForLoading();
        type(d, "EditText_file", name);
        EXPECT_THROW(app.call("SaveLoad", {Value::text("OK")}), RuntimeError);
        EXPECT_EQ(dialogs(), std::vector<Handle>{d});
        EXPECT_EQ(text(d, "EditText_file"), name);
        EXPECT_EQ(text(d, "StaticText_title"), "LOADING DATA");
        EXPECT_EQ(app.param(), param);
        g().close(d);
    }
}

// Runs `body` in a child process that has given up root's privileges, and returns its exit
// code (0: every expectation of the body held).
int unprivileged(const std::function<int()>& body) {
    // The child works on a copy of the whole process, so dialogs that it opens or changes do not
    // exist in the parent. Failed expectations would be lost with it too, which is why the body
    // reports through a number.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, since without root's user id the process may no longer
        // change it. Leaving through _exit runs no exit handlers and no destructors of the
        // parent's objects, and does not flush inherited stdio buffers a second time.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit status carries 8 bits, so a body's result must stay below 256, and apart from 100
    // and 200, which mark failed preparation and a child that did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(FileDialog, ASaveIntoADirectoryThatCannotBeWrittenKeepsTheDialogAndTheOldFile) {
    const auto locked = home() / "locked";
    fs::create_directory(locked);
    // The old file has to be written while the directory still allows it.
    savePopulationData(app.world(), Value::text((locked / "old.mat").string()));
    const std::string before = [&] {
        std::ifstream in(locked / "old.mat", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Readable and enterable by everyone, writable by no one but root.
    fs::permissions(home(), fs::perms::owner_all | fs::perms::others_read |
                                fs::perms::others_exec);
    // The owner loses the right to write as well, so the save is also refused when the tests run
    // as an ordinary user, who owns the directory.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    // Makes the new contents differ from the old file; otherwise a save that did go through could
    // leave the same settings behind and pass unnoticed.
    app.type("EditText_maximum_time", "7");

    const int failures = unprivileged([&] {
        const Handle d = openForSaving();
        type(d, "EditText_curdir", locked.string());
        type(d, "EditText_file", "old.mat");
        // Each failed condition sets a bit of its own, so the exit code tells them apart: 5 means
        // that no error was raised (1) and that the open dialogs were not just this one (4).
        int bad = 0;
        try {
            app.call("SaveLoad", {Value::text("OK")});
            bad |= 1;
        } catch (const RuntimeError& e) {
            if (std::string(e.what()).find("Permission denied") == std::string::npos) bad |= 2;
        }
        if (dialogs() != std::vector<Handle>{d}) bad |= 4;
        if (text(d, "EditText_file") != "old.mat") bad |= 8;
        if (fs::current_path() != home()) bad |= 16;
        return bad;
    });
    // Removing entries from a directory needs the right to write to it, so that right is given
    // back before the temporary folder has to be cleared.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(failures, 0);
    std::ifstream in(locked / "old.mat", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    // The old file must be the only entry: a failed save may leave no partial or temporary file
    // beside it.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(locked), {}),
              std::vector<fs::path>{locked / "old.mat"});
}

TEST_F(FileDialog, AFailedListingReturnsToTheStartDirectory) {
    // Opened in the parent, before the fork; the child goes on with its own copy of the dialog and
    // of the handle.
    const Handle d = openForLoading();
    // Everyone may enter it, but only root may read it: its listing fails after the cd.
    fs::permissions(home(), fs::perms::owner_all | fs::perms::others_read |
                                fs::perms::others_exec);
    const auto closed = home() / "closed";
    fs::create_directory(closed);
    fs::permissions(closed, fs::perms::owner_all | fs::perms::others_exec);
    const int failures = unprivileged([&] {
        int bad = 0;
        try {
            // Setting the text as a program does runs no callback. The callback is then called
            // directly, so that its error arrives here and not in the event loop.
            g().set(part(d, "EditText_curdir"), "String", Value::text(closed.string()));
            app.call("SaveLoad", {Value::text("MANUALCHANGEDIR")});
            bad |= 1;
        } catch (const RuntimeError&) {
        }
        // By now the process has entered the closed directory, so being home again means that the
        // error path undid the change. The stored pair must still name the start directory twice.
        if (fs::current_path() != home()) bad |= 2;
        if (datadir(d) != Value::textCell({home().string(), home().string()})) bad |= 4;
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace qm::datafiles

// The directory operations behind the file dialog (cd, dir, exist) and ConvertToString, which
// turns a listing into the entries of a list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "datafile_app.h"
#include "datafiles/datafiles.h"
#include "datafiles/directories.h"

namespace qm::datafiles {
namespace {

namespace fs = std::filesystem;
using testing::DataFileTest;
using testing::touch;
using Texts = std::vector<std::string>;

// Each test starts inside a fresh temporary directory filled with entries that are easy to
// misclassify, so a listing is checked as much by what it leaves out as by what it returns.
class Directories : public DataFileTest {
protected:
    void SetUp() override {
        // The suffix must match in any letter case and only at the end of the name: `x.mat.txt`
        // and `noext` appear in no expected listing.
        for (const char* f : {"b.mat", "A.MAT", "c.Mat", "x.mat.txt", "noext", ".h.mat"}) {
            touch(home() / f);
        }
        // `d.mat` is a directory named like a data file, so it belongs among the subdirectories
        // and must stay out of the `*.mat` results.
        for (const char* d : {"zz", "Sub", "d.mat", ".hidden"}) fs::create_directory(home() / d);
        fs::create_symlink(home() / "zz", home() / "link");
        // The target is never created, so this link leads to neither a file nor a directory and is
        // expected in no listing, despite its suffix.
        fs::create_symlink(home() / "gone", home() / "broken.mat");
    }
    // An empty listing converts to a cell without elements, which is answered here as an empty
    // vector before `texts()` is asked for.
    Texts names(const std::string& pattern) {
        const Value listing = dir(pattern);
        return convertToString(listing).isEmpty() ? Texts{} : convertToString(listing).texts();
    }
};

// Byte order puts capitals before small letters, hence `Sub` before `d.mat` and `A.MAT` before
// `b.mat`. The pattern `*.` selects directories, the link to one included, but not the plain file
// `noext`.
TEST_F(Directories, DirListsSubdirectoriesOrDataFilesInByteOrder) {
    const std::string h = home().string();
    EXPECT_EQ(names(h + "/*."), (Texts{".", "..", "Sub", "d.mat", "link", "zz"}));
    EXPECT_EQ(names(h + "/*.mat"), (Texts{"A.MAT", "b.mat", "c.Mat"}));
    EXPECT_EQ(names(h + "/Sub/*.mat"), Texts{});
    EXPECT_EQ(names(h + "/Sub/*."), (Texts{".", ".."}));
    EXPECT_EQ(names("*.mat"), (Texts{"A.MAT", "b.mat", "c.Mat"}));  // the working directory
    EXPECT_EQ(names(h + "/.*.mat"), Texts{".h.mat"});  // hidden names only when asked for
}

// No match in an existing directory is a normal result that keeps its `name` field; a directory
// that does not exist is an error.
TEST_F(Directories, AnEmptyListingIsAStructArrayWithoutElements) {
    const Value none = dir(home().string() + "/Sub/*.mat");
    EXPECT_TRUE(none.isStruct());
    EXPECT_EQ(none.numel(), 0u);
    EXPECT_EQ(none.fieldNames(), Texts{"name"});
    EXPECT_THROW(dir(home().string() + "/nowhere/*.mat"), RuntimeError);
}

TEST_F(Directories, ExistAndCdTakeRelativePathsAgainstTheWorkingDirectory) {
    // The last path has five characters with a NUL after `Sub`. Cut at the NUL it would name an
    // existing directory, so it must be judged at its full length.
    const struct {
        std::string path;
        bool directory;
    } cases[] = {
        {"Sub", true},        {"link", true},   {"./zz/..", true}, {home().string(), true},
        {"/", true},          {"b.mat", false}, {"nowhere", false}, {"", false},
        {std::string("Sub\0x", 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isDirectory(c.path), c.directory);
        if (c.directory) {
            // Resolved before the change, since a relative path such as `Sub` would afterwards be
            // looked up inside the directory just entered. For `link` this gives the path of `zz`.
            const std::string entered = fs::canonical(c.path).string();
            WorkingDirectoryGuard guard;
            changeDirectory(c.path);
            EXPECT_EQ(currentDirectory(), entered);
        } else {
            EXPECT_THROW(changeDirectory(c.path), RuntimeError);
            EXPECT_EQ(fs::current_path(), home());
        }
        // Holds on both branches: the guard has gone out of scope, or the failed change moved
        // nothing. The next relative path depends on it.
        EXPECT_EQ(fs::current_path(), home());
    }
}

// The inner guard is made inside `Sub`, which is renamed before that guard ends. Going back by the
// remembered path would fail, so the guard must find the directory itself under its new name.
TEST_F(Directories, TheGuardReturnsEvenToARenamedDirectory) {
    {
        WorkingDirectoryGuard outer;
        changeDirectory("Sub");
        {
            WorkingDirectoryGuard inner;
            changeDirectory("..");
            fs::rename(home() / "Sub", home() / "Renamed");
        }
        EXPECT_EQ(currentDirectory(), (home() / "Renamed").string());
    }
    EXPECT_EQ(fs::current_path(), home());
}

TEST(ConvertToString, TheNamesOfAStructArrayAsACellRow) {
    Value two = Value::structArray({"date", "name"}, 2, 1);
    two.setField(1, "name", Value::text("first"));
    two.setField(2, "name", Value::text("second"));
    Value one = Value::structArray({"name"}, 1, 1);
    one.setField(1, "name", Value::text("only"));
    const struct {
        Value field;
        Value str;
    } cases[] = {
        {two, Value::textCell({"first", "second"})},
        {one, Value::textCell({"only"})},
        {Value::structArray({"name"}, 0, 1), Value::cell(0, 0)},
        {Value::empty(), Value::cell(0, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(convertToString(c.field), c.str);
    EXPECT_EQ(convertToString(one).rows(), 1u);
    // A value that is neither empty nor a struct is refused, and so is a struct array without a
    // `name` field.
    EXPECT_THROW(convertToString(Value::scalar(1)), RuntimeError);
    EXPECT_THROW(convertToString(Value::structArray({"other"}, 1, 1)), RuntimeError);
}

// The function is reachable only through the `locals` of `SaveLoad`; looking it up in the program
// by its own name finds nothing.
TEST(ConvertToString, ItsEntryIsTheOneLocalFunctionOfSaveLoad) {
    qm::testing::App app(qm::testing::App::Start::WithoutWindow);
    const FunctionEntry* saveLoad = app.world().program.find("SaveLoad");
    ASSERT_NE(saveLoad, nullptr);
    ASSERT_EQ(saveLoad->locals.size(), 1u);
    const FunctionEntry& convert = saveLoad->locals.front();
    EXPECT_EQ(convert.name, "ConvertToString");
    EXPECT_EQ(convert.declaredInputs, 1);
    EXPECT_EQ(convert.declaredOutputs, 1);
    EXPECT_TRUE(convert.locals.empty());
    EXPECT_EQ(app.world().program.find("ConvertToString"), nullptr);

    const std::string head = "Run-time Error: File: SaveLoad/ConvertToString Line: 119 Column: 1 "
                             "The function \"SaveLoad/ConvertToString\" was called with more "
                             "than the declared number of ";
    const Value x = Value::structArray({"name"}, 0, 1);
    // The first call has both too many inputs and too many outputs, and the message about outputs
    // must win. A missing input is not a count error: it is reported as an undefined argument.
    const struct {
        std::vector<Value> inputs;
        int nargout;
        std::string message;
    } cases[] = {
        {{x, x}, 2, head + "outputs (1)."},
        {{x, x}, 1, head + "inputs (1)."},
        {{}, 1, "Input argument #1 of SaveLoad/ConvertToString is undefined."},
    };
    for (const auto& c : cases) {
        try {
            callEntryPoint(convert, c.inputs, c.nargout);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(callEntryPoint(convert, {x}, 1), Outputs{Value::cell(0, 0)});
}

}  // namespace
}  // namespace qm::datafiles

/*
 * Checks which path companionFile returns for a name and a program folder, by putting real files
 * in either, both or neither of two folders, and how a load of a companion that is in neither
 * fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"

namespace qm::matfile {
namespace {

// Runs the test in a working directory of its own, restoring the old one afterwards.
class CompanionFile : public MatFileTest {
protected:
    void SetUp() override {
        MatFileTest::SetUp();
        // Must be read before the change of directory below, or TearDown would return to "work".
        previous_ = std::filesystem::current_path();
        std::filesystem::create_directories(path("work"));
        std::filesystem::create_directories(path("program"));
        std::filesystem::current_path(path("work"));
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        MatFileTest::TearDown();
    }

private:
    std::filesystem::path previous_;
};

TEST_F(CompanionFile, WorkingDirectoryFirstThenBesideTheProgram) {
    const auto program = path("program");
    const struct {
        const char* name;
        bool inWork, besideProgram;
        // A bare name means the working directory; with no file in either folder the result is
        // that same bare name.
        std::filesystem::path expected;
    } cases[] = {
        {"only in the working directory", true, false, "quillmere.mat"},
        {"only beside the program", false, true, program / "quillmere.mat"},
        {"in both", true, true, "quillmere.mat"},
        {"in neither", false, false, "quillmere.mat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share both folders, so files of the row before must go; removing an absent file
        // is no error.
        std::filesystem::remove(path("work") / "quillmere.mat");
        std::filesystem::remove(program / "quillmere.mat");
        if (c.inWork) save("quillmere.mat", {{"mat0", Value::scalar(0)}});
        if (c.besideProgram) save(program / "quillmere.mat", {{"mat0", Value::scalar(1)}});
        EXPECT_EQ(companionFile("quillmere", program), c.expected);
    }
}

TEST_F(CompanionFile, AMissingCompanionFailsNamingIt) {
    try {
        // Neither folder holds the file, so the message has the bare name without a folder.
        load(companionFile("SaveLoad_Fig", path("program")));
        FAIL() << "loaded";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "Unable to read file 'SaveLoad_Fig.mat': No such file or directory.");
    }
}

}  // namespace
}  // namespace qm::matfile

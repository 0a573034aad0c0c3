// The program as a process: command line, standard output and exit status.
//
// Each case runs bin/quillmere under the offscreen platform from a folder of the test's own.
// The runs here all end without a window (a failure before the window exists), so nothing has
// to close one; `timeout` only guards against a hang turning into a stuck test.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using qm::testing::TempFolder;

constexpr int kHung = 124;  // timeout's status for a program it had to stop

struct Outcome {
    int status = -1;
    std::string out;
};

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program with the words `args` (shell syntax) from `workingDir` on the offscreen
// platform; `environment` (an `env` command line, or empty) changes the environment the
// program starts with, the platform too.
Outcome runQuillmere(const fs::path& program, const fs::path& workingDir, const std::string& args,
                     const std::string& environment = "") {
    const fs::path outFile = workingDir / "stdout.txt";
    const std::string command = "cd " + quoted(workingDir.string()) +
                                " && QT_QPA_PLATFORM=offscreen " + environment + " timeout 60 " +
                                quoted(program.string()) + " " + args + " > " +
                                quoted(outFile.string()) + " 2> /dev/null";
    const int raw = std::system(command.c_str());
    Outcome run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp(outFile);
    fs::remove(outFile);
    return run;
}

const fs::path kProgram = fs::path(QM_BIN_DIR) / "quillmere";

// The report of a failure at start-up: its kind, where the run-time raised it, the message
// after four blanks, and nothing else. Returns the message.
std::string reportedMessage(const std::string& out) {
    std::istringstream lines(out);
    std::string kind, where, message, rest;
    std::getline(lines, kind);
    std::getline(lines, where);
    std::getline(lines, message);
    EXPECT_EQ(kind, "RuntimeError");
    EXPECT_EQ(where.rfind("Exception!  File: ", 0), 0u) << where;
    EXPECT_NE(where.find(", Line: "), std::string::npos) << where;
    EXPECT_EQ(message.rfind("    ", 0), 0u) << message;
    EXPECT_FALSE(std::getline(lines, rest)) << "unexpected output: " << rest;
    return message.size() >= 4 ? message.substr(4) : "";
}

// Any word is an input of quillmere, which takes none. Qt's own options are not words, and a
// missing or unusable runtime folder does not stop the program from starting.
TEST(Process, AnyWordOnTheCommandLineEndsWithTheArityReport) {
    TempFolder folder("app_words");
    struct Case {
        const char* args;
        const char* environment;
    };
    const std::vector<Case> cases = {
        {"extra", ""},
        {"one two", ""},
        {"''", ""},
        {"-platform offscreen extra", ""},
        {"extra", "env -u XDG_RUNTIME_DIR"},
        {"extra", "env XDG_RUNTIME_DIR=/nonexistent/runtime"},
        {"extra", "env XDG_RUNTIME_DIR=/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.environment) + " quillmere " + c.args);
        const Outcome run = runQuillmere(kProgram, folder.path(), c.args, c.environment);
        ASSERT_NE(run.status, kHung) << "the program waited for a window";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(reportedMessage(run.out),
                  "Run-time Error: File: quillmere Line: 1 Column: 1 The function "
                  "\"quillmere\" was called with more than the declared number of inputs (0).");
    }
}

// The graphics start comes before quillmere is called: when it fails, the report says so and
// why, with or without words on the command line, and no window is waited for.
TEST(Process, AGraphicsStartThatFailsEndsWithTheReport) {
    TempFolder folder("app_graphics");
    const std::string noDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE";
    const std::string unset =
        "The graphics could not start: no display is set (the environment variable DISPLAY is "
        "empty).";
    const std::string unknown = "The graphics could not start: there is no graphics platform "
                                "\"nosuchplatform\", as asked for ";
    struct Case {
        std::string args;
        std::string environment;
        std::string message;  // the whole message, or its beginning when `listed`
        bool listed;          // the message goes on with the platforms installed
    };
    const std::vector<Case> cases = {
        {"", noDisplay + " -u QT_QPA_PLATFORM", unset, false},
        {"extra", noDisplay + " -u QT_QPA_PLATFORM", unset, false},
        {"", noDisplay + " QT_QPA_PLATFORM=xcb", unset, false},
        {"", "env DISPLAY=:8391 QT_QPA_PLATFORM=xcb",
         "The graphics could not start: the display \":8391\" cannot be opened.", false},
        {"", "env QT_QPA_PLATFORM=nosuchplatform",
         unknown + "by the environment variable QT_QPA_PLATFORM; ", true},
        {"one two", "env QT_QPA_PLATFORM=nosuchplatform",
         unknown + "by the environment variable QT_QPA_PLATFORM; ", true},
        {"-platform nosuchplatform", "", unknown + "with -platform on the command line; ", true},
        {"-platform nosuchplatform extra", noDisplay,
         unknown + "with -platform on the command line; ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment + " quillmere " + c.args);
        const Outcome run = runQuillmere(kProgram, folder.path(), c.args, c.environment);
        ASSERT_NE(run.status, kHung) << "the program waited for a window";
        EXPECT_EQ(run.status, 1);
        const std::string message = reportedMessage(run.out);
        if (c.listed) {
            EXPECT_EQ(message.substr(0, c.message.size()), c.message);
            EXPECT_NE(message.find("the platforms installed are "), std::string::npos);
            EXPECT_NE(message.find("offscreen"), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

// A copy of the program in a folder without the companion files, run from there: neither the
// working directory nor the program's folder holds "quillmere.mat".
TEST(Process, AMissingWindowDataFileEndsWithTheReport) {
    TempFolder folder("app_nodata");
    const fs::path copy = folder.path() / "quillmere";
    fs::copy_file(kProgram, copy);
    const Outcome run = runQuillmere(copy, folder.path(), "");
    ASSERT_NE(run.status, kHung) << "the program waited for a window";
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(reportedMessage(run.out).find("quillmere"), std::string::npos) << run.out;
}

}  // namespace

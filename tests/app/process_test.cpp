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

// Runs the program with the words `args` (shell syntax) from `workingDir`; `environment`
// (an `env` command line, or empty) changes the environment the program starts with.
Outcome runQuillmere(const fs::path& program, const fs::path& workingDir, const std::string& args,
                     const std::string& environment = "") {
    const fs::path outFile = workingDir / "stdout.txt";
    const std::string command = "cd " + quoted(workingDir.string()) + " && " + environment +
                                " QT_QPA_PLATFORM=offscreen timeout 60 " +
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

// A save whose writes, seeks, flushes and cuts fail one at a time, injected by strace from
// outside the program with EIO and ENOSPC, replacing a file by rename and rewriting one in place
// through a hard link: a save that reports success has left exactly the new contents; one that
// fails has left the old contents, or a file that loading refuses as damaged while its message
// names a complete copy of the new contents (or the new contents whole, where only the last flush
// failed and the message says that they may not be on disk). The same saves killed at each call
// that changes a file or a folder leave the old contents, the new ones, or a damaged file naming a
// complete copy, and nothing that the next save of the file does not clear away.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "helpers/sweep_contents.h"
#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"

namespace qm::matfile {
namespace {

namespace fs = std::filesystem;

// AddressSanitizer probes memory with write() to a pipe of its own and stops the program when
// that fails: under it, write() is left alone (saves write with pwrite()).
const std::vector<std::string> kCalls = {
#if !defined(__SANITIZE_ADDRESS__)
    "write",
#endif
    "pwrite64", "writev", "pwritev", "lseek", "fsync", "fdatasync", "ftruncate", "fallocate"};

// The calls that change a file or a folder, or make one: a save killed at any moment has left what
// it left when it was killed just before the next of these.
const std::vector<std::string> kChangingCalls = {
#if !defined(__SANITIZE_ADDRESS__)
    "write",
#endif
    "openat", "pwrite64", "fsync", "fdatasync", "ftruncate", "fallocate", "rename", "renameat",
    "renameat2", "link", "linkat", "unlink", "unlinkat", "fchmod", "fchown", "fsetxattr",
    "fremovexattr", "mkdir"};

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The part of a message after "kept in '", up to the next quote.
fs::path keptCopyIn(const std::string& message) {
    std::smatch found;
    static const std::regex kKept("kept in '([^']*)'");
    return std::regex_search(message, found, kKept) ? fs::path(found[1].str()) : fs::path();
}

// The file's bytes after its descriptive header text, which says nothing of its contents.
std::string body(const fs::path& file) {
    const std::string bytes = testing::readBytes(file);
    return bytes.size() < 116 ? bytes : bytes.substr(116);
}

class SyscallSweep : public MatFileTest {
protected:
    void SetUp() override {
        MatFileTest::SetUp();
        if (run("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "strace cannot trace programs here";
        }
        helper_ = fs::path(QM_BIN_DIR) / "qm_save_file";
        save(path("expected.mat"), sweep::contents("new"));
        newBody_ = body(path("expected.mat"));
    }

    // The folder as it is before each save: the old file, and its second name in place.
    void prepare(bool inPlace) {
        fs::remove(path("data.mat"));
        fs::remove(path("link.mat"));
        fs::remove_all(keptCopies());
        save(path("data.mat"), sweep::contents("old"));
        if (inPlace) fs::create_hard_link(path("data.mat"), path("link.mat"));
        oldBytes_ = testing::readBytes(path("data.mat"));
    }

    // The save under strace with the options `options`; its exit status, its message.
    int saveTraced(const std::string& options, std::string& message) {
        const fs::path said = path("message.txt");
        const int status =
            run("ASAN_OPTIONS=detect_leaks=0 strace -f -qq " + options + " " + quoted(helper_) +
                " " + quoted(path("data.mat")) + " new" + (named_ ? " named" : "") +
                " >/dev/null 2>" + quoted(said));
        message = testing::readBytes(said);
        return status;
    }

    // How often the save makes each call of `calls`.
    std::map<std::string, int> callCounts(const std::vector<std::string>& calls) {
        std::string ignored;
        std::string set;
        for (const std::string& call : calls) set += (set.empty() ? "" : ",") + call;
        saveTraced("-o " + quoted(path("trace.txt")) + " -e trace=" + set, ignored);
        std::map<std::string, int> counts;
        std::ifstream trace(path("trace.txt"));
        static const std::regex kCall("^(?:\\[pid +[0-9]+\\] |[0-9]+ +)?([a-z0-9_]+)\\(");
        for (std::string line; std::getline(trace, line);) {
            std::smatch found;
            if (std::regex_search(line, found, kCall)) ++counts[found[1].str()];
        }
        return counts;
    }

    // What is wrong with the folder after a save that ended with `status` and `message`.
    std::string judge(int status, const std::string& message) {
        const std::string bytes = testing::readBytes(path("data.mat"));
        if (status == 0) {
            return body(path("data.mat")) == newBody_ &&
                           holds(path("data.mat"), sweep::contents("new"))
                       ? ""
                       : "reported success, but the file does not hold the new contents";
        }
        if (status != 1) return "the save ended with status " + std::to_string(status);
        const std::string prefix = "Unable to write file '" + path("data.mat").string() + "': ";
        if (message.rfind(prefix, 0) != 0) return "the message is not a save's: " + message;
        if (bytes == oldBytes_) return "";
        // The file took the new contents whole, but they may not be on disk: the save says so.
        const bool keptWhole = !keptCopyIn(message).empty() && body(keptCopyIn(message)) == newBody_;
        if (body(path("data.mat")) == newBody_ &&
            (keptWhole || message.find("the file was replaced") != std::string::npos)) {
            return "";
        }
        std::string refusal;
        try {
            load(path("data.mat"));
            return "the file changed, and loads: " + message;
        } catch (const RuntimeError& e) {
            refusal = e.what();
        }
        const fs::path kept = keptCopyIn(refusal);
        if (refusal.find("damaged") == std::string::npos || kept.empty() ||
            kept != keptCopyIn(message) || body(kept) != newBody_) {
            return "the file changed, and no complete copy is named: " + message + " / " +
                   refusal;
        }
        return "";
    }

    // What is wrong with the folder after a save that was killed.
    std::string judgeKilled() {
        const fs::path file = path("data.mat");
        if (testing::readBytes(file) == oldBytes_ || body(file) == newBody_) return "";
        std::string refusal;
        try {
            load(file);
            return "the file changed, and loads";
        } catch (const RuntimeError& e) {
            refusal = e.what();
        }
        const fs::path kept = keptCopyIn(refusal);
        if (refusal.find("damaged") == std::string::npos || kept.empty() ||
            body(kept) != newBody_) {
            return "the file changed, and no complete copy is named: " + refusal;
        }
        return "";
    }

    // How a save is ended: its name in the report, and strace's injection that does it.
    struct End {
        const char* name;
        const char* injection;
    };
    // Saves once for each time the save makes each call of `calls`, on both paths, ended there in
    // each way of `ends`, the folder prepared before each: `attempt` gets strace's options and
    // says what is wrong. What went wrong, one line each.
    std::string sweep(const std::vector<std::string>& calls, const std::vector<End>& ends,
                      const std::function<std::string(const std::string& options)>& attempt) {
        std::string problems;
        int runs = 0;
        for (const bool inPlace : {false, true}) {
            const std::string way = inPlace ? "in place" : "by rename";
            prepare(inPlace);
            for (const auto& [call, count] : callCounts(calls)) {
                for (const End& end : ends) {
                    for (int when = 1; when <= count; ++when) {
                        prepare(inPlace);
                        const std::string problem =
                            attempt("-o /dev/null -e inject=" + call + end.injection +
                                    ":when=" + std::to_string(when));
                        ++runs;
                        if (!problem.empty()) {
                            problems += way + ", " + call + " " + std::to_string(when) + " " +
                                        end.name + ": " + problem + "\n";
                        }
                    }
                }
            }
        }
        EXPECT_GT(runs, 20);
        RecordProperty("saves", runs);
        return problems;
    }

    // The saves killed at each call that changes a file or a folder, one at a time (strace skips
    // the call and kills the save there), then saved again: what is wrong, one line each. Right
    // is a file that holds its old contents, its new ones, or is refused as damaged while its
    // message names a complete copy of the new ones; and nothing left behind after the next save
    // of the file, beside the file or in the folder for kept copies.
    std::string killSweep();

    fs::path helper_;
    bool named_ = false;  // the temporary files have a name from the start
    std::string newBody_;
    std::string oldBytes_;
};

TEST_F(SyscallSweep, EachFailedWriteSeekFlushOrCutLeavesOldOrNewContentsOrANamedCompleteCopy) {
    const std::string problems = sweep(
        kCalls, {{"failed with EIO", ":error=EIO"}, {"failed with ENOSPC", ":error=ENOSPC"}},
        [&](const std::string& options) {
            std::string message;
            const int status = saveTraced(options, message);
            return judge(status, message);
        });
    EXPECT_EQ(problems, "");
}

std::string SyscallSweep::killSweep() {
    const auto killed = [&](const std::string& options) {
        std::string message;
        saveTraced(options, message);
        const std::string wrong = judgeKilled();
        std::string left;
        save(path("data.mat"), sweep::contents("new"));
        for (const fs::path& folder : {dir(), keptCopies()}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                const std::string name = entry.path().filename().string();
                if (folder == dir() && (name == "data.mat" || name == "link.mat" ||
                                        name.ends_with(".txt") || name == "expected.mat")) {
                    continue;
                }
                left += (left.empty() ? "the next save left " : ", ") + name;
            }
        }
        return wrong.empty() || left.empty() ? wrong + left : wrong + "; " + left;
    };
    return sweep(kChangingCalls, {{"killed", ":error=EIO:signal=KILL"}}, killed);
}

// The same saves killed at each call that changes a file or a folder.
TEST_F(SyscallSweep, EachKillLeavesOldOrNewContentsOrANamedCompleteCopyAndNothingAfterTheNextSave) {
    EXPECT_EQ(killSweep(), "");
}

// The same where the file system makes no file without a name (FAT over FUSE, NFS): each
// temporary file is made under its name, and then its identity recorded; a save killed between
// the two leaves an empty file that the next save removes all the same.
TEST_F(SyscallSweep, WithNamedTemporaryFilesEachKillLeavesNothingAfterTheNextSave) {
    named_ = true;
    EXPECT_EQ(killSweep(), "");
}

}  // namespace
}  // namespace qm::matfile

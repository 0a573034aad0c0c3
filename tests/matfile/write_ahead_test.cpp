// What the mark of a file rewritten in place refers to is on disk before the mark: the record of
// its kept copy and the copy itself, each with the folder entry that names it, so that a crash at
// any moment leaves no mark without them. A record cut short by a crash can only claim less, and
// a copy goes only once its own file is found whole; a copy that its file never came to refer to
// goes with the file's next save.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "helpers/sweep_contents.h"
#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/files/replace.h"
#include "runtime/matfile/matfile.h"
#include "support/child_process.h"

namespace qm::matfile {
namespace {

using files::replaceFile;

namespace fs = std::filesystem;

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Built in steps: gcc 12 warns falsely (-Wrestrict) of a text added on both sides at once.
std::string enclosed(const fs::path& p, char mark) {
    std::string text(1, mark);
    text += p.string();
    text += mark;
    return text;
}

std::string quoted(const fs::path& p) { return enclosed(p, '\''); }

bool straceRuns() { return run("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0; }

// One system call as strace shows it with -y: its name, the path of its descriptor (the first
// argument), and all its arguments as text.
struct Call {
    std::string name;
    fs::path fdPath;
    std::string arguments;
    bool succeeded = false;
};

std::vector<Call> callsIn(const fs::path& trace) {
    static const std::regex kLine("^(?:[0-9]+ +)?([a-z0-9_]+)\\((.*)\\) += (-?[0-9]+|\\?)");
    static const std::regex kDescriptor("^[0-9]+<([^>]*)>");
    std::vector<Call> calls;
    std::ifstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (!std::regex_search(line, found, kLine)) continue;
        const std::string result = found[3].str();
        Call call{found[1].str(), {}, found[2].str(), result != "?" && result[0] != '-'};
        std::smatch descriptor;
        if (std::regex_search(call.arguments, descriptor, kDescriptor)) {
            call.fdPath = descriptor[1].str();
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

bool writes(const Call& call) { return call.name == "write" || call.name == "pwrite64"; }
bool flushes(const Call& call) { return call.name == "fsync" || call.name == "fdatasync"; }
bool names(const Call& call, const fs::path& p) {
    return (call.name.rfind("rename", 0) == 0 || call.name.rfind("link", 0) == 0) &&
           call.arguments.find(enclosed(p, '"')) != std::string::npos;
}

class WriteAhead : public MatFileTest {
protected:
    void SetUp() override {
        MatFileTest::SetUp();
        helper_ = fs::path(QM_BIN_DIR) / "qm_save_file";
    }
    fs::path file() const { return path("data.mat"); }
    // The file with the old contents and a second name, so that a save rewrites it in place.
    void prepare() {
        save(file(), sweep::contents("old"));
        fs::create_hard_link(file(), path("link.mat"));
    }
    // The copies kept in the folder for kept copies.
    std::vector<fs::path> keptCopiesThere() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(keptCopies(), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.front() != '.' && entry.path().extension() == ".mat") {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    fs::path helper_;
};

// The order of writes, flushes and names under strace, up to the first write into the file, its
// mark. The record that names the copy's token is on disk: written and flushed, or a name made in
// the folder before the folder is flushed. The copy's contents are flushed, it takes its name
// after its record is made, and the folder is flushed after the copy took its name.
TEST_F(WriteAhead, TheRecordAndTheCopyAreOnDiskBeforeTheFileIsMarked) {
    if (!straceRuns()) GTEST_SKIP() << "strace cannot trace programs here";
    prepare();
    const fs::path trace = path("trace.txt");
    ASSERT_EQ(run("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -s 400 -o " + quoted(trace) +
                  " -e trace=openat,write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,"
                  "link,linkat " + quoted(helper_) + " " + quoted(file()) + " new >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(holds(file(), sweep::contents("new")));
    const std::vector<Call> calls = callsIn(trace);
    std::optional<std::size_t> mark;
    std::string token;
    static const std::regex kToken("\\*\\.([0-9a-f]{16})\\.mat");
    for (std::size_t k = 0; k < calls.size() && !mark; ++k) {
        std::smatch found;
        if (writes(calls[k]) && calls[k].fdPath == file() &&
            std::regex_search(calls[k].arguments, found, kToken)) {
            mark = k;
            token = found[1].str();
        }
    }
    ASSERT_TRUE(mark.has_value()) << "the file was never marked";
    const fs::path copy = keptCopies() / ("data.mat." + token + ".mat");
    std::string inFolder(1, '"');  // the start of a quoted path in the folder
    inFolder += keptCopies().string();
    inFolder += '/';

    std::optional<std::size_t> written;  // the record's contents, written and flushed after
    std::optional<std::size_t> made;     // the record, a name in the folder
    std::optional<std::size_t> named;    // the copy took its name
    std::optional<std::size_t> contentsFlushed;  // the copy's, before it took its name
    std::optional<std::size_t> folderFlushed;
    for (std::size_t k = 0; k < *mark; ++k) {
        const Call& call = calls[k];
        if (writes(call) && call.fdPath.parent_path() == keptCopies() && call.fdPath != copy &&
            call.arguments.find(token) != std::string::npos && !written) {
            for (std::size_t f = k + 1; f < *mark; ++f) {
                if (flushes(calls[f]) && calls[f].fdPath == call.fdPath && calls[f].succeeded) {
                    written = k;
                    break;
                }
            }
        }
        if (call.name == "openat" && call.succeeded && !made &&
            call.arguments.find("O_CREAT") != std::string::npos &&
            call.arguments.find(inFolder) != std::string::npos &&
            call.arguments.find(token) != std::string::npos &&
            call.arguments.find(enclosed(copy, '"')) == std::string::npos) {
            made = k;
        }
        if (names(call, copy) && call.succeeded) named = k;
        if (flushes(call) && call.succeeded && !named &&
            call.fdPath.parent_path() == keptCopies()) {
            contentsFlushed = k;
        }
        if (flushes(call) && call.fdPath == keptCopies() && call.succeeded) folderFlushed = k;
    }
    EXPECT_TRUE(written || (made && folderFlushed && *made < *folderFlushed))
        << "no record of the copy's token is on disk before the file is marked";
    EXPECT_TRUE(named.has_value()) << "the copy has no name before the file is marked";
    EXPECT_TRUE(contentsFlushed.has_value())
        << "the copy's contents are not flushed before it takes its name";
    if ((written || made) && named) {
        EXPECT_LT(std::min(written.value_or(*named), made.value_or(*named)), *named)
            << "the copy took its name before its record was made";
    }
    EXPECT_TRUE(named && folderFlushed && *named < *folderFlushed)
        << "the folder is not flushed after the copy took its name, before the file is marked";
}

// The save is killed as it writes the mark, before the mark reaches the file (strace fails that
// write and kills the save): the file is whole and old, and its copy is referred to by nothing.
// The next save of the file takes the copy away.
TEST_F(WriteAhead, ACopyThatTheFileNeverReferredToGoesWithTheFilesNextSave) {
    if (!straceRuns()) GTEST_SKIP() << "strace cannot trace programs here";
    prepare();
    run("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -P " + quoted(file()) +
        " -e trace=pwrite64 -e inject=pwrite64:error=EIO:signal=KILL:when=1 " + quoted(helper_) +
        " " + quoted(file()) + " new >/dev/null 2>&1");
    ASSERT_TRUE(holds(file(), sweep::contents("old")));
    ASSERT_EQ(keptCopiesThere().size(), 1u) << "the killed save kept no copy";
    save(file(), sweep::contents("new"));
    EXPECT_TRUE(holds(file(), sweep::contents("new")));
    EXPECT_EQ(keptCopiesThere(), std::vector<fs::path>{});
}

// A save is killed once its mark is in the file; a crash then takes with it the part of the
// save's journal written after its copy was kept (nothing of it was flushed). The damaged file
// is renamed, and another file is saved: the copy stays, named by the file under its new name.
TEST_F(WriteAhead, AJournalCutShortNeverTakesACopyThatAFileNeeds) {
    const std::vector<Variable> first = {{"param", Value::text("first")},
                                         {"CONT", Value::scalar(1)}};
    prepare();
    save(path("bytes.mat"), first);
    const std::string bytes = testing::readBytes(path("bytes.mat"));
    fs::remove(path("bytes.mat"));
    // The journals as they were when the copy was kept.
    std::map<fs::path, std::string> kept;
    qm::testing::inChildProcess([&] {
        try {
            replaceFile(
                file(), [&](int fd) { testing::writeBytes(fd, bytes); },
                [&](std::string_view step) {
                    if (step == "keep copy") {
                        for (const auto& entry : fs::directory_iterator(keptCopies())) {
                            const std::string name = entry.path().filename().string();
                            if (name.ends_with(".journal")) {
                                testing::writeBytes(path(name + ".then"),
                                                    testing::readBytes(entry.path()));
                            }
                        }
                    }
                    if (step == "copy") ::raise(SIGKILL);
                    return 0;
                });
        } catch (const RuntimeError&) {
        }
        return std::string();
    });
    for (const auto& entry : fs::directory_iterator(dir())) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".journal.then")) continue;
        const fs::path journal = keptCopies() / name.substr(0, name.size() - 5);
        if (fs::exists(journal)) testing::writeBytes(journal, testing::readBytes(entry.path()));
        fs::remove(entry.path());
    }
    const std::string refusal = loadError([&] { load(file()); });
    const fs::path copy = keptCopyIn(refusal);
    ASSERT_FALSE(copy.empty()) << refusal;
    fs::remove(path("link.mat"));
    fs::rename(file(), path("renamed.mat"));
    save(path("other.mat"), first);
    const std::string later = loadError([&] { load(path("renamed.mat")); });
    EXPECT_EQ(keptCopyIn(later), copy) << later;
    EXPECT_TRUE(holds(copy, first)) << "the copy of the renamed file is gone";
}

}  // namespace
}  // namespace qm::matfile

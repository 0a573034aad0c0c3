// A save ended at each system call that changes the file, its folder or the copies a save makes,
// killed there or failed by that call: the file then loads as its old contents, as its new ones,
// or is refused as damaged with a message that names a complete copy of the new contents; what
// the save leaves behind goes with the next save of the file. On the usual file system, on
// tmpfs, and on ext2, which cannot reserve space in advance.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/files/kept_copies.h"
#include "runtime/matfile/matfile.h"
#include "runtime/files/replace.h"
#include "support/child_process.h"
#include "support/mounted_folder.h"

namespace qm::matfile {
namespace {

using files::keptCopiesFolder;
using files::replaceFile;

namespace fs = std::filesystem;

// Contents whose variables have the same names in old and new, so that any mix of the two would
// load; `columns` sets the size.
std::vector<Variable> contents(const std::string& status, std::size_t columns) {
    return {{"param", Value::cellRow({Value::text(status), Value::zeros(100, columns)})},
            {"tmax", Value::text(status)},
            {"CONT", Value::scalar(static_cast<double>(columns))}};
}

const std::vector<Variable> kOld = contents("old", 100);    // 80 KB
const std::vector<Variable> kShorter = contents("new", 40);  // 32 KB
const std::vector<Variable> kLonger = contents("new", 250);  // 200 KB, several chunks

// Old contents that begin with variables of the very sizes of kShorter's and hold one more: the
// new contents written over them without the cut to length would load, with the old last one.
std::vector<Variable> oldWithOneMore() {
    std::vector<Variable> old = contents("old", 40);
    old.emplace_back("xintv", Value::text("100"));
    return old;
}

// How the system behaves in a row: the `occurrence`-th call (1-based; 0 for every one) of `step`
// fails with `error`.
struct Injection {
    const char* step;
    int error;
    int occurrence = 0;
};

struct Row {
    const char* name;
    std::vector<Variable> before;  // empty: there is no file at first
    std::vector<Variable> after;
    bool hardLink;                     // the file has a second name
    std::vector<Injection> system;     // what the file system cannot do
    bool inPlace;                      // the save rewrites the file itself
    bool namedTemporary;               // its temporary file has a name while it is written
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"replaced by rename", kOld, kShorter, false, {}, false, false},
        {"a new file", {}, kShorter, false, {}, false, false},
        {"replaced by rename, no unnamed temporary files", kOld, kLonger, false,
         {{"open unnamed temporary", EOPNOTSUPP}}, false, true},
        {"in place (hard link), shorter", oldWithOneMore(), kShorter, true, {}, true, false},
        {"in place (hard link), longer", kOld, kLonger, true, {}, true, false},
        {"in place, longer, no space reserved in advance", kOld, kLonger, true,
         {{"allocate", EOPNOTSUPP}}, true, false},
        {"in place, no unnamed temporary files", kOld, kLonger, true,
         {{"open unnamed temporary", EOPNOTSUPP}}, true, true},
        {"in place, the folder may not be written", kOld, kShorter, false,
         {{"open unnamed temporary", EACCES, 1}}, true, false},
        {"in place, the rename refused (a mount point)", kOld, kLonger, false,
         {{"rename", EBUSY}}, true, false},
        {"in place, the owner cannot be given", kOld, kShorter, false, {{"set owner", EPERM}},
         true, false},
        // Owners and bits that the file system cannot set (FAT over FUSE without chmod): the
        // new file keeps the temporary file's bits, unlike the old file's, so it goes in place.
        {"in place, no owners and no permission bits", kOld, kLonger, false,
         {{"protect temporary", ENOSYS},
          {"set owner", ENOSYS},
          {"set mode", ENOSYS},
          {"protect copy", ENOSYS}},
         true, false},
    };
    return table;
}

// The steps a save went through, in order, and how to end it at one of them.
class Probe {
public:
    using Interrupt = std::function<int(std::size_t index)>;

    Probe(const Row& row, Interrupt interrupt) : row_(row), interrupt_(std::move(interrupt)) {}

    int operator()(std::string_view step) {
        const std::size_t index = steps_.size();
        steps_.emplace_back(step);
        if (const int error = interrupt_ ? interrupt_(index) : 0) return error;
        const int occurrence = ++seen_[std::string(step)];
        for (const Injection& injection : row_.system) {
            if (step == injection.step &&
                (injection.occurrence == 0 || injection.occurrence == occurrence)) {
                return injection.error;
            }
        }
        return 0;
    }
    const std::vector<std::string>& steps() const { return steps_; }

private:
    const Row& row_;
    Interrupt interrupt_;
    std::vector<std::string> steps_;
    std::map<std::string, int> seen_;
};

// Runs the table in `base` and returns what went wrong, one line each.
class InterruptedSaves {
public:
    explicit InterruptedSaves(fs::path base) : base_(std::move(base)) {}

    std::string run() {
        const char* previous = std::getenv("TMPDIR");
        const std::string kept = previous != nullptr ? previous : "";
        ::setenv("TMPDIR", temporaries().c_str(), 1);
        for (const Row& row : rows()) runRow(row);
        if (previous != nullptr) {
            ::setenv("TMPDIR", kept.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        return problems_;
    }
    // How often each outcome was met, e.g. "old 212, new 140, damaged 96".
    std::string outcomes() const {
        std::string counts;
        for (const auto& [found, count] : outcomes_) {
            counts += (counts.empty() ? "" : ", ") + found + " " + std::to_string(count);
        }
        return counts;
    }

private:
    fs::path files() const { return base_ / "files"; }
    fs::path temporaries() const { return base_ / "tmp"; }
    fs::path target() const { return files() / "data.mat"; }

    void problem(const Row& row, const std::string& how, const std::string& what) {
        problems_ += std::string(row.name) + ", " + how + ": " + what + "\n";
    }

    void prepare(const Row& row) {
        fs::remove_all(files());
        fs::remove_all(temporaries());
        fs::remove_all(keptCopiesFolder());
        fs::create_directories(files());
        fs::create_directories(temporaries());
        if (!row.before.empty()) save(target(), row.before);
        if (row.hardLink) fs::create_hard_link(target(), files() / "link.mat");
    }

    void replace(Probe& probe) {
        const std::string bytes = newBytes_;
        replaceFile(
            target(),
            [&](int fd) { testing::writeBytes(fd, bytes); },
            [&](std::string_view step) { return probe(step); });
    }

    ino_t inode() const {
        struct stat st {};
        return ::stat(target().c_str(), &st) == 0 ? st.st_ino : 0;
    }

    void runRow(const Row& row) {
        // The new contents as a save writes them.
        prepare(row);
        save(base_ / "new.mat", row.after);
        newBytes_ = testing::readBytes(base_ / "new.mat");
        fs::remove(base_ / "new.mat");

        // Uninterrupted: the path expected, and the steps to interrupt.
        const ino_t before = inode();
        Probe recorder(row, {});
        try {
            replace(recorder);
        } catch (const RuntimeError& e) {
            problem(row, "uninterrupted", e.what());
            return;
        }
        if (!holds(target(), row.after)) problem(row, "uninterrupted", "not the new contents");
        if (!row.before.empty() && (inode() == before) != row.inPlace) {
            problem(row, "uninterrupted",
                    row.inPlace ? "replaced by rename" : "rewritten in place");
        }
        const std::vector<std::string> steps = recorder.steps();
        for (std::size_t k = 0; k < steps.size(); ++k) {
            killAt(row, steps, k);
            failAt(row, steps, k);
        }
    }

    // Killed just before step k.
    void killAt(const Row& row, const std::vector<std::string>& steps, std::size_t k) {
        const std::string how = "killed at " + steps[k] + " (step " + std::to_string(k) + ")";
        prepare(row);
        const qm::testing::ChildResult child = qm::testing::inChildProcess([&]() -> std::string {
            Probe probe(row, [k](std::size_t index) {
                if (index == k) ::raise(SIGKILL);
                return 0;
            });
            try {
                replace(probe);
            } catch (const RuntimeError&) {
            }
            return "finished";
        });
        if (child.signal != SIGKILL) return problem(row, how, "the save was not killed there");
        bool linkedBefore = false;
        bool renameRefused = false;  // the save went on in place, the name it had stays a while
        for (std::size_t i = 0; i < k; ++i) {
            linkedBefore |= steps[i] == "link temporary";
            renameRefused |= steps[i] == "rename";
        }
        const bool temporaryMayStay =
            row.namedTemporary || renameRefused ||
            (linkedBefore && (steps[k] == "rename" || steps[k] == "keep copy"));
        afterInterruption(row, how, "", temporaryMayStay);
    }

    // Step k fails with an input/output error.
    void failAt(const Row& row, const std::vector<std::string>& steps, std::size_t k) {
        const std::string how = "failed at " + steps[k] + " (step " + std::to_string(k) + ")";
        prepare(row);
        Probe probe(row, [k](std::size_t index) { return index == k ? EIO : 0; });
        std::string error;
        try {
            replace(probe);
        } catch (const RuntimeError& e) {
            error = e.what();
            if (error.empty()) error = "(an empty message)";
        }
        afterInterruption(row, how, error, false);
    }

    void afterInterruption(const Row& row, const std::string& how, const std::string& error,
                           bool temporaryMayStay) {
        fs::path kept;
        const std::string found = outcome(row, kept);
        if (found != "old" && found != "new" && found != "missing" && found != "damaged") {
            return problem(row, how, found);
        }
        ++outcomes_[found];
        if (found == "damaged" && !error.empty() && keptCopyIn(error) != kept) {
            problem(row, how, "the save's message names no kept copy: " + error);
        }
        if (found == "damaged" && row.hardLink) {
            fs::path throughLink;
            if (outcome(row, throughLink, files() / "link.mat") != "damaged" ||
                throughLink != kept) {
                problem(row, how, "loaded through the other name, the copy is not named");
            }
        }
        if (found != "new" && error.empty() && how.rfind("failed", 0) == 0) {
            problem(row, how, "the save reported success, but the file is " + found);
        }
        expectLeftovers(row, how, kept, temporaryMayStay, true);
        // The next save mends all, and takes away what this one left.
        try {
            save(target(), row.after);
        } catch (const RuntimeError& e) {
            return problem(row, how, std::string("the next save failed: ") + e.what());
        }
        if (!holds(target(), row.after)) problem(row, how, "the next save did not take");
        expectLeftovers(row, how + ", then saved again", {}, row.before.empty() && temporaryMayStay,
                        false);
        if (row.hardLink && fs::hard_link_count(target()) != 2) {
            problem(row, how, "the hard link was split");
        }
    }

    // "old", "new", "missing", "damaged" (refused, naming a complete copy `kept`), or what else.
    std::string outcome(const Row& row, fs::path& kept) { return outcome(row, kept, target()); }

    // The same, loading the file through the name `name`.
    std::string outcome(const Row& row, fs::path& kept, const fs::path& name) {
        if (!fs::exists(name)) return row.before.empty() ? "missing" : "the file is gone";
        try {
            const std::vector<Variable> loaded = load(name).variables();
            if (!row.before.empty() && loaded == row.before) return "old";
            if (loaded == row.after) return "new";
            return "a mix of old and new contents loads";
        } catch (const RuntimeError& e) {
            kept = keptCopyIn(e.what());
            if (kept.empty()) return std::string("refused naming no kept copy: ") + e.what();
            if (!holds(kept, row.after)) {
                return std::string("the copy named does not hold the new contents: ") + e.what();
            }
            struct stat st {};
            if (::stat(kept.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
                return "the kept copy is not the user's alone";
            }
            return "damaged";
        }
    }

    // Beside the file, in the folder for temporary files and in the one for kept copies: a
    // temporary file only where it may stay, and a kept copy only where `copyMayStay` (a kill
    // before the file was touched leaves one at most, which names it; a damaged file needs
    // `kept`), and only in the folder for kept copies.
    void expectLeftovers(const Row& row, const std::string& how, const fs::path& kept,
                         bool temporaryMayStay, bool copyMayStay) {
        const fs::path copies = keptCopiesFolder();
        for (const fs::path& folder : {files(), temporaries(), copies}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                const fs::path& p = entry.path();
                if (p == target() || (row.hardLink && p == files() / "link.mat") || p == kept) {
                    continue;
                }
                const bool temporary = p.extension() == ".tmp";
                if (temporary && temporaryMayStay) continue;
                if (!temporary && folder == copies && copyMayStay) continue;
                problem(row, how, "left behind " + p.string());
            }
        }
    }

    fs::path base_;
    std::string newBytes_;
    std::string problems_;
    std::map<std::string, int> outcomes_;
};

class InterruptedSave : public MatFileTest {};

TEST_F(InterruptedSave, LeavesTheOldFileTheNewOneOrADamagedOneNamingACompleteCopy) {
    InterruptedSaves table(dir());
    EXPECT_EQ(table.run(), "");
    RecordProperty("outcomes", table.outcomes());
}

// The same on file systems unlike the usual one.
TEST_F(InterruptedSave, OnOtherFileSystems) {
    for (const qm::testing::FileSystem kind :
         {qm::testing::FileSystem::Tmpfs, qm::testing::FileSystem::Ext2}) {
        SCOPED_TRACE(qm::testing::nameOf(kind));
        const qm::testing::MountedResult result =
            qm::testing::onMountedFolder(kind, 16 << 20, path("mounted"), [&] {
                InterruptedSaves table(path("mounted"));
                const std::string problems = table.run();
                return problems.empty() ? "" : problems + "(" + table.outcomes() + ")";
            });
        if (!result.skipped.empty()) {
            GTEST_SKIP() << "cannot mount " << qm::testing::nameOf(kind) << " here ("
                         << result.skipped << ")";
        }
        EXPECT_EQ(result.answer, "");
    }
}

}  // namespace
}  // namespace qm::matfile

// What saves leave behind is found by its name: a save reads no folder of the user's, however
// many files the folder of its file holds; and the temporary files of a save that was killed go
// with the next save of any file, while those of a save that runs, and files that are not the
// user's own or not the temporary files the journal named, stay.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/sweep_contents.h"
#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"
#include "runtime/files/replace.h"
#include "support/child_process.h"
#include "support/mounted_folder.h"

namespace qm::matfile {
namespace {

using files::replaceFile;

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::vector<Variable> contents(const std::string& who) {
    return {{"param", Value::cellRow({Value::text(who), Value::zeros(50, 60)})},
            {"tmax", Value::text(who)}};
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) {
    std::string text = "'";
    text += p.string();
    return text += "'";
}

class Leftovers : public MatFileTest {
protected:
    // The temporary files in the file's folder and in the folder for kept copies.
    std::set<fs::path> temporaries() const {
        std::set<fs::path> found;
        for (const fs::path& folder : {dir(), keptCopies()}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                if (entry.path().extension() == ".tmp") found.insert(entry.path());
            }
        }
        return found;
    }
    // The bytes a save of `variables` writes.
    std::string bytesOf(const std::vector<Variable>& variables) {
        save(path("bytes.mat"), variables);
        const std::string bytes = testing::readBytes(path("bytes.mat"));
        fs::remove(path("bytes.mat"));
        return bytes;
    }
};

// A save in a folder of 3000 files, under strace: how often it reads that folder, and how many
// files it looks at.
TEST_F(Leftovers, ASaveReadsNotTheFolderOfItsFile) {
    if (run("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace cannot trace programs here";
    }
    const fs::path helper = fs::path(QM_BIN_DIR) / "qm_save_file";
    const fs::path folder = path("many");
    fs::create_directories(folder);
    for (int k = 0; k < 3000; ++k) testing::writeBytes(folder / ("run" + std::to_string(k)), "");
    const struct {
        const char* name;
        bool hardLink;
    } cases[] = {{"rewritten in place (a second hard link)", true}, {"replaced by rename", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / "data.mat";
        fs::remove(file);
        fs::remove(folder / "link.mat");
        save(file, sweep::contents("old"));
        if (c.hardLink) fs::create_hard_link(file, folder / "link.mat");
        const fs::path trace = path("trace.txt");
        // The leak checker cannot run under strace.
        const std::string command =
            "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -e trace=%stat,getdents64 -o " +
            quoted(trace) + " " + quoted(helper) + " " + quoted(file) + " new >/dev/null 2>&1";
        ASSERT_EQ(run(command), 0);
        EXPECT_TRUE(holds(file, sweep::contents("new")));
        // How strace shows a descriptor of the folder.
        std::string opened = "<";
        opened += folder.string();
        opened += ">";
        int reads = 0;
        int looks = 0;
        std::ifstream lines(trace);
        static const std::regex kCall("^(?:[0-9]+ +)?([a-z0-9_]+)\\((.*)");
        for (std::string line; std::getline(lines, line);) {
            std::smatch found;
            if (!std::regex_search(line, found, kCall)) continue;
            if (found[1] != "getdents64") {
                ++looks;
            } else if (found[2].str().find(opened) != std::string::npos) {
                ++reads;
            }
        }
        EXPECT_EQ(reads, 0);
        EXPECT_LT(looks, 200);
        RecordProperty(c.hardLink ? "stat_in_place" : "stat_by_rename", looks);
    }
}

// Where a killed save's temporary file was, and what became of it before the next save.
struct KilledAt {
    const char* where;
    bool inPlace;              // a second hard link: the save rewrites the file in place
    bool unnamedTemporaries;   // the file system gives files without a name
    const char* step;          // where the save is killed, its temporary file named
};

enum class Fate { Left, GivenAway, ReplacedByALink };

TEST_F(Leftovers, AKilledSavesTemporaryFilesGoWithTheNextSaveOfAnyFileAndNothingElseDoes) {
    const KilledAt places[] = {
        {"beside the file", false, false, "rename"},
        {"beside the file, named just before it takes the file's place", false, true, "rename"},
        {"in the folder for kept copies", true, false, "keep copy"},
        {"in the folder for kept copies, named just before it becomes the copy", true, true,
         "keep copy"},
    };
    const struct {
        const char* name;
        Fate fate;
    } fates[] = {{"left as it was", Fate::Left},
                 {"given to another user", Fate::GivenAway},
                 {"replaced by a symbolic link", Fate::ReplacedByALink}};
    const std::string oldBytes = bytesOf(contents("old"));
    const std::string killedBytes = bytesOf(contents("killed"));
    const std::string liveBytes = bytesOf(contents("live"));
    for (const KilledAt& place : places) {
        for (const auto& fate : fates) {
            if (fate.fate == Fate::GivenAway && ::geteuid() != 0) continue;
            SCOPED_TRACE(std::string(place.where) + ", " + fate.name);
            for (const auto& entry : fs::directory_iterator(dir())) fs::remove_all(entry.path());
            fs::remove_all(keptCopies());
            const fs::path file = path("data.mat");
            testing::writeBytes(file, oldBytes);
            if (place.inPlace) fs::create_hard_link(file, path("link.mat"));
            const auto probeFor = [&](std::string_view step) {
                return step == "open unnamed temporary" && !place.unnamedTemporaries ? EOPNOTSUPP
                                                                                     : 0;
            };

            // A save that runs: paused with its temporary file named.
            int paused[2];
            int release[2];
            ASSERT_EQ(::pipe(paused), 0);
            ASSERT_EQ(::pipe(release), 0);
            const pid_t live = ::fork();
            if (live == 0) {
                try {
                    replaceFile(
                        path("live.mat"), [&](int fd) { testing::writeBytes(fd, liveBytes); },
                        [&](std::string_view step) {
                            if (step == "rename") {
                                char x = 'x';
                                static_cast<void>(::write(paused[1], &x, 1));
                                static_cast<void>(::read(release[0], &x, 1));
                            }
                            return probeFor(step);
                        });
                } catch (const RuntimeError&) {
                    ::_exit(1);
                }
                ::_exit(0);
            }
            char x;
            ASSERT_EQ(::read(paused[0], &x, 1), 1);
            const std::set<fs::path> running = temporaries();

            // A save that is killed with its temporary file named.
            const qm::testing::ChildResult killed = qm::testing::inChildProcess([&] {
                replaceFile(
                    file, [&](int fd) { testing::writeBytes(fd, killedBytes); },
                    [&](std::string_view step) {
                        if (step == place.step) ::raise(SIGKILL);
                        return probeFor(step);
                    });
                return std::string("finished");
            });
            EXPECT_EQ(killed.signal, SIGKILL);
            std::set<fs::path> left;
            for (const fs::path& p : temporaries()) {
                if (running.count(p) == 0) left.insert(p);
            }
            EXPECT_FALSE(running.empty());
            EXPECT_FALSE(left.empty());
            for (const fs::path& p : left) {
                if (fate.fate == Fate::GivenAway) {
                    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
                } else if (fate.fate == Fate::ReplacedByALink) {
                    fs::remove(p);
                    fs::create_symlink(file, p);
                }
            }
            // Named as a save names its temporary files, the user's own, but named in no journal.
            const fs::path planted = path(".data.mat.0123456789abcdef.tmp");
            testing::writeBytes(planted, "mine");

            save(path("other.mat"), contents("other"));

            for (const fs::path& p : left) {
                struct stat st {};
                const bool there = ::lstat(p.c_str(), &st) == 0;
                if (fate.fate == Fate::Left) {
                    EXPECT_FALSE(there) << p;
                } else {
                    EXPECT_TRUE(there) << p;
                }
            }
            for (const fs::path& p : running) EXPECT_TRUE(fs::exists(p)) << p;
            EXPECT_EQ(testing::readBytes(planted), "mine");
            EXPECT_EQ(testing::readBytes(file), oldBytes);

            ASSERT_EQ(::write(release[1], &x, 1), 1);
            int status = 0;
            ::waitpid(live, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_EQ(testing::readBytes(path("live.mat")), liveBytes);
            for (const int fd : {paused[0], paused[1], release[0], release[1]}) ::close(fd);
            // Of the saves, only what was not theirs to remove is left.
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(keptCopies(), ec)) {
                const bool kept = left.count(entry.path()) != 0 && fate.fate != Fate::Left;
                EXPECT_TRUE(kept) << "left behind " << entry.path();
            }
        }
    }
}

// A journal that names, as a copy, a file outside the folder for kept copies (as a journal of an
// earlier version, or one written over, might) has none of the user's files removed.
TEST_F(Leftovers, AJournalNamingFilesOutsideTheFolderForKeptCopiesRemovesNone) {
    const fs::path results = path("results.mat");
    save(results, contents("mine"));
    fs::create_directories(keptCopies());
    using namespace std::string_literals;
    testing::writeBytes(keptCopies() / ".save.0123456789abcdef.journal",
                        "C\0fedcba9876543210\0"s + "0\0"s + results.string() + "\0"s +
                            path("gone.mat").string() + "\0"s);
    save(path("other.mat"), contents("other"));
    EXPECT_TRUE(holds(results, contents("mine")));
}

// In a folder that others of the group may write, without the sticky bit: a killed save's
// temporary file is removed by a colleague, a new file of the user's takes its inode (ext2 gives
// a freed inode to the next file made in its folder), and the colleague renames that file to the
// temporary file's name. The user's next save leaves it alone: it is not the file the save made.
TEST_F(Leftovers, AFileThatTookTheInodeAndTheNameOfAKilledSavesTemporaryFileStays) {
    const fs::path disk = path("disk");
    const std::string killedBytes = bytesOf(contents("killed"));
    const std::string notes = "the user's notes\n";
    const qm::testing::MountedResult result =
        qm::testing::onMountedFolder(qm::testing::FileSystem::Ext2, 8 << 20, disk, [&] {
            const fs::path shared = disk / "shared";
            // One try; empty where the notes did not take the freed inode.
            const auto attempt = [&]() -> std::optional<std::string> {
                fs::remove_all(shared);
                fs::create_directories(shared);
                fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all |
                                            fs::perms::others_read | fs::perms::others_exec);
                const fs::path file = shared / "data.mat";
                save(file, contents("old"));
                // Killed with its temporary file named beside the file, about to take its place.
                qm::testing::inChildProcess([&] {
                    replaceFile(
                        file, [&](int fd) { testing::writeBytes(fd, killedBytes); },
                        [](std::string_view step) {
                            if (step == "rename") ::raise(SIGKILL);
                            return 0;
                        });
                    return std::string("finished");
                });
                fs::path temporary;
                for (const auto& entry : fs::directory_iterator(shared)) {
                    if (entry.path().extension() == ".tmp") temporary = entry.path();
                }
                if (temporary.empty()) return "the killed save left no temporary file";
                struct stat st {};
                ::stat(temporary.c_str(), &st);
                const ino_t inode = st.st_ino;
                fs::remove(temporary);  // the colleague
                const fs::path mine = shared / "notes.txt";
                const ino_t taken = qm::testing::makeOnInode(
                    mine, inode, [&](const fs::path& f) { testing::writeBytes(f, notes); });
                if (taken != inode) return std::nullopt;
                fs::rename(mine, temporary);  // the colleague
                save(file, contents("new"));
                if (!holds(file, contents("new"))) return "the next save did not take";
                if (!fs::exists(temporary) || testing::readBytes(temporary) != notes) {
                    return "the user's notes were removed";
                }
                return "";
            };
            std::optional<std::string> answer = attempt();
            for (int again = 0; !answer && again < qm::testing::kInodeTries - 1; ++again) {
                answer = attempt();
            }
            return answer ? *answer : std::string("the notes never took the freed inode");
        });
    if (!result.skipped.empty()) {
        GTEST_SKIP() << "cannot mount ext2 here (" << result.skipped << ")";
    }
    EXPECT_EQ(result.answer, "");
}

}  // namespace
}  // namespace qm::matfile

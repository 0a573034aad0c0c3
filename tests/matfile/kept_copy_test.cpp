// The complete copy that a save rewriting a file in place keeps: in the user's own folder for
// kept copies, found through any name of the file, removed only once another complete copy or
// the whole file is on disk, and safe from what other users put where earlier versions kept
// copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"
#include "runtime/files/replace.h"
#include "support/child_process.h"
#include "support/mounted_folder.h"

namespace qm::matfile {
namespace {

using files::SaveProbe;
using files::replaceFile;

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr uid_t kUser = 60001;  // a user of no account, for the user who saves

std::vector<Variable> contents(const std::string& who) {
    return {{"param", Value::cellRow({Value::text(who), Value::zeros(100, 150)})},
            {"tmax", Value::text(who)}};
}

const std::vector<Variable> kOld = contents("old");
const std::vector<Variable> kFirst = contents("first");
const std::vector<Variable> kSecond = contents("second");

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string loadError(const fs::path& file) {
    try {
        load(file);
        return "";
    } catch (const RuntimeError& e) {
        return e.what();
    }
}

class KeptCopy : public MatFileTest {
protected:
    // The bytes a save of `variables` writes.
    std::string bytesOf(const std::vector<Variable>& variables) {
        const fs::path scratch = scratch_.empty() ? path("bytes.mat") : scratch_;
        save(scratch, variables);
        const std::string bytes = testing::readBytes(scratch);
        fs::remove(scratch);
        return bytes;
    }
    // A save of `variables` to `file` seen by `probe`: its message, empty when it succeeded.
    std::string saveProbed(const fs::path& file, const std::vector<Variable>& variables,
                           const SaveProbe& probe) {
        const std::string bytes = bytesOf(variables);
        try {
            replaceFile(file, [&](int fd) { testing::writeBytes(fd, bytes); }, probe);
            return "";
        } catch (const RuntimeError& e) {
            return e.what();
        }
    }
    // A save rewriting `file` in place fails as it writes the valid header last: the file is left
    // damaged, its new contents `variables` kept.
    std::string damage(const fs::path& file, const std::vector<Variable>& variables) {
        return saveProbed(file, variables,
                          [](std::string_view step) { return step == "header" ? EIO : 0; });
    }

    fs::path scratch_;  // where bytesOf saves, when not in the test's folder
};

// A save cut short leaves a damaged file and its copy; a second save of the file is then killed,
// or fails, at each of its system calls in turn: a complete copy is named all the while.
TEST_F(KeptCopy, ASecondSaveCutShortNeverLosesTheCopyOfTheFirst) {
    const fs::path file = path("data.mat");
    const auto prepare = [&] {
        fs::remove_all(keptCopies());
        fs::remove(path("link.mat"));
        save(file, kOld);
        fs::create_hard_link(file, path("link.mat"));
        ASSERT_THAT(damage(file, kFirst), ::testing::HasSubstr("the file may be damaged"));
    };
    std::vector<std::string> steps;
    prepare();
    EXPECT_EQ(saveProbed(file, kSecond, [&](std::string_view step) {
                  steps.emplace_back(step);
                  return 0;
              }),
              "");
    std::string problems;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        for (const bool kill : {true, false}) {
            prepare();
            std::size_t index = 0;
            const auto probe = [&](std::string_view) {
                if (index++ != k) return 0;
                if (kill) ::raise(SIGKILL);
                return EIO;
            };
            if (kill) {
                qm::testing::inChildProcess([&] { return saveProbed(file, kSecond, probe); });
            } else {
                saveProbed(file, kSecond, probe);
            }
            const std::string how = (kill ? "killed at " : "failed at ") + steps[k] + " (" +
                                    std::to_string(k) + "): ";
            const std::string refusal = loadError(file);
            if (refusal.empty()) {
                if (!holds(file, kSecond)) problems += how + "the file loads as neither save\n";
                continue;
            }
            const fs::path kept = keptCopyIn(refusal);
            if (kept.empty()) {
                problems += how + "no copy is named: " + refusal + "\n";
            } else if (!holds(kept, kFirst) && !holds(kept, kSecond)) {
                problems += how + "the copy named is not complete\n";
            }
        }
    }
    EXPECT_EQ(problems, "");
}

// A save that replaces the file by rename holds the new file until it has ended: a save that
// rewrites the file in place meanwhile waits, and no copy it keeps is taken for a leftover.
TEST_F(KeptCopy, AnInPlaceSaveWaitsUntilARenameSaveOfTheFileHasEnded) {
    const fs::path file = path("data.mat");
    save(file, kOld);
    int paused[2];
    int release[2];
    ASSERT_EQ(::pipe(paused), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t renaming = ::fork();
    if (renaming == 0) {
        bool renamed = false;
        saveProbed(file, kFirst, [&](std::string_view step) {
            if (renamed) {
                renamed = false;
                char x = 'x';
                static_cast<void>(::write(paused[1], &x, 1));
                static_cast<void>(::read(release[0], &x, 1));
            }
            renamed = renamed || step == "rename";
            return 0;
        });
        ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(paused[0], &x, 1), 1);  // the file has its new contents, the save goes on
    // The owner cannot be carried over: in place, and killed once the file is cut to length.
    const pid_t inPlace = ::fork();
    if (inPlace == 0) {
        saveProbed(file, kSecond, [](std::string_view step) {
            if (step == "truncate") ::raise(SIGKILL);
            return step == "set owner" ? EPERM : 0;
        });
        ::_exit(0);
    }
    int status = 0;
    for (int waited = 0; waited < 100 && ::waitpid(inPlace, &status, WNOHANG) == 0; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(::write(release[1], &x, 1), 1);
    ::waitpid(renaming, nullptr, 0);
    ::waitpid(inPlace, nullptr, 0);
    const std::string refusal = loadError(file);
    EXPECT_THAT(refusal, ::testing::HasSubstr("a save to it did not finish"));
    EXPECT_TRUE(holds(keptCopyIn(refusal), kSecond)) << refusal;
}

// Where the copy goes: $XDG_STATE_HOME/quillmere, else ~/.local/state/quillmere, made for the
// user alone on first use; the copy is theirs alone.
TEST_F(KeptCopy, CopiesGoToTheUsersOwnStateFolder) {
    const fs::path file = path("data.mat");
    const struct {
        const char* name;
        std::function<void()> prepare;
        fs::path folder;
    } cases[] = {
        {"XDG_STATE_HOME", [] {}, keptCopies()},
        {"a home folder, no XDG_STATE_HOME",
         [&] {
             ::unsetenv("XDG_STATE_HOME");
             ::setenv("HOME", path("home").c_str(), 1);
         },
         path("home") / ".local" / "state" / "quillmere"},
        {"a folder that others may enter",
         [&] {
             fs::create_directories(keptCopies());
             ASSERT_EQ(::chmod(keptCopies().c_str(), 0777), 0);
         },
         keptCopies()},
    };
    const char* home = std::getenv("HOME");
    const std::string savedHome = home != nullptr ? home : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(keptCopies());
        fs::remove(path("link.mat"));
        save(file, kOld);
        fs::create_hard_link(file, path("link.mat"));
        c.prepare();
        const std::string message = damage(file, kFirst);
        const fs::path kept = keptCopyIn(message);
        EXPECT_EQ(kept.parent_path(), c.folder) << message;
        EXPECT_THAT(kept.filename().string(),
                    ::testing::MatchesRegex("data\\.mat\\.[0-9a-f]{16}\\.mat"));
        EXPECT_TRUE(holds(kept, kFirst));
        EXPECT_EQ(modeOf(kept), 0600u);
        EXPECT_EQ(modeOf(c.folder), 0700u);
        EXPECT_EQ(keptCopyIn(loadError(file)), kept);
        // The next save takes the copy away.
        save(file, kSecond);
        EXPECT_TRUE(fs::is_empty(c.folder));
        ::setenv("XDG_STATE_HOME", stateHome().c_str(), 1);
        ::setenv("HOME", savedHome.c_str(), 1);
    }
}

// A folder for kept copies that another user made is not used: the save changes nothing.
TEST_F(KeptCopy, AFolderForKeptCopiesOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a folder to another user";
    const fs::path file = path("data.mat");
    save(file, kOld);
    fs::create_hard_link(file, path("link.mat"));
    fs::create_directories(keptCopies());
    ASSERT_EQ(::chown(keptCopies().c_str(), kNobody, kNobody), 0);
    const std::string before = testing::readBytes(file);
    try {
        save(file, kFirst);
        ADD_FAILURE() << "saved";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write file '" + file.string() +
                                             "': the folder for kept copies '" +
                                             keptCopies().string() + "' is not the user's own.");
    }
    EXPECT_EQ(testing::readBytes(file), before);
}

// The message of a damaged file names the copy through every name of the file.
TEST_F(KeptCopy, AHardLinkInAnotherFolderFindsTheCopy) {
    fs::create_directories(path("a"));
    fs::create_directories(path("b"));
    save(path("a") / "data.mat", kOld);
    fs::create_hard_link(path("a") / "data.mat", path("b") / "other.mat");
    const fs::path kept = keptCopyIn(damage(path("a") / "data.mat", kFirst));
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(keptCopyIn(loadError(path("b") / "other.mat")), kept);
}

// What other users put where earlier versions kept copies (beside the file, and in the folder
// for temporary files, which everyone may write) neither stops a save, nor is named by a load,
// nor is removed.
TEST_F(KeptCopy, WhatOthersPutWhereCopiesWereKeptIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may play two other users";
    const fs::path shared = path("shared");
    const fs::path temporary = path("tmp");
    const fs::path state = path("state");
    for (const fs::path& folder : {shared, temporary}) {
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    }
    fs::create_directories(state);
    ASSERT_EQ(::chown(state.c_str(), kUser, kUser), 0);
    const fs::path file = shared / "data.mat";
    save(file, kOld);
    fs::create_hard_link(file, shared / "link.mat");
    ASSERT_EQ(::chown(file.c_str(), kUser, kUser), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::vector<fs::path> planted = {
        shared / ".data.mat.new",
        temporary / (".data.mat." + std::to_string(st.st_dev) + "." + std::to_string(st.st_ino) +
                     ".new")};
    for (const fs::path& p : planted) {
        save(p, {{"param", Value::text("planted")}});
        ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    }
    scratch_ = temporary / "bytes.mat";
    const qm::testing::ChildResult child = qm::testing::inChildProcess([&]() -> std::string {
        ::setenv("TMPDIR", temporary.c_str(), 1);
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) return "\x01";
        std::string problems;
        try {
            save(file, kFirst);
            if (!holds(file, kFirst)) problems += "the file does not hold the save\n";
            // Damaged, and its own copy gone: nothing of anyone else is named.
            const std::string damaged = damage(file, kSecond);
            const fs::path kept = keptCopyIn(damaged);
            if (kept.empty() || ::unlink(kept.c_str()) != 0) {
                problems += "no copy: " + damaged + "\n";
            }
            const std::string refusal = loadError(file);
            for (const fs::path& p : planted) {
                if (refusal.find(p.string()) != std::string::npos) {
                    problems += "the load names " + p.string() + "\n";
                }
            }
            save(file, kSecond);
        } catch (const std::exception& e) {
            problems += std::string("failed: ") + e.what() + "\n";
        }
        return problems;
    });
    if (child.answer == "\x01") GTEST_SKIP() << "cannot change users here";
    EXPECT_EQ(child.answer, "");
    for (const fs::path& p : planted) EXPECT_TRUE(holds(p, {{"param", Value::text("planted")}})) << p;
}

// Root, whose privileges reach every file, removes no file of another user's either.
TEST_F(KeptCopy, LeftoverRemovalTakesOnlyTheUsersOwnFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    const fs::path file = path("data.mat");
    save(file, kOld);
    const fs::path planted = path(".data.mat.new");
    save(planted, {{"param", Value::text("planted")}});
    ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
    save(file, kFirst);
    EXPECT_TRUE(holds(planted, {{"param", Value::text("planted")}}));
    // Damaged, without a copy of ours: the other user's file is not named.
    fs::create_hard_link(file, path("link.mat"));
    const fs::path kept = keptCopyIn(damage(file, kSecond));
    ASSERT_FALSE(kept.empty());
    fs::remove(kept);
    EXPECT_THAT(loadError(file), ::testing::Not(::testing::HasSubstr(planted.string())));
}

// Every name under `folder`, with its owner, one a line.
std::string treeOf(const fs::path& folder) {
    std::string tree;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        tree += e.path().string() + " " + std::to_string(st.st_uid) + "\n";
    }
    return tree;
}

// Root whose HOME or XDG_STATE_HOME is another user's (sudo that keeps them) makes nothing
// there: the copy goes to the folder under the home that the user database gives root, or, where
// only XDG_STATE_HOME is another's, under HOME. Root's home is a fresh file system mounted over
// it for the test, which no other process sees.
TEST_F(KeptCopy, NothingIsMadeInAHomeOrStateFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a home to another user";
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_TRUE(entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir == '/');
    const fs::path ownHome = entry->pw_dir;
    const fs::path theirs = path("home-of-another");
    fs::create_directories(theirs / ".local" / "state");
    for (const fs::path& p : {theirs, theirs / ".local", theirs / ".local" / "state"}) {
        ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    }
    const std::string before = treeOf(theirs);
    const fs::path file = path("data.mat");
    const struct {
        const char* name;
        fs::path home;   // empty: unset
        fs::path state;  // empty: unset
        fs::path folder;
    } cases[] = {
        {"HOME of another user", theirs, {}, ownHome / ".local" / "state" / "quillmere"},
        {"HOME of another user, not made yet", theirs / "new", {},
         ownHome / ".local" / "state" / "quillmere"},
        {"XDG_STATE_HOME of another user", path("home"), theirs / ".local" / "state",
         path("home") / ".local" / "state" / "quillmere"},
        {"both of another user", theirs, theirs / ".local" / "state",
         ownHome / ".local" / "state" / "quillmere"},
    };
    const qm::testing::MountedResult result = qm::testing::withOwnMounts([&]() -> std::string {
        if (::mount("tmpfs", ownHome.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
            return qm::testing::detail::kSkipped + std::string("no tmpfs over the home folder");
        }
        std::string problems;
        for (const auto& c : cases) {
            fs::remove(path("link.mat"));
            save(file, kOld);
            fs::create_hard_link(file, path("link.mat"));
            c.home.empty() ? ::unsetenv("HOME") : ::setenv("HOME", c.home.c_str(), 1);
            c.state.empty() ? ::unsetenv("XDG_STATE_HOME")
                            : ::setenv("XDG_STATE_HOME", c.state.c_str(), 1);
            const std::string message = damage(file, kFirst);
            if (keptCopyIn(message).parent_path() != c.folder) {
                problems += std::string(c.name) + ": " + message + "\n";
            }
            if (treeOf(theirs) != before) {
                problems += std::string(c.name) + ": made in the other user's home:\n" +
                            treeOf(theirs);
            }
            save(file, kSecond);  // takes the copy away
        }
        return problems;
    });
    if (!result.skipped.empty()) GTEST_SKIP() << result.skipped;
    EXPECT_EQ(result.answer, "");
}

// A folder for kept copies on a disk of its own that is full, while the file's disk has room:
// the save says which folder is full, and the file is as it was. In place from the start (a
// second name), the new contents are written there; where the owner cannot be given, they are
// copied there from beside the file.
TEST_F(KeptCopy, AFullFolderForKeptCopiesIsNamed) {
    const fs::path state = path("state");
    const fs::path folder = state / "quillmere";
    const fs::path file = path("data.mat");
    const std::string bytes = bytesOf(kFirst);
    const std::string full = " while it is rewritten (the folder for kept copies '" +
                             folder.string() + "' is full: No space left on device).";
    const qm::testing::MountedResult result = qm::testing::onMountedFolder(
        qm::testing::FileSystem::Tmpfs, 64 << 10, state, [&]() -> std::string {
            ::setenv("XDG_STATE_HOME", state.c_str(), 1);
            std::string problems;
            const auto expect = [&](const char* how, const std::string& message,
                                    const std::string& start) {
                if (message.rfind(start, 0) != 0 || !message.ends_with(full) ||
                    message.size() < start.size() + full.size()) {
                    problems += std::string(how) + ": " + message + "\n";
                }
                if (!holds(file, kOld)) problems += std::string(how) + ": the file changed\n";
            };
            const std::string prefix = "Unable to write file '" + file.string() + "': ";
            save(file, kOld);
            fs::create_hard_link(file, path("link.mat"));
            try {
                save(file, kFirst);
                problems += "in place from the start: saved\n";
            } catch (const RuntimeError& e) {
                expect("in place from the start", e.what(),
                       prefix + "its new contents could not be kept");
            }
            fs::remove(path("link.mat"));
            std::string said;
            try {
                replaceFile(
                    file, [&](int fd) { testing::writeBytes(fd, bytes); },
                    [](std::string_view step) { return step == "set owner" ? EPERM : 0; });
                said = "saved";
            } catch (const RuntimeError& e) {
                said = prefix + e.what() + ".";
            }
            expect("in place, the owner not given", said,
                   prefix + "its new contents could not be kept in '" + folder.string() + "/");
            return problems;
        });
    if (!result.skipped.empty()) GTEST_SKIP() << "cannot mount tmpfs here (" << result.skipped << ")";
    EXPECT_EQ(result.answer, "");
}

}  // namespace
}  // namespace qm::matfile

// Another program that holds a file, even one whose user may only read it, delays a save or a
// load of it by a few seconds at most: then the save or the load gives up, says so, naming the
// file, and changes nothing. A program that shares the file for reading delays no load.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"
#include "runtime/matfile/replace.h"
#include "support/child_process.h"
#include "support/file_holder.h"

namespace qm::matfile {
namespace {

const std::vector<Variable> kOld = {{"old", Value::text("previous contents")}};
const std::vector<Variable> kNew = {{"param", Value::text("new")}};

using Holder = qm::testing::FileHolder;

// What a save or a load says in a child process, which a wait without end would let the alarm
// end.
std::string outcome(const std::function<void()>& act) {
    const qm::testing::ChildResult child = qm::testing::inChildProcess([&]() -> std::string {
        ::alarm(60);
        try {
            act();
            return "done";
        } catch (const RuntimeError& e) {
            return e.what();
        }
    });
    return child.signal == SIGALRM ? "waited without end" : child.answer;
}

using LockWait = MatFileTest;

TEST_F(LockWait, AnotherProgramHoldingTheFileDelaysSavesAndLoadsOnlyAWhile) {
    const std::filesystem::path file = path("data.mat");
    const std::string inUse = "': it is in use by another program; nothing was changed.";
    const struct {
        const char* name;
        int lock;
        bool saves;
        std::string expected;
    } cases[] = {
        {"save, the file held exclusively", LOCK_EX, true, "Unable to write file '"},
        {"save, the file held shared", LOCK_SH, true, "Unable to write file '"},
        {"load, the file held exclusively", LOCK_EX, false, "Unable to read file '"},
        {"load, the file held shared", LOCK_SH, false, "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save(file, kOld);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        const std::string before = testing::readBytes(file);
        const Holder holder(file, c.lock);
        ASSERT_TRUE(holder.held());
        const std::string said = outcome([&] {
            if (c.saves) {
                save(file, kNew);
            } else if (load(file).variables() != kOld) {
                throw RuntimeError("loaded something else");
            }
        });
        EXPECT_EQ(said, c.expected == "done" ? c.expected : c.expected + file.string() + inUse);
        EXPECT_EQ(testing::readBytes(file), before);
    }
}

// In place (a second hard link) the same: the file and its kept copies stay as they were.
TEST_F(LockWait, AnInPlaceSaveOfAHeldFileChangesNothing) {
    const std::filesystem::path file = path("data.mat");
    save(file, kOld);
    std::filesystem::create_hard_link(file, path("link.mat"));
    const std::string before = testing::readBytes(file);
    const auto copies = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(keptCopies(), ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    };
    const std::vector<std::string> kept = copies();
    const Holder holder(file, LOCK_SH);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(outcome([&] { save(path("link.mat"), kNew); }),
              "Unable to write file '" + path("link.mat").string() +
                  "': it is in use by another program; nothing was changed.");
    EXPECT_EQ(testing::readBytes(file), before);
    EXPECT_EQ(copies(), kept);
    EXPECT_TRUE(kept.empty());
}

// The lock of a load holds the very file it locked open for the load to read, shared with
// others that read it; a path that names no regular file gives none.
TEST_F(LockWait, AReadLockHoldsTheFileItLockedOpen) {
    const std::filesystem::path file = path("data.mat");
    save(file, kOld);
    const Holder reader(file, LOCK_SH);
    ASSERT_TRUE(reader.held());
    {
        const ReadLock lock(file);
        ASSERT_GE(lock.fd(), 0);
        struct stat held {};
        struct stat named {};
        ASSERT_EQ(::fstat(lock.fd(), &held), 0);
        ASSERT_EQ(::stat(file.c_str(), &named), 0);
        EXPECT_EQ(held.st_ino, named.st_ino);
        EXPECT_EQ(testing::readBytes("/proc/self/fd/" + std::to_string(lock.fd())),
                  testing::readBytes(file));
    }
    EXPECT_EQ(ReadLock(path("missing.mat")).fd(), -1);
    EXPECT_EQ(ReadLock(dir()).fd(), -1);
}

}  // namespace
}  // namespace qm::matfile

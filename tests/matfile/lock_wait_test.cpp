// Another program that holds a file, even one whose user may only read it, delays a save or a
// load of it by a few seconds at most: then the save or the load gives up, says so, naming the
// file, and changes nothing. A program that shares the file for reading delays no load. Whole-
// file locks and record locks of every kind count alike.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"
#include "runtime/files/replace.h"
#include "support/child_process.h"
#include "support/file_holder.h"

namespace qm::matfile {
namespace {

using files::ReadLock;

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

// Record locks, of a process (fcntl, lockf) or of an open file, held by another program: a save
// waits for each, and a load for those that exclude readers; each then gives up after a few
// seconds with the file as it was. Let go while a save waits, the save goes ahead at once.
struct RecordLock {
    const char* name;
    qm::testing::LockKind kind;
    int operation;
};

void PrintTo(const RecordLock& lock, std::ostream* os) { *os << lock.name; }

class RecordLockWait : public MatFileTest, public ::testing::WithParamInterface<RecordLock> {};

// A save in a child process that has begun; what it said once it ends.
class SaveUnderWay {
public:
    explicit SaveUnderWay(const std::filesystem::path& file) {
        if (::pipe(said_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(said_[0]);
            ::alarm(60);
            std::string answer = "done";
            try {
                save(file, kNew);
            } catch (const RuntimeError& e) {
                answer = e.what();
            }
            static_cast<void>(::write(said_[1], answer.data(), answer.size()));
            ::_exit(0);
        }
        ::close(said_[1]);
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string outcome() {
        std::string answer;
        char buffer[512];
        for (ssize_t n; (n = ::read(said_[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
        ::close(said_[0]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFSIGNALED(status) ? "waited without end" : answer;
    }

private:
    pid_t pid_ = -1;
    int said_[2] = {-1, -1};
};

TEST_P(RecordLockWait, SavesAndLoadsWaitForIt) {
    const RecordLock& held = GetParam();
    const std::filesystem::path file = path("data.mat");
    save(file, kOld);
    const std::string before = testing::readBytes(file);
    Holder holder(file, held.operation, held.kind);
    ASSERT_TRUE(holder.held());
    const std::string inUse = "': it is in use by another program; nothing was changed.";
    EXPECT_EQ(outcome([&] { save(file, kNew); }), "Unable to write file '" + file.string() + inUse);
    EXPECT_EQ(outcome([&] {
                  if (load(file).variables() != kOld) throw RuntimeError("loaded something else");
              }),
              held.operation == LOCK_SH ? "done" : "Unable to read file '" + file.string() + inUse);
    EXPECT_EQ(testing::readBytes(file), before);

    SaveUnderWay saving(file);
    // Well within the save's wait, which it cannot have ended yet: it is waiting.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(saving.running());
    EXPECT_EQ(testing::readBytes(file), before);
    holder.release();
    EXPECT_EQ(saving.outcome(), "done");
    EXPECT_TRUE(holds(file, kNew));
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, RecordLockWait,
    ::testing::Values(
        RecordLock{"ProcessWriteLock", qm::testing::LockKind::Process, LOCK_EX},
        RecordLock{"ProcessReadLock", qm::testing::LockKind::Process, LOCK_SH},
        RecordLock{"Lockf", qm::testing::LockKind::Lockf, LOCK_EX},
        RecordLock{"OpenFileWriteLock", qm::testing::LockKind::OpenFile, LOCK_EX},
        RecordLock{"OpenFileReadLock", qm::testing::LockKind::OpenFile, LOCK_SH}),
    [](const ::testing::TestParamInfo<RecordLock>& info) { return std::string(info.param.name); });

// A user who may write the file but not read it opens it for writing only, which takes the
// exclusive record lock all the same: a reader's record lock holds their save back.
TEST_F(LockWait, ASaveOfAFileTheUserMayOnlyWriteWaitsForARecordLock) {
    constexpr uid_t kNobody = 65534;
    if (::geteuid() != 0) GTEST_SKIP() << "only root may play a user who may only write a file";
    const std::filesystem::path file = path("data.mat");
    save(file, kOld);
    ASSERT_EQ(::chmod(file.c_str(), 0622), 0);
    const std::string before = testing::readBytes(file);
    const Holder holder(file, LOCK_SH, qm::testing::LockKind::OpenFile);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(outcome([&] {
                  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                      throw RuntimeError("still root");
                  }
                  save(file, kNew);
              }),
              "Unable to write file '" + file.string() +
                  "': it is in use by another program; nothing was changed.");
    EXPECT_EQ(testing::readBytes(file), before);
}

}  // namespace
}  // namespace qm::matfile

// A save that fails says why, leaves the previous file as it was and leaves no temporary file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"
#include "support/child_process.h"
#include "support/mounted_folder.h"

namespace qm::matfile {
namespace {

using testing::readBytes;
using ::testing::StartsWith;

std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `body` in a child process (after `prepare`) and returns its exit code: 0 when the save
// failed with a RuntimeError whose message starts with `expected`.
int saveInChild(const std::function<void()>& prepare, const std::filesystem::path& file,
                const std::vector<Variable>& variables, const std::string& expected) {
    const pid_t child = ::fork();
    if (child == 0) {
        prepare();
        try {
            save(file, variables);
        } catch (const RuntimeError& e) {
            ::_exit(std::string(e.what()).rfind(expected, 0) == 0 ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The disk "fills up" after 64 KiB: the library's writes fail part way.
void smallDisk() {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit rl{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
}

std::vector<Variable> bigState() {
    std::vector<Value> results;
    for (int p = 0; p < 3; ++p) results.push_back(Value::zeros(151, 101));
    return {{"param", Value::cellRow({Value::text("IDLE"), Value::cellRow(results)})}};
}

class SaveFailure : public MatFileTest {
protected:
    void SetUp() override {
        MatFileTest::SetUp();
        target_ = path("DATA2.MAT");
        save(target_, {{"old", Value::text("previous contents")}});
        before_ = readBytes(target_);
    }
    // The previous file, whole, and nothing else in the folder.
    void expectUntouched() {
        EXPECT_EQ(readBytes(target_), before_);
        EXPECT_EQ(entries(dir()), std::vector<std::string>{"DATA2.MAT"});
        EXPECT_EQ(load(target_).get("old"), Value::text("previous contents"));
    }
    std::string prefix() const { return "Unable to write file '" + target_.string() + "': "; }

    std::filesystem::path target_;
    std::string before_;
};

TEST_F(SaveFailure, MissingDirectoryNamesTheReason) {
    const auto file = path("no/such/dir/x.mat");
    try {
        save(file, {{"x", Value::scalar(1)}});
        FAIL() << "saved";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to write file '" + file.string() + "': No such file or directory.");
    }
    expectUntouched();
}

TEST_F(SaveFailure, ReadOnlyDirectoryKeepsTheOldFile) {
    std::filesystem::permissions(
        dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                   std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    // Root may write anywhere: the child gives up its privileges first.
    const auto unprivileged = [] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    };
    EXPECT_EQ(saveInChild(unprivileged, target_, {{"x", Value::scalar(1)}},
                          prefix() + "Permission denied."),
              0);
    std::filesystem::permissions(dir(), std::filesystem::perms::owner_all);
    expectUntouched();
}

TEST_F(SaveFailure, AFileCutShortByTheSystemNeverReplacesTheOldOne) {
    EXPECT_EQ(saveInChild(smallDisk, target_, bigState(), prefix()), 0);
    expectUntouched();
}

// A file of two names is rewritten in place; the new contents must be complete before it is.
TEST_F(SaveFailure, AFileCutShortNeverReachesAHardLinkedFile) {
    std::filesystem::create_hard_link(target_, path("other.mat"));
    EXPECT_EQ(saveInChild(smallDisk, target_, bigState(), prefix()), 0);
    EXPECT_EQ(readBytes(path("other.mat")), before_);
    EXPECT_EQ(std::filesystem::hard_link_count(target_), 2u);
    std::filesystem::remove(path("other.mat"));
    expectUntouched();
}

// The limit is met with the signal it raises at its default, which would end the program: the
// save holds it back, and says which limit it met.
TEST_F(SaveFailure, AFileSizeLimitIsNamedAndEndsNothing) {
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "by rename");
        if (inPlace) std::filesystem::create_hard_link(target_, path("other.mat"));
        const qm::testing::ChildResult child = qm::testing::inChildProcess([&]() -> std::string {
            std::signal(SIGXFSZ, SIG_DFL);
            const rlimit rl{64 * 1024, 64 * 1024};
            if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return "no limit";
            std::string message = "saved";
            try {
                save(target_, bigState());
            } catch (const RuntimeError& e) {
                message = e.what();
            }
            sigset_t pending;
            if (::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
                message += " (the signal is still pending)";
            }
            return message;
        });
        EXPECT_EQ(child.signal, 0);
        EXPECT_EQ(child.answer, prefix() + "the file would be larger than the file-size limit "
                                           "allows.");
        std::filesystem::remove(path("other.mat"));
        expectUntouched();
    }
}

// A disk that is all but full, whose file system cannot reserve space in advance (ext2). In place,
// the new contents fit in the copy kept elsewhere, but not in the file itself.
TEST_F(SaveFailure, AFullDiskThatCannotReserveSpaceKeepsTheOldFile) {
    const std::filesystem::path disk = path("disk");
    const std::filesystem::path file = disk / "data.mat";
    const std::vector<Variable> before = {{"old", Value::text("previous contents")}};
    const std::vector<Variable> larger = {{"param", Value::zeros(100, 207)}};  // 166 KB
    const qm::testing::MountedResult result = qm::testing::onMountedFolder(
        qm::testing::FileSystem::Ext2, 1 << 20, disk, [&]() -> std::string {
            std::string problems;
            for (const bool inPlace : {true, false}) {
                const std::string path = inPlace ? "in place: " : "by rename: ";
                std::filesystem::remove(disk / "link.mat");
                std::filesystem::remove(disk / "filler");
                save(file, before);
                if (inPlace) std::filesystem::create_hard_link(file, disk / "link.mat");
                const std::string bytes = testing::readBytes(file);
                // 100 KB free: no room for them on this disk.
                struct statvfs vfs {};
                ::statvfs(disk.c_str(), &vfs);
                const std::size_t left = 100 * 1024;
                std::ofstream(disk / "filler", std::ios::binary)
                    << std::string(vfs.f_bfree * vfs.f_frsize - left, 'x');
                try {
                    save(file, larger);
                    problems += path + "saved on a full disk\n";
                } catch (const RuntimeError& e) {
                    if (std::string(e.what()).find("No space left on device") ==
                        std::string::npos) {
                        problems += path + e.what() + "\n";
                    }
                }
                if (testing::readBytes(file) != bytes) problems += path + "the old file changed\n";
                std::vector<std::string> names;
                for (const auto& e : std::filesystem::directory_iterator(disk)) {
                    names.push_back(e.path().filename().string());
                }
                std::sort(names.begin(), names.end());
                const std::vector<std::string> expected =
                    inPlace ? std::vector<std::string>{"data.mat", "filler", "link.mat",
                                                       "lost+found"}
                            : std::vector<std::string>{"data.mat", "filler", "lost+found"};
                if (names != expected) problems += path + "something was left behind\n";
            }
            return problems;
        });
    if (!result.skipped.empty()) {
        GTEST_SKIP() << "cannot mount ext2 here (" << result.skipped << ")";
    }
    EXPECT_EQ(result.answer, "");
}

// The same file system, and an old file with holes (a run of zeros that takes no blocks):
// rewritten in place, the holes take space too. With room for the kept copy (on the same disk
// here) but not for the holes as well, the save fails before a byte of the file changes.
TEST_F(SaveFailure, AFullDiskCountsTheHolesOfASparseOldFile) {
    const std::filesystem::path disk = path("disk");
    const std::filesystem::path file = disk / "data.mat";
    const std::vector<Variable> before = {{"param", Value::zeros(100, 600)}};  // 480 KB
    const std::vector<Variable> after = {{"param", Value::matrix(100, 600, std::vector(60000, 0.5))}};
    save(path("old.mat"), before);
    const std::string bytes = readBytes(path("old.mat"));
    const qm::testing::MountedResult result = qm::testing::onMountedFolder(
        qm::testing::FileSystem::Ext2, 4 << 20, disk, [&]() -> std::string {
            ::setenv("XDG_STATE_HOME", (disk / "state").c_str(), 1);
            // The old file as a sparse one: its blocks of zeros left out.
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            constexpr std::size_t kBlock = 4096;
            for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
                const std::string part = bytes.substr(at, kBlock);
                if (part.find_first_not_of('\0') == std::string::npos) continue;
                if (::pwrite(fd, part.data(), part.size(), static_cast<off_t>(at)) !=
                    static_cast<ssize_t>(part.size())) {
                    return "the sparse file could not be written";
                }
            }
            if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 || ::close(fd) != 0) {
                return "the sparse file could not be completed";
            }
            struct stat st {};
            ::stat(file.c_str(), &st);
            if (st.st_blocks * 512 >= static_cast<off_t>(bytes.size()) / 2) {
                return "the old file has no holes";
            }
            std::filesystem::create_hard_link(file, disk / "link.mat");
            // 700 KB left: room for the new contents once, not twice.
            struct statvfs vfs {};
            ::statvfs(disk.c_str(), &vfs);
            std::ofstream(disk / "filler", std::ios::binary)
                << std::string(vfs.f_bfree * vfs.f_frsize - 700 * 1024, 'x');
            std::string problems;
            try {
                save(file, after);
                problems += "saved on a full disk\n";
            } catch (const RuntimeError& e) {
                if (std::string(e.what()).find("No space left on device") == std::string::npos ||
                    std::string(e.what()).find("damaged") != std::string::npos) {
                    problems += std::string(e.what()) + "\n";
                }
            }
            if (readBytes(file) != bytes) problems += "the old file changed\n";
            return problems;
        });
    if (!result.skipped.empty()) {
        GTEST_SKIP() << "cannot mount ext2 here (" << result.skipped << ")";
    }
    EXPECT_EQ(result.answer, "");
}

TEST_F(SaveFailure, ADirectoryInThePlaceOfTheFileIsKept) {
    const auto folder = path("folder.mat");
    std::filesystem::create_directory(folder);
    EXPECT_THROW(save(folder, {{"x", Value::scalar(1)}}), RuntimeError);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    std::filesystem::remove(folder);
    expectUntouched();
}

TEST_F(SaveFailure, AValueThatCannotBeWrittenKeepsTheOldFile) {
    for (const auto& variables : std::vector<std::vector<Variable>>{
             {{"param", Value::cellRow({Value::text("IDLE")})}, {"tmax", Value()}},
             {{"", Value::scalar(1)}},
         }) {
        try {
            save(target_, variables);
            ADD_FAILURE() << "saved";
        } catch (const RuntimeError& e) {
            EXPECT_THAT(e.what(), StartsWith(prefix()));
        }
        expectUntouched();
    }
}

TEST_F(SaveFailure, ASuccessfulSaveLeavesOnlyTheTarget) {
    save(target_, bigState());
    EXPECT_EQ(entries(dir()), std::vector<std::string>{"DATA2.MAT"});
    EXPECT_EQ(load(target_).variables(), bigState());
}

}  // namespace
}  // namespace qm::matfile

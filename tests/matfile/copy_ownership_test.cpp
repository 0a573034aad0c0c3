// The copy that a save cut short in place keeps belongs to its file alone: another file that has
// the same device and inode numbers by now never finds, names or removes it; the file finds it
// whatever device number its disk comes back under; and copies kept by earlier versions, named by
// those numbers, are never taken for a file's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

std::vector<Variable> contents(const std::string& who) {
    return {{"param", Value::cellRow({Value::text(who), Value::zeros(50, 60)})},
            {"tmax", Value::text(who)}};
}

const std::vector<Variable> kOld = contents("old");
const std::vector<Variable> kFirst = contents("first");
const std::vector<Variable> kOther = contents("other");
const std::vector<Variable> kLater = contents("later");

std::string loadMessage(const fs::path& file) {
    return loadError([&] { load(file); });
}

struct stat statOf(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st;
}

// A save of `variables` to `file`, a file with a second hard link, that fails as it writes the
// valid header last, or that is killed as it copies the contents: the file is left damaged and
// its new contents kept. The message of the save, or else of a load of the file.
std::string damage(const fs::path& file, const std::vector<Variable>& variables,
                   bool killed = false) {
    fs::create_hard_link(file, file.string() + "-link");
    save(file.parent_path() / "bytes.mat", variables);
    const std::string bytes = testing::readBytes(file.parent_path() / "bytes.mat");
    fs::remove(file.parent_path() / "bytes.mat");
    const auto cutShort = [&] {
        try {
            replaceFile(
                file, [&](int fd) { testing::writeBytes(fd, bytes); },
                [&](std::string_view step) {
                    if (killed && step == "copy") ::raise(SIGKILL);
                    return step == "header" ? EIO : 0;
                });
        } catch (const RuntimeError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    std::string message;
    if (killed) {
        qm::testing::inChildProcess(cutShort);
        message = loadMessage(file);
    } else {
        message = cutShort();
    }
    fs::remove(file.string() + "-link");
    return message;
}

class CopyOwnership : public MatFileTest {};

// On ext2, which gives a freed inode to the next file made in its folder: the user removes a
// damaged file, whose save failed or was killed, meaning to load its copy later, and another
// file takes the inode.
TEST_F(CopyOwnership, AFileThatTakesTheInodeOfARemovedDamagedFileNeverTouchesItsCopy) {
    const fs::path disk = path("disk");
    const auto saveOther = [](const fs::path& file) { save(file, kOther); };
    const struct {
        const char* name;
        const char* file;
        std::function<void(const fs::path& file)> make;  // the file that takes the inode
        // What is done with it then; what went wrong, one line each.
        std::function<std::string(const fs::path& file, const fs::path& copy)> then;
    } cases[] = {
        {"a MAT-file, saved over in place", "other.mat", saveOther,
         [](const fs::path& file, const fs::path&) {
             fs::create_hard_link(file, file.string() + "-second");
             save(file, kLater);
             return holds(file, kLater) ? "" : "the file does not hold its save\n";
         }},
        {"a MAT-file of the same name, replaced by rename and then saved over in place", "t.mat",
         saveOther,
         [](const fs::path& file, const fs::path&) {
             save(file, kLater);
             fs::create_hard_link(file, file.string() + "-second");
             save(file, kOther);
             return holds(file, kOther) ? "" : "the file does not hold its save\n";
         }},
        {"a MAT-file, replaced by rename", "other.mat", saveOther,
         [](const fs::path& file, const fs::path&) {
             save(file, kLater);
             return holds(file, kLater) ? "" : "the file does not hold its save\n";
         }},
        {"a MAT-file, damaged in turn", "other.mat", saveOther,
         [](const fs::path& file, const fs::path& copy) -> std::string {
             const fs::path own = keptCopyIn(damage(file, kLater));
             const std::string refusal = loadMessage(file);
             if (own.empty() || own == copy || keptCopyIn(refusal) != own) {
                 return "the damaged file does not name a copy of its own: " + refusal + "\n";
             }
             return holds(own, kLater) ? "" : "its own copy does not hold its save\n";
         }},
        {"a text file, loaded", "notes.txt",
         [](const fs::path& file) { testing::writeBytes(file, "tmax = 1.5;\n"); },
         [](const fs::path& file, const fs::path& copy) -> std::string {
             const std::string refusal = loadMessage(file);
             return refusal.find(copy.string()) == std::string::npos
                        ? ""
                        : "the text file is refused naming the copy: " + refusal + "\n";
         }},
    };
    const qm::testing::MountedResult result =
        qm::testing::onMountedFolder(qm::testing::FileSystem::Ext2, 8 << 20, disk, [&] {
            std::string problems;
            for (const bool killed : {false, true}) {
                for (const auto& c : cases) {
                    const std::string how =
                        std::string(killed ? "killed, " : "failed, ") + c.name + ": ";
                    // One try of the row; empty where the file did not take the freed inode.
                    const auto attempt = [&]() -> std::optional<std::string> {
                        for (const auto& entry : fs::directory_iterator(disk)) {
                            if (entry.path().filename() != "lost+found") {
                                fs::remove_all(entry.path());
                            }
                        }
                        fs::remove_all(keptCopies());
                        const fs::path damaged = disk / "t.mat";
                        save(damaged, kOld);
                        const ino_t inode = statOf(damaged).st_ino;
                        const fs::path copy = keptCopyIn(damage(damaged, kFirst, killed));
                        if (copy.empty() || keptCopyIn(loadMessage(damaged)) != copy) {
                            return how + "the damaged file names no copy: " +
                                   loadMessage(damaged) + "\n";
                        }
                        fs::remove(damaged);
                        const fs::path file = disk / c.file;
                        if (qm::testing::makeOnInode(file, inode, c.make) != inode) {
                            return std::nullopt;
                        }
                        std::string wrong = c.then(file, copy);
                        if (!wrong.empty()) wrong = how + wrong;
                        if (!holds(copy, kFirst)) {
                            wrong += how + "the copy of the removed file is gone\n";
                        }
                        return wrong;
                    };
                    std::optional<std::string> row = attempt();
                    for (int again = 0; !row && again < qm::testing::kInodeTries - 1; ++again) {
                        row = attempt();
                    }
                    problems += row ? *row : how + "the file never took the freed inode\n";
                }
            }
            return problems;
        });
    if (!result.skipped.empty()) {
        GTEST_SKIP() << "cannot mount ext2 here (" << result.skipped << ")";
    }
    EXPECT_EQ(result.answer, "");
}

// A copy of a damaged file, made with cp as a natural backup, carries the file's mark: its load
// names the kept copy, but nothing done with it, a save to it that ends however it ends included,
// removes that copy or puts other contents under its name. The damaged file still names its
// copy, which still holds its contents.
TEST_F(CopyOwnership, ACopyOfADamagedFileNeverTakesItsKeptCopy) {
    const fs::path file = path("f.mat");
    const fs::path backup = path("g.mat");
    const struct {
        const char* name;
        // What is done with the backup; what went wrong, one line each.
        std::function<std::string(const fs::path& copy)> then;
    } cases[] = {
        {"saved, replaced by rename",
         [&](const fs::path&) {
             save(backup, kOther);
             return holds(backup, kOther) ? "" : "the backup does not hold its save\n";
         }},
        {"saved in place (a second hard link)",
         [&](const fs::path&) {
             fs::create_hard_link(backup, path("g-second.mat"));
             save(backup, kOther);
             fs::remove(path("g-second.mat"));
             return holds(backup, kOther) ? "" : "the backup does not hold its save\n";
         }},
        {"saved in place, the save killed once it has marked the backup",
         [&](const fs::path& copy) -> std::string {
             const std::string refusal = damage(backup, kOther, true);
             const fs::path own = keptCopyIn(refusal);
             if (own.empty() || own == copy || !holds(own, kOther)) {
                 return "the backup does not name a copy of its own: " + refusal + "\n";
             }
             return "";
         }},
        {"saved in place, the save failing as it writes the header last",
         [&](const fs::path& copy) -> std::string {
             const std::string message = damage(backup, kOther);
             const fs::path own = keptCopyIn(message);
             if (own.empty() || own == copy || keptCopyIn(loadMessage(backup)) != own ||
                 !holds(own, kOther)) {
                 return "the backup does not name a copy of its own: " + message + "\n";
             }
             save(backup, kLater);  // and saved again, whole: its own copy goes
             return fs::exists(own) ? "the backup's own copy stayed after its next save\n" : "";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& p : {file, backup}) fs::remove(p);
        fs::remove_all(keptCopies());
        save(file, kOld);
        const fs::path copy = keptCopyIn(damage(file, kFirst, true));
        ASSERT_FALSE(copy.empty()) << loadMessage(file);
        fs::copy_file(file, backup);
        EXPECT_EQ(keptCopyIn(loadMessage(backup)), copy) << loadMessage(backup);
        EXPECT_EQ(c.then(copy), "");
        EXPECT_EQ(keptCopyIn(loadMessage(file)), copy) << loadMessage(file);
        EXPECT_TRUE(holds(copy, kFirst)) << "the copy of the damaged file lost its contents";
    }
}

// The disk of a damaged file is taken away and comes back under another device number (here:
// the same image through another loop device): the file still names its copy, and its next save
// removes it.
TEST_F(CopyOwnership, ADamagedFileFindsItsCopyUnderAnotherDeviceNumber) {
    const fs::path disk = path("disk");
    const fs::path image = path("disk.img");
    const qm::testing::MountedResult result = qm::testing::withOwnMounts([&]() -> std::string {
        const std::string skipped = "\x01skipped: ";
        {
            const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::ftruncate(fd, 8 << 20) != 0) return skipped + "no image file";
            ::close(fd);
        }
        if (!qm::testing::detail::runsQuietly({"mkfs.ext2", "-q", "-F", image.c_str()})) {
            return skipped + "mkfs.ext2 is missing or failed";
        }
        fs::create_directories(disk);
        // Each loop device stays attached while its descriptor is open, so that the second
        // mount goes through another one.
        std::vector<int> loops;
        const auto plugIn = [&]() -> bool {
            std::string device;
            const int loop = qm::testing::detail::attachLoop(image, device);
            if (loop < 0) return false;
            loops.push_back(loop);
            return ::mount(device.c_str(), disk.c_str(), "ext2", 0, nullptr) == 0;
        };
        if (!plugIn()) return skipped + "no loop device, or ext2 cannot be mounted";
        const fs::path file = disk / "t.mat";
        save(file, kOld);
        const fs::path copy = keptCopyIn(damage(file, kFirst));
        const dev_t before = statOf(file).st_dev;
        ::umount2(disk.c_str(), 0);
        if (!plugIn()) return skipped + "no second loop device";
        std::string problems;
        if (statOf(file).st_dev == before) problems += "the device number did not change\n";
        const std::string refusal = loadMessage(file);
        if (copy.empty() || keptCopyIn(refusal) != copy || !holds(copy, kFirst)) {
            problems += "the damaged file does not name its copy: " + refusal + "\n";
        }
        save(file, kLater);
        if (!holds(file, kLater)) problems += "the next save did not take\n";
        if (!copy.empty() && fs::exists(copy)) problems += "the next save left the copy\n";
        ::umount2(disk.c_str(), MNT_DETACH);
        for (const int loop : loops) ::close(loop);
        return problems;
    });
    if (!result.skipped.empty()) {
        GTEST_SKIP() << "cannot mount ext2 here (" << result.skipped << ")";
    }
    EXPECT_EQ(result.answer, "");
}

// Where earlier versions kept copies, named by the file's name and its device and inode numbers:
// in the folder for kept copies, beside the file, and in the folder for temporary files. A file
// that an earlier version left marked is refused with the folder to look in; none of those
// copies is named as its own, and no save removes them.
TEST_F(CopyOwnership, CopiesOfEarlierVersionsAreNeverTakenForAFilesOwn) {
    const fs::path temporaries = path("tmp");
    fs::create_directories(temporaries);
    fs::create_directories(keptCopies());
    const char* previous = std::getenv("TMPDIR");
    const std::string restore = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", temporaries.c_str(), 1);

    const fs::path file = path("t.mat");
    save(file, kOld);
    const struct stat st = statOf(file);
    const std::string dev = std::to_string(st.st_dev);
    const std::string ino = std::to_string(st.st_ino);
    const std::vector<fs::path> earlier = {
        keptCopies() / ("t.mat." + dev + "-" + ino + ".mat"),
        path(".t.mat.new"),
        temporaries / (".t.mat." + dev + "." + ino + ".new"),
    };
    for (const fs::path& copy : earlier) save(copy, kFirst);
    // The mark earlier versions wrote over the header of a file they rewrote in place.
    std::string bytes = testing::readBytes(file);
    std::string mark = "MAT-file being saved: incomplete until its save finishes";
    mark.resize(124, ' ');
    mark.append(4, '\0');
    bytes.replace(0, mark.size(), mark);
    testing::writeBytes(file, bytes);

    const std::string refusal = loadMessage(file);
    EXPECT_EQ(refusal, "Unable to read file '" + file.string() +
                           "': the file is damaged (a save to it did not finish); an earlier "
                           "version of the program may have kept its complete new contents in "
                           "the folder '" + keptCopies().string() + "'.");
    save(file, kLater);  // replaced by rename
    fs::create_hard_link(file, path("t-link.mat"));
    save(file, kOther);  // in place
    EXPECT_TRUE(holds(file, kOther));
    for (const fs::path& copy : earlier) {
        EXPECT_THAT(refusal, ::testing::Not(::testing::HasSubstr(copy.string())));
        EXPECT_TRUE(holds(copy, kFirst)) << copy;
    }
    if (previous != nullptr) {
        ::setenv("TMPDIR", restore.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

}  // namespace
}  // namespace qm::matfile

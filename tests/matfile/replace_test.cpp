// Saving over what a path already names: which file takes the new contents, what stays a link,
// and what keeps its mode, its links and its owner; what is refused, and left as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "matfile_fixture.h"
#include "support/child_process.h"
#include "support/mounted_folder.h"
#include "runtime/matfile/matfile.h"
#include "level5_builder.h"
#include "runtime/files/replace.h"

namespace qm::matfile {
namespace {

using files::replaceFile;

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

const std::vector<Variable> kOld = {{"old", Value::text("previous contents")}};
const std::vector<Variable> kNew = {{"param", Value::text("new")}, {"CONT", Value::scalar(1)}};

mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

struct stat lstatOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) st.st_mode = 0;
    return st;
}

// An old data file of this mode.
void oldFile(const fs::path& p, mode_t mode = 0644) {
    save(p, kOld);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

void link(const fs::path& to, const fs::path& at) { fs::create_symlink(to, at); }

void fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }

void socketAt(const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(p.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, p.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".tmp") found.push_back(e.path().filename().string());
    }
    return found;
}

class SaveOver : public MatFileTest {
public:
    using MatFileTest::path;  // for the situations of the table

protected:
    std::string saved(const std::string& name) {
        try {
            save(path(name), kNew);
            return {};
        } catch (const RuntimeError& e) {
            return e.what();
        }
    }
    std::string refusal(const std::string& name, const std::string& reason) {
        return "Unable to write file '" + path(name).string() + "': " + reason + ".";
    }
    // `name` is refused with `reason`, and what was there is still there, untouched.
    void expectRefused(const std::string& name, const std::string& reason) {
        const struct stat before = lstatOf(path(name));
        EXPECT_EQ(saved(name), refusal(name, reason));
        const struct stat after = lstatOf(path(name));
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(temporaries(dir()), std::vector<std::string>{});
    }
};

// Each situation: what the folder holds, the name saved to, and then either the refusal or the
// file that takes the new contents, with the link that must stay, its link count and its mode.
TEST_F(SaveOver, EachSituationReplacesTheRightFileAndKeepsWhatTheUserSet) {
    const fs::path absoluteTarget = path("sub") / "real.mat";
    const struct {
        const char* name;
        std::function<void(SaveOver&)> prepare;
        std::string saveAs;
        std::string refusal;  // empty: saved
        std::vector<std::string> holders;
        std::string staysLink;
        nlink_t links;
        mode_t mode;  // 0: a new file's
    } cases[] = {
        {"a new file", [](SaveOver&) {}, "new.mat", "", {"new.mat"}, "", 1, 0},
        {"an existing file", [](SaveOver& t) { oldFile(t.path("old.mat")); }, "old.mat", "",
         {"old.mat"}, "", 1, 0644},
        {"a private file", [](SaveOver& t) { oldFile(t.path("own.mat"), 0600); }, "own.mat", "",
         {"own.mat"}, "", 1, 0600},
        {"a file for its group", [](SaveOver& t) { oldFile(t.path("grp.mat"), 0640); }, "grp.mat",
         "", {"grp.mat"}, "", 1, 0640},
        {"a relative symbolic link",
         [](SaveOver& t) {
             oldFile(t.path("real.mat"), 0640);
             link("real.mat", t.path("link.mat"));
         },
         "link.mat", "", {"real.mat", "link.mat"}, "link.mat", 1, 0640},
        {"an absolute symbolic link",
         [&](SaveOver& t) {
             fs::create_directory(t.path("sub"));
             oldFile(absoluteTarget, 0600);
             link(absoluteTarget, t.path("abs.mat"));
         },
         "abs.mat", "", {"sub/real.mat"}, "abs.mat", 1, 0600},
        {"a chain of links",
         [](SaveOver& t) {
             fs::create_directory(t.path("sub"));
             oldFile(t.path("sub/last.mat"), 0640);
             link("sub/last.mat", t.path("middle.mat"));
             link("middle.mat", t.path("first.mat"));
         },
         "first.mat", "", {"sub/last.mat"}, "first.mat", 1, 0640},
        {"a link to a missing target",
         [](SaveOver& t) { link("created.mat", t.path("dangling.mat")); }, "dangling.mat", "",
         {"created.mat"}, "dangling.mat", 1, 0},
        {"a hard link",
         [](SaveOver& t) {
             oldFile(t.path("one.mat"), 0640);
             fs::create_hard_link(t.path("one.mat"), t.path("two.mat"));
         },
         "one.mat", "", {"one.mat", "two.mat"}, "", 2, 0640},
        {"a name without an extension", [](SaveOver&) {}, "run1", "", {"run1.mat"}, "", 1, 0},
        {"a name with another extension", [](SaveOver&) {}, "set.dat", "", {"set.dat"}, "", 1, 0},
        {"a write-protected file", [](SaveOver& t) { oldFile(t.path("ref.mat"), 0444); },
         "ref.mat", "Permission denied", {}, "", 1, 0},
        {"a directory", [](SaveOver& t) { fs::create_directory(t.path("folder.mat")); },
         "folder.mat", "it is a directory, not a regular file", {}, "", 1, 0},
        {"a FIFO", [](SaveOver& t) { fifo(t.path("pipe.mat")); }, "pipe.mat",
         "it is a FIFO (named pipe), not a regular file", {}, "", 1, 0},
        {"a socket", [](SaveOver& t) { socketAt(t.path("sock.mat")); }, "sock.mat",
         "it is a socket, not a regular file", {}, "", 1, 0},
        {"a link to a FIFO",
         [](SaveOver& t) {
             fifo(t.path("fifo"));
             link("fifo", t.path("to-fifo.mat"));
         },
         "to-fifo.mat", "it is a FIFO (named pipe), not a regular file", {}, "", 1, 0},
        {"a loop of links",
         [](SaveOver& t) {
             link("b.mat", t.path("a.mat"));
             link("a.mat", t.path("b.mat"));
         },
         "a.mat", "Too many levels of symbolic links", {}, "", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        c.prepare(*this);
        if (!c.refusal.empty()) {
            expectRefused(c.saveAs, c.refusal);
            continue;
        }
        const ino_t inode = lstatOf(path(c.holders.front())).st_ino;
        EXPECT_EQ(saved(c.saveAs), "");
        for (const std::string& holder : c.holders) EXPECT_TRUE(holds(path(holder), kNew)) << holder;
        const struct stat st = lstatOf(path(c.holders.front()));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, c.links);
        EXPECT_EQ(st.st_mode & 07777, c.mode == 0 ? newFileMode() : c.mode);
        if (c.links > 1) { EXPECT_EQ(st.st_ino, inode); }  // still the one file of both names
        if (!c.staysLink.empty()) { EXPECT_TRUE(fs::is_symlink(path(c.staysLink))); }
        EXPECT_EQ(temporaries(dir()), std::vector<std::string>{});
        if (fs::exists(path("sub"))) {
            EXPECT_EQ(temporaries(path("sub")), std::vector<std::string>{});
        }
    }
    // The name as typed stays free when ".mat" is added.
    EXPECT_FALSE(fs::exists(path("run1")));
}

TEST_F(SaveOver, ADeviceNodeIsRefusedAndStaysADevice) {
    // The same device as /dev/null, made here so that no real device is at stake.
    if (::mknod(path("null.mat").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here (" << std::strerror(errno)
                     << "): it needs root's privileges";
    }
    expectRefused("null.mat", "it is a character device, not a regular file");
    EXPECT_TRUE(fs::is_character_file(path("null.mat")));
}

TEST_F(SaveOver, AFileOfAnotherUserKeepsItsOwnerWherePrivilegesAllow) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    oldFile(path("theirs.mat"), 0640);
    ASSERT_EQ(::chown(path("theirs.mat").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(saved("theirs.mat"), "");
    const struct stat st = lstatOf(path("theirs.mat"));
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(holds(path("theirs.mat"), kNew));
}

TEST_F(SaveOver, AFileMountedOverTheTargetIsWrittenInPlace) {
    oldFile(path("data.mat"));
    save(path("mounted.mat"), {{"mounted", Value::text("over data.mat")}});
    const qm::testing::MountedResult result = qm::testing::withOwnMounts([&]() -> std::string {
        if (::mount(path("mounted.mat").c_str(), path("data.mat").c_str(), nullptr, MS_BIND,
                    nullptr) != 0) {
            return qm::testing::detail::kSkipped +
                   std::string("a file cannot be mounted over another (") +
                   std::strerror(errno) + ")";
        }
        const std::string error = saved("data.mat");
        return error.empty() && holds(path("data.mat"), kNew) ? "" : "not saved: " + error;
    });
    if (!result.skipped.empty()) GTEST_SKIP() << result.skipped;
    EXPECT_EQ(result.answer, "");
    // The file that was mounted took the new contents; the one beneath it did not change.
    EXPECT_TRUE(holds(path("mounted.mat"), kNew));
    EXPECT_TRUE(holds(path("data.mat"), kOld));
    EXPECT_EQ(temporaries(dir()), std::vector<std::string>{});
}

// While they are written, temporary files are the user's alone, and so is a copy that a message
// may name, even under the umask 000 and over a file that everyone may write.
TEST_F(SaveOver, TemporaryFilesAndKeptCopiesAreTheUsersAloneWhateverTheUmask) {
    const std::string bytes = [&] {
        save(path("new.mat"), kNew);
        return qm::matfile::testing::readBytes(path("new.mat"));
    }();
    const qm::testing::ChildResult child = qm::testing::inChildProcess([&]() -> std::string {
        ::umask(0);
        std::string modes;
        const auto note = [&](const fs::path& folder, const std::string& extension) {
            for (const auto& e : fs::directory_iterator(folder)) {
                if (e.path().extension() != extension) continue;
                char octal[8];
                std::snprintf(octal, sizeof octal, "%o", lstatOf(e.path()).st_mode & 07777);
                modes += e.path().filename().string() + " " + octal + "\n";
            }
        };
        // By rename through a named temporary file: looked at once it holds everything.
        oldFile(path("shared.mat"), 0666);
        replaceFile(
            path("shared.mat"),
            [&](int fd) { qm::matfile::testing::writeBytes(fd, bytes); },
            [&](std::string_view step) {
                if (step == "open unnamed temporary") return EOPNOTSUPP;
                if (step == "set owner") note(dir(), ".tmp");
                return 0;
            });
        // In place: the kept copy and its folder, looked at as the file is made invalid.
        fs::create_hard_link(path("shared.mat"), path("second.mat"));
        replaceFile(
            path("shared.mat"),
            [&](int fd) { qm::matfile::testing::writeBytes(fd, bytes); },
            [&](std::string_view step) {
                if (step == "mark") {
                    note(keptCopies().parent_path(), "");
                    note(keptCopies(), ".mat");
                }
                return 0;
            });
        return modes;
    });
    EXPECT_THAT(child.answer,
                ::testing::MatchesRegex("\\.shared\\.mat\\.[0-9a-f]{16}\\.tmp 600\n"
                                        "quillmere 700\n"
                                        "shared\\.mat\\.[0-9a-f]{16}\\.mat 600\n"));
    EXPECT_EQ(lstatOf(path("shared.mat")).st_mode & 07777, 0666u);
}

// FAT keeps no owners and no permission bits, and refuses to set them: a save there goes
// without them, creating a file and saving over it.
TEST_F(SaveOver, AFileSystemWithoutPermissionBitsStillSaves) {
    const fs::path disk = path("fat");
    std::string skipped;
    for (const auto kind : {qm::testing::FileSystem::Vfat, qm::testing::FileSystem::FuseFat}) {
        SCOPED_TRACE(qm::testing::nameOf(kind));
        const qm::testing::MountedResult result =
            qm::testing::onMountedFolder(kind, 4 << 20, disk, [&]() -> std::string {
                std::string problems;
                for (const auto& contents : {kOld, kNew}) {
                    try {
                        save(disk / "data.mat", contents);
                    } catch (const RuntimeError& e) {
                        problems += std::string(e.what()) + "\n";
                    }
                    if (!holds(disk / "data.mat", contents)) problems += "not saved\n";
                }
                if (!temporaries(disk).empty()) problems += "a temporary file was left\n";
                return problems;
            });
        skipped += result.skipped.empty() ? "" : result.skipped + "; ";
        EXPECT_EQ(result.answer, "");
    }
    if (skipped.size() > 2 && skipped.find("; ") != skipped.rfind("; ")) {
        GTEST_SKIP() << "cannot mount FAT here (" << skipped << ")";
    }
}

TEST_F(SaveOver, LoadingANameWithoutExtensionFindsTheFileThatSavingMade) {
    save(path("run1"), kNew);
    EXPECT_TRUE(holds(path("run1"), kNew));  // reads run1.mat
    // A file of exactly the name typed is read before the one with ".mat".
    save(path("run2"), kOld);
    save(path("run2.dat"), kNew);
    fs::rename(path("run2.dat"), path("run2"));
    EXPECT_TRUE(holds(path("run2"), kNew));
    EXPECT_TRUE(holds(path("run2.mat"), kOld));
    // A name with an extension is never completed, and a missing one is named as typed.
    EXPECT_THROW(load(path("run1.dat")), RuntimeError);
    try {
        load(path("missing"));
        ADD_FAILURE() << "loaded";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unable to read file '" + path("missing").string() +
                                                  "': ",
                                              0),
                  0u)
            << e.what();
    }
}

TEST_F(SaveOver, ExtensionRule) {
    const struct {
        fs::path given, saved;
    } cases[] = {
        {"run1", "run1.mat"},       {"dir.v2/run1", "dir.v2/run1.mat"}, {"a.MAT", "a.MAT"},
        {"set.dat", "set.dat"},     {"run1.", "run1."},                 {".hidden", ".hidden.mat"},
        {"dir/", "dir/"},           {".", "."},                         {"..", ".."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(withMatExtension(c.given), c.saved) << c.given;
}

// --- as an ordinary user ------------------------------------------------------------------------

// What a child process, running as the unprivileged user with its own temporary folder, reports
// of `body`: "" when all went as expected, else what did not.
struct ChildReport {
    bool ran = false;
    std::string problems;
};

// Their folder for kept copies is in `temporaryFolder` too, unless `stateFolder` names another.
ChildReport asUnprivilegedUser(const fs::path& temporaryFolder,
                               const std::function<std::string()>& body,
                               const fs::path& stateFolder = {}) {
    constexpr const char* kStillRoot = "\x01";  // could not drop root's privileges
    const qm::testing::ChildResult child = qm::testing::inChildProcess([&]() -> std::string {
        ::setenv("TMPDIR", temporaryFolder.c_str(), 1);
        ::setenv("XDG_STATE_HOME",
                 (stateFolder.empty() ? temporaryFolder / "state" : stateFolder).c_str(), 1);
        if (::geteuid() != 0 || (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0)) {
            return body();
        }
        return kStillRoot;
    });
    if (!child.started || child.answer == kStillRoot) return {};
    std::string report = child.answer;
    if (child.signal != 0) report += "the child process died";
    return {true, report};
}

TEST_F(SaveOver, AnOrdinaryUserMaySaveWhatTheyMayWriteAndNothingElse) {
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? kNobody : ::geteuid();
    const gid_t group = root ? kNobody : ::getegid();
    const struct {
        const char* name;
        mode_t folderMode;
        bool folderTheirs;
        mode_t fileMode;
        bool fileTheirs;
        std::string refusal;  // empty: saved into the same file
    } cases[] = {
        {"a write-protected file in a folder they may write", 0755, true, 0444, true,
         "Permission denied"},
        {"another user's file in a folder they may write", 0755, true, 0644, false,
         "Permission denied"},
        {"their file in a folder they may not write", 0555, true, 0644, true, ""},
        {"their private file in a folder they may not write", 0555, true, 0600, true, ""},
        {"another user's shared file in a shared folder with the sticky bit", 01777, false, 0666,
         false, ""},
        // A rename would make the new file theirs: it is written in place, and stays the owner's.
        {"another user's shared file in a folder they may write", 0777, false, 0666, false, ""},
    };
    const fs::path scratch = path("tmp");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!root && !(c.folderTheirs && c.fileTheirs)) continue;  // no other user to play
        fs::remove_all(path("f"));
        fs::remove_all(scratch);
        fs::create_directories(path("f"));
        fs::create_directories(scratch);
        const fs::path file = path("f") / "data.mat";
        oldFile(file, c.fileMode);
        if (root) {
            ASSERT_EQ(::chown(scratch.c_str(), user, group), 0);
            if (c.folderTheirs) { ASSERT_EQ(::chown(path("f").c_str(), user, group), 0); }
            if (c.fileTheirs) { ASSERT_EQ(::chown(file.c_str(), user, group), 0); }
        }
        ASSERT_EQ(::chmod(path("f").c_str(), c.folderMode), 0);
        const struct stat before = lstatOf(file);

        const ChildReport report = asUnprivilegedUser(scratch, [&]() -> std::string {
            try {
                save(file, kNew);
                return c.refusal.empty() ? "" : "saved";
            } catch (const RuntimeError& e) {
                const std::string expected =
                    "Unable to write file '" + file.string() + "': " + c.refusal + ".";
                return e.what() == expected ? "" : e.what();
            }
        });
        if (!report.ran) {
            GTEST_SKIP() << "cannot drop root's privileges to user " << kNobody
                         << " here, so the cases of an ordinary user cannot be tried";
        }
        EXPECT_EQ(report.problems, "");
        ::chmod(path("f").c_str(), 0755);
        const struct stat after = lstatOf(file);
        EXPECT_TRUE(holds(file, c.refusal.empty() ? kNew : kOld));
        EXPECT_EQ(after.st_ino, before.st_ino);  // the same file
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(temporaries(path("f")), std::vector<std::string>{});
        EXPECT_EQ(temporaries(scratch), std::vector<std::string>{});
    }
}

// Where the folder may not be written, the new contents are written in the folder for kept
// copies; one that cannot be made is named, and nothing changes.
TEST_F(SaveOver, AFolderForKeptCopiesThatCannotBeMadeIsNamed) {
    fs::create_directories(path("f"));
    const fs::path file = path("f") / "data.mat";
    oldFile(file);
    save(path("plain"), kOld);  // a file where a folder would have to be made
    const fs::path state = path("plain.mat") / "state";
    fs::create_directories(path("tmp"));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(path("tmp").c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chmod(path("f").c_str(), 0555), 0);
    const ChildReport report = asUnprivilegedUser(
        path("tmp"),
        [&]() -> std::string {
            try {
                save(file, kNew);
                return "saved";
            } catch (const RuntimeError& e) {
                return e.what();
            }
        },
        state);
    ::chmod(path("f").c_str(), 0755);
    if (!report.ran) GTEST_SKIP() << "cannot drop root's privileges here";
    EXPECT_EQ(report.problems, "Unable to write file '" + file.string() +
                                   "': the folder may not be written, and the folder for "
                                   "kept copies '" + (state / "quillmere").string() +
                                   "' could not be made (Not a directory).");
    EXPECT_TRUE(holds(file, kOld));
}

// A folder for kept copies that the user may not write (their own, 0500) is named as a full one
// is: whether the file is rewritten in place from the start (a second name) or because its folder
// may not be written. One that the user may write but not read (0300) cannot be flushed before
// the file is marked, nor its copies found again by the saves that are to remove them: it is
// named before anything is written there. Nothing changes.
TEST_F(SaveOver, AFolderForKeptCopiesThatMayNotBeWrittenOrReadIsNamed) {
    const fs::path file = path("f") / "data.mat";
    const fs::path state = path("tmp") / "state";
    const fs::path folder = state / "quillmere";
    const std::string notKept = "': its new contents could not be kept while it is rewritten "
                                "(the folder for kept copies '" + folder.string() +
                                "' may not be written: Permission denied).";
    const std::string notRead = "': the folder for kept copies '" + folder.string() +
                                "' may not be read: Permission denied.";
    const struct {
        const char* name;
        bool secondName;
        mode_t folderMode;
        mode_t keptCopiesMode;
        const std::string& message;  // after "Unable to write file '<file>"
    } cases[] = {
        {"a second hard link", true, 0755, 0500, notKept},
        {"a folder that may not be written", false, 0555, 0500, notKept},
        {"a folder for kept copies that may not be read", true, 0755, 0300, notRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(path("f").c_str(), 0755);
        ::chmod(folder.c_str(), 0700);
        fs::remove_all(path("f"));
        fs::remove_all(path("tmp"));
        fs::create_directories(path("f"));
        fs::create_directories(folder);
        oldFile(file);
        if (c.secondName) fs::create_hard_link(file, path("f") / "link.mat");
        for (const fs::path& p : {path("f"), path("tmp"), state, folder, file}) {
            if (::geteuid() == 0) { ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0); }
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.keptCopiesMode), 0);
        ASSERT_EQ(::chmod(path("f").c_str(), c.folderMode), 0);
        const ChildReport report = asUnprivilegedUser(path("tmp"), [&]() -> std::string {
            try {
                save(file, kNew);
                return "saved";
            } catch (const RuntimeError& e) {
                return e.what();
            }
        });
        if (!report.ran) GTEST_SKIP() << "cannot drop root's privileges here";
        EXPECT_EQ(report.problems, "Unable to write file '" + file.string() + c.message);
        ::chmod(path("f").c_str(), 0755);
        ::chmod(folder.c_str(), 0700);
        EXPECT_TRUE(holds(file, kOld));
        EXPECT_EQ(temporaries(path("f")), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

}  // namespace
}  // namespace qm::matfile

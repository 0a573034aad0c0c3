// What other users put in a shared folder (sticky, and everyone may write it, as the folder for
// temporary files) never turns a save or a load against the user: a link that another user made
// there is not followed, whatever the system is set to, and no name put there beforehand stops a
// save or is written through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "helpers/sweep_contents.h"
#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"

namespace qm::matfile {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr uid_t kUser = 60001;  // a user of no account, for the owner of a shared folder

const std::vector<Variable> kOld = {{"old", Value::text("previous contents")}};
const std::vector<Variable> kNew = {{"param", Value::text("new")}};

struct stat lstatOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) st.st_mode = 0;
    return st;
}

// A folder of `mode` that belongs to `owner`.
void folder(const fs::path& p, mode_t mode, uid_t owner) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// A symbolic link at `at` to `to` that belongs to `owner`.
void linkOf(const fs::path& to, const fs::path& at, uid_t owner) {
    fs::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
}

class SharedFolder : public MatFileTest {
protected:
    void SetUp() override {
        MatFileTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "only root may play other users' links";
    }
};

// Each link: where it is, whose it is, and whether a save and a load follow it. The user's file
// `mine/notes.mat` is what another user's link would lead them to; `mine/planted.mat` is where
// a dangling one would have them create a file.
TEST_F(SharedFolder, AnotherUsersLinkInASharedFolderIsNotFollowed) {
    const std::string refused =
        "it is a link that another user made in a shared folder; nothing was changed";
    const struct {
        const char* name;
        mode_t mode;       // of the folder `in`
        uid_t folderOwner;
        uid_t linkOwner;
        std::string to;    // what the link at in/results.mat names
        std::string saveAs;  // under in/
        bool followed;
    } cases[] = {
        {"another user's link to the user's file in a shared folder", 01777, 0, kNobody,
         "../mine/notes.mat", "results.mat", false},
        {"another user's dangling link in a shared folder", 01777, 0, kNobody,
         "../mine/planted.mat", "results.mat", false},
        {"another user's link to a folder of the user's, on the way", 01777, 0, kNobody, "../mine",
         "results.mat/notes.mat", false},
        {"the user's own link in a shared folder", 01777, 0, 0, "../mine/notes.mat",
         "results.mat", true},
        {"the folder owner's link in a shared folder", 01777, kUser, kUser, "../mine/notes.mat",
         "results.mat", true},
        {"the folder owner's dangling link in a shared folder", 01777, kUser, kUser,
         "../mine/planted.mat", "results.mat", true},
        {"another user's link in a folder without the sticky bit", 0777, 0, kNobody,
         "../mine/notes.mat", "results.mat", true},
        {"another user's link in a sticky folder that others may not write", 01775, kNobody,
         kUser, "../mine/notes.mat", "results.mat", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(path("mine"));
        save(path("mine") / "notes.mat", kOld);
        folder(path("in"), c.mode, c.folderOwner);
        linkOf(c.to, path("in") / "results.mat", c.linkOwner);
        const fs::path file = path("in") / c.saveAs;
        const bool dangling = c.to.ends_with("planted.mat");
        const fs::path reached = dangling ? path("mine") / "planted.mat" : path("mine") / "notes.mat";

        EXPECT_EQ(outcome([&] { save(file, kNew); }),
                  c.followed ? "done" : "Unable to write file '" + file.string() + "': " + refused + ".");
        EXPECT_TRUE(fs::is_symlink(path("in") / "results.mat"));
        if (c.followed) {
            EXPECT_TRUE(holds(reached, kNew));
            EXPECT_TRUE(holds(file, kNew));
        } else {
            EXPECT_TRUE(holds(path("mine") / "notes.mat", kOld));
            EXPECT_FALSE(fs::exists(path("mine") / "planted.mat"));
            EXPECT_EQ(outcome([&] { load(file); }),
                      "Unable to read file '" + file.string() + "': " + refused + ".");
        }
        // Nothing was left in either folder.
        for (const char* f : {"mine", "in"}) {
            for (const auto& e : fs::directory_iterator(path(f))) {
                EXPECT_NE(e.path().extension(), ".tmp") << e.path();
            }
        }
    }
}

// A link that the user made and that leads on through another user's link in a shared folder is
// refused there: every link on the way is judged.
TEST_F(SharedFolder, EveryLinkOnTheWayIsJudged) {
    fs::create_directories(path("mine"));
    save(path("mine") / "notes.mat", kOld);
    folder(path("in"), 01777, 0);
    linkOf("../mine/notes.mat", path("in") / "theirs.mat", kNobody);
    linkOf("in/theirs.mat", path("first.mat"), 0);
    EXPECT_EQ(outcome([&] { save(path("first.mat"), kNew); }),
              "Unable to write file '" + path("first.mat").string() +
                  "': it is a link that another user made in a shared folder; nothing was "
                  "changed.");
    EXPECT_TRUE(holds(path("mine") / "notes.mat", kOld));
}

// Another user, expecting a save of data.mat in a shared folder, puts there beforehand what they
// can foresee of its temporary names: FIFOs, folders, links to a file of the user's and to where
// a file would be made, and files of their own. The save, by the process they watched, is still
// made, and nothing they put there is written or followed.
TEST_F(SharedFolder, NamesPutInASharedFolderBeforehandNeitherStopNorTakeASave) {
    const fs::path helper = fs::path(QM_BIN_DIR) / "qm_save_file";
    const fs::path shared = path("shared");
    const fs::path victim = path("mine") / "victim.mat";
    folder(shared, 01777, 0);
    fs::create_directories(path("mine"));
    save(victim, kOld);
    const std::string victimBytes = testing::readBytes(victim);
    ASSERT_EQ(::chown(victim.c_str(), kUser, kUser), 0);
    folder(path("state"), 0700, kUser);
    const fs::path file = shared / "data.mat";
    const std::string planted = "planted by another user";

    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "temporary files named from the start" : "unnamed temporary files");
        fs::remove(file);
        save(file, sweep::contents("old"));
        ASSERT_EQ(::chown(file.c_str(), kUser, kUser), 0);
        const fs::path said = path("said.txt");
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        const pid_t saver = ::fork();
        if (saver == 0) {
            ::close(gate[1]);
            const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(out, 2);
            ::setenv("XDG_STATE_HOME", path("state").c_str(), 1);
            if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(3);
            char x;
            if (::read(gate[0], &x, 1) != 1) ::_exit(4);
            if (named) {
                ::execl(helper.c_str(), helper.c_str(), file.c_str(), "new", "named", nullptr);
            } else {
                ::execl(helper.c_str(), helper.c_str(), file.c_str(), "new", nullptr);
            }
            ::_exit(5);
        }
        ::close(gate[0]);
        // What can be foreseen: names made of the saving process's number and a count, and a
        // few of the form of random ones.
        std::vector<fs::path> names;
        for (int n = 0; n <= 150; ++n) {
            names.push_back(shared / (".data.mat." + std::to_string(saver) + "." +
                                      std::to_string(n) + ".tmp"));
        }
        for (const char* digits : {"0000000000000000", "0123456789abcdef", "ffffffffffffffff"}) {
            names.push_back(shared / (std::string(".data.mat.") + digits + ".tmp"));
        }
        for (std::size_t k = 0; k < names.size(); ++k) {
            const fs::path& p = names[k];
            switch (k % 5) {
                case 0: ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); break;
                case 1: fs::create_directory(p); break;
                case 2: fs::create_symlink(victim, p); break;
                case 3: fs::create_symlink(path("mine") / "created.mat", p); break;
                case 4: testing::writeBytes(p, planted); break;
            }
            ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
            if (k % 5 == 1 || k % 5 == 4) { ASSERT_EQ(::chmod(p.c_str(), 0777), 0); }
        }
        ASSERT_EQ(::write(gate[1], "x", 1), 1);
        ::close(gate[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(saver, &status, 0), saver);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << ": " << testing::readBytes(said);
        EXPECT_TRUE(holds(file, sweep::contents("new")));
        EXPECT_EQ(lstatOf(file).st_uid, kUser);
        EXPECT_EQ(testing::readBytes(victim), victimBytes);
        EXPECT_FALSE(fs::exists(path("mine") / "created.mat"));
        for (std::size_t k = 0; k < names.size(); ++k) {
            const fs::path& p = names[k];
            const struct stat st = lstatOf(p);
            EXPECT_EQ(st.st_uid, kNobody) << p;
            switch (k % 5) {
                case 0: EXPECT_TRUE(S_ISFIFO(st.st_mode)) << p; break;
                case 1: EXPECT_TRUE(S_ISDIR(st.st_mode) && fs::is_empty(p)) << p; break;
                case 2: EXPECT_EQ(fs::read_symlink(p), victim) << p; break;
                case 3: EXPECT_EQ(fs::read_symlink(p), path("mine") / "created.mat") << p; break;
                case 4: EXPECT_EQ(testing::readBytes(p), planted) << p; break;
            }
            fs::remove(p);
        }
        // Only what was there before is left.
        for (const auto& e : fs::directory_iterator(shared)) {
            EXPECT_EQ(e.path(), file);
        }
    }
}

}  // namespace
}  // namespace qm::matfile

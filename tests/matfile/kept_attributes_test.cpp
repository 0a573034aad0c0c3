// What the user set on a file stays through a save, on either path: its access control list
// (whose mask stays the mask), every extended attribute, its permission bits; a file that a
// folder's default access control list would have given more has nothing added; and where an
// attribute cannot be carried over, the file is rewritten in place instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"
#include "runtime/files/replace.h"
#include "support/mounted_folder.h"

namespace qm::matfile {
namespace {

using files::replaceFile;

namespace fs = std::filesystem;

const std::vector<Variable> kOld = {{"old", Value::text("previous contents")}};
const std::vector<Variable> kNew = {{"param", Value::text("new")}, {"CONT", Value::scalar(1)}};

constexpr std::uint32_t kNoId = 0xffffffffu;
constexpr uid_t kDaemon = 1;

// An access control list as the system stores it in the attribute "system.posix_acl_access" or
// "system.posix_acl_default": a version word, then (tag, permissions, id) in the order of tags.
struct AclEntry {
    std::uint16_t tag;  // 1 owner, 2 named user, 4 owning group, 8 named group, 16 mask, 32 other
    std::uint16_t permissions;
    std::uint32_t id;
};

std::string acl(const std::vector<AclEntry>& entries) {
    std::string bytes;
    const auto put = [&](const void* p, std::size_t n) {
        bytes.append(static_cast<const char*>(p), n);
    };
    const std::uint32_t version = 2;
    put(&version, 4);
    for (const AclEntry& e : entries) {
        put(&e.tag, 2);
        put(&e.permissions, 2);
        put(&e.id, 4);
    }
    return bytes;
}

// "rw-" for the daemon user, the group "r--", so that the mask "rw-" is what shows as the
// group's bits: the file reads 0660 while its group may only read.
const std::string kDaemonMayWrite = acl({{1, 6, kNoId}, {2, 6, kDaemon}, {4, 4, kNoId},
                                         {16, 6, kNoId}, {32, 0, kNoId}});

using Attributes = std::vector<std::pair<std::string, std::string>>;

Attributes attributesOf(const fs::path& file) {
    std::vector<char> names(65536);
    const ssize_t n = ::listxattr(file.c_str(), names.data(), names.size());
    Attributes out;
    for (ssize_t at = 0; at < n;) {
        const std::string name = names.data() + at;
        at += static_cast<ssize_t>(name.size()) + 1;
        std::string value(65536, '\0');
        const ssize_t got = ::getxattr(file.c_str(), name.c_str(), value.data(), value.size());
        value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        out.emplace_back(name, value);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string setAttribute(const fs::path& file, const std::string& name, const std::string& value) {
    if (::setxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0) == 0) return {};
    return name + ": " + std::strerror(errno);
}

struct stat statOf(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st;
}

// Saves over a file with an access control list and attributes of each namespace, by rename and
// in place (a hard link), in `folder`; what went wrong, one line each.
std::string attributesRoundTrip(const fs::path& folder) {
    std::string problems;
    for (const bool inPlace : {false, true}) {
        const std::string path = inPlace ? "in place" : "by rename";
        const fs::path file = folder / (inPlace ? "linked.mat" : "plain.mat");
        save(file, kOld);
        ::chmod(file.c_str(), 0640);
        std::string failed = setAttribute(file, "system.posix_acl_access", kDaemonMayWrite) +
                             setAttribute(file, "user.comment", "calibrated run");
        if (::geteuid() == 0) failed += setAttribute(file, "trusted.origin", "lab 4");
        if (!failed.empty()) return "cannot set attributes here: " + failed;
        if (inPlace) fs::create_hard_link(file, folder / "second.mat");
        const struct stat before = statOf(file);
        const Attributes attributes = attributesOf(file);

        save(file, kNew);
        const struct stat after = statOf(file);
        if (!holds(file, kNew)) problems += path + ": not the new contents\n";
        if ((after.st_ino == before.st_ino) != inPlace) {
            problems += path + ": took the other path\n";
        }
        if (after.st_mode != before.st_mode) problems += path + ": the mode changed\n";
        if (attributesOf(file) != attributes) problems += path + ": the attributes changed\n";
    }
    return problems;
}

class KeptAttributes : public MatFileTest {};

TEST_F(KeptAttributes, AccessControlListAndAttributesStayOnBothPaths) {
    const std::string problems = attributesRoundTrip(dir());
    if (problems.rfind("cannot set", 0) == 0) GTEST_SKIP() << problems;
    EXPECT_EQ(problems, "");
    // The group still may only read: the mask stayed the mask.
    const Attributes kept = attributesOf(path("plain.mat"));
    EXPECT_NE(std::find(kept.begin(), kept.end(),
                        std::pair<std::string, std::string>("system.posix_acl_access",
                                                            kDaemonMayWrite)),
              kept.end());
    EXPECT_EQ(statOf(path("plain.mat")).st_mode & 07777, 0660u);
}

TEST_F(KeptAttributes, OnOtherFileSystems) {
    for (const qm::testing::FileSystem kind :
         {qm::testing::FileSystem::Tmpfs, qm::testing::FileSystem::Ext2}) {
        SCOPED_TRACE(qm::testing::nameOf(kind));
        const qm::testing::MountedResult result = qm::testing::onMountedFolder(
            kind, 4 << 20, path("mounted"), [&] { return attributesRoundTrip(path("mounted")); });
        if (!result.skipped.empty()) {
            GTEST_SKIP() << "cannot mount " << qm::testing::nameOf(kind) << " here ("
                         << result.skipped << ")";
        }
        EXPECT_EQ(result.answer, "");
    }
}

// A folder whose default access control list gives the daemon user everything.
class DefaultAclFolder : public KeptAttributes {
protected:
    void SetUp() override {
        KeptAttributes::SetUp();
        fs::create_directory(path("shared"));
        const std::string everything =
            acl({{1, 7, kNoId}, {2, 7, kDaemon}, {4, 5, kNoId}, {16, 7, kNoId}, {32, 5, kNoId}});
        if (!setAttribute(path("shared"), "system.posix_acl_default", everything).empty()) {
            GTEST_SKIP() << "no access control lists here";
        }
    }
};

TEST_F(DefaultAclFolder, AnOldFileWithoutAListGainsNone) {
    const fs::path file = path("shared") / "private.mat";
    save(file, kOld);
    ASSERT_EQ(::removexattr(file.c_str(), "system.posix_acl_access"), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const ino_t before = statOf(file).st_ino;
    save(file, kNew);
    EXPECT_NE(statOf(file).st_ino, before);  // replaced by rename
    EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
    EXPECT_EQ(attributesOf(file), Attributes{});
    EXPECT_TRUE(holds(file, kNew));
}

TEST_F(DefaultAclFolder, ANewFileGetsWhatTheFolderGivesEveryNewFile) {
    const fs::path reference = path("shared") / "made by hand";
    const int fd = ::open(reference.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const fs::path file = path("shared") / "new.mat";
    save(file, kNew);
    EXPECT_EQ(statOf(file).st_mode, statOf(reference).st_mode);
    EXPECT_EQ(attributesOf(file), attributesOf(reference));
}

TEST_F(KeptAttributes, AnAttributeThatCannotBeCarriedOverMakesTheSaveInPlace) {
    const fs::path file = path("data.mat");
    save(file, kOld);
    if (!setAttribute(file, "user.comment", "calibrated run").empty()) {
        GTEST_SKIP() << "no extended attributes here";
    }
    const struct stat before = statOf(file);
    const Attributes attributes = attributesOf(file);
    const std::string bytes = [&] {
        save(path("new.mat"), kNew);
        std::ifstream in(path("new.mat"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    replaceFile(
        file,
        [&](int fd) { matfile::testing::writeBytes(fd, bytes); },
        [](std::string_view step) { return step == "set attribute" ? EPERM : 0; });
    EXPECT_TRUE(holds(file, kNew));
    EXPECT_EQ(statOf(file).st_ino, before.st_ino);
    EXPECT_EQ(statOf(file).st_mode, before.st_mode);
    EXPECT_EQ(attributesOf(file), attributes);
}

}  // namespace
}  // namespace qm::matfile

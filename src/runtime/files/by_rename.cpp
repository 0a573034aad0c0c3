#include "runtime/files/by_rename.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qm::files {

namespace fs = std::filesystem;

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Reads into `out` what `call(buffer, size)` gives, growing the buffer as it asks; false with
// errno set when it fails.
template <class Call>
bool readGrowing(std::string& out, Call&& call) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t needed = call(nullptr, 0);
        if (needed < 0) return false;
        out.resize(static_cast<std::size_t>(needed));
        const ssize_t got = call(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;  // it grew meanwhile: ask again
    }
    return false;
}

// The extended attributes of the file open at `fd`; false with errno set when they cannot all be
// read. A file system without them has none.
bool readAttributes(int fd, Attributes& out) {
    std::string names;
    if (!readGrowing(names, [&](char* b, std::size_t n) { return ::flistxattr(fd, b, n); })) {
        return errno == EOPNOTSUPP;
    }
    for (std::size_t at = 0; at < names.size();) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        std::string value;
        if (!readGrowing(value, [&](char* b, std::size_t n) {
                return ::fgetxattr(fd, name.c_str(), b, n);
            })) {
            return false;
        }
        out.emplace_back(name, std::move(value));
    }
    return true;
}

const std::string* valueOf(const Attributes& attributes, const std::string& name) {
    for (const auto& [n, value] : attributes) {
        if (n == name) return &value;
    }
    return nullptr;
}

}  // namespace

bool carryOver(const OldFile& old, const TemporaryFile& temporary, const Steps& steps) {
    const int fd = temporary.fd();
    // A file system without owners (FAT over FUSE) cannot set them; the new file may have the
    // old one's all the same, which the end of this looks at.
    if ((!steps.allow("set owner") || ::fchown(fd, old.st.st_uid, old.st.st_gid) != 0) &&
        errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
    }
    Attributes had;
    Attributes has;
    if (!readAttributes(old.fd.get(), had) || !readAttributes(fd, has)) return false;
    // What the new file got from its folder (a default access control list) and the old lacks.
    for (const auto& [name, value] : has) {
        if (valueOf(had, name) == nullptr &&
            (!steps.allow("remove attribute") || ::fremovexattr(fd, name.c_str()) != 0)) {
            return false;
        }
    }
    if ((!steps.allow("set mode") || ::fchmod(fd, old.st.st_mode & 07777) != 0) &&
        !withoutModes(errno)) {
        return false;
    }
    // The access control list after the bits: the group bits set the list's mask, which must
    // stay the old one.
    std::stable_partition(had.begin(), had.end(),
                          [](const auto& attribute) { return attribute.first != kAccessAcl; });
    for (const auto& [name, value] : had) {
        const std::string* present = valueOf(has, name);
        if (name != kAccessAcl && present != nullptr && *present == value) continue;
        if (!steps.allow("set attribute") ||
            ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
            return false;
        }
    }
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_mode == old.st.st_mode && st.st_uid == old.st.st_uid &&
           st.st_gid == old.st.st_gid;
}

bool replaceByRename(const fs::path& target, TemporaryFile& temporary, const Steps& steps) {
    if (!temporary.renameTo(target, steps)) return false;
    try {
        flushFolder(folderOf(target), steps);
    } catch (const RuntimeError& e) {
        throw RuntimeError(std::string("the file was replaced, but its directory could not be "
                                       "flushed to disk: ") + e.what());
    }
    return true;
}

}  // namespace qm::files

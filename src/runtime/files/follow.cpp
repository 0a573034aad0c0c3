#include "runtime/files/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/files/checked_io.h"
#include "runtime/files/save_steps.h"
#include "runtime/value.h"

namespace qm::files {

namespace fs = std::filesystem;

namespace {

// The text of the link `name` in the folder open at `folder`, or of the link open at `folder`
// itself (O_PATH) where `name` is empty; empty, with errno set, where it cannot be read.
std::string linkText(int folder, const char* name) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name, text.data(), text.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// Whether the link of status `link`, found in the folder of status `folder`, may be followed.
// In a folder that everyone may write and that has the sticky bit (a shared folder for temporary
// files), only the user's own links and the folder owner's are: another user's link there could
// lead a save to any file of the user's, or have it create one where that user chose. It is the
// rule of the system's protected links, kept here whatever the system is set to.
bool mayFollow(const struct stat& link, const struct stat& folder) {
    constexpr mode_t kShared = S_ISVTX | S_IWOTH;
    return link.st_uid == ::geteuid() || (folder.st_mode & kShared) != kShared ||
           link.st_uid == folder.st_uid;
}

// The path of the folder open at `fd` as the system names it, without links; where the system
// does not tell (no /proc, a folder removed meanwhile), the way it was reached, `reached`.
fs::path folderPath(int fd, const fs::path& reached) {
    const std::string named = linkText(AT_FDCWD, procPath(fd).c_str());
    struct stat there {};
    struct stat held {};
    if (!named.empty() && named.front() == '/' && ::stat(named.c_str(), &there) == 0 &&
        ::fstat(fd, &held) == 0 && sameFile(there, held)) {
        return named;
    }
    return reached.empty() ? fs::path(".") : reached;
}

}  // namespace

Followed follow(const fs::path& file) {
    constexpr int kMaxLinks = 40;  // as the system allows in one path
    Followed out;
    Descriptor folder(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    fs::path reached;               // the way to `folder`, for folderPath
    std::vector<std::string> rest;  // the names still to follow, the next one last
    const auto take = [&](const fs::path& path) {
        if (path.is_absolute()) {
            folder = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            reached = "/";
        }
        std::vector<std::string> names;
        for (const fs::path& name : path.relative_path()) names.push_back(name.string());
        rest.insert(rest.end(), names.rbegin(), names.rend());
    };
    const auto failed = [&](int error) {
        out.error = error;
        return out;
    };
    take(file);
    for (int links = 0; !rest.empty();) {
        const std::string name = std::move(rest.back());
        rest.pop_back();
        if (name.empty() || name == ".") continue;
        if (folder.get() < 0) return failed(errno);
        Descriptor next(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0) {
            if (errno != ENOENT || !rest.empty()) return failed(errno);
            st.st_mode = 0;  // the file does not exist yet
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat in {};
            if (::fstat(folder.get(), &in) != 0) return failed(errno);
            if (!mayFollow(st, in)) {
                out.othersLink = true;
                return out;
            }
            if (++links > kMaxLinks) return failed(ELOOP);
            const std::string text = linkText(next.get(), "");
            if (text.empty()) return failed(errno);
            take(text);
            continue;
        }
        if (rest.empty()) {
            out.path = folderPath(folder.get(), reached) / name;
            return out;
        }
        if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
        folder = std::move(next);
        reached /= name;
    }
    // The path ends in a folder ("dir/", a link to "sub/").
    if (folder.get() < 0) return failed(errno);
    out.path = folderPath(folder.get(), reached);
    return out;
}

fs::path finalTarget(const fs::path& file) {
    const Followed followed = follow(file);
    if (followed.othersLink) throw RuntimeError(kOthersLink);
    if (followed.error != 0) fail(followed.error);
    return followed.path;
}

}  // namespace qm::files

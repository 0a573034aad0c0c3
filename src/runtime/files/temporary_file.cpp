#include "runtime/files/temporary_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include "runtime/files/bounded_lock.h"
#include "runtime/files/identity.h"
#include "runtime/files/kept_copies.h"

namespace qm::files {

namespace fs = std::filesystem;

namespace {

// A name in `folder` for a temporary file: hidden, never "*.mat" in the file dialog's list, and
// random (".<base>.<token>.tmp"), so that nothing that another user put in a shared folder
// beforehand can be at the names a save tries. Made with O_EXCL or linkat, which take no name that
// exists and follow no link.
fs::path hiddenName(const fs::path& folder, const std::string& base) {
    return folder / ("." + base + '.' + randomToken() + ".tmp");
}

// A name for a temporary file in `folder`, recorded in the save's journal before the file takes
// it, so that a later save removes the file if this one is killed: `identity` where the file
// exists already, without a name.
fs::path journaledName(const fs::path& folder, const std::string& base, const Steps& steps,
                       const FileIdentity& identity = {}) {
    fs::path name = hiddenName(folder, base);
    steps.journal().temporary(name, identity);
    return name;
}


// A new file that the system cut short: which limit it met, when one is plain to see.
void explainShortFile(int fd) {
    rlimit limit{};
    const off_t size = sizeOf(fd);
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(size) >= limit.rlim_cur) {
        fail(EFBIG);
    }
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) == 0 && disk.f_bavail * disk.f_frsize < kChunk) fail(ENOSPC);
}

// A file without a name in `folder`, written through its entry in /proc; -1 with errno set where
// the file system or a missing /proc does not allow one.
int openUnnamed(const fs::path& folder, mode_t mode, const Steps& steps) {
    if (!steps.allow("open unnamed temporary")) return -1;
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0 && ::access(procPath(fd).c_str(), W_OK) != 0) {
        ::close(fd);
        errno = EOPNOTSUPP;
        return -1;
    }
    return fd;
}

// A new hidden file in `folder`, 0600; -1 with errno set.
int createNamed(const fs::path& folder, const std::string& base, const Steps& steps,
                fs::path& created) {
    for (int attempt = 0;; ++attempt) {
        created = journaledName(folder, base, steps);
        const int fd = steps.allow("create temporary")
                           ? ::open(created.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                           : -1;
        if (fd >= 0) steps.journal().identified(created, identityOf(fd));
        if (fd >= 0 || errno != EEXIST || attempt == 100) return fd;
    }
}

// The umask, read without changing it where the system tells it.
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

std::string baseOf(const fs::path& file) { return file.filename().string().substr(0, 200); }

bool temporaryName(std::string_view name) {
    constexpr std::string_view kTmp = ".tmp";
    if (name.size() < 2 + kTmp.size() || name.front() != '.' || !name.ends_with(kTmp)) return false;
    const std::string_view rest = name.substr(1, name.size() - 1 - kTmp.size());
    const std::size_t dot = rest.rfind('.');
    return dot != std::string_view::npos && dot != 0 && isToken(rest.substr(dot + 1));
}

std::optional<TemporaryFile> TemporaryFile::create(const fs::path& folder,
                                                   const std::string& base, bool newFile,
                                                   const Steps& steps, bool (*fallible)(int)) {
    // Nothing can open a file without a name, so it may be made with the new file's bits;
    // a named one is the user's alone from the start.
    int fd = openUnnamed(folder, newFile ? 0666 : 0600, steps);
    fs::path name;
    if (fd < 0 && unsupported(errno)) fd = createNamed(folder, base, steps, name);
    if (fd < 0) {
        if (fallible != nullptr && fallible(errno)) return std::nullopt;
        fail(errno);
    }
    // Held locked from now until the save ends: a save or a load that opens it once it has
    // the target's name waits until this save has finished.
    lockNow(fd, LOCK_EX);
    std::optional<TemporaryFile> made(TemporaryFile(Descriptor(fd), folder, base, name));
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno);
    setMode(fd, 0600, "protect temporary", steps);
    made->createdMode_ = !newFile       ? 0600
                         : name.empty() ? st.st_mode & 07777
                                        : 0666 & ~currentUmask();
    return made;
}

TemporaryFile::TemporaryFile(Descriptor fd, fs::path folder, std::string base, fs::path name)
    : fd_(std::move(fd)),
      folder_(std::move(folder)),
      base_(std::move(base)),
      name_(std::move(name)) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      folder_(std::move(other.folder_)),
      base_(std::move(other.base_)),
      name_(std::exchange(other.name_, {})),
      createdMode_(other.createdMode_),
      kept_(other.kept_) {}

TemporaryFile::~TemporaryFile() {
    if (!name_.empty() && !kept_) ::unlink(name_.c_str());
}

bool TemporaryFile::renameTo(const fs::path& target, const Steps& steps) {
    link(folder_, steps);
    if (!steps.allow("rename") || ::rename(name_.c_str(), target.c_str()) != 0) return false;
    name_.clear();
    return true;
}

bool TemporaryFile::linkableInto(const fs::path& folder) const {
    struct stat mine {};
    struct stat there {};
    return ::fstat(fd(), &mine) == 0 && ::stat(folder.c_str(), &there) == 0 &&
           mine.st_dev == there.st_dev;
}

void TemporaryFile::keepAs(const fs::path& kept, const Steps& steps) {
    setMode(fd(), 0600, "protect copy", steps);
    if (::fremovexattr(fd(), "system.posix_acl_access") != 0 && errno != ENODATA &&
        errno != EOPNOTSUPP) {
        fail(errno);
    }
    // A name beside the target goes once the copy has its own.
    const fs::path elsewhere = folderOf(name_) != kept.parent_path() ? name_ : fs::path();
    if (!elsewhere.empty()) name_.clear();
    try {
        link(kept.parent_path(), steps);
    } catch (const RuntimeError&) {
        name_ = elsewhere;
        throw;
    }
    if (!elsewhere.empty()) ::unlink(elsewhere.c_str());
    if (!steps.allow("keep copy") || ::rename(name_.c_str(), kept.c_str()) != 0) fail(errno);
    name_ = kept;
    // Its name, and the record's before it, on disk before the file that depends on them changes.
    flushFolder(kept.parent_path(), steps);
}

bool TemporaryFile::remove(const Steps& steps) {
    if (!name_.empty() && (!steps.allow("remove copy") || ::unlink(name_.c_str()) != 0)) {
        kept_ = true;  // what refers to it stays too
        return false;
    }
    name_.clear();
    return true;
}

void TemporaryFile::link(const fs::path& folder, const Steps& steps) {
    const FileIdentity identity = identityOf(fd());
    for (int attempt = 0; name_.empty(); ++attempt) {
        const fs::path name = journaledName(folder, base_, steps, identity);
        if (steps.allow("link temporary") &&
            ::linkat(AT_FDCWD, procPath(fd()).c_str(), AT_FDCWD, name.c_str(),
                     AT_SYMLINK_FOLLOW) == 0) {
            name_ = name;
        }
        if (name_.empty() && (errno != EEXIST || attempt == 100)) fail(errno);
    }
}

namespace {

// What `error` says of the folder where it happened; empty where it says nothing of it.
std::string folderTrouble(int error) {
    if (full(error)) return "is full";
    if (forbidden(error) || error == EROFS) return "may not be written";
    return {};
}

}  // namespace

bool aboutTheFolder(const RuntimeError& e) { return !folderTrouble(errorOf(e)).empty(); }

RuntimeError notKept(const RuntimeError& e, const fs::path& folder, const fs::path& kept) {
    const std::string trouble = folderTrouble(errorOf(e));
    const std::string reason =
        trouble.empty() ? std::string(e.what())
                        : "the folder for kept copies '" + folder.string() + "' " + trouble +
                              ": " + e.what();
    const std::string as = kept.empty() ? std::string() : " in '" + kept.string() + "'";
    return RuntimeError("its new contents could not be kept" + as + " while it is rewritten (" +
                        reason + ")");
}

TemporaryFile newTemporary(const fs::path& folder, const std::string& base, bool exists,
                           const Steps& steps, bool& inPlace) {
    if (!inPlace) {
        std::optional<TemporaryFile> beside =
            TemporaryFile::create(folder, base, !exists, steps, exists ? forbidden : nullptr);
        if (beside) return std::move(*beside);
    }
    fs::path kept;
    try {
        kept = openKeptCopiesFolder();
    } catch (const RuntimeError& e) {
        if (inPlace) throw;
        throw RuntimeError(std::string("the folder may not be written, and ") + e.what());
    }
    inPlace = true;
    try {
        return std::move(*TemporaryFile::create(kept, base, false, steps));
    } catch (const RuntimeError& e) {
        if (aboutTheFolder(e)) throw notKept(e, kept);
        throw;
    }
}

void writeContents(TemporaryFile& temporary, const std::function<void(int)>& write) {
    try {
        write(temporary.fd());
    } catch (const RuntimeError&) {
        explainShortFile(temporary.fd());
        throw;
    }
}

}  // namespace qm::files

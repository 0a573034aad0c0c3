#include "runtime/matfile/replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/value.h"

namespace qm::matfile {

namespace {

namespace fs = std::filesystem;

// --- reasons ------------------------------------------------------------------------------------

std::string reasonFor(int error) {
    // "File too large": a limit on the size of a file was met, set for the process or by the file
    // system; the disk is not full.
    if (error == EFBIG) return "the file would be larger than the file-size limit allows";
    return std::strerror(error);
}

[[noreturn]] void fail(int error) { throw RuntimeError(reasonFor(error)); }

bool namesFileWithoutExtension(const fs::path& file) {
    const fs::path name = file.filename();
    return !name.empty() && name != "." && name != ".." && !name.has_extension();
}

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    return {};
}

[[noreturn]] void refuseKind(mode_t mode) {
    const std::string kind = kindOf(mode);
    throw RuntimeError(kind.empty() ? "it is not a regular file"
                                    : "it is " + kind + ", not a regular file");
}

// Write protection is how a user guards a file; root's privileges do not override it here.
void refuseWriteProtected(const struct stat& st) {
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) fail(EACCES);
}

// --- steps --------------------------------------------------------------------------------------

// The probe of a save, asked before each system call that changes the file, its folder or a copy.
class Steps {
public:
    explicit Steps(const SaveProbe& probe) : probe_(probe) {}

    // Whether the call `step` may be made; if not, errno holds the error it fails with.
    bool allow(std::string_view step) const {
        if (!probe_) return true;
        const int error = probe_(step);
        if (error == 0) return true;
        errno = error;
        return false;
    }

private:
    const SaveProbe& probe_;
};

// --- paths --------------------------------------------------------------------------------------

// The path that symbolic links at `file` lead to at last; it need not exist. The folders on the
// way are left to the system, which follows their links itself.
fs::path finalTarget(const fs::path& file) {
    constexpr int kMaxLinks = 40;  // as the system allows in one path
    fs::path at = file;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (links == kMaxLinks) fail(ELOOP);
        std::error_code ec;
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) fail(ec.value());
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
}

fs::path folderOf(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// The part of a file name that the names of its temporary files and kept copies repeat: short
// enough that they stay within the longest name a folder takes.
std::string baseOf(const fs::path& file) { return file.filename().string().substr(0, 200); }

std::optional<fs::path> temporaryFolder() {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    return folder;
}

// The folder for temporary files as the environment names it, for a message that it is missing.
std::string namedTemporaryFolder() {
    for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "/tmp";
}

// Where an in-place save of `target` keeps the complete new contents: beside it, or, given the
// file's `identity`, in the folder for temporary files, under a name that its device and inode
// numbers tell apart from a namesake in another folder. Empty when there is no such folder.
fs::path keptCopyPath(const fs::path& target, const struct stat* identity) {
    const std::string base = baseOf(target);
    if (identity == nullptr) return folderOf(target) / ("." + base + ".new");
    const std::optional<fs::path> folder = temporaryFolder();
    if (!folder) return {};
    return *folder / ("." + base + "." + std::to_string(identity->st_dev) + "." +
                      std::to_string(identity->st_ino) + ".new");
}

fs::path procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A name in `folder` for a temporary file, hidden, never "*.mat" in the file dialog's list.
fs::path hiddenName(const fs::path& folder, const std::string& base) {
    static std::atomic<unsigned> counter{0};
    return folder / ("." + base + '.' + std::to_string(::getpid()) + '.' +
                     std::to_string(counter++) + ".tmp");
}

// --- descriptors, locks and flushing ------------------------------------------------------------

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock `operation` (LOCK_SH or LOCK_EX) on `fd` once other saves and loads of the file
// let go of theirs. The wait is in the system, which wakes a waiting save as soon as the lock is
// free, so that loads in quick succession cannot keep it out. false where the file system keeps
// no locks.
bool lockFile(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Whether `path` still names the file open at `fd`, whose status goes to `st`: a save that
// replaced the file by rename while we waited for the lock has left `fd` on a file without name.
bool stillNamed(const fs::path& path, int fd, struct stat& st, bool followLinks) {
    struct stat now {};
    const int found = followLinks ? ::stat(path.c_str(), &now) : ::lstat(path.c_str(), &now);
    return ::fstat(fd, &st) == 0 && found == 0 && sameFile(now, st);
}

// Files opened, locked and found replaced meanwhile, before giving up.
constexpr int kOpenAttempts = 100;

void flush(int fd, const Steps& steps) {
    while (!steps.allow("flush") || ::fsync(fd) != 0) {
        if (errno != EINTR) fail(errno);
    }
}

// A new name, or a name gone, is on disk only once the folder's entry is. A folder the user may
// write but not read cannot be opened to flush it; the file is flushed.
void flushFolder(const fs::path& folder, const Steps& steps) {
    const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return;
    if ((!steps.allow("flush folder") || ::fsync(dir.get()) != 0) && errno != EINVAL) fail(errno);
}

// --- reading and writing at offsets -------------------------------------------------------------

constexpr std::size_t kChunk = 64 * 1024;

std::size_t readAt(int fd, char* out, std::size_t n, off_t offset) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail(errno);
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void writeAt(int fd, const char* data, std::size_t n, off_t offset, std::string_view step,
             const Steps& steps) {
    while (n > 0) {
        const ssize_t r = steps.allow(step) ? ::pwrite(fd, data, n, offset) : -1;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail(errno);
        data += r;
        n -= static_cast<std::size_t>(r);
        offset += r;
    }
}

// Copies bytes [from, to) of `source` to the same place in `target`.
void copyRange(int source, int target, off_t from, off_t to, std::string_view step,
               const Steps& steps) {
    std::vector<char> buffer(kChunk);
    for (off_t at = from; at < to;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(to - at, kChunk));
        const std::size_t n = readAt(source, buffer.data(), want, at);
        if (n == 0) throw RuntimeError("the new contents could not be read back");
        writeAt(target, buffer.data(), n, at, step, steps);
        at += static_cast<off_t>(n);
    }
}

off_t sizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno);
    return st.st_size;
}

// --- the file-size limit ------------------------------------------------------------------------

// Writing beyond the file-size limit raises SIGXFSZ, which ends the program unless it is ignored.
// While a save runs the signal is held back in its thread, so that the write fails with EFBIG and
// the save says so; the signal raised meanwhile is taken back before the save returns.
class FileSizeSignalHeld {
public:
    FileSizeSignalHeld() {
        sigemptyset(&signal_);
        sigaddset(&signal_, SIGXFSZ);
        held_ = ::pthread_sigmask(SIG_BLOCK, &signal_, &previous_) == 0;
        sigset_t pending;
        wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    }
    ~FileSizeSignalHeld() {
        if (!held_) return;
        const timespec none{0, 0};
        while (!wasPending_ && ::sigtimedwait(&signal_, nullptr, &none) == SIGXFSZ) {
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
    FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

private:
    sigset_t signal_;
    sigset_t previous_;
    bool held_ = false;
    bool wasPending_ = false;
};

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

// --- the temporary file -------------------------------------------------------------------------

bool unsupported(int error) {
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == EISDIR;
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
        created = hiddenName(folder, base);
        const int fd = steps.allow("create temporary")
                           ? ::open(created.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                           : -1;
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

// The new contents while they are written: a file without a name where the file system allows,
// which nothing can reach and which vanishes with the process, else a hidden file that is removed
// unless it is kept. Either way the user's alone (0600) until it takes the target's place.
class TemporaryFile {
public:
    // A new temporary file in `folder`, or nullopt with errno set when none can be made there.
    // `newFile`: it becomes a new file, with the permissions (umask, a default access control
    // list of the folder) that the system gives a file created there.
    static std::optional<TemporaryFile> create(const fs::path& folder, const std::string& base,
                                               bool newFile, const Steps& steps) {
        // Nothing can open a file without a name, so it may be made with the new file's bits;
        // a named one is the user's alone from the start.
        int fd = openUnnamed(folder, newFile ? 0666 : 0600, steps);
        fs::path name;
        if (fd < 0 && unsupported(errno)) fd = createNamed(folder, base, steps, name);
        if (fd < 0) return std::nullopt;
        std::optional<TemporaryFile> made(TemporaryFile(Descriptor(fd), folder, base, name));
        struct stat st {};
        if (::fstat(fd, &st) != 0 || ::fchmod(fd, 0600) != 0) return std::nullopt;
        made->createdMode_ = !newFile       ? 0600
                             : name.empty() ? st.st_mode & 07777
                                            : 0666 & ~currentUmask();
        return made;
    }

    TemporaryFile(TemporaryFile&& other) noexcept
        : fd_(std::move(other.fd_)),
          folder_(std::move(other.folder_)),
          base_(std::move(other.base_)),
          name_(std::exchange(other.name_, {})),
          createdMode_(other.createdMode_),
          kept_(other.kept_) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (!name_.empty() && !kept_) ::unlink(name_.c_str());
    }

    int fd() const { return fd_.get(); }
    const fs::path& folder() const { return folder_; }
    // The path the contents are written through.
    fs::path path() const { return name_.empty() ? procPath(fd()) : name_; }
    // The permission bits the system gave it when it was made.
    mode_t createdMode() const { return createdMode_; }

    // Gives it a hidden name in its folder, unless it has one.
    void link(const Steps& steps) {
        for (int attempt = 0; name_.empty(); ++attempt) {
            const fs::path name = hiddenName(folder_, base_);
            if (steps.allow("link temporary") && linkTo(name)) name_ = name;
            if (name_.empty() && (errno != EEXIST || attempt == 100)) fail(errno);
        }
    }

    // Moves it to `target` (no folder of its own): false with errno set when it cannot be.
    bool renameTo(const fs::path& target, const Steps& steps) {
        link(steps);
        if (!steps.allow("rename") || ::rename(name_.c_str(), target.c_str()) != 0) return false;
        name_.clear();
        return true;
    }

    // Names it `kept`, in its folder, in place of what was there, as the complete copy that a
    // message may point the user to: theirs alone whatever the old file allowed.
    void keepAs(const fs::path& kept, const Steps& steps) {
        if (::fchmod(fd(), 0600) != 0) fail(errno);
        if (::fremovexattr(fd(), "system.posix_acl_access") != 0 && errno != ENODATA &&
            errno != EOPNOTSUPP) {
            fail(errno);
        }
        if (!name_.empty()) {
            if (!steps.allow("keep copy") || ::rename(name_.c_str(), kept.c_str()) != 0) {
                fail(errno);
            }
        } else {
            if (!steps.allow("remove old copy") ||
                (::unlink(kept.c_str()) != 0 && errno != ENOENT)) {
                fail(errno);
            }
            if (!steps.allow("keep copy") || !linkTo(kept)) fail(errno);
        }
        name_ = kept;
        flushFolder(folder_, steps);
    }

    // Leaves its name behind when it goes.
    void keep() { kept_ = true; }

    void remove(const Steps& steps) {
        if (!name_.empty() && steps.allow("remove copy")) ::unlink(name_.c_str());
        name_.clear();
    }

private:
    TemporaryFile(Descriptor fd, fs::path folder, std::string base, fs::path name)
        : fd_(std::move(fd)),
          folder_(std::move(folder)),
          base_(std::move(base)),
          name_(std::move(name)) {}

    bool linkTo(const fs::path& name) const {
        return ::linkat(AT_FDCWD, procPath(fd()).c_str(), AT_FDCWD, name.c_str(),
                        AT_SYMLINK_FOLLOW) == 0;
    }

    Descriptor fd_;
    fs::path folder_;
    std::string base_;
    fs::path name_;  // empty while it has none
    mode_t createdMode_ = 0600;
    bool kept_ = false;
};

// The file for the new contents: beside the target, or, where its folder may not be written but
// the file may, in the folder for temporary files, and the target is then rewritten in place.
TemporaryFile newTemporary(const fs::path& folder, const std::string& base, bool exists,
                           const Steps& steps, bool& inPlace) {
    if (std::optional<TemporaryFile> beside = TemporaryFile::create(folder, base, !exists, steps)) {
        return std::move(*beside);
    }
    if (!exists || (errno != EACCES && errno != EPERM)) fail(errno);
    const std::optional<fs::path> elsewhere = temporaryFolder();
    if (!elsewhere) {
        throw RuntimeError("the folder may not be written, and the folder for temporary files '" +
                           namedTemporaryFolder() + "' does not exist");
    }
    std::optional<TemporaryFile> there = TemporaryFile::create(*elsewhere, base, false, steps);
    if (!there) {
        throw RuntimeError("the folder may not be written, nor the folder for temporary files '" +
                           elsewhere->string() + "' (" + reasonFor(errno) + ")");
    }
    inPlace = true;
    return std::move(*there);
}

void writeContents(TemporaryFile& temporary,
                   const std::function<void(int)>& write) {
    try {
        write(temporary.fd());
    } catch (const RuntimeError&) {
        explainShortFile(temporary.fd());
        throw;
    }
}

// --- the old file -------------------------------------------------------------------------------

// The existing target, open for writing and locked against other saves and loads.
struct OldFile {
    Descriptor fd;
    struct stat st {};
    bool readable = false;
};

// Whether `target` exists; it must then be a regular file that is not write-protected. Looked at
// before it is opened, since opening a device or a FIFO may act.
bool inspectTarget(const fs::path& target, struct stat& st) {
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        fail(errno);
    }
    if (!S_ISREG(st.st_mode)) refuseKind(st.st_mode);
    refuseWriteProtected(st);
    return true;
}

std::optional<OldFile> lockTarget(const fs::path& target) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        struct stat seen {};
        if (!inspectTarget(target, seen)) return std::nullopt;
        OldFile old;
        old.fd = Descriptor(::open(target.c_str(), O_RDWR | kFlags));
        old.readable = old.fd.get() >= 0;
        if (!old.readable && errno == EACCES) {
            old.fd = Descriptor(::open(target.c_str(), O_WRONLY | kFlags));
        }
        if (old.fd.get() < 0) {
            if (errno == ENOENT || errno == ELOOP) continue;  // changed since it was looked at
            fail(errno);
        }
        lockFile(old.fd.get(), LOCK_EX);
        if (!stillNamed(target, old.fd.get(), old.st, false)) continue;
        if (!S_ISREG(old.st.st_mode)) refuseKind(old.st.st_mode);
        refuseWriteProtected(old.st);
        return old;
    }
    throw RuntimeError("it kept changing while it was opened");
}

// --- the rename path ----------------------------------------------------------------------------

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

// Gives the temporary file the old file's owner, group, permission bits and extended
// attributes. false where any of them cannot be given: the file is then rewritten in place.
bool carryOver(const OldFile& old, const TemporaryFile& temporary, const Steps& steps) {
    const int fd = temporary.fd();
    if (!steps.allow("set owner") || ::fchown(fd, old.st.st_uid, old.st.st_gid) != 0) {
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
    if (!steps.allow("set mode") || ::fchmod(fd, old.st.st_mode & 07777) != 0) return false;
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

// The temporary file takes the target's place: false with errno set where it cannot.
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

// --- the in-place path --------------------------------------------------------------------------

constexpr off_t kHeaderBytes = 128;

using Header = std::array<char, kHeaderBytes>;

// What the first bytes of a file hold while a save rewrites it in place: no MAT-file header (the
// version and byte-order mark are zero), so that a file whose save did not finish is refused as
// damaged rather than read as a mix of old and new.
Header saveMark() {
    constexpr std::string_view kText = "MAT-file being saved: incomplete until its save finishes";
    Header mark{};
    std::fill(mark.begin(), mark.end() - 4, ' ');
    std::copy(kText.begin(), kText.end(), mark.begin());
    return mark;
}

// Takes the space for `size` bytes in the target before a single old byte changes, so that a
// full disk or a limit fails the save with the old contents whole. Where the file system cannot
// reserve space, the part beyond the old end is written and flushed; if that fails, the file is
// cut back to its old length.
void secureSpace(int fd, off_t oldSize, off_t size, const Steps& steps) {
    if (steps.allow("allocate") && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return;
    if (!unsupported(errno)) fail(errno);
    if (size <= oldSize) return;  // the old file's own blocks take the new bytes
    try {
        const std::vector<char> zeros(kChunk);
        for (off_t at = oldSize; at < size; at += static_cast<off_t>(kChunk)) {
            const auto n = static_cast<std::size_t>(std::min<off_t>(size - at, kChunk));
            writeAt(fd, zeros.data(), n, at, "extend", steps);
        }
        flush(fd, steps);
    } catch (const RuntimeError&) {
        if (steps.allow("cut back") && ::ftruncate(fd, oldSize) == 0) ::fsync(fd);
        throw;
    }
}

// Rewrites the target: made invalid, copied and cut to length, and made valid last, with a flush
// between each, so that no mix of old and new contents ever reads as a file.
void overwrite(int target, int source, off_t size, const Steps& steps) {
    const Header mark = saveMark();
    writeAt(target, mark.data(), mark.size(), 0, "mark", steps);
    flush(target, steps);
    copyRange(source, target, kHeaderBytes, size, "copy", steps);
    if (!steps.allow("truncate") || ::ftruncate(target, size) != 0) fail(errno);
    flush(target, steps);
    copyRange(source, target, 0, std::min(size, kHeaderBytes), "header", steps);
    flush(target, steps);
}

// The target holds exactly the new contents. Where the user may not read it, its size is all
// that can be seen.
void checkCopy(const OldFile& old, int source, off_t size) {
    bool same = sizeOf(old.fd.get()) == size;
    if (same && old.readable) {
        std::vector<char> expected(kChunk);
        std::vector<char> found(kChunk);
        for (off_t at = 0; same && at < size; at += static_cast<off_t>(kChunk)) {
            const std::size_t n = readAt(source, expected.data(), kChunk, at);
            same = n > 0 && readAt(old.fd.get(), found.data(), kChunk, at) == n &&
                   std::memcmp(expected.data(), found.data(), n) == 0;
        }
    }
    if (!same) throw RuntimeError("it did not read back as written");
}

// Writes the new contents into the target itself, so that it stays the same file with all that
// the user set on it.
void rewriteInPlace(const fs::path& target, const OldFile& old, TemporaryFile& temporary,
                    const Steps& steps) {
    const off_t size = sizeOf(temporary.fd());
    const bool beside = temporary.folder() == folderOf(target);
    const fs::path kept = keptCopyPath(target, beside ? nullptr : &old.st);
    // A copy that an earlier save which did not finish kept: the target may be damaged and
    // depend on it, so the copy that takes its place stays whatever happens.
    struct stat earlier {};
    const bool replacesCopy = ::lstat(kept.c_str(), &earlier) == 0;
    try {
        temporary.keepAs(kept, steps);
    } catch (const RuntimeError& e) {
        throw RuntimeError("its new contents could not be kept in '" + kept.string() +
                           "' while it is rewritten (" + e.what() + ")");
    }
    try {
        secureSpace(old.fd.get(), old.st.st_size, std::max(size, kHeaderBytes), steps);
    } catch (const RuntimeError& e) {
        if (!replacesCopy) throw;
        temporary.keep();
        throw RuntimeError(std::string(e.what()) + "; its complete new contents are kept in '" +
                           kept.string() + "'");
    }
    try {
        overwrite(old.fd.get(), temporary.fd(), size, steps);
        checkCopy(old, temporary.fd(), size);
    } catch (const RuntimeError& e) {
        temporary.keep();
        throw RuntimeError(std::string(e.what()) + "; the file may be damaged, and its complete "
                           "new contents are kept in '" + kept.string() + "'");
    }
    temporary.remove(steps);
}

// Where saves of the file `target`, whose status is `st`, keep copies: those of its name, and
// those of its other names in its folder, through which a save may have rewritten it.
std::vector<fs::path> keptCopyPaths(const fs::path& target, const struct stat& st) {
    std::vector<fs::path> paths = {keptCopyPath(target, nullptr), keptCopyPath(target, &st)};
    std::error_code ec;
    const fs::path folder = folderOf(target);
    for (fs::directory_iterator it(folder, ec), end; st.st_nlink > 1 && !ec && it != end;
         it.increment(ec)) {
        struct stat other {};
        if (it->path().filename() != target.filename() &&
            ::lstat(it->path().c_str(), &other) == 0 && sameFile(other, st)) {
            paths.push_back(keptCopyPath(it->path(), nullptr));
        }
    }
    return paths;
}

// Whether `text` is a decimal number, which goes to `value`.
bool numberIn(std::string_view text, long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The temporary files in `folder` that saves of a file named `base` left when they were killed:
// named for the file (hiddenName) and for a process that no longer runs, and the user's.
void removeLeftTemporaries(const fs::path& folder, const std::string& base, const Steps& steps) {
    const std::string prefix = "." + base + ".";
    constexpr std::string_view kSuffix = ".tmp";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + kSuffix.size() || name.rfind(prefix, 0) != 0 ||
            !name.ends_with(kSuffix)) {
            continue;
        }
        const std::string_view numbers = std::string_view(name).substr(
            prefix.size(), name.size() - prefix.size() - kSuffix.size());
        const std::size_t dot = numbers.find('.');
        long pid = 0;
        long count = 0;
        if (dot == std::string_view::npos || !numberIn(numbers.substr(0, dot), pid) ||
            !numberIn(numbers.substr(dot + 1), count) || pid == ::getpid() ||
            ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid() && steps.allow("remove temporary")) {
            ::unlink(it->path().c_str());
        }
    }
}

// What saves of `target` that did not finish left: the copies they kept, since the file now
// holds newer contents, and, while this save holds the file's lock (it existed), their temporary
// files.
void removeLeftovers(const fs::path& target, const OldFile* old, const Steps& steps) {
    const std::vector<fs::path> copies = old != nullptr
                                             ? keptCopyPaths(target, old->st)
                                             : std::vector{keptCopyPath(target, nullptr)};
    for (const fs::path& copy : copies) {
        struct stat st {};
        if (!copy.empty() && ::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            steps.allow("remove copy")) {
            ::unlink(copy.c_str());
        }
    }
    if (old == nullptr) return;
    removeLeftTemporaries(folderOf(target), baseOf(target), steps);
    if (const std::optional<fs::path> elsewhere = temporaryFolder()) {
        removeLeftTemporaries(*elsewhere, baseOf(target), steps);
    }
}

}  // namespace

fs::path withMatExtension(const fs::path& file) {
    if (!namesFileWithoutExtension(file)) return file;
    fs::path named = file;
    named += ".mat";
    return named;
}

fs::path existingMatFile(const fs::path& file) {
    if (!namesFileWithoutExtension(file)) return file;
    std::error_code ec;
    if (fs::exists(file, ec)) return file;
    const fs::path named = withMatExtension(file);
    return fs::exists(named, ec) ? named : file;
}

void replaceFile(const fs::path& file, const std::function<void(int)>& write,
                 const SaveProbe& probe) {
    const Steps steps(probe);
    const FileSizeSignalHeld fileSizeSignal;
    const fs::path name = file.filename();
    if (name.empty() || name == "." || name == "..") throw RuntimeError("the path names no file");
    const fs::path target = finalTarget(file);
    const std::optional<OldFile> old = lockTarget(target);
    const fs::path folder = folderOf(target);
    const std::string base = baseOf(target);

    // Replaced by rename, a file with several hard links would lose the other names.
    bool inPlace = old && old->st.st_nlink > 1;
    TemporaryFile temporary = newTemporary(folder, base, old.has_value(), steps, inPlace);
    writeContents(temporary, write);
    if (!inPlace && old) inPlace = !carryOver(*old, temporary, steps);
    if (!old &&
        (!steps.allow("set mode") || ::fchmod(temporary.fd(), temporary.createdMode()) != 0)) {
        fail(errno);
    }
    flush(temporary.fd(), steps);

    if (!inPlace) {
        if (replaceByRename(target, temporary, steps)) {
            removeLeftovers(target, old ? &*old : nullptr, steps);
            return;
        }
        // A folder with the sticky bit lets only the owner replace a file that others may write;
        // a file that is a mount point cannot be renamed over at all.
        if (!old || (errno != EACCES && errno != EPERM && errno != EBUSY)) fail(errno);
    }
    rewriteInPlace(target, *old, temporary, steps);
    removeLeftovers(target, &*old, steps);
}

ReadLock::ReadLock(const fs::path& file) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0 || !lockFile(fd.get(), LOCK_SH)) return;
        if (stillNamed(file, fd.get(), st, true)) {
            fd_ = fd.release();
            return;
        }
    }
}

ReadLock::~ReadLock() {
    if (fd_ >= 0) ::close(fd_);
}

UnfinishedSave unfinishedSave(const fs::path& file) {
    UnfinishedSave found;
    try {
        const fs::path target = finalTarget(file);
        const Descriptor fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return found;
        Header header{};
        found.marked = readAt(fd.get(), header.data(), header.size(), 0) == header.size() &&
                       header == saveMark();
        for (const fs::path& copy : keptCopyPaths(target, st)) {
            struct stat kept {};
            if (!copy.empty() && ::lstat(copy.c_str(), &kept) == 0 && S_ISREG(kept.st_mode)) {
                found.keptCopy = copy;
                break;
            }
        }
    } catch (const RuntimeError&) {
        // A path that cannot be followed or read: nothing to say of it beyond the load's error.
    }
    return found;
}

}  // namespace qm::matfile

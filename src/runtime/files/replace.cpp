#include "runtime/files/replace.h"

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
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/files/bounded_lock.h"
#include "runtime/files/checked_io.h"
#include "runtime/matfile/format.h"
#include "runtime/files/kept_copies.h"
#include "runtime/files/save_journal.h"
#include "runtime/value.h"

namespace qm::matfile {

namespace {

namespace fs = std::filesystem;

// --- reasons ------------------------------------------------------------------------------------

constexpr const char* kInUse = "it is in use by another program; nothing was changed";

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

// The probe of a save, asked before each system call that changes the file, its folder or a copy,
// and the journal where the save records the names it gives (save_journal.h).
class Steps {
public:
    Steps(const SaveProbe& probe, SaveJournal& journal) : probe_(probe), journal_(journal) {}

    // Whether the call `step` may be made; if not, errno holds the error it fails with.
    bool allow(std::string_view step) const {
        if (!probe_) return true;
        const int error = probe_(step);
        if (error == 0) return true;
        errno = error;
        return false;
    }

    // For writeAt: 0, or the error that the write `step` fails with.
    BeforeWrite beforeWrite(std::string_view step) const {
        if (!probe_) return {};
        return [this, step] { return allow(step) ? 0 : errno; };
    }

    SaveJournal& journal() const { return journal_; }

private:
    const SaveProbe& probe_;
    SaveJournal& journal_;
};

// --- paths --------------------------------------------------------------------------------------

constexpr const char* kOthersLink =
    "it is a link that another user made in a shared folder; nothing was changed";

fs::path procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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

// Where the path of a file leads once its links are followed.
struct Followed {
    fs::path path;            // where the file is, or would be made: a path without links
    int error = 0;            // why the path cannot be followed
    bool othersLink = false;  // it leads through another user's link in a shared folder
};

// Follows `file` one name at a time, as the system does: each name is looked up by the system in
// the folder reached so far, held open, and a link there is judged (mayFollow) before its text is
// read and followed, so that the link judged is the link followed. The last name need not exist.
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

// The path that `file` leads to at last, links followed (follow); it need not exist.
fs::path finalTarget(const fs::path& file) {
    const Followed followed = follow(file);
    if (followed.othersLink) throw RuntimeError(kOthersLink);
    if (followed.error != 0) fail(followed.error);
    return followed.path;
}

fs::path folderOf(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// The part of a file name that the names of its temporary files and kept copies repeat: short
// enough that they stay within the longest name a folder takes.
std::string baseOf(const fs::path& file) { return file.filename().string().substr(0, 200); }

// A name in `folder` for a temporary file: hidden, never "*.mat" in the file dialog's list, and
// random (".<base>.<token>.tmp"), so that nothing that another user put in a shared folder
// beforehand can be at the names a save tries. Made with O_EXCL or linkat, which take no name that
// exists and follow no link.
fs::path hiddenName(const fs::path& folder, const std::string& base) {
    return folder / ("." + base + '.' + randomToken() + ".tmp");
}

// Whether `name` has the form of hiddenName's names: ".<name>.<token>.tmp".
bool temporaryName(std::string_view name) {
    constexpr std::string_view kTmp = ".tmp";
    if (name.size() < 2 + kTmp.size() || name.front() != '.' || !name.ends_with(kTmp)) return false;
    const std::string_view rest = name.substr(1, name.size() - 1 - kTmp.size());
    const std::size_t dot = rest.rfind('.');
    return dot != std::string_view::npos && dot != 0 && isToken(rest.substr(dot + 1));
}

// A name for a temporary file in `folder`, recorded in the save's journal before the file takes
// it, so that a later save removes the file if this one is killed. `inode`: the file exists
// already, without a name.
fs::path journaledName(const fs::path& folder, const std::string& base, const Steps& steps,
                       ino_t inode = 0) {
    fs::path name = hiddenName(folder, base);
    steps.journal().temporary(name, inode);
    return name;
}

// --- descriptors, locks and flushing ------------------------------------------------------------

// Files opened, locked and found replaced meanwhile, before giving up.
constexpr int kOpenAttempts = 100;

LockDeadline lockDeadline() { return std::chrono::steady_clock::now() + kLongestLockWait; }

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

// A file system without permission bits (FAT, or one over FUSE without chmod) refuses to set
// them; files there are as open as the file system makes them, whatever a save asks.
bool withoutModes(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

// Gives the file at `fd` the bits `mode`, where its file system keeps bits.
void setMode(int fd, mode_t mode, std::string_view step, const Steps& steps) {
    if ((!steps.allow(step) || ::fchmod(fd, mode) != 0) && !withoutModes(errno)) fail(errno);
}

// --- reading and writing at offsets -------------------------------------------------------------

constexpr std::size_t kChunk = 64 * 1024;

void writePart(int fd, const char* data, std::size_t n, off_t offset, std::string_view step,
               const Steps& steps) {
    writeAt(fd, data, n, static_cast<std::uint64_t>(offset), steps.beforeWrite(step));
}

std::size_t readPart(int fd, char* out, std::size_t n, off_t offset) {
    return readAt(fd, out, n, static_cast<std::uint64_t>(offset));
}

// Copies bytes [from, to) of `source` to the same place in `target`.
void copyRange(int source, int target, off_t from, off_t to, std::string_view step,
               const Steps& steps) {
    std::vector<char> buffer(kChunk);
    for (off_t at = from; at < to;) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(to - at, kChunk));
        const std::size_t n = readPart(source, buffer.data(), want, at);
        if (n == 0) throw RuntimeError("the new contents could not be read back");
        writePart(target, buffer.data(), n, at, step, steps);
        at += static_cast<off_t>(n);
    }
}

off_t sizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno);
    return st.st_size;
}

// Whether the files at `a` and `b` hold the same `size` bytes, and no more.
bool sameContents(int a, int b, off_t size) {
    if (sizeOf(a) != size || sizeOf(b) != size) return false;
    std::vector<char> one(kChunk);
    std::vector<char> other(kChunk);
    for (off_t at = 0; at < size; at += static_cast<off_t>(kChunk)) {
        const std::size_t n = readPart(a, one.data(), kChunk, at);
        if (n == 0 || readPart(b, other.data(), kChunk, at) != n ||
            std::memcmp(one.data(), other.data(), n) != 0) {
            return false;
        }
    }
    return true;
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
        created = journaledName(folder, base, steps);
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
// unless it is kept. Either way the user's alone (0600), where the file system keeps modes,
// until it takes the target's place.
class TemporaryFile {
public:
    // A new temporary file in `folder`. `newFile`: it becomes a new file, with the permissions
    // (umask, a default access control list of the folder) that the system gives a file created
    // there. Where none can be made there, RuntimeError, or nullopt with errno set for an error
    // that `fallible` names.
    static std::optional<TemporaryFile> create(const fs::path& folder, const std::string& base,
                                               bool newFile, const Steps& steps,
                                               bool (*fallible)(int) = nullptr) {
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
    // The permission bits the system gave it when it was made.
    mode_t createdMode() const { return createdMode_; }

    // Moves it to `target` (no folder of its own): false with errno set when it cannot be.
    bool renameTo(const fs::path& target, const Steps& steps) {
        link(folder_, steps);
        if (!steps.allow("rename") || ::rename(name_.c_str(), target.c_str()) != 0) return false;
        name_.clear();
        return true;
    }

    // Whether it can be given a name in `folder` without being copied.
    bool linkableInto(const fs::path& folder) const {
        struct stat mine {};
        struct stat there {};
        return ::fstat(fd(), &mine) == 0 && ::stat(folder.c_str(), &there) == 0 &&
               mine.st_dev == there.st_dev;
    }

    // Names it `kept`, in place of what was there, as the complete copy that a message may point
    // the user to: theirs alone whatever the old file allowed. The name changes in one step, so
    // that a copy kept there before (`replacesCopy`) stays until this one has taken its place.
    void keepAs(const fs::path& kept, bool replacesCopy, const Steps& steps) {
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
        // From here on it stands in for the copy it replaced: it stays even if the save fails.
        kept_ = replacesCopy;
        flushFolder(kept.parent_path(), steps);
        kept_ = false;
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

    // Gives it a hidden name in `folder`, unless it has one.
    void link(const fs::path& folder, const Steps& steps) {
        struct stat st {};
        if (::fstat(fd(), &st) != 0) fail(errno);
        for (int attempt = 0; name_.empty(); ++attempt) {
            const fs::path name = journaledName(folder, base_, steps, st.st_ino);
            if (steps.allow("link temporary") &&
                ::linkat(AT_FDCWD, procPath(fd()).c_str(), AT_FDCWD, name.c_str(),
                         AT_SYMLINK_FOLLOW) == 0) {
                name_ = name;
            }
            if (name_.empty() && (errno != EEXIST || attempt == 100)) fail(errno);
        }
    }

    Descriptor fd_;
    fs::path folder_;
    std::string base_;
    fs::path name_;  // empty while it has none
    mode_t createdMode_ = 0600;
    bool kept_ = false;
};

bool forbidden(int error) { return error == EACCES || error == EPERM; }

// Whether `error` says that a disk, or the user's share of it, is full.
bool full(int error) { return error == ENOSPC || error == EDQUOT; }

// Whether `e` is the failure of a system call that found its disk full.
bool foundFull(const RuntimeError& e) {
    const auto* system = dynamic_cast<const SystemError*>(&e);
    return system != nullptr && full(system->error());
}

// The failure `e` of keeping the new contents in the folder for kept copies `folder`, as `kept`
// where that name is known: a full folder is named, for the disk of the file may have room.
RuntimeError notKept(const RuntimeError& e, const fs::path& folder, const fs::path& kept = {}) {
    const std::string reason =
        foundFull(e) ? "the folder for kept copies '" + folder.string() + "' is full: " + e.what()
                     : std::string(e.what());
    const std::string as = kept.empty() ? std::string() : " in '" + kept.string() + "'";
    return RuntimeError("its new contents could not be kept" + as + " while it is rewritten (" +
                        reason + ")");
}

// The file for the new contents: beside the target; or, where the target is to be rewritten in
// place from the start (`inPlace`) or its folder may not be written, in the folder for kept
// copies, where it becomes the kept copy without being copied, and the target is then rewritten
// in place.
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
        if (foundFull(e)) throw notKept(e, kept);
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
    const LockDeadline deadline = lockDeadline();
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
        if (lockUntil(old.fd.get(), LOCK_EX, deadline) == LockResult::TimedOut) {
            throw RuntimeError(kInUse);
        }
        if (!stillNamed(target, old.fd.get(), old.st)) continue;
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

// The temporary file takes the target's place: false with errno set where it cannot. Locked
// since it was made, so that a save or a load that opens the file by that name waits until this
// save has finished, with its leftovers removed.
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

constexpr off_t kHeaderBytes = level5::kHeaderSize;

// Gives blocks to the holes of the old file's first `length` bytes by writing zeros where it
// reads zeros, which changes nothing of its contents: a sparse file takes more space when it is
// rewritten. Where the user may not read it, the free space must hold them.
void fillHoles(const OldFile& old, off_t length, const Steps& steps) {
    const off_t block = std::max<off_t>(old.st.st_blksize, 512);
    const off_t needed = (length + block - 1) / block * block;
    const off_t allocated = static_cast<off_t>(old.st.st_blocks) * 512;
    if (allocated >= needed) return;
    const int fd = old.fd.get();
    if (!old.readable) {
        struct statvfs disk {};
        if (::fstatvfs(fd, &disk) != 0) fail(errno);
        const auto free = (::geteuid() == 0 ? disk.f_bfree : disk.f_bavail) * disk.f_frsize;
        if (free < static_cast<std::uint64_t>(needed - allocated)) fail(ENOSPC);
        return;
    }
    std::vector<char> buffer(kChunk);
    const std::vector<char> zeros(kChunk);
    for (off_t at = 0; at < length;) {
        const std::size_t n = readPart(fd, buffer.data(), kChunk, at);
        if (n == 0) break;
        for (std::size_t from = 0; from < n;) {
            std::size_t to = from;
            while (to < n && std::memcmp(buffer.data() + to, zeros.data(),
                                         std::min<std::size_t>(block, n - to)) == 0) {
                to += std::min<std::size_t>(block, n - to);
            }
            if (to > from) writePart(fd, zeros.data(), to - from, at + from, "fill hole", steps);
            from = to == from ? from + std::min<std::size_t>(block, n - from) : to;
        }
        at += static_cast<off_t>(n);
    }
    flush(fd, steps);
}

// The mark of a target rewritten in place (saveMark), which carries the token of its copy:
// written once, just before the first byte of the target changes, the journal told first; taken
// back where the target is as it was again.
class TargetMark {
public:
    TargetMark(const OldFile& old, std::string token, const Steps& steps)
        : fd_(old.fd.get()), token_(std::move(token)), steps_(steps) {
        if (old.readable) {
            before_.resize(kHeaderBytes);
            before_.resize(readPart(fd_, before_.data(), before_.size(), 0));
            undoable_ = true;
        }
    }

    void write() {
        if (!written_) put("mark");
    }
    // Before the target grows beyond its old end, which leaves it unreadable until it is cut
    // back: marked where the mark can be taken back, so that a file whose save was killed
    // meanwhile names its copy.
    void writeBeforeGrowing() {
        if (undoable_) write();
    }
    // The old first bytes written back, once the target is as it was after them.
    void undo() {
        if (!written_ || !undoable_) return;
        try {
            writePart(fd_, before_.data(), before_.size(), 0, "unmark", steps_);
            flush(fd_, steps_);
            written_ = false;
        } catch (const RuntimeError&) {
            // It stays marked, and names its copy.
        }
    }
    // Once the save has failed with the target touched, whatever it holds by then: marked again,
    // so that loading refuses it and names its copy, and the next save finds that copy.
    void again() {
        if (!written_) return;
        try {
            put("mark");
        } catch (const RuntimeError&) {
        }
    }
    bool written() const { return written_; }

private:
    void put(std::string_view step) {
        const SaveMark mark = saveMark(token_);
        writeAt(fd_, mark.data(), mark.size(), 0, [&] {
            if (!steps_.allow(step)) return errno;
            if (const int error = written_ ? 0 : steps_.journal().marking(token_)) return error;
            written_ = true;
            return 0;
        });
        flush(fd_, steps_);
    }

    int fd_;
    std::string token_;
    const Steps& steps_;
    std::string before_;
    bool undoable_ = false;
    bool written_ = false;
};

// Takes the space for `size` bytes in the target before a single old byte changes, so that a
// full disk or a limit fails the save with the old contents whole. Where the file system cannot
// reserve space, the holes of the old file are given blocks, and the part beyond the old end is
// written and flushed, the target marked meanwhile; if that fails, the file is cut back to its
// old length and its mark taken back.
void secureSpace(const OldFile& old, off_t size, TargetMark& mark, const Steps& steps) {
    const int fd = old.fd.get();
    const off_t oldSize = old.st.st_size;
    // The file must become shorter: a file system that cannot cut files says so now, while the
    // file is whole.
    if (size < oldSize && ::ftruncate(fd, oldSize) != 0) {
        throw RuntimeError("it cannot be made shorter (" + reasonFor(errno) + ")");
    }
    if (steps.allow("allocate") && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return;
    if (!unsupported(errno)) fail(errno);
    fillHoles(old, std::min(oldSize, size), steps);
    if (size <= oldSize) return;
    mark.writeBeforeGrowing();
    try {
        const std::vector<char> zeros(kChunk);
        for (off_t at = oldSize; at < size; at += static_cast<off_t>(kChunk)) {
            const auto n = static_cast<std::size_t>(std::min<off_t>(size - at, kChunk));
            writePart(fd, zeros.data(), n, at, "extend", steps);
        }
        flush(fd, steps);
    } catch (const RuntimeError&) {
        if (steps.allow("cut back") && ::ftruncate(fd, oldSize) == 0 && ::fsync(fd) == 0) {
            mark.undo();
        }
        throw;
    }
}

// Rewrites the target: marked invalid, copied and cut to length, and made valid last, with a flush
// between each, so that no mix of old and new contents ever reads as a file.
void overwrite(int target, int source, off_t size, TargetMark& mark, const Steps& steps) {
    mark.write();
    copyRange(source, target, kHeaderBytes, size, "copy", steps);
    // A file system that cannot cut files (FAT over FUSE) refuses even a cut to the length the
    // file has; a file that has its length needs none.
    if (!steps.allow("truncate") || ::ftruncate(target, size) != 0) {
        const int error = errno;
        if (sizeOf(target) != size) fail(error);
    }
    flush(target, steps);
    copyRange(source, target, 0, std::min(size, kHeaderBytes), "header", steps);
    flush(target, steps);
}

// The target holds exactly the new contents, read through a descriptor of its own where the
// system gives one, so that nothing the writing descriptor holds stands in for the file. Where
// the user may not read it, its size is all that can be seen.
void checkCopy(const OldFile& old, int source, off_t size) {
    const Descriptor reopened(::open(procPath(old.fd.get()).c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = reopened.get() >= 0 ? reopened.get() : old.readable ? old.fd.get() : -1;
    const bool same = fd >= 0 ? sameContents(fd, source, size) : sizeOf(old.fd.get()) == size;
    if (!same) throw RuntimeError("it did not read back as written");
}

// A copy of the new contents in `folder`, made, flushed and compared there, for a temporary file
// on another file system.
TemporaryFile copyInto(const fs::path& folder, const std::string& base, int source, off_t size,
                       const Steps& steps) {
    std::optional<TemporaryFile> copy = TemporaryFile::create(folder, base, false, steps);
    copyRange(source, copy->fd(), 0, size, "copy aside", steps);
    flush(copy->fd(), steps);
    if (!sameContents(copy->fd(), source, size)) {
        throw RuntimeError("the copy did not read back as written");
    }
    return std::move(*copy);
}

// Writes the new contents into the target itself, so that it stays the same file with all that
// the user set on it. A complete copy of them is kept first, in the folder for kept copies, and
// stays wherever the target may be damaged. `before`: what the target's first bytes said before.
void rewriteInPlace(const fs::path& target, const OldFile& old, const MarkRead& before,
                    TemporaryFile& temporary, const Steps& steps) {
    const off_t size = sizeOf(temporary.fd());
    const std::string base = baseOf(target);
    const fs::path folder = openKeptCopiesFolder();
    // A target that an earlier save left marked depends on the copy of its token: the new copy
    // takes that one's name, in one step, and the mark stays the same, so that the target names a
    // complete copy whatever happens.
    const std::string token = before.token.empty() ? randomToken() : before.token;
    const fs::path earlier = keptCopyFor(before.token, base);
    const fs::path kept = earlier.empty() ? keptCopyPath(folder, base, token) : earlier;
    const bool replacesCopy = !earlier.empty();
    steps.journal().copy({token, kept, target, !before.token.empty()});
    std::optional<TemporaryFile> aside;
    TemporaryFile* copy = &temporary;
    try {
        if (!temporary.linkableInto(folder)) {
            aside.emplace(copyInto(folder, base, temporary.fd(), size, steps));
            copy = &*aside;
        }
        copy->keepAs(kept, replacesCopy, steps);
    } catch (const RuntimeError& e) {
        throw notKept(e, folder, kept);
    }
    TargetMark mark(old, token, steps);
    try {
        secureSpace(old, std::max(size, kHeaderBytes), mark, steps);
        overwrite(old.fd.get(), copy->fd(), size, mark, steps);
        checkCopy(old, copy->fd(), size);
    } catch (const RuntimeError& e) {
        // The target is as it was: its copy goes, unless it took the place of one that the
        // target depends on.
        if (!mark.written() && !replacesCopy) throw;
        copy->keep();
        mark.again();
        throw RuntimeError(std::string(e.what()) +
                           (mark.written() ? "; the file may be damaged, and its complete new "
                                             "contents are kept in '"
                                           : "; its complete new contents are kept in '") +
                           kept.string() + "'");
    }
    copy->remove(steps);
}

// What saves whose process has gone left, as their journals say: their temporary files, where
// they are still regular files of the user's own with the names that saves give, in the folders
// they were made in; and the copies that no file depends on. A copy is left behind where its
// token never went into a file, or where its file holds exactly its contents, on disk; a copy
// that its file's mark names, or whose file is gone, was replaced or holds other contents, stays
// until the user removes it.
void removeWhatEndedSavesLeft(const Steps& steps) {
    takeOverEndedSaves([&](const JournalRecords& records) {
        for (const JournalTemporary& temporary : records.temporaries) {
            const Descriptor folder(::open(temporary.path.parent_path().c_str(),
                                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const std::string name = temporary.path.filename().string();
            struct stat st {};
            if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 ||
                st.st_dev != temporary.folderDevice || st.st_ino != temporary.folderInode ||
                !temporaryName(name) ||
                ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                (temporary.inode != 0 && st.st_ino != temporary.inode)) {
                continue;
            }
            if (steps.allow("remove temporary")) ::unlinkat(folder.get(), name.c_str(), 0);
        }
        for (const JournalCopy& kept : records.copies) {
            if (!usersOwnFile(kept.copy)) continue;
            const Descriptor file(
                ::open(kept.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            const bool regular =
                file.get() >= 0 && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
            if (regular && readMark(file.get()).token == kept.token) continue;
            bool leftBehind = !kept.marked;
            if (!leftBehind && regular) {
                const Descriptor copy(
                    ::open(kept.copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                try {
                    leftBehind = copy.get() >= 0 &&
                                 sameContents(file.get(), copy.get(), sizeOf(copy.get())) &&
                                 ::fsync(file.get()) == 0;
                } catch (const RuntimeError&) {
                }
            }
            if (leftBehind && steps.allow("remove copy")) ::unlink(kept.copy.c_str());
        }
    });
}

// Once the target holds newer contents whole and on disk: the copy that its mark named (`mark`,
// as the target's first bytes were before this save) goes.
void removeLeftovers(const fs::path& target, const MarkRead& mark, const Steps& steps) {
    if (const fs::path copy = keptCopyFor(mark.token, baseOf(target));
        !copy.empty() && steps.allow("remove copy")) {
        ::unlink(copy.c_str());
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
    SaveJournal journal;
    const Steps steps(probe, journal);
    const FileSizeSignalHeld fileSizeSignal;
    const fs::path name = file.filename();
    if (name.empty() || name == "." || name == "..") throw RuntimeError("the path names no file");
    const fs::path target = finalTarget(file);
    const std::optional<OldFile> old = lockTarget(target);
    // A target that a save did not finish carries the token of its copy.
    const MarkRead mark = old && old->readable ? readMark(old->fd.get()) : MarkRead{};
    removeWhatEndedSavesLeft(steps);
    const fs::path folder = folderOf(target);
    const std::string base = baseOf(target);

    // Replaced by rename, a file with several hard links would lose the other names.
    bool inPlace = old && old->st.st_nlink > 1;
    TemporaryFile temporary = newTemporary(folder, base, old.has_value(), steps, inPlace);
    try {
        writeContents(temporary, write);
        if (!inPlace && old) inPlace = !carryOver(*old, temporary, steps);
        if (!old) setMode(temporary.fd(), temporary.createdMode(), "set mode", steps);
        flush(temporary.fd(), steps);
    } catch (const RuntimeError& e) {
        // Written in the folder for kept copies, the new contents are kept there while the file
        // is rewritten: a full folder is named.
        if (temporary.folder() != folder && foundFull(e)) throw notKept(e, temporary.folder());
        throw;
    }

    if (!inPlace) {
        if (replaceByRename(target, temporary, steps)) {
            removeLeftovers(target, mark, steps);
            return;
        }
        // A folder with the sticky bit lets only the owner replace a file that others may write;
        // a file that is a mount point cannot be renamed over at all.
        if (!old || (errno != EACCES && errno != EPERM && errno != EBUSY)) fail(errno);
    }
    rewriteInPlace(target, *old, mark, temporary, steps);
    removeLeftovers(target, mark, steps);
}

ReadLock::ReadLock(const fs::path& file) {
    const LockDeadline deadline = lockDeadline();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const Followed followed = follow(file);
        if (followed.othersLink) {
            throw RuntimeError("Unable to read file '" + file.string() + "': " + kOthersLink + ".");
        }
        struct stat st {};
        if (followed.error != 0 || ::lstat(followed.path.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode)) {
            return;
        }
        Descriptor fd(
            ::open(followed.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ELOOP) continue;  // a link took its place since it was looked at
            return;
        }
        const LockResult lock = lockUntil(fd.get(), LOCK_SH, deadline);
        if (lock == LockResult::TimedOut) {
            throw RuntimeError("Unable to read file '" + file.string() + "': " + kInUse + ".");
        }
        // Without locks there is nothing to wait for: the file as it is now is read.
        if (lock == LockResult::NotKept || stillNamed(followed.path, fd.get(), st) ||
            attempt + 1 == kOpenAttempts) {
            fd_ = fd.release();
            return;
        }
    }
}

ReadLock::~ReadLock() {
    if (fd_ >= 0) ::close(fd_);
}

UnfinishedSave unfinishedSave(const fs::path& file, int opened) {
    UnfinishedSave found;
    try {
        const fs::path target = finalTarget(file);
        const Descriptor own(opened >= 0 ? -1
                                         : ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        const int fd = opened >= 0 ? opened : own.get();
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return found;
        const MarkRead mark = readMark(fd);
        found.marked = mark.marked;
        found.keptCopy = keptCopyFor(mark.token, baseOf(target));
        // An earlier version named its copies by the file's device and inode numbers, which
        // another file may have by now: none of them is named as this file's.
        if (mark.marked && mark.token.empty()) found.earlierCopies = keptCopiesFolder();
    } catch (const RuntimeError&) {
        // A path that cannot be followed or read: nothing to say of it beyond the load's error.
    }
    return found;
}

}  // namespace qm::matfile

#include "runtime/files/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "runtime/files/bounded_lock.h"
#include "runtime/files/follow.h"
#include "runtime/value.h"

namespace qm::files {

namespace fs = std::filesystem;

namespace {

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

// Files opened, locked and found replaced meanwhile, before giving up.
constexpr int kOpenAttempts = 100;

LockDeadline lockDeadline() { return std::chrono::steady_clock::now() + kLongestLockWait; }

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

}  // namespace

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
            fd_ = std::move(fd);
            return;
        }
    }
}

}  // namespace qm::files

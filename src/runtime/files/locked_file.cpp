#include "runtime/files/locked_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "runtime/files/bounded_lock.h"
#include "runtime/files/follow.h"
#include "runtime/files/save_steps.h"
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

// What `path` names, not through a link, held by a descriptor that can neither read nor write
// it: opening a device, a FIFO or a file of the kernel to read or write it may act. Its status
// goes to `st`; -1, with errno set, where nothing can be looked at.
Descriptor lookAt(const fs::path& path, struct stat& st) {
    Descriptor at(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() >= 0 && ::fstat(at.get(), &st) != 0) return Descriptor();
    return at;
}

// Whether `target` exists; it must then be a regular file of a data file system that is not
// write-protected. A file that is to be made must be made on a data file system.
bool inspectTarget(const fs::path& target, struct stat& st) {
    const Descriptor at = lookAt(target, st);
    if (at.get() < 0) {
        if (errno != ENOENT) fail(errno);
        const Descriptor folder(::open(folderOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0 && kernelFileSystem(folder.get())) throw RuntimeError(kKernelFile);
        return false;
    }
    if (kernelFileSystem(at.get())) throw RuntimeError(kKernelFile);
    if (!S_ISREG(st.st_mode)) refuseKind(st.st_mode);
    refuseWriteProtected(st);
    return true;
}

}  // namespace

bool kernelFileSystem(int fd) {
    // Not all in every system's headers.
    constexpr unsigned long kConfigFs = 0x62656570;
    constexpr unsigned long kFuseControl = 0x65735543;
    constexpr unsigned long kMessageQueues = 0x19800202;
    constexpr unsigned long kNfsServerControl = 0x6e667364;  // nfsd
    constexpr unsigned long kRpcPipes = 0x67596969;          // rpc_pipefs
    struct statfs system {};
    if (::fstatfs(fd, &system) != 0) return false;
    switch (static_cast<unsigned long>(system.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case kConfigFs:
        case BPF_FS_MAGIC:
        case PSTOREFS_MAGIC:
        case EFIVARFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case BINFMTFS_MAGIC:
        case kFuseControl:
        case NSFS_MAGIC:
        case RDTGROUP_SUPER_MAGIC:
        case USBDEVICE_SUPER_MAGIC:
        case XENFS_SUPER_MAGIC:
        case DEVPTS_SUPER_MAGIC:
        case kMessageQueues:
        case kNfsServerControl:
        case kRpcPipes:
            return true;
        default:
            return false;
    }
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
        if (kernelFileSystem(old.fd.get())) throw RuntimeError(kKernelFile);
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
        const auto refuseKernelFile = [&](int fd) {
            if (kernelFileSystem(fd)) {
                throw RuntimeError("Unable to read file '" + file.string() + "': " + kKernelFile +
                                   ".");
            }
        };
        struct stat st {};
        if (followed.error != 0) return;
        if (const Descriptor at = lookAt(followed.path, st); at.get() >= 0) {
            refuseKernelFile(at.get());
            if (!S_ISREG(st.st_mode)) return;
        } else {
            return;
        }
        Descriptor fd(
            ::open(followed.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ELOOP) continue;  // a link took its place since it was looked at
            return;
        }
        refuseKernelFile(fd.get());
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

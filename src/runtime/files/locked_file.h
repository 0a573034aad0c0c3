// The second stage of a save or a load: the file, opened as what it is and locked, so that saves
// and loads of one file take turns (bounded_lock.h): a save holds it exclusively, a load shares it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "runtime/files/checked_io.h"

namespace qm::files {

// The refusal of a file that another program holds longer than saves and loads wait.
inline constexpr const char* kInUse = "it is in use by another program; nothing was changed";

// The refusal of a file of the kernel's own file systems (kernelFileSystem).
inline constexpr const char* kKernelFile =
    "it is a file of the system's kernel, not a data file; nothing was changed";

// Whether the file open at `fd` (O_PATH will do) is on one of the kernel's own file systems (proc,
// sysfs, cgroup, debugfs, tracefs, securityfs, configfs, bpf and the like): its files look like
// regular files, but reading one shows, and writing one sets, something of the running system.
// Saves and loads refuse them before they read or write anything.
bool kernelFileSystem(int fd);

// The existing target of a save, open for writing and locked against other saves and loads.
struct OldFile {
    Descriptor fd;
    struct stat st {};
    bool readable = false;  // open for reading too; else the user may only write it
};

// The target at `target` (a path without links, follow.h), locked; nullopt where there is none.
// An existing target that is no regular file, that is a file of the kernel (RuntimeError
// kKernelFile; a new file in a folder of the kernel too), or that the user may not write, is
// refused before anything is written. A file without any write bit counts as write-protected
// even for a user whose privileges would let them write it. Another program that holds the file
// is waited for a few seconds (kLongestLockWait) at most; then RuntimeError kInUse.
std::optional<OldFile> lockTarget(const std::filesystem::path& target);

// A shared lock on the file at `file`, held while it is read, so that a load never reads a file
// that a save is rewriting and a save waits until the reads end: whole-file and record locks
// both, as a save takes them. Links are followed as a save follows them: another user's link in
// a shared folder is refused with RuntimeError "Unable to read file '<file>': it is a link that
// another user made in a shared folder; nothing was changed.". Another program that holds the
// file is waited for a few seconds at most: RuntimeError "Unable to read file '<file>': it is in
// use by another program; nothing was changed.". A file of the kernel is refused before it is
// read: "Unable to read file '<file>': it is a file of the system's kernel, not a data file;
// nothing was changed.". Holds the file open wherever it can be opened as a regular file, locked
// where its file system keeps locks.
class ReadLock {
public:
    explicit ReadLock(const std::filesystem::path& file);
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

    // The file, open for reading (and locked, where locks are kept); -1 where the path names
    // nothing that can be opened as a regular file.
    int fd() const { return fd_.get(); }

private:
    Descriptor fd_;
};

}  // namespace qm::files

// Locks on files that are waited for a few seconds at most: another program that holds a file,
// whoever it runs as, can delay a save or a load of it only so long.
//
// Programs lock files in two ways that the system keeps apart: whole-file locks (flock) and
// record locks (fcntl and lockf, held by a process or by an open file). A save or a load takes
// both, on one open file, so that it waits for a holder of either kind:
// - The record lock is an open-file lock (F_OFD_SETLK), held by the open file itself like the
//   whole-file lock, not by the process: closing another descriptor of the same file, which the
//   read-back of a save does, never lets it go, and two saves of one process exclude each other.
// - Both are taken on the one descriptor that the save or the load holds, and no other open file
//   of that file is ever locked meanwhile. Where flock is carried out with record locks (NFS),
//   both locks then have one owner and cannot wait for each other: a save never waits on itself.
// - An exclusive lock is a write lock, which needs a descriptor open for writing (a save's, even
//   one opened write-only for a user who may not read the file); a shared lock is a read lock,
//   which needs one open for reading (a load's).
#pragma once

#include <chrono>

namespace qm::files {

// How long saves and loads wait, in all, for other programs to let go of a file.
inline constexpr std::chrono::milliseconds kLongestLockWait{4000};

using LockDeadline = std::chrono::steady_clock::time_point;

enum class LockResult {
    Taken,
    NotKept,  // the file system keeps no locks (or cannot now): the file is used without one
    TimedOut,
};

// Takes the locks `operation` (LOCK_SH or LOCK_EX) of both kinds on `fd` as soon as other
// holders let go of theirs, waiting until `deadline` at most. The wait is in the system, which
// hands the lock to a waiting save as soon as it is free, so that loads in quick succession
// cannot keep it out. Taken where either kind is kept, and every kind kept is held.
LockResult lockUntil(int fd, int operation, LockDeadline deadline);

// Takes the locks `operation` of both kinds on `fd` where they are free now, without waiting;
// whether `fd` holds them now: true where a kind was taken and no kind is held by another.
bool lockNow(int fd, int operation);

}  // namespace qm::files

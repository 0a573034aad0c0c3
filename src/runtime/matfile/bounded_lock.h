// Locks on files that are waited for a few seconds at most: another program that holds a file,
// whoever it runs as, can delay a save or a load of it only so long.
#pragma once

#include <chrono>

namespace qm::matfile {

// How long saves and loads wait, in all, for other programs to let go of a file.
inline constexpr std::chrono::milliseconds kLongestLockWait{4000};

using LockDeadline = std::chrono::steady_clock::time_point;

enum class LockResult {
    Taken,
    NotKept,  // the file system keeps no locks (or cannot now): the file is used without one
    TimedOut,
};

// Takes the lock `operation` (LOCK_SH or LOCK_EX) on `fd` as soon as other holders let go of
// theirs, waiting until `deadline` at most. The wait is in the system, which hands the lock to
// a waiting save as soon as it is free, so that loads in quick succession cannot keep it out.
LockResult lockUntil(int fd, int operation, LockDeadline deadline);

}  // namespace qm::matfile

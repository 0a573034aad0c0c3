// Replacing a file whole, as the same file, once its new contents are complete, whatever its
// format; and what a save that did not finish left of a file.
//
// A save goes through these stages, each in a file of its own: it finds the target (follow.h),
// locks it (locked_file.h), writes the new contents into a temporary file (temporary_file.h), and
// replaces the target by rename (by_rename.h) or rewrites it in place from a complete copy kept
// first (in_place.h, kept_copies.h); then it cleans up what saves left (clean_up.h,
// save_journal.h). Loads lock a file as saves do (ReadLock, locked_file.h).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "runtime/files/locked_file.h"

namespace qm::files {

// Sees, by name, each system call of a save that changes the file, its folder, or the copies a
// save makes ("rename", "mark", "copy", ...), just before it is made. Returns 0 to let it go
// ahead, or the error number it is to fail with. Tests end or fail saves with it.
using SaveProbe = std::function<int(std::string_view step)>;

// Puts new contents at `file`, or creates it. `write` receives a new, empty file open for reading
// and writing and must leave the complete contents there and check them, or throw RuntimeError.
//
// - Symbolic links are followed to their final target, which is replaced; the links stay links.
//   Links are followed one at a time, each looked up by the system where the path has led so
//   far, and as the system's rule for protected links has it, whatever the system is set to: in
//   a folder that everyone may write and that has the sticky bit (a shared folder), a link that
//   neither the user nor the folder's owner made is refused with "it is a link that another user
//   made in a shared folder; nothing was changed", wherever it is on the way.
// - An existing target that is no regular file, or that the user may not write, is refused
//   before anything is written. A file without any write bit counts as write-protected even for
//   a user whose privileges would let them write it. A file of the kernel's own file systems
//   (proc, sysfs, cgroup, ...), which looks like a regular file but sets something of the system
//   when it is written, is refused before it is opened to write: "it is a file of the system's
//   kernel, not a data file; nothing was changed"; so is a new file in a folder of theirs.
// - Saves of one file take turns: each holds an exclusive lock on the existing target while it
//   writes, and on the new file from when it is made until the save ends (see ReadLock for
//   loads); whole-file locks and record locks both (bounded_lock.h), so that a program that
//   locks files either way is waited for. Another program that holds the file is waited for a
//   few seconds (kLongestLockWait) at most; then the save fails with "it is in use by another
//   program; nothing was changed".
// - The new contents are written, flushed and checked in a temporary file first, which has no
//   name while it is written where the file system allows, and is the user's alone (0600, where
//   the file system keeps permission bits) until it takes the target's place. A name that a
//   temporary file takes is random (".NAME.<16 hexadecimal digits>.tmp"), made where nothing
//   is, and tried again where something is: nothing that others put beside the target stops a
//   save or is written through.
// - The rename path: the temporary file gets the old file's owner and group, permission bits and
//   every extended attribute (its access control list after the bits), and replaces the target
//   by rename. Where a rename would split hard links, the folder may not be written, the rename
//   is refused (a sticky folder, a target that is a mount point), or the owner, the group or an
//   attribute cannot be carried over, the target is rewritten in place instead, so that it
//   keeps all of them: the old file never changes into one that others may read or write more.
// - The in-place path: the complete new contents are first kept in the folder for kept copies
//   (kept_copies.h), under a name made of the target's name and a random token. The space for
//   them is secured in the target (reserved; or, where the file system cannot reserve space, its
//   holes filled and the part beyond the old end written, and flushed) before a single old byte
//   changes. The target's header is then replaced by a mark that carries the token and makes it
//   invalid (where the target must grow without reserved space, before it grows, and taken back
//   if it cannot), and flushed, the contents copied and cut to length, flushed, and the valid
//   header written last; the file is read back, and the kept copy removed. A failure once the
//   target was touched leaves it marked. A target that an earlier save left marked keeps its
//   token: the new copy takes the place of the one it names in one step.
// - The copy of a file is found by the token in the file's mark and by nothing else, so that no
//   other file, not one that has the same device and inode numbers by now, ever finds, names or
//   removes it, and the file finds it on whatever device number its disk comes back.
// - Success means the file, and after a rename its folder, are flushed to disk; then the copy
//   that the file's mark named goes.
// - Each save, once it holds the file, first removes what saves whose process has gone left, as
//   their journals say (save_journal.h): their temporary files, where they are still regular
//   files of the user's own with the names saves give, in the folders they were made in; and
//   their copies that no file depends on (whose token never went into a file, or whose file
//   holds exactly their contents, on disk). A copy whose file is gone, was replaced or holds
//   other contents stays until the user removes it. No folder of the user's is looked through
//   for any of them.
// - A full folder for kept copies is named: "... (the folder for kept copies '<folder>' is full:
//   <reason>)".
//
// However a save ends, killed included, the target holds its old contents, its new contents, or
// contents that loading refuses as damaged while a complete copy of the new ones is kept (see
// unfinishedSave). A failure before the target is touched leaves it as it was and no temporary
// file behind; a failure after says so and names the kept copy. RuntimeError carries the reason
// only; the caller names the file.
void replaceFile(const std::filesystem::path& file,
                 const std::function<void(int temporary)>& write,
                 const SaveProbe& probe = {});

// What a save that did not finish left of `file`: whether the file is still marked as being
// rewritten in place, and the complete copy of its new contents, if one is kept that is the
// user's own (found by the token in the mark, so through any of the file's names).
struct UnfinishedSave {
    bool marked = false;
    std::filesystem::path keptCopy;  // empty when there is none
    // For a file that an earlier version marked, whose copy no token names: the folder where
    // that version kept its copies, which may hold it. Empty otherwise.
    std::filesystem::path earlierCopies;
};
// `fd`, where it is not -1, is the file at `file` as a load opened it: it is looked at, and not
// whatever the path names by now.
UnfinishedSave unfinishedSave(const std::filesystem::path& file, int fd = -1);

}  // namespace qm::files

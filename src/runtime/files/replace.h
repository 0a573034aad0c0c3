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
//   (kept_copies.h), under a name made of the target's name and a random token of this save's
//   own, with a record there of the file they are kept for: its identity (device and inode
//   numbers, with its birth time or generation, identity.h), which no copy of the file has, and a
//   digest of its path. The record, the copy, and the folder's entries that name them are on
//   disk before a single old byte changes. The space for the new contents is secured in the
//   target (reserved; or, where the file system cannot reserve space, its holes filled and the
//   part beyond the old end written, and flushed) before a single old byte changes too. The
//   target's header is then replaced by a mark that carries the token and makes it invalid (where
//   the target must grow without reserved space, before it grows, and taken back if it cannot),
//   and flushed, the contents copied and cut to length, flushed, and the valid header written
//   last; the file is read back. A failure once the target was touched leaves it marked.
// - A copy belongs to the one file it was kept for. A load names it through the token in a
//   file's mark, so that the file finds it through any of its names and on whatever device
//   number its disk comes back; but only a save of its own file removes it, once that file is
//   whole. A file that carries another file's token (a copy of a damaged file, made with cp) is
//   refused as damaged and names that copy, but its saves never remove or replace it.
// - Success means the file, and after a rename its folder, are flushed to disk; then every copy
//   kept for the file goes: the one its mark named, and any that it never came to refer to.
// - Each save, once it holds the file, first removes what saves whose process has gone left, as
//   their journals say (save_journal.h, clean_up.h): their temporary files, each where it is
//   provably the one the save made (its name, folder, owner and identity; or, killed before it
//   recorded the identity, empty in a folder that nobody else may write); and the copies they
//   were about to keep, where the copy was never made or its own file is found whole (no mark,
//   held by no save, on disk). A copy whose file is marked, gone or replaced stays, for the
//   file's next save or the user. A journal cut short by a crash only claims less, and what is
//   missing from one never counts. No folder of the user's is looked through for any of it.
// - A folder for kept copies that is full, or that the user may not write, is named: "... (the
//   folder for kept copies '<folder>' is full: <reason>)", or "... may not be written: ...";
//   so is one that the user may not read, before anything is written there ("the folder for
//   kept copies '<folder>' may not be read: <reason>"), as it could be neither flushed nor
//   looked through.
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

// Replacing a file whole, as the same file, once its new contents are complete; keeping saves
// and loads of one file apart; and the file names that saving and loading of MAT-files use.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace qm::matfile {

// The path a save writes: `file` as given, or with ".mat" added when its last component is a
// name without an extension ("run1", ".hidden"). An empty name, "." and ".." stay as they are.
std::filesystem::path withMatExtension(const std::filesystem::path& file);

// The path a load reads: `file` as given, or, when it names no existing file, has no extension
// and the name with ".mat" exists, that one.
std::filesystem::path existingMatFile(const std::filesystem::path& file);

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
//   a user whose privileges would let them write it.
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

// A shared lock on the file at `file`, held while it is read, so that a load never reads a file
// that a save is rewriting and a save waits until the reads end: whole-file and record locks
// both, as a save takes them. Links are followed as a save follows them: another user's link in
// a shared folder is refused with RuntimeError "Unable to read file '<file>': it is a link that
// another user made in a shared folder; nothing was changed.". Another program that holds the
// file is waited for a few seconds at most: RuntimeError "Unable to read file '<file>': it is in
// use by another program; nothing was changed.". Holds the file open wherever it can be opened
// as a regular file, locked where its file system keeps locks.
class ReadLock {
public:
    explicit ReadLock(const std::filesystem::path& file);
    ~ReadLock();
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

    // The file, open for reading (and locked, where locks are kept); -1 where the path names
    // nothing that can be opened as a regular file.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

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

}  // namespace qm::matfile

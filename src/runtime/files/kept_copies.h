// The folder where saves that rewrite a file in place keep the complete copy of its new contents
// until the file holds them, and the journals of the saves that run (save_journal.h):
// $XDG_STATE_HOME/quillmere, by default ~/.local/state/quillmere, made 0700 on first use. Only
// the user may write it, so nobody else can put anything at the names saves use there, and unlike
// the folder for temporary files it outlives a reboot.
// XDG_STATE_HOME and HOME count only where they are the user's own (not another user's, as
// under a sudo that keeps them); the home folder is then the one the user database gives.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>


namespace qm::files {

// The folder, whether it exists or not; empty where the user has no home folder of their own.
std::filesystem::path keptCopiesFolder();

// The folder where it exists as a directory of the user's own; else empty.
std::filesystem::path existingKeptCopiesFolder();

// The folder, made where it is missing and checked to be the user's alone: a real directory of
// the user's, which others may not enter (write access of others is taken away). RuntimeError
// "the folder for kept copies '<folder>' could not be made (<reason>)" or "... is not the
// user's own".
std::filesystem::path openKeptCopiesFolder();

// 16 lowercase hexadecimal digits from the system's random source: the token that ties a kept
// copy to its file, and the part of a name that nobody can guess.
std::string randomToken();
// Whether `text` is such a token.
bool isToken(std::string_view text);

// The first bytes of a file while a save rewrites it in place: no MAT-file header (the version
// and the byte-order mark are zero), so that every reader refuses a file whose save did not
// finish as damaged, rather than read a mix of old and new contents, and the token that the name
// of the copy kept of its new contents carries, so that the file finds its own copy and no other.
// It covers the whole header of the files saved (a MAT-file's 128 bytes), whose last 4 bytes, the
// version and the byte order, it leaves zero.
inline constexpr std::size_t kMarkSize = 128;
using SaveMark = std::array<char, kMarkSize>;
SaveMark saveMark(const std::string& token);

// What the first bytes of a file say of a save that rewrote it in place.
struct MarkRead {
    bool marked = false;  // a save did not finish
    std::string token;    // its copy's token; empty for the mark of an earlier version
};
MarkRead readMark(const SaveMark& header);
// The same of the file open at `fd`; nothing where it cannot be read.
MarkRead readMark(int fd);

// The name of the copy kept in `folder` for a file named `base` whose mark carries `token`:
// the file's name for the user, the token for the file, ".mat" to load it.
std::filesystem::path keptCopyPath(const std::filesystem::path& folder, const std::string& base,
                                   const std::string& token);

// The copy kept for the file named `base` whose mark carries `token`, where it is a regular file
// of the user's own: looked for by that name first, then by its token alone (a copy made through
// another name of the file). Empty when there is none.
std::filesystem::path keptCopyFor(const std::string& token, const std::string& base);

// Whether `path` names (not through a link) a regular file that belongs to the user.
bool usersOwnFile(const std::filesystem::path& path);

}  // namespace qm::files

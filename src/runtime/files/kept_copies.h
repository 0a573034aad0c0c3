// The folder where saves that rewrite a file in place keep the complete copy of its new contents
// until the file holds them, with the record of the file each copy belongs to, and the journals
// of the saves that run (save_journal.h):
// $XDG_STATE_HOME/quillmere, by default ~/.local/state/quillmere, made 0700 on first use. Only
// the user may write it, so nobody else can put anything at the names saves use there, and unlike
// the folder for temporary files it outlives a reboot.
// XDG_STATE_HOME and HOME count only where they are the user's own (not another user's, as
// under a sudo that keeps them); the home folder is then the one the user database gives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/files/identity.h"

namespace qm::files {

// The folder, whether it exists or not; empty where the user has no home folder of their own.
std::filesystem::path keptCopiesFolder();

// The folder where it exists as a directory of the user's own; else empty.
std::filesystem::path existingKeptCopiesFolder();

// The folder, made where it is missing and checked to be the user's alone: a real directory of
// the user's, which others may not enter (write access of others is taken away), and which the
// user may read. RuntimeError "the folder for kept copies '<folder>' could not be made
// (<reason>)", "... is not the user's own" or "... may not be read: <reason>".
std::filesystem::path openKeptCopiesFolder();

// 16 lowercase hexadecimal digits from the system's random source: the token that a file's mark
// and the name of the copy kept for it share, and the part of a name that nobody can guess.
std::string randomToken();
// Whether `text` is such a token.
bool isToken(std::string_view text);

// The first bytes of a file while a save rewrites it in place: no MAT-file header (the version
// and the byte-order mark are zero), so that every reader refuses a file whose save did not
// finish as damaged, rather than read a mix of old and new contents; and the token that the name
// of the copy kept of its new contents carries, so that a load of the file names that copy.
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

// The token of a copy named `name` ("<base>.<token>.mat"), a part of `name`; empty for any other
// name.
std::string_view tokenOfCopy(std::string_view name);

// The record of the file that the copy of a token was kept for: its identity, which a copy of the
// file (cp) that carries its mark cannot have, and a digest of the path the save reached it by.
// All of it is in the record's name (".copy.<token>.<inode>-<birth>.<device>.<digest>"), made
// before the copy and on disk once the folder is flushed, as it is before the file is marked; the
// path itself is its contents, for finding the file.
struct CopyRecord {
    std::string token;
    FileIdentity owner;
    std::uint64_t pathDigest = 0;

    std::string name() const;
    // Whether the file of `identity`, reached at `path`, is the one the copy was kept for: the
    // same inode, born at the same moment (or of the same generation), on the same device, or at
    // the same path on a disk that came back under another device number. Never where the birth
    // of either is unknown.
    bool keptFor(const FileIdentity& identity, const std::filesystem::path& path) const;
};
CopyRecord recordFor(const std::string& token, const FileIdentity& owner,
                     const std::filesystem::path& path);
std::optional<CopyRecord> parseRecordName(std::string_view name);
std::uint64_t digestOf(const std::filesystem::path& path);

// The names in the folder for kept copies, read once per save, by what they are: no file there
// is looked at to sort them, and names of any other form (copies kept by earlier versions) are
// passed over.
class KeptCopiesListing {
public:
    static KeptCopiesListing read();

    const std::filesystem::path& folder() const { return folder_; }  // empty where there is none
    const std::vector<std::string>& journals() const { return journals_; }
    // The names of the copies of `token`.
    std::vector<std::string> copiesOf(std::string_view token) const;
    // The records of the copies of `token`.
    std::vector<CopyRecord> recordsOf(std::string_view token) const;
    // The records of the copies kept for files of `identity`'s inode and birth (FileIdentity::key).
    std::vector<CopyRecord> recordsFor(const FileIdentity& identity) const;

private:
    std::filesystem::path folder_;
    std::vector<std::string> journals_;
    std::vector<std::string> copies_;
    std::vector<std::string> records_;
};

}  // namespace qm::files

// The folder where saves that rewrite a file in place keep the complete copy of its new contents
// until the file holds them: $XDG_STATE_HOME/quillmere, by default ~/.local/state/quillmere,
// made 0700 on first use. Only the user may write it, so nobody else can put anything at the
// names saves use there, and unlike the folder for temporary files it outlives a reboot.
// XDG_STATE_HOME and HOME count only where they are the user's own (not another user's, as
// under a sudo that keeps them); the home folder is then the one the user database gives.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm::matfile {

// The folder, whether it exists or not; empty where the user has no home folder of their own.
std::filesystem::path keptCopiesFolder();

// The folder, made where it is missing and checked to be the user's alone: a real directory of
// the user's, which others may not enter (write access of others is taken away). RuntimeError
// "the folder for kept copies '<folder>' could not be made (<reason>)" or "... is not the
// user's own".
std::filesystem::path openKeptCopiesFolder();

// The name of the copy kept in `folder` for the file `base` of this device and inode: the name
// for the user, the identity so that every hard link of the file finds it, ".mat" to load it.
std::filesystem::path keptCopyPath(const std::filesystem::path& folder, const std::string& base,
                                   const struct stat& identity);

// The copies kept for the file of this identity: regular files of the user's own.
std::vector<std::filesystem::path> keptCopiesOf(const struct stat& identity);

// Whether `path` names (not through a link) a regular file that belongs to the user.
bool usersOwnFile(const std::filesystem::path& path);

}  // namespace qm::matfile

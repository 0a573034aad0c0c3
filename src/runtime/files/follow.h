// The first stage of a save or a load: where the path of a file leads, its symbolic links followed
// one at a time, as the system follows them.
#pragma once

#include <filesystem>

namespace qm::files {

// The refusal of another user's link in a shared folder.
inline constexpr const char* kOthersLink =
    "it is a link that another user made in a shared folder; nothing was changed";

// Where the path of a file leads once its links are followed.
struct Followed {
    std::filesystem::path path;  // where the file is, or would be made: a path without links
    int error = 0;               // why the path cannot be followed
    bool othersLink = false;     // it leads through another user's link in a shared folder
};

// Follows `file` one name at a time, as the system does: each name is looked up by the system in
// the folder reached so far, held open, and a link there is judged before its text is read and
// followed, so that the link judged is the link followed. In a folder that everyone may write and
// that has the sticky bit (a shared folder), only the user's own links and the folder owner's are
// followed, whatever the system is set to. The last name need not exist.
Followed follow(const std::filesystem::path& file);

// The path that `file` leads to at last, links followed; it need not exist. RuntimeError
// kOthersLink, or the reason the path cannot be followed.
std::filesystem::path finalTarget(const std::filesystem::path& file);

}  // namespace qm::files

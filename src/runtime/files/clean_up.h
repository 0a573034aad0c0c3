// The last stage of a save: what saves left behind goes, where it is certain that nothing depends
// on it any more.
#pragma once

#include <filesystem>

#include "runtime/files/kept_copies.h"
#include "runtime/files/save_steps.h"

namespace qm::files {

// What saves whose process has gone left, as their journals say (save_journal.h): their
// temporary files, where they are still regular files of the user's own with the names that
// saves give, in the folders they were made in; and the copies that no file depends on. A copy is
// left behind where its token never went into a file, or where its file holds exactly its
// contents, on disk; a copy that its file's mark names, or whose file is gone, was replaced or
// holds other contents, stays until the user removes it.
void removeWhatEndedSavesLeft(const Steps& steps);

// Once the target holds newer contents whole and on disk: the copy that its mark named (`mark`,
// as the target's first bytes were before this save) goes.
void removeLeftovers(const std::filesystem::path& target, const MarkRead& mark,
                     const Steps& steps);

}  // namespace qm::files

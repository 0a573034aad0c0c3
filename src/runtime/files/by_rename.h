// The fifth stage of a save, where the target may be replaced whole: the temporary file takes the
// old file's owner, group, permission bits and extended attributes, and then its place by rename.
#pragma once

#include <filesystem>

#include "runtime/files/locked_file.h"
#include "runtime/files/save_steps.h"
#include "runtime/files/temporary_file.h"

namespace qm::files {

// Gives the temporary file the old file's owner, group, permission bits and extended attributes
// (its access control list after the bits). false where any of them cannot be given: the file
// is then rewritten in place, so that it keeps all of them.
bool carryOver(const OldFile& old, const TemporaryFile& temporary, const Steps& steps);

// The temporary file takes the target's place, and the folder is flushed: false with errno set
// where the rename is refused. Locked since it was made, so that a save or a load that opens the
// file by that name waits until this save has finished, with its leftovers removed.
bool replaceByRename(const std::filesystem::path& target, TemporaryFile& temporary,
                     const Steps& steps);

}  // namespace qm::files

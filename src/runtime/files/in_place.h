// The fifth stage of a save, where the target must stay the same file (other hard links, a folder
// that may not be written, an owner or attribute that cannot be carried over): its new contents
// are kept whole in the folder for kept copies first, and the target is then rewritten in place,
// marked as being saved until its valid header is written last.
#pragma once

#include <filesystem>

#include "runtime/files/identity.h"
#include "runtime/files/kept_copies.h"
#include "runtime/files/locked_file.h"
#include "runtime/files/save_steps.h"
#include "runtime/files/temporary_file.h"

namespace qm::files {

// Writes the new contents of `temporary` into the target itself, so that it stays the same file
// with all that the user set on it. A complete copy of them is kept first, in the folder for kept
// copies, under a token of this save's own, with the record that it belongs to the target, of
// `identity` (an absolute path); both, and their names in the folder, are on disk before the
// first byte of the target changes, and stay wherever the target may be damaged.
void rewriteInPlace(const std::filesystem::path& target, const OldFile& old,
                    const FileIdentity& identity, TemporaryFile& temporary, const Steps& steps);

}  // namespace qm::files

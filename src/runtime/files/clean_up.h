// The last stage of a save (and the first thing it does once it holds its file): what saves left
// behind goes, where it is proven that nothing depends on it any more. A journal or a record that
// is missing, or was cut short by a crash, never counts as such a proof.
#pragma once

#include <filesystem>

#include "runtime/files/identity.h"
#include "runtime/files/kept_copies.h"
#include "runtime/files/save_steps.h"

namespace qm::files {

// What saves whose process has gone left, as their journals among `listing` say:
// - their temporary files, each where it is provably the file the save made: the name it took, in
//   the folder it was made in, a regular file of the user's own, with the identity the journal
//   recorded for it (which a file made later in the same inode does not have), or, where the
//   save was killed before it could record one, empty in a folder that nobody else may write;
// - the copies of the tokens they were about to keep, with their records, where nothing depends
//   on them: the copy was never made, or its own file, as its record says, is found whole (its
//   first bytes no save's mark, held by no save, and flushed to disk). A copy whose file is
//   marked, gone, replaced or cannot be looked at stays, for the file's next save.
// Nothing outside the folder for kept copies is removed but such temporary files.
void removeWhatEndedSavesLeft(const KeptCopiesListing& listing, const Steps& steps);

// Once a save has left the file of `identity`, at `target` (an absolute path), whole and on disk:
// every copy that was kept for it, as the records among `listing` say, with its record. Where the
// file system tells no birth of the file, only the copy of the token that the file's mark carried
// when the save began (`mark`), and only where it was kept for that file at that path.
void removeCopiesOf(const KeptCopiesListing& listing, const FileIdentity& identity,
                    const std::filesystem::path& target, const MarkRead& mark,
                    const Steps& steps);

}  // namespace qm::files

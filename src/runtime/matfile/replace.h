// Replacing a file whole, as the same file, once its new contents are complete; and the file
// names that saving and loading of MAT-files use.
#pragma once

#include <filesystem>
#include <functional>

namespace qm::matfile {

// The path a save writes: `file` as given, or with ".mat" added when its last component is a
// name without an extension ("run1", ".hidden"). An empty name, "." and ".." stay as they are.
std::filesystem::path withMatExtension(const std::filesystem::path& file);

// The path a load reads: `file` as given, or, when it names no existing file, has no extension
// and the name with ".mat" exists, that one.
std::filesystem::path existingMatFile(const std::filesystem::path& file);

// Puts new contents at `file`, or creates it. `write` receives the path of a new, empty file and
// must leave the complete contents there and check them, or throw RuntimeError.
//
// - Symbolic links are followed to their final target, which is replaced; the links stay links.
// - An existing target that is no regular file, or that the user may not write, is refused
//   before anything is written. A file without any write bit counts as write-protected even for
//   a user whose privileges would let them write it.
// - An existing target keeps its permission bits, and its owner and group where the process may
//   set them.
// - The new contents are written, flushed and checked in a temporary file first. That file then
//   replaces the target by rename, or, where a rename would split hard links or the folder may
//   not be written, its bytes are copied into the target itself, which is read back.
// - Success means the file, and after a rename its folder, are flushed to disk.
//
// A failure before the target is touched leaves it as it was and no temporary file behind. A
// failed copy says so and keeps the complete new contents in the temporary file it names.
// RuntimeError carries the reason only; the caller names the file.
void replaceFile(const std::filesystem::path& file,
                 const std::function<void(const std::filesystem::path& temporary)>& write);

}  // namespace qm::matfile

// MAT-file input and output of named variables (Level 5 files, read by our own reader, level5.h,
// and written by our own writer, writer.h; no other library reads or writes them).
//
// Damaged files are refused with a RuntimeError wherever their declared sizes cannot be right;
// nothing here crashes on a bad file. Every failure reads "Unable to read file '<path>':
// <reason>." or "Unable to write file '<path>': <reason>.".
//
// Classes: double matrices, character arrays, cells and struct arrays (fields in order) both
// ways; logical, integer and single arrays are read as doubles; sparse arrays, objects, function
// handles, complex numbers and N-d arrays are refused when they are read, and passed over by a
// load of named variables that does not name them. Characters are UTF-8 bytes in a Value and
// one character per element in the file: written as ASCII bytes where the text is ASCII, as
// UTF-16 code units otherwise (a character beyond the Basic Multilingual Plane as a surrogate
// pair, two elements); read as UTF-8, UTF-16 or Latin-1.
// Files are written uncompressed; compressed variables are read.
//
// A load reads at most level5::kMaxReadElements cells and struct fields, and memory that runs
// out while it reads is reported as such ("... there is not enough memory to read it.").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/matfile/level5.h"
#include "runtime/value.h"

namespace qm::matfile {

using Variable = std::pair<std::string, Value>;

// The variables read from one file, in file order. A name the file lacks is an error at its
// first use; of two variables with one name, the later counts, as loading assigns in order.
class Contents {
public:
    Contents() = default;
    explicit Contents(std::vector<Variable> variables) : variables_(std::move(variables)) {}

    bool has(std::string_view name) const;
    // RuntimeError naming the variable when the file does not hold it.
    const Value& get(std::string_view name) const;
    const std::vector<Variable>& variables() const { return variables_; }

private:
    std::vector<Variable> variables_;
};

// The path a save writes: `file` as given, or with ".mat" added when its last component is a
// name without an extension ("run1", ".hidden"). An empty name, "." and ".." stay as they are.
std::filesystem::path withMatExtension(const std::filesystem::path& file);

// The path a load reads: `file` as given, or, when it names no existing file, has no extension
// and the name with ".mat" exists, that one.
std::filesystem::path existingMatFile(const std::filesystem::path& file);

// save in write mode: the variables, in this order, into a Level 5 MAT-file at this path, with
// ".mat" added to a name without an extension. An existing file is replaced whole as the same
// file (links, owner, permissions, extended attributes and write protection kept; see
// runtime/files/replace.h), and only once the new contents are complete and read back, so a failed
// save leaves it as it was, or, where it was cut short while rewriting the file in place, refused
// by loading, with a complete copy of the new contents kept. The file is written by our
// own writer (writer.h), every write checked. Saves of one file take turns; another program that
// holds the file is waited for a few seconds at most. An undefined value is an error.
void save(const std::filesystem::path& file, const std::vector<Variable>& variables);

// load of every variable of a MAT-file; a name without an extension that names no file reads
// the name with ".mat". It waits for a save of the file to end, and no save rewrites it while it
// is read; it reads the file it opened and nothing else, whatever is renamed into its place
// meanwhile. RuntimeError for a file that is missing, unreadable, damaged or not a MAT-file
// (naming the copy of the new contents that a save which did not finish kept), and for a
// variable of a class the run-time does not hold.
Contents load(const std::filesystem::path& file);

// The class and size of a variable to be read, of each element of one that is a cell, and of
// each field of a struct so reached, as the file declares them before their data are read.
using Outline = level5::Outline;
using Screen = level5::Screen;

// load of the named variables only. A variable of another name is passed over by its header
// (tag, dimensions and name), whatever it holds. A name the file lacks is an error at its first
// use. `screen` sees the Outlines of the variables read; what it throws ends the load unchanged.
// The load takes at most what `memory` gives, counted as its values take memory: variables that
// declare more are refused by their headers ("... there is not enough memory to read it.").
Contents load(const std::filesystem::path& file, const std::vector<std::string_view>& names,
              const Screen& screen = {}, const level5::Memory& memory = {});

// The file that `load` of a bare name reads: "<name>.mat" in the working directory, else beside
// the program (programDir). Returns the working-directory path when neither exists, so that the
// load fails naming it.
std::filesystem::path companionFile(std::string_view bareName,
                                    const std::filesystem::path& programDir);

}  // namespace qm::matfile

// A walk over the data elements of a Level 5 MAT-file, made before libmatio is given the file.
//
// libmatio trusts the sizes that a file declares: a few damaged bytes make it allocate gigabytes
// and run for tens of seconds, and a few megabytes of compressed empty elements make it build
// millions of arrays. The walk reads the header (tag, dimensions, name) of every variable and
// passes over the rest of those that are not to be read, whatever it holds, damage included.
// The variables to be read are walked whole: only tags, dimensions and names, skipping the data.
// Each array is judged by its header before its data is read or inflated: by the caller's
// screen, and by the memory the load may take, which all the arrays declared and the copy made
// for libmatio count against together. The walk refuses every declared size that the bytes
// really present cannot hold, compressed data that inflates to more than it declares, and more
// cells and fields than a read may build, so libmatio is only ever handed variables whose
// allocations are bounded by their own contents, by counts and by memory. A variable of an
// array class the run-time does not hold is noted with the reason, and not walked further: it
// must never reach libmatio. Whatever the walk accepts in a form that libmatio misreads is
// rewritten for it, so that libmatio reads every variable as the walk read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::matfile::level5 {

// Deeper nesting of cells and structs is refused on reading and on writing; it keeps the
// recursion of libmatio and of our conversions shallow.
inline constexpr int kMaxNesting = 64;

// Records of a struct array without fields take no bytes in a file, yet billions of them would
// make every loop over the records hang; reading and writing allow this many.
inline constexpr std::uint64_t kMaxFieldlessRecords = 65536;

// The cells and struct fields that one load may read, in all the variables it reads together.
// Every one is an array that libmatio builds and that becomes a Value: 250 to 450 bytes and 1.5
// to 15 microseconds each (the most for empty double arrays in an uncompressed file, where
// libmatio seeks three times per array), so the largest read takes about 22 MiB and 0.65 s. A
// population data file holds 9 per population (seven record fields and two stored results) and
// 8 more, so 9,008 at 1000 populations.
inline constexpr std::uint64_t kMaxReadElements = 50000;

// deflate cannot expand its input more than about 1032 times; a compressed element that claims
// more is damaged.
inline constexpr std::uint64_t kMaxInflateRatio = 1032;

// What a read reports when memory runs out, or would: the file may be sound.
inline constexpr std::string_view kNoMemory = "there is not enough memory to read it";

// The memory in bytes that a load may take in all, asked once what the load will take passes
// kMemoryAskedAbove: reading the system's figures costs more than a small load (0.2 ms, a third
// of loading the Default set), and memory that runs out all the same is caught where it happens.
// Empty: any memory.
using Memory = std::function<std::uint64_t()>;
inline constexpr std::uint64_t kMemoryAskedAbove = std::uint64_t{16} << 20;

// An array of a variable to be read as its file declares it, before any of it is read: the
// variable itself, or an element of a cell reached from the variable through cells only.
struct Outline {
    std::string_view variable;
    // The indices (1-based) of the cells that lead from the variable to the array: none for the
    // variable itself, {4} for element 4 of the variable, {4, 3} for element 3 of that element.
    std::span<const std::size_t> cells;
    // "double" (any numeric class), "char", "cell", "struct", or "other" for the classes that
    // cannot be read.
    std::string_view className;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// Sees each Outline during the walk; whatever it throws ends the walk and reaches the caller
// unchanged.
using Screen = std::function<void(const Outline&)>;

// One top-level variable (libmatio's subsystem data has an empty name).
struct VariableSummary {
    std::string name;  // empty for a variable not wanted: only the names wanted are kept
    std::uint64_t offset = 0;  // where its element begins in the file
    std::uint64_t bytes = 0;   // the whole element, tag included
    // Walked whole and to be read; a variable not to be read was only looked at in its header.
    bool read = false;
    // Why the run-time cannot hold it, e.g. "variable 'sp' holds a sparse array, which cannot
    // be read" (sparse, objects, function handles, complex numbers, N-d arrays); empty when it
    // can be read. Set for variables to be read only.
    std::string refusal;
    // It uses a form of the format that libmatio misreads (a field-name length stored as a
    // normal element rather than a small one, or as 0 for a struct without fields; names stored
    // as miUINT8 or miUTF8; characters stored as miINT8; an empty array without its data
    // element), so it is rewritten for libmatio before it is read.
    bool rewrite = false;
};

struct FileSummary {
    std::vector<VariableSummary> variables;  // in file order
    // The most that the copy for libmatio (writeReadable) can hold; 0 when libmatio can read
    // the file itself, every variable read as it is.
    std::uint64_t copyBytes = 0;
    std::vector<std::string> names() const;
};

// Whether a variable of this name is wanted.
using Wants = std::function<bool(std::string_view name)>;

// Reads the header of every variable, and walks whole the variables to be read: those wanted,
// and of two wanted with one name only the later, as loading assigns in order.
// RuntimeError "Unable to read file '<file>': <reason>." for a file that is missing, not a
// regular file, unreadable, not a Level 5 MAT-file or damaged, for a variable to be read nested
// more than kMaxNesting levels deep, for variables to be read with more than kMaxReadElements
// cells and fields together, and (kNoMemory) for variables to be read that would take more than
// `memory` bytes with their copy; what `screen` throws passes unchanged.
FileSummary check(const std::filesystem::path& file, const Wants& wants,
                  const Screen& screen = {}, const Memory& memory = {});

// Every variable walked whole, namesakes and the nameless subsystem data too.
FileSummary check(const std::filesystem::path& file);

// Writes to `fd` a Level 5 file for libmatio to read: the header of `file` without its offset of
// subsystem data, and the variables of `summary` to be read, each copied as it is or, when it
// must be rewritten, uncompressed with the forms that libmatio reads. A file in memory
// (memfd_create with MFD_ALLOW_SEALING) is sealed at summary.copyBytes so that it can never grow
// beyond. RuntimeError (without the file's name) when `file` changed since it was checked, or
// `fd` cannot be written.
void writeReadable(const std::filesystem::path& file, const FileSummary& summary, int fd);

}  // namespace qm::matfile::level5

// Reading Level 5 MAT-files: the variables asked for, straight from the elements of one open
// file into Values.
//
// Everything is read from the one descriptor the caller opened, front to back: the headers of
// all variables, then the variables to be read. A variable not to be read is looked at in its
// header only (tag, and the parts before its name), whatever follows, damage included: it never
// decides whether the file loads, and costs no memory. A variable to be read is judged array by
// array at its header (class, size, name), before any of its data is read or inflated: by the
// caller's screen, by the sizes that the bytes really present can hold, and by the memory the
// load may take, counted as the Values will take it. Compressed elements are inflated as they are
// read, into the Values themselves, never past the parts of the array they hold; cells and
// struct fields are bounded in number, nesting in depth. Classes the run-time does not hold are
// refused by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/value.h"

namespace qm::matfile::level5 {

// Deeper nesting of cells and structs is refused on reading and on writing; it keeps every
// recursion over a value shallow.
inline constexpr int kMaxNesting = 64;

// Records of a struct array without fields take no bytes in a file, yet billions of them would
// make every loop over the records hang; reading and writing allow this many.
inline constexpr std::uint64_t kMaxFieldlessRecords = 65536;

// The cells and struct fields that one load may read, in all the variables it reads together.
// Every one becomes a Value of its own: the most that one load reads, 50,000 empty arrays in an
// uncompressed file, takes about 10 MiB and 20 ms. A population data file holds 9 per population
// (seven record fields and two stored results) and 8 more, so 9,008 at 1000 populations.
inline constexpr std::uint64_t kMaxReadElements = 50000;

// deflate cannot expand its input more than about 1032 times; a compressed element that claims
// more is damaged.
inline constexpr std::uint64_t kMaxInflateRatio = 1032;

// What a read reports when memory runs out, or would: the file may be sound.
inline constexpr std::string_view kNoMemory = "there is not enough memory to read it";

// The memory in bytes that a load may still take, asked once what the load will take passes
// kMemoryAskedAbove: reading the system's figures costs more than a small load (0.2 ms), and
// memory that runs out all the same is caught where it happens. Empty: any memory.
using Memory = std::function<std::uint64_t()>;
inline constexpr std::uint64_t kMemoryAskedAbove = std::uint64_t{16} << 20;

// An array of a variable to be read as its file declares it, before any of its data is read:
// the variable itself, an element of a cell reached from the variable through cells only, or a
// field of a record of a struct so reached (the variable itself included).
struct Outline {
    std::string_view variable;
    // The indices (1-based) of the cells that lead from the variable to the array, or to the
    // struct whose field it is: none for the variable itself, {4} for element 4 of the variable,
    // {4, 3} for element 3 of that element.
    std::span<const std::size_t> cells;
    // For a field: the record (1-based) and the field's name; 0 and empty otherwise.
    std::size_t record = 0;
    std::string_view field;
    // "double" (any numeric class), "char", "cell", "struct", or "other" for the classes that
    // cannot be read.
    std::string_view className;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// Sees each Outline as the variables are read; whatever it throws ends the read and reaches the
// caller unchanged.
using Screen = std::function<void(const Outline&)>;

// The variables a read takes: those of these names, or every one that has a name (the subsystem
// data that some writers add has none). Of two with one name only the later is read, as loading assigns in
// order.
struct Wanted {
    std::vector<std::string_view> names;
    bool every = false;

    bool wants(std::string_view name) const;
};

using Variables = std::vector<std::pair<std::string, Value>>;

// Reads the wanted variables, in file order, from `fd`, a file open for reading that is read
// only through pread (its offset is left alone), or, where `fd` is -1, from `file` opened once
// here. RuntimeError "Unable to read file '<file>': <reason>." for a descriptor that is no regular file, a file that is not a Level 5 MAT-file,
// whose header has another version, or that is damaged, a variable to be read of a class the run-time does not hold, nested more than
// kMaxNesting levels deep, variables to be read with more than kMaxReadElements cells and
// fields together, and (kNoMemory) variables to be read that would take more than `memory`
// bytes, or memory that runs out while they are read; what `screen` throws passes unchanged.
Variables read(int fd, const std::filesystem::path& file, const Wanted& wanted,
               const Screen& screen = {}, const Memory& memory = {});

}  // namespace qm::matfile::level5

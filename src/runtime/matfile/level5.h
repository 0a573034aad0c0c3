// A walk over the data elements of a Level 5 MAT-file, made before libmatio is given the file.
//
// libmatio trusts the sizes that a file declares: a few damaged bytes make it allocate gigabytes
// and run for tens of seconds. The walk reads only tags, dimensions and names, skips the data,
// and refuses every declared size that the bytes really present cannot hold, so libmatio is
// only ever handed a file whose allocations are bounded by its own contents. A variable of an
// array class the run-time does not hold is noted with the reason, and not walked further: it
// must never reach libmatio, but it may be passed over by a load that does not want it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::matfile::level5 {

// Deeper nesting of cells and structs is refused on reading and on writing; it keeps the
// recursion of libmatio and of our conversions shallow.
inline constexpr int kMaxNesting = 64;

// Records of a struct array without fields take no bytes in a file, yet billions of them would
// make every loop over the records hang; reading and writing allow this many.
inline constexpr std::uint64_t kMaxFieldlessRecords = 65536;

// deflate cannot expand its input more than about 1032 times; a compressed element that claims
// more is damaged.
inline constexpr std::uint64_t kMaxInflateRatio = 1032;

// One top-level variable (libmatio's subsystem data has an empty name).
struct VariableSummary {
    std::string name;
    // Why the run-time cannot hold it, e.g. "variable 'sp' holds a sparse array, which cannot
    // be read" (sparse, objects, function handles, complex numbers, N-d arrays); empty when the
    // whole variable was walked and can be read.
    std::string refusal;
    std::uint64_t offset = 0;  // where its element begins in the file
    std::uint64_t bytes = 0;   // the whole element, tag included
};

struct FileSummary {
    std::vector<VariableSummary> variables;  // in file order
    std::vector<std::string> names() const;
};

// RuntimeError "Unable to read file '<file>': <reason>." for a file that is missing, not a
// regular file, unreadable, not a Level 5 MAT-file or damaged.
FileSummary check(const std::filesystem::path& file);

}  // namespace qm::matfile::level5

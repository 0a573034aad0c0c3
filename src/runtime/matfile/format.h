// The numbers of the Level 5 MAT-file format that both reading and writing use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::matfile::level5 {

// The header before the first element: 116 bytes of text, 8 of subsystem data offset, the
// version and the byte-order mark.
inline constexpr std::size_t kHeaderSize = 128;
inline constexpr std::size_t kHeaderTextSize = 116;

// Data types of elements.
enum : std::uint32_t {
    miINT8 = 1,
    miUINT8 = 2,
    miINT16 = 3,
    miUINT16 = 4,
    miINT32 = 5,
    miUINT32 = 6,
    miSINGLE = 7,
    miDOUBLE = 9,
    miINT64 = 12,
    miUINT64 = 13,
    miMATRIX = 14,
    miCOMPRESSED = 15,
    miUTF8 = 16,
    miUTF16 = 17,
    miUTF32 = 18,
};

// Array classes, in the low byte of an array's flags.
enum : std::uint32_t {
    mxCELL = 1,
    mxSTRUCT = 2,
    mxOBJECT = 3,
    mxCHAR = 4,
    mxSPARSE = 5,
    mxDOUBLE = 6,
    mxUINT64 = 15,
    mxFUNCTION = 16,
    mxOPAQUE = 17,
};

}  // namespace qm::matfile::level5

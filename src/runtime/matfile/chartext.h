// Characters between the run-time and MAT-files.
//
// The run-time keeps a character array as UTF-8 bytes, one byte per element; a MAT-file keeps
// one character per element: a UTF-16 code unit (miUTF16 or miUINT16), or a character stored as
// UTF-8 (miUTF8, as libmatio and scipy write). So "é" is a 1x2 array here and a 1x1 array in the
// file, and "😀" 1x4 here and 1x2 (a surrogate pair) in a file of UTF-16 units. Rows of a
// character matrix can change length in the conversion; shorter rows are then padded with
// trailing blanks, as char() pads them. Written again, the blanks that padding added are no
// characters of the file: a matrix keeps its shape over any number of loads and saves.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace qm::matfile {

// The characters of an array as a MAT-file counts them, column-major.
struct CharElements {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<char32_t> columnMajor;
};

// The characters of a run-time character array, one code point each, its rows decoded one by
// one and padded with blanks to the longest. Bytes that are not valid UTF-8 count as Latin-1
// characters, so any byte string can be written.
CharElements toElements(const Value& chars);
// The same characters as UTF-16 code units, one each, as a file stores them: a character beyond
// the Basic Multilingual Plane takes two (a surrogate pair, side by side in its row). A matrix of
// several rows is as wide, in units, as its shortest row, or as its longest without trailing
// blanks where that is longer: each row padded with blanks or cut by its trailing blanks to
// that width.
CharElements toUtf16Elements(const Value& chars);

// Whether every byte is ASCII: such a text is the same in UTF-8, UTF-16 units and Latin-1, one
// element per byte.
bool isAscii(std::span<const char> bytes);
bool isAscii(std::span<const unsigned char> bytes);

// The run-time character array of rows x cols characters, each a code point or a UTF-16 code
// unit (surrogate pairs within a row are joined; lone surrogates become U+FFFD).
Value fromElements(std::size_t rows, std::size_t cols, std::span<const char32_t> columnMajor);

// UTF-8 text as code points; bytes that are not valid UTF-8 count as Latin-1 characters.
std::vector<char32_t> decodeUtf8(std::string_view bytes);
// The bytes that the character at `i` (< bytes.size()) takes as decodeUtf8 reads it: those of a
// valid UTF-8 sequence, or one.
std::size_t characterLength(std::string_view bytes, std::size_t i);
// Code points (none of them surrogates) as UTF-8.
std::string encodeUtf8(std::span<const char32_t> codePoints);
// Code points as UTF-16 code units, one element each.
std::vector<char32_t> toUtf16Units(std::span<const char32_t> codePoints);

}  // namespace qm::matfile

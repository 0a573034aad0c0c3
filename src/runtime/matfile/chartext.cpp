#include "runtime/matfile/chartext.h"

#include <algorithm>
#include <cstdint>

namespace qm::matfile {

namespace {

constexpr char32_t kReplacement = 0xfffd;

bool isSurrogate(char32_t c) { return c >= 0xd800 && c <= 0xdfff; }

// The code point of the UTF-8 sequence at s[i] and its length; 0 when it is not valid UTF-8
// (overlong forms and encoded surrogates included).
std::size_t decodeOne(std::string_view s, std::size_t i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t n;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xe0) == 0xc0) {
        n = 2, cp = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        n = 3, cp = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (byte(i + k) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || isSurrogate(cp)) return 0;
    return n;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// One row of a character matrix as UTF-8, joining surrogate pairs.
std::string rowText(std::span<const char32_t> columnMajor, std::size_t rows, std::size_t cols,
                    std::size_t r) {
    std::string out;
    out.reserve(cols);
    for (std::size_t c = 0; c < cols; ++c) {
        const char32_t u = columnMajor[c * rows + r];
        const char32_t next = c + 1 < cols ? columnMajor[(c + 1) * rows + r] : 0;
        if (u >= 0xd800 && u <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
            appendUtf8(out, 0x10000 + ((u - 0xd800) << 10) + (next - 0xdc00));
            ++c;
        } else if (isSurrogate(u) || u > 0x10ffff) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// The length of the longest row.
template <class Row>
std::size_t longest(const std::vector<Row>& rows) {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.size());
    return width;
}

// Rows of possibly different lengths as one column-major matrix `width` wide: short rows padded
// with blanks, longer ones cut (only ever by blanks that padding added).
template <class Row>
std::pair<std::size_t, Row> padded(const std::vector<Row>& rows, std::size_t width) {
    Row out(rows.size() * width, typename Row::value_type(' '));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < std::min(width, rows[r].size()); ++c) {
            out[c * rows.size() + r] = rows[r][c];
        }
    }
    return {width, std::move(out)};
}

// How many elements wide a file stores a matrix of the run-time, its rows converted one by one. A
// matrix read from a file has rows of that file's width, padded with blanks to the widest in
// bytes; the row that padding did not lengthen is the shortest in elements and has the file's
// width, so the blanks beyond it are padding, and are not written as elements again. No row is ever
// cut by more than its trailing blanks: a matrix made here ('é1' over 'abc', three bytes a row)
// is as wide as its longest row without them.
std::size_t fileWidth(const std::vector<std::vector<char32_t>>& rows) {
    std::size_t shortest = SIZE_MAX;
    std::size_t longestWithoutBlanks = 0;
    for (const auto& r : rows) {
        shortest = std::min(shortest, r.size());
        std::size_t length = r.size();
        while (length > 0 && r[length - 1] == U' ') --length;
        longestWithoutBlanks = std::max(longestWithoutBlanks, length);
    }
    return rows.empty() ? 0 : std::max(shortest, longestWithoutBlanks);
}

bool allAscii(auto range) {
    return std::all_of(range.begin(), range.end(),
                       [](auto c) { return static_cast<std::uint32_t>(c) < 0x80; });
}

}  // namespace

namespace {

// Hands each character of `bytes` to `see` as decodeUtf8 reads it.
template <class See>
void forEachCodePoint(std::string_view bytes, See&& see) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        std::size_t n = decodeOne(bytes, i, cp);
        if (n == 0) {
            cp = static_cast<unsigned char>(bytes[i]);
            n = 1;
        }
        see(cp);
        i += n;
    }
}

// A code point as one UTF-16 code unit, or two (a surrogate pair) beyond the Basic Multilingual
// Plane.
void appendUtf16(std::vector<char32_t>& out, char32_t cp) {
    if (cp >= 0x10000) {
        out.push_back(0xd800 + ((cp - 0x10000) >> 10));
        out.push_back(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
        out.push_back(cp);
    }
}

// The rows of `chars`, each turned into elements by `elementsOf` (from its bytes), padded with
// blanks to the width that `widthOf` gives the rows.
template <class RowElements, class Width>
CharElements elementsByRow(const Value& chars, RowElements&& elementsOf, Width&& widthOf) {
    const std::span<const char> bytes = chars.chars();
    CharElements out{chars.rows(), chars.cols(), {}};
    if (isAscii(bytes)) {
        out.columnMajor.assign(bytes.begin(), bytes.end());
        return out;
    }
    if (chars.rows() == 1) {  // a text row, the usual case: stored as it is, nothing to pad
        out.columnMajor = elementsOf(std::string_view(bytes.data(), bytes.size()));
        out.cols = out.columnMajor.size();
        return out;
    }
    std::vector<std::vector<char32_t>> rows;
    std::string row(chars.cols(), ' ');
    for (std::size_t r = 0; r < chars.rows(); ++r) {
        for (std::size_t c = 0; c < chars.cols(); ++c) row[c] = bytes[c * chars.rows() + r];
        rows.push_back(elementsOf(row));
    }
    auto [width, elements] = padded(rows, widthOf(rows));
    out.cols = width;
    out.columnMajor = std::move(elements);
    return out;
}

}  // namespace

std::vector<char32_t> decodeUtf8(std::string_view bytes) {
    std::vector<char32_t> out;
    out.reserve(bytes.size());
    forEachCodePoint(bytes, [&](char32_t cp) { out.push_back(cp); });
    return out;
}

std::size_t characterLength(std::string_view bytes, std::size_t i) {
    char32_t cp = 0;
    const std::size_t n = decodeOne(bytes, i, cp);
    return n == 0 ? 1 : n;
}

std::string encodeUtf8(std::span<const char32_t> codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (const char32_t cp : codePoints) appendUtf8(out, cp);
    return out;
}

std::vector<char32_t> toUtf16Units(std::span<const char32_t> codePoints) {
    std::vector<char32_t> out;
    out.reserve(codePoints.size());
    for (const char32_t cp : codePoints) appendUtf16(out, cp);
    return out;
}

bool isAscii(std::span<const char> bytes) { return allAscii(bytes); }
bool isAscii(std::span<const unsigned char> bytes) { return allAscii(bytes); }

CharElements toElements(const Value& chars) {
    return elementsByRow(chars, decodeUtf8, longest<std::vector<char32_t>>);
}

CharElements toUtf16Elements(const Value& chars) {
    return elementsByRow(chars, [](std::string_view row) {
        std::vector<char32_t> units;
        units.reserve(row.size());
        forEachCodePoint(row, [&](char32_t cp) { appendUtf16(units, cp); });
        return units;
    }, fileWidth);
}

Value fromElements(std::size_t rows, std::size_t cols, std::span<const char32_t> columnMajor) {
    if (allAscii(columnMajor)) {
        std::string bytes(columnMajor.size(), ' ');
        std::transform(columnMajor.begin(), columnMajor.end(), bytes.begin(),
                       [](char32_t c) { return static_cast<char>(c); });
        return Value::charMatrix(rows, cols, std::move(bytes));
    }
    std::vector<std::string> texts;
    for (std::size_t r = 0; r < rows; ++r) texts.push_back(rowText(columnMajor, rows, cols, r));
    auto [width, bytes] = padded(texts, longest(texts));
    return Value::charMatrix(rows, width, std::move(bytes));
}

}  // namespace qm::matfile

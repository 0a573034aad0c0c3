// How texts are stored in the files we write: ASCII as its bytes, anything else as UTF-16 code
// units counted in units, so that a reader taking as many elements as the dimensions say reads
// the whole text; and every text comes back from our own reader exactly as it was saved.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"

namespace qm::matfile {
namespace {

using namespace testing;

// Rows of UTF-16 units, padded with blanks to the widest, in column-major order.
std::u16string columnMajor(const std::vector<std::u16string>& rows) {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.size());
    std::u16string out(rows.size() * width, u' ');
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < rows[r].size(); ++c) out[c * rows.size() + r] = rows[r][c];
    }
    return out;
}

// Code points as UTF-8, written out here rather than taken from the code under test.
std::string utf8(const std::vector<char32_t>& codePoints) {
    std::string s;
    for (const char32_t c : codePoints) {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xc0 | c >> 6);
            s += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xe0 | c >> 12);
            s += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            s += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            s += static_cast<char>(0xf0 | c >> 18);
            s += static_cast<char>(0x80 | (c >> 12 & 0x3f));
            s += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            s += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return s;
}

const char* const kAsciiFormula = "3*exp(-10*(x-.01)^2)*length('ue')/2";
const char* const kFormula = "3*exp(-10*(x-.01)^2)*length('µé')/2";
const char16_t* const kFormulaUnits = u"3*exp(-10*(x-.01)^2)*length('µé')/2";

struct Stored {
    const char* name;
    Value text;
    std::vector<std::uint32_t> dims;  // as the file declares them
    std::uint32_t type;               // of the data element
    std::string data;                 // its bytes
};

std::vector<Stored> storedCases(const Level5& b) {
    // "😀a" over "abcde": 5 bytes a row here; 3 and 5 units in the file, padded to 5.
    const std::string emojiOverLetters = "\xf0\x61\x9f\x62\x98\x63\x80\x64\x61\x65";
    return {
        {"ascii formula", Value::text(kAsciiFormula), {1, 35}, miUTF8, kAsciiFormula},
        {"empty", Value::text(""), {0, 0}, miUTF8, ""},
        {"empty row", Value::charMatrix(1, 0, ""), {1, 0}, miUTF8, ""},
        {"ascii matrix", Value::charMatrix(2, 3, "adbecf"), {2, 3}, miUTF8, "adbecf"},
        {"latin-1 formula", Value::text(kFormula), {1, 35}, miUTF16, b.units16(kFormulaUnits)},
        {"one unit, padded to 8 bytes", Value::text("é"), {1, 1}, miUTF16, b.units16(u"é")},
        {"other characters of the basic plane", Value::text("x≤y €/2"), {1, 7}, miUTF16,
         b.units16(u"x≤y €/2")},
        {"beyond the basic plane: a surrogate pair", Value::text("a😀b/2"), {1, 6}, miUTF16,
         b.units16(u"a😀b/2")},
        {"bytes that are no UTF-8 as Latin-1", Value::text("\xe9t"), {1, 2}, miUTF16,
         b.units16(u"ét")},
        {"rows padded in units", Value::charMatrix(2, 5, emojiOverLetters), {2, 5}, miUTF16,
         b.units16(columnMajor({u"😀a", u"abcde"}))},
        {"column", Value::charMatrix(2, 2, "\xc3" "a" "\xa9" "b"), {2, 2}, miUTF16,
         b.units16(columnMajor({u"é", u"ab"}))},
    };
}

using StoredText = MatFileTest;

// Each text is the variable's data element exactly as an independent writer of this form makes
// it: ASCII as before, as miUTF8 bytes; any other text as miUTF16 units in the file's byte
// order, its dimensions counted in units, padded to 8 bytes.
TEST_F(StoredText, TextBeyondAsciiIsStoredAsUtf16UnitsCountedInUnits) {
    const Level5 b;
    for (const Stored& c : storedCases(b)) {
        SCOPED_TRACE(c.name);
        const auto file = path("t.mat");
        save(file, {{"v", c.text}});
        const std::vector<std::string> elements = topElements(readBytes(file));
        ASSERT_EQ(elements.size(), 1u);
        EXPECT_EQ(elements[0], b.matrix(mxCHAR, c.dims, "v", b.element(c.type, c.data)));
    }
    // Spelled out: type 17, 2 bytes, the unit, 6 bytes of padding.
    const auto file = path("e.mat");
    save(file, {{"v", Value::text("é")}});
    const std::string bytes = readBytes(file);
    EXPECT_EQ(bytes.substr(bytes.size() - 16),
              std::string("\x11\0\0\0\x02\0\0\0\xe9\0\0\0\0\0\0\0", 16));
}

// Every code point, the surrogates aside, in one text and in a matrix whose rows take the same
// units: declared in units, and read back byte for byte as saved, from the file as written and
// with each variable compressed as other writers store them.
TEST_F(StoredText, EveryCodePointComesBackExactly) {
    std::vector<char32_t> all;
    for (char32_t c = 0; c <= 0x10ffff; ++c) {
        if (c < 0xd800 || c > 0xdfff) all.push_back(c);
    }
    const std::uint32_t units = 0xd800 + (0x10000 - 0xe000) + 2 * 0x100000;
    const Value everything = Value::text(utf8(all));
    // "é😀x" over "😀é" and blank: 7 bytes and 4 units a row.
    const std::string top = utf8({0xe9, 0x1f600, 'x'});
    const std::string bottom = utf8({0x1f600, 0xe9, ' '});
    std::string matrix(2 * top.size(), ' ');
    for (std::size_t c = 0; c < top.size(); ++c) {
        matrix[2 * c] = top[c];
        matrix[2 * c + 1] = bottom[c];
    }
    const std::vector<Variable> saved = {{"all", everything},
                                         {"rows", Value::charMatrix(2, top.size(), matrix)}};
    const auto file = path("all.mat");
    save(file, saved);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> declared;
    load(file, {"all", "rows"}, [&](const Outline& o) { declared.emplace_back(o.rows, o.cols); });
    EXPECT_EQ(declared, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, units}, {2, 4}}));
    EXPECT_EQ(load(file).variables(), saved);
    const auto zipped = path("zipped.mat");
    writeBytes(zipped, compressedCopy(readBytes(file)));
    EXPECT_EQ(load(zipped).variables(), saved);
}

// A character matrix of several rows, as other writers store it (UTF-8 or UTF-16, counted in
// characters or in units), keeps its shape and characters over any number of loads and saves:
// the blanks that pad its rows in memory never become characters of the file.
TEST_F(StoredText, AMatrixOfSeveralRowsKeepsItsShapeOverLoadsAndSaves) {
    const Level5 b;
    const struct {
        const char* name;
        std::string element;  // the variable "v"
        std::vector<std::uint32_t> dims;
    } cases[] = {
        {"'é1 ' over 'abc' in UTF-8",
         b.matrix(mxCHAR, {2, 3}, "v", b.element(miUTF8, "\xc3\xa9" "a1b c")), {2, 3}},
        {"'é1 ' over 'abc' in UTF-16",
         b.matrix(mxCHAR, {2, 3}, "v", b.element(miUTF16, b.units16(u"éa1b c"))), {2, 3}},
        {"'x😀' over 'abc' in UTF-16 units",
         b.matrix(mxCHAR, {2, 3}, "v", b.element(miUTF16, b.units16(u"xa\xd83d" u"b\xde00" u"c"))),
         {2, 3}},
        {"'é  ' over 'ab ' in UTF-8",
         b.matrix(mxCHAR, {2, 3}, "v", b.element(miUTF8, "\xc3\xa9" "a b  ")), {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = path("rows.mat");
        writeBytes(file, b.header() + c.element);
        const Value first = load(file).get("v");
        for (int round = 0; round < 5; ++round) {
            save(file, {{"v", load(file).get("v")}});
            std::vector<std::uint32_t> declared;
            const Value again = load(file, {"v"}, [&](const Outline& o) {
                declared = {static_cast<std::uint32_t>(o.rows), static_cast<std::uint32_t>(o.cols)};
            }).get("v");
            EXPECT_EQ(declared, c.dims) << "round " << round;
            EXPECT_EQ(again, first) << "round " << round;
        }
    }
}

// Contents of ASCII alone are written byte for byte as before: the header, then each variable as
// an independent writer of that form lays it out, texts as miUTF8 bytes.
TEST_F(StoredText, FilesOfAsciiTextsAreWrittenAsBefore) {
    Value records = Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 3);
    records.setField(1, "g", Value::text(kAsciiFormula));
    records.setField(2, "w", Value::text("x<=y"));
    records.setField(3, "gam", Value::charMatrix(2, 2, "abcd"));
    const Value results = Value::cellRow({Value::row({0, 1}), Value::row({0}),
                                          Value::cellRow({Value::zeros(1, 2)}), Value::cell(0, 0)});
    const std::vector<Variable> variables = {
        {"param",
         Value::cellRow({Value::text("IDLE"), Value::row({1.5, 150, 1, 100}), records, results})},
        {"tmax", Value::text("1.5")}, {"tsteps", Value::text("")},
        {"xmax", Value::charMatrix(1, 0, "")}, {"xintv", Value::text("100")},
        {"CONT", Value::scalar(1)}};
    const auto file = path("ascii.mat");
    save(file, variables);

    const Level5 b;
    std::string header = "MATLAB 5.0 MAT-file, written by quillmere";
    header.resize(116, ' ');
    std::string expected = header + std::string(8, '\0') + b.u16(0x0100) + "IM";
    for (const auto& [name, value] : variables) expected += b.value(value, name);
    EXPECT_EQ(readBytes(file), expected);
}

}  // namespace
}  // namespace qm::matfile

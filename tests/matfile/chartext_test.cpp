#include "runtime/matfile/chartext.h"

#include <gtest/gtest.h>

#include "matfile_fixture.h"

namespace qm::matfile {
namespace {

TEST(CharText, RunTimeBytesBecomeOneElementPerCharacter) {
    const struct {
        const char* name;
        Value chars;
        std::size_t rows, cols;
        std::u32string elements;
    } cases[] = {
        {"ascii", Value::text("IDLE"), 1, 4, U"IDLE"},
        {"empty", Value::text(""), 0, 0, U""},
        {"empty row", Value::charMatrix(1, 0, ""), 1, 0, U""},
        {"two-byte", Value::text("é1"), 1, 2, U"é1"},
        {"three-byte", Value::text("x≤y"), 1, 3, U"x≤y"},
        {"four-byte", Value::text("😀"), 1, 1, U"😀"},
        {"invalid bytes are Latin-1", Value::text("\xe9t\xff"), 1, 3, U"ét\u00ff"},
        {"encoded surrogate is Latin-1", Value::text("\xed\xa0\x80"), 1, 3, U"\u00ed\u00a0\u0080"},
        {"rows padded",
         Value::charMatrix(2, 2,
                           "\xc3"
                           "a"
                           "\xa9"
                           "b"),
         2, 2, U"éa b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CharElements e = toElements(c.chars);
        EXPECT_EQ(e.rows, c.rows);
        EXPECT_EQ(e.cols, c.cols);
        EXPECT_EQ(std::u32string(e.columnMajor.begin(), e.columnMajor.end()), c.elements);
    }
}

TEST(CharText, FileElementsBecomeUtf8Rows) {
    const struct {
        const char* name;
        std::size_t rows, cols;
        std::u32string elements;
        Value expected;
    } cases[] = {
        {"ascii", 1, 2, U"ok", Value::text("ok")},
        {"empty 0x0", 0, 0, U"", Value::text("")},
        {"empty 1x0", 1, 0, U"", Value::charMatrix(1, 0, "")},
        {"code point", 1, 2, U"€x", Value::text("€x")},
        {"surrogate pair", 1, 3, U"\xd83d\xde00!", Value::text("😀!")},
        {"lone surrogate", 1, 2, U"\xdc00x", Value::text("\uFFFDx")},
        {"pair split across rows stays apart", 2, 1, U"\xd83d\xde00",
         Value::charMatrix(2, 3, "\xef\xef\xbf\xbf\xbd\xbd")},
        {"rows of different byte lengths", 2, 2, U"éabc",
         Value::charMatrix(2, 3,
                           "\xc3"
                           "a"
                           "\xa9"
                           "cb ")},  // "éb" over "ac "
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char32_t> elements(c.elements.begin(), c.elements.end());
        EXPECT_EQ(fromElements(c.rows, c.cols, elements), c.expected);
    }
}

// A matrix as a file holds it becomes rows padded with blanks to the widest row in bytes; written
// again, its units are those of the file, the padding not counted as characters, so that a matrix
// keeps its shape over any number of loads and saves. Blanks that every row of the file held
// stay, and no character is ever cut.
TEST(CharText, RowsPaddedInBytesAreWrittenAsTheUnitsTheyWereReadFrom) {
    const struct {
        const char* name;
        std::size_t rows, cols;
        std::u32string points;  // as the file holds them, column-major
        std::u32string units;   // as UTF-16 units, column-major
        std::size_t unitCols;
    } cases[] = {
        {"'é1 ' over 'abc'", 2, 3, U"éa1b c", U"éa1b c", 3},
        {"'é  ' over 'ab ': blanks of every row", 2, 3, U"éa b  ", U"éa b  ", 3},
        {"'😀a' over 'ab'", 2, 2, U"😀aab", U"\xd83d" U"a" U"\xde00" U"ba ", 3},
        // A row that the blank of another row makes no longer: the blank is padding.
        {"'a😀 ' over 'ééé'", 2, 3, U"aé😀é é", U"aé\xd83d" U"é\xde00" U"é", 3},
        {"three rows", 3, 2, U"xé1yz2", U"xé1yz2", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value read = fromElements(c.rows, c.cols, std::vector<char32_t>(c.points.begin(),
                                                                              c.points.end()));
        const CharElements units = toUtf16Elements(read);
        EXPECT_EQ(units.rows, c.rows);
        EXPECT_EQ(units.cols, c.unitCols);
        EXPECT_EQ(std::u32string(units.columnMajor.begin(), units.columnMajor.end()), c.units);
        EXPECT_EQ(fromElements(units.rows, units.cols, units.columnMajor), read);
    }
    // A matrix made here rather than read keeps every character: 'é1' over 'abc', three bytes a
    // row, is as wide as its widest row.
    const CharElements made =
        toUtf16Elements(Value::charMatrix(2, 3, "\xc3" "a" "\xa9" "b" "1" "c"));
    EXPECT_EQ(made.cols, 3u);
    EXPECT_EQ(std::u32string(made.columnMajor.begin(), made.columnMajor.end()), U"éa1b c");
}

TEST(CharText, Utf16UnitsSplitOnlyCharactersBeyondTheBasicPlane) {
    const std::u32string text = U"aé😀";
    const auto units = toUtf16Units(std::vector<char32_t>(text.begin(), text.end()));
    EXPECT_EQ(std::u32string(units.begin(), units.end()), U"aé\xd83d\xde00");
    EXPECT_EQ(encodeUtf8(decodeUtf8("aé😀")), "aé😀");
}

}  // namespace
}  // namespace qm::matfile

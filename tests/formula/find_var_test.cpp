// Find_Var, the splice and the digit test: the parts of the toolkit that work on texts alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "formula/name_lists.h"
#include "formula/toolkit.h"
#include "runtime/matfile/chartext.h"
#include "support/address_space.h"

namespace qm::formula {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(FindVar, EdgeCases) {
    struct Case {
        std::string text;
        Names names;
        Names found;
        Spans spans;
    };
    const std::vector<Case> cases = {
        {"", {"x", "y"}, {}, {}},
        {"x+1", {}, {}, {}},
        {"x", {"x"}, {"x"}, {{1, 1}}},
        {"2*x", {"x"}, {"x"}, {{3, 3}}},
        {"x+y", {"x", "y"}, {"x", "y"}, {{1, 1}, {3, 3}}},
        {"x*x", {"x"}, {"x", "x"}, {{1, 1}, {3, 3}}},
        {"exp(x)", {"x"}, {"x"}, {{5, 5}}},
        {"max(x,1)", {"x"}, {"x"}, {{5, 5}}},
        {"2x", {"x"}, {"x"}, {{2, 2}}},  // only what follows a name continues it
        {"x_1", {"x"}, {}, {}},          // x_1 is one identifier
        {"x1", {"x"}, {}, {}},
        {"x2y", {"x", "y"}, {"y"}, {{3, 3}}},
        {"xx", {"x"}, {}, {}},
        {"xy", {"x", "y"}, {}, {}},
        {"xP1", {"x", "P1"}, {}, {}},
        {"X", {"x"}, {}, {}},
        {"P1", {"x", "P1"}, {"P1"}, {{1, 2}}},
        {"P10", xAndP(10), {"P10"}, {{1, 3}}},  // P1 followed by 0 is no occurrence
        {"P10", {"P10", "P1"}, {"P10"}, {{1, 3}}},
        {"2*P10+P1", xAndP(10), {"P10", "P1"}, {{3, 5}, {7, 8}}},
        {"P11*P12", xAndP(12), {"P11", "P12"}, {{1, 3}, {5, 7}}},
        {"P10", xAndP(9), {}, {}},  // no P10 in the list: nothing
        {"P", {"P1"}, {}, {}},
        {"2*P", {"P1"}, {}, {}},
        {"x<=y", {"x", "y"}, {"x", "y"}, {{1, 1}, {4, 4}}},
        {"x y", {"x", "y"}, {"x", "y"}, {{1, 1}, {3, 3}}},
        {"t^2+exp(-t)", {"t"}, {"t", "t"}, {{1, 1}, {10, 10}}},
        {"3.5", {"x"}, {}, {}},
        {"x.^2", {"x"}, {"x"}, {{1, 1}}},
        {"x.5", {"x"}, {"x"}, {{1, 1}}},
        {"(x)", {"x"}, {"x"}, {{2, 2}}},
        {"_x", {"x"}, {"x"}, {{2, 2}}},
        {"'x'", {"x"}, {"x"}, {{2, 2}}},
        {"x'", {"x"}, {"x"}, {{1, 1}}},
        {"P1_", {"P1"}, {}, {}},
        // The first name of the list that occurs wins, and the scan resumes after it.
        {"xy+y", {"xy", "x", "y"}, {"xy", "y"}, {{1, 2}, {4, 4}}},
        {"x", {"", "x"}, {"x"}, {{1, 1}}},  // an empty name never occurs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Occurrences found = findVar(c.text, c.names);
        EXPECT_EQ(found.names, c.found);
        EXPECT_EQ(found.spans, c.spans);
    }
}

TEST(FindVar, OccurrencesAsValues) {
    const Occurrences none = findVar("3.5", Names{"x"});
    EXPECT_EQ(none.varOrder(), Value::empty());
    EXPECT_EQ(none.pos(), Value::empty());

    const Occurrences two = findVar("x+P1", xAndP(1));
    EXPECT_EQ(two.varOrder(), Value::textCell({"x", "P1"}));
    EXPECT_EQ(two.pos(), Value::matrix(2, 2, {1, 1, 3, 4}));
    const Occurrences back = Occurrences::fromValues(two.varOrder(), two.pos());
    EXPECT_EQ(back.names, two.names);
    EXPECT_EQ(back.spans, two.spans);
}

TEST(FindVar, ValueCallReadsTextsAndCells) {
    const Occurrences found = findVar(Value::text("2*x"), Value::textCell({"x"}));
    EXPECT_EQ(found.spans, (Spans{{3, 3}}));
    // Any empty array is an empty text or an empty list.
    EXPECT_TRUE(findVar(Value::empty(), Value::textCell({"x"})).empty());
    EXPECT_TRUE(findVar(Value::text("x"), Value::empty()).empty());

    for (const auto& [expr, var] : std::vector<std::pair<Value, Value>>{
             {Value::scalar(3), Value::textCell({"x"})},
             {Value::text("x"), Value::text("x")},
             {Value::text("x"), Value::cellRow({Value::scalar(1)})},
             {Value::charMatrix(2, 1, "xy"), Value::textCell({"x"})},
         }) {
        EXPECT_THROW(findVar(expr, var), RuntimeError) << describeShape(expr);
    }
}

TEST(Occurrences, RefusesPositionsThatDescribeNoOccurrences) {
    const Value names = Value::textCell({"x", "y"});
    const std::vector<Value> badPositions = {
        Value::matrix(2, 1, {1, 1}),             // fewer columns than names
        Value::matrix(1, 2, {1, 3}),             // one row
        Value::matrix(2, 2, {0, 0, 3, 3}),       // position 0
        Value::matrix(2, 2, {1.5, 1.5, 3, 3}),   // not whole
        Value::matrix(2, 2, {1, 1, 1, 1}),       // overlapping
        Value::matrix(2, 2, {3, 3, 1, 1}),       // decreasing
        Value::matrix(2, 2, {2, 1, 3, 3}),       // last before first
        Value::matrix(2, 2, {1, 1, 3, std::nan("")}),
        Value::matrix(2, 2, {1, 1, 3, 1e300}),
        Value::textCell({"1", "2"}),
    };
    for (const Value& pos : badPositions) {
        EXPECT_THROW(Occurrences::fromValues(names, pos), RuntimeError) << describeShape(pos);
    }
    EXPECT_THROW(Occurrences::fromValues(Value::text("xy"), Value::matrix(2, 1, {1, 2})),
                 RuntimeError);
    // No names: no occurrences, whatever the positions say.
    EXPECT_TRUE(Occurrences::fromValues(Value::empty(), Value::text("junk")).empty());
}

TEST(Splice, EverySubstituteEntersInParentheses) {
    struct Case {
        std::string text;
        Names names;
        Names values;
        std::string spliced;
    };
    const std::vector<Case> cases = {
        {"3", {"x"}, {"0.5"}, "3"},
        {"x", {"x"}, {"0.25"}, "(0.25)"},
        {"x*x+x", {"x"}, {"2"}, "(2)*(2)+(2)"},
        {"t^2+exp(-t)", {"t"}, {"0.125"}, "(0.125)^2+exp(-(0.125))"},
        {"P1^2", {"x", "P1"}, {"0", "-0.5"}, "(-0.5)^2"},
        {"2x", {"x"}, {"0.5"}, "2(0.5)"},
        {"P10", xAndP(10), {"0", "0.5", "", "", "", "", "", "", "", "", "7"}, "(7)"},
        {"x+y*x", {"x", "y"}, {"1e-20", "-3"}, "(1e-20)+(-3)*(1e-20)"},
        {"x y", {"x", "y"}, {"1", "2"}, "(1) (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Occurrences found = findVar(c.text, c.names);
        EXPECT_EQ(spliceText(c.text, found, substitutesFor(found, c.names, c.values)), c.spliced);
    }
}

TEST(Splice, RefusesOccurrencesOutsideTheText) {
    const Occurrences found = findVar("x+y", Names{"x", "y"});
    EXPECT_THROW(spliceText("x", found, {"1", "2"}), RuntimeError);
    EXPECT_THROW(spliceText("x+y", found, {"1"}), RuntimeError);
    EXPECT_THROW(substitutesFor(found, Names{"x"}, Names{"1"}), RuntimeError);       // no y
    EXPECT_THROW(substitutesFor(found, Names{"x", "y"}, Names{"1"}), RuntimeError);  // no text
}

TEST(IsNumber, MarksDigits) {
    using Row = std::vector<double>;
    const std::vector<std::pair<std::string, Row>> cases = {
        {"12a3", {1, 1, 0, 1}},
        {"-1.5e3", {0, 1, 0, 1, 0, 1}},
        {" ", {0}},
        {"7", {1}},
        {"0123456789", Row(10, 1)},
        {"/:", {0, 0}},  // the neighbours of the digits in the character set
        {"", {}},
        // one element per character, however many bytes of UTF-8 it takes
        {"\u00e91", {0, 1}},                  // é1
        {"x\u00b2=4", {0, 0, 0, 1}},          // a superscript two is no decimal digit
        {"\u0663\uff13" "3", {0, 0, 1}},     // nor are Arabic-Indic and full-width digits
        {"\U0001d7d92", {0, 1}},              // a mathematical double-struck 1, then 2
        {"\xff" "5\xc3", {0, 1, 0}},          // bytes that are not UTF-8: one character each
    };
    for (const auto& [text, row] : cases) EXPECT_EQ(isNumber(text), row) << text;
}

// Character matrices whose rows read as UTF-8 hold different numbers of characters: the result
// is the first max(rows, widest row) characters, in storage order, of the rows padded with
// blanks, as decoding every row on its own gives them.
TEST(IsNumber, CharacterMatricesAsTheirDecodedRowsGiveThem) {
    const std::vector<std::string> pieces = {"1", "7", "a", " ", ".", "\xc3\xa9", "\xc3", "\xa9",
                                             "\xe2\x82\xac", "\xf0\x9d\x9f\x99", "\xff", "0"};
    std::mt19937 random(2718);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t rows = 1 + random() % 5;
        const std::size_t cols = random() % 9;
        std::vector<std::string> byRow(rows);
        for (std::string& r : byRow) {
            while (r.size() < cols) r += pieces[random() % pieces.size()];
            r.resize(cols);
        }
        std::string columnMajor(rows * cols, ' ');
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) columnMajor[r + c * rows] = byRow[r][c];
        }
        const Value chars = Value::charMatrix(rows, cols, columnMajor);
        // Each row decoded on its own and padded with blanks.
        const matfile::CharElements elements = matfile::toElements(chars);
        const std::size_t length =
            elements.columnMajor.empty() ? 0 : std::max(elements.rows, elements.cols);
        std::vector<double> want;
        for (std::size_t i = 0; i < length; ++i) {
            const char32_t c = elements.columnMajor[i];
            want.push_back(c >= '0' && c <= '9' ? 1.0 : 0.0);
        }
        ASSERT_EQ(isNumber(chars), want) << rows << "x" << cols;
    }
}

// A text of 2^22 rows of a character that is not ASCII takes memory for its characters and its
// result, and nothing for each row.
TEST(IsNumber, NeedsNoMemoryForEachRow) {
    if (!qm::testing::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit here";
    const std::size_t rows = std::size_t{1} << 22;
    const Value chars = Value::charMatrix(rows, 1, std::string(rows, '\xc8'));
    EXPECT_EQ(qm::testing::inLimitedAddressSpace(96u << 20, [&]() -> std::string {
                  const std::vector<double> digits = isNumber(chars);
                  return digits.size() == rows && digits.back() == 0 ? "" : "a wrong result";
              }),
              "");
}

// Random texts over an alphabet rich in name pieces, letters and separators: the scan never
// fails, and what it reports is always a real, well-separated occurrence.
TEST(FindVar, RandomTextsKeepTheInvariants) {
    std::mt19937 random(20240517);
    const std::string alphabet = "xyPtX10_2 .+-*^()ep';,[]\t\xe9";
    const std::vector<Names> lists = {xAndP(12), {"x", "y"}, {"t"}, {"P10", "P1", "x"},
                                      {"xy", "x", "y"}, {}};
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 24, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        const Names& names = lists[random() % lists.size()];
        const Occurrences found = findVar(text, names);
        ASSERT_EQ(found.names.size(), found.spans.size());
        std::size_t previousLast = 0;
        for (std::size_t k = 0; k < found.size(); ++k) {
            const auto [first, last] = found.spans[k];
            ASSERT_GT(first, previousLast) << text;
            ASSERT_LE(first, last) << text;
            ASSERT_LE(last, text.size()) << text;
            ASSERT_EQ(text.substr(first - 1, last - first + 1), found.names[k]) << text;
            previousLast = last;
        }
        // The occurrences survive the trip through their Values.
        const Occurrences back = Occurrences::fromValues(found.varOrder(), found.pos());
        ASSERT_EQ(back.spans, found.spans) << text;
    }
}

// The scan as the list order states it: at every position that no letter precedes, each name in
// turn, the first that stands there and that no letter, digit or underscore continues.
Occurrences scanInListOrder(std::string_view text, const Names& names) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto continues = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; };
    Occurrences found;
    std::size_t i = 0;
    while (i < text.size()) {
        bool matched = false;
        if (i == 0 || !letter(text[i - 1])) {
            for (const std::string& name : names) {
                if (name.empty() || name.size() > text.size() - i) continue;
                if (text.substr(i, name.size()) != name) continue;
                const std::size_t end = i + name.size();
                if (end < text.size() && continues(text[end])) continue;
                found.names.push_back(name);
                found.spans.emplace_back(i + 1, end);
                i = end;
                matched = true;
                break;
            }
        }
        if (!matched) ++i;
    }
    return found;
}

// Random texts and random lists (repeated names, empty names, names that begin other names,
// long lists in any order): the same occurrences as the scan in list order.
TEST(FindVar, FindsWhatTheScanInListOrderFinds) {
    std::mt19937 random(7031);
    const std::string alphabet = "xyPtX10_29 .+-*^()e'";
    const Names pieces = {"x", "y", "t", "P", "P1", "P10", "P12", "P100", "xy", "x1", "e", "",
                          "ex", "_", "1", "P1_", "X", "yx", "P2", "t^"};
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 40, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        Names names;
        if (round % 10 == 0) {
            names = xAndP(static_cast<int>(random() % 150));
            std::shuffle(names.begin(), names.end(), random);
        } else {
            names.resize(random() % 6);
            for (std::string& name : names) name = pieces[random() % pieces.size()];
        }
        const Occurrences want = scanInListOrder(text, names);
        const Occurrences got = findVar(text, names);
        ASSERT_EQ(got.names, want.names) << "text: " << text;
        ASSERT_EQ(got.spans, want.spans) << "text: " << text;
    }
}

// The rates' lists of the largest population set on the Default texts.
TEST(FindVar, DefaultSumOfAThousandPopulations) {
    const Names names = xAndP(1000);
    std::string sum = "P1";
    for (int i = 2; i <= 1000; ++i) sum += "+P" + std::to_string(i);
    const std::string growth = "5*(" + sum + ")*exp(-2*(" + sum + "))*(1-x)";
    const Occurrences found = findVar(growth, names);
    ASSERT_EQ(found.size(), 2001u);
    EXPECT_EQ(found.names[999], "P1000");
    EXPECT_EQ(found.names[1000], "P1");
    EXPECT_EQ(found.names.back(), "x");
    EXPECT_EQ(found.spans.back().first, growth.size() - 1);
    const Occurrences want = scanInListOrder(growth, names);
    EXPECT_EQ(found.names, want.names);
    EXPECT_EQ(found.spans, want.spans);
}

}  // namespace
}  // namespace qm::formula

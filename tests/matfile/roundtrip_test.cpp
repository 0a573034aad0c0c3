/*
 * Saves variables with save() to a file in the fixture's folder and, in all but the last test,
 * reads them back with load() and compares. The builders at the top make nested values, and
 * cases() gathers them with small edge values into one table. Two tests walk that table: one gives
 * each value its own file, the other puts them all into a single file. The remaining tests cover
 * NaN, replacing a file, saving nothing, a missing variable and values that save() must refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"

namespace qm::matfile {
namespace {

// Pairs texts with the field names by position, so callers must pass at least seven strings:
// texts[f] is not bounds-checked. Record indexes count from 1.
Value populationRecord(const std::vector<std::string>& texts) {
    static const std::vector<std::string> fields = {"uo", "g", "m", "b", "c", "w", "gam"};
    Value r = Value::structArray(fields, 1, 1);
    for (std::size_t f = 0; f < fields.size(); ++f) r.setField(1, fields[f], Value::text(texts[f]));
    return r;
}

// Gives three records in different states of completeness: the first has every field set, the
// second none, and the third only "gam".
Value populationRow() {
    Value row = Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 3);
    const Value first = populationRecord({"exp(-x)", "1-x", "0.5", "x.*(1-x)", "", "1", "1 0"});
    for (const auto& f : first.fieldNames()) row.setField(1, f, first.field(1, f));
    row.setField(3, "gam", Value::text("0 0 1"));  // record 2 stays all [] (a new population)
    return row;
}

// Element i is scale * sin(i), so scale 0.1 starts 0, 0.084, 0.091. The fractions use the full
// precision of a double, and different scales keep grids of equal shape apart.
Value grid(std::size_t rows, std::size_t cols, double scale) {
    std::vector<double> v(rows * cols);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = scale * std::sin(static_cast<double>(i));
    return Value::matrix(rows, cols, std::move(v));
}

// The main window state with stored results of two populations.
Value populationState() {
    const Value results = Value::cellRow({
        grid(1, 11, 0.1),
        grid(1, 6, 0.3),
        Value::cellRow({grid(6, 11, 1.0), grid(6, 11, 2.0)}),
        Value::cellRow({grid(6, 11, 3.0), grid(6, 1, 4.0)}),
    });
    // The row of records must stay third: PopulationDataFileKeepsItsSixVariables reads it with
    // cellAt(3).
    return Value::cellRow({Value::text("IDLE"), Value::empty(), populationRow(), results});
}

// The name is the trace label, the file name before ".mat" and, when all cases share one file, the
// variable name, so it has to suit all three uses.
struct Case {
    const char* name;
    Value value;
};

// Characters of a matrix are listed column by column: "adbecf" as 2 by 3 has the rows "abc" and
// "def". In accentedMatrix the two bytes of é therefore lie in neighbouring columns, giving the
// rows "éa" and "éb". Its literal is split because "a" and "b" are hex digits and would otherwise
// extend the \xa9 escape. The value 1e-310 is subnormal, below the smallest normal double.
std::vector<Case> cases() {
    Value nested = Value::cell(2, 2);
    // Cell 3 is never assigned, so the unset default is saved along with the filled cells.
    nested.setCell(1, Value::cellRow({Value::text("a"), Value::cellRow({Value::scalar(1)})}));
    nested.setCell(2, populationRecord({"1", "", "", "", "", "", ""}));
    nested.setCell(4, Value::cell(0, 3));
    Value records = Value::structArray({"a", "b"}, 2, 1);
    records.setField(2, "b", Value::text("second"));
    return {
        {"empty", Value::empty()},
        {"emptyRow", Value::row({})},
        {"emptyColumn", Value::zeros(0, 4)},
        {"scalar", Value::scalar(-2.5)},
        {"extremes", Value::row({std::numeric_limits<double>::infinity(), -0.0, 1e-310, 1e308,
                                 -std::numeric_limits<double>::infinity()})},
        {"matrix", Value::matrix(2, 3, {1, 2, 3, 4, 5, 6})},
        {"charRow", Value::text("IDLE")},
        {"emptyChar", Value::text("")},
        {"emptyCharRow", Value::charMatrix(1, 0, "")},
        {"charMatrix", Value::charMatrix(2, 3, "adbecf")},
        {"accented", Value::text("x-é ≤ 1€")},
        {"beyondBmp", Value::text("a😀b")},
        {"accentedMatrix", Value::charMatrix(2, 3,
                                             "\xc3\xc3\xa9\xa9"
                                             "ab")},
        {"emptyCell", Value::cellRow({})},
        {"nestedCell", nested},
        {"populationRecords", populationRow()},
        {"structColumn", records},
        {"emptyStruct", Value::structArray({"uo", "g"}, 0, 0)},
        {"fieldlessStruct", Value::structArray({}, 1, 2)},
        {"manyFieldlessRecords", Value::structArray({}, 1, 65536)},
        {"populationState", populationState()},
    };
}

using RoundTrip = MatFileTest;

TEST_F(RoundTrip, EveryClassAndShapeComesBackEqual) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto file = path(std::string(c.name) + ".mat");
        save(file, {{"v", c.value}});
        const Value back = load(file).get("v");
        EXPECT_EQ(back, c.value) << describeShape(back) << " for " << describeShape(c.value);
    }
}

// NaN compares unequal even to itself, so the elements are checked one by one and NaN has no place
// in cases(). The 1 after it shows that its neighbour survives.
TEST_F(RoundTrip, NaNComesBackAsNaN) {
    const auto file = path("nan.mat");
    save(file, {{"v", Value::row({std::nan(""), 1})}});
    const Value back = load(file).get("v");
    ASSERT_EQ(back.numel(), 2u);
    EXPECT_TRUE(std::isnan(back.number(1)));
    EXPECT_EQ(back.number(2), 1);
}

TEST_F(RoundTrip, AllVariablesOfOneFileInOrder) {
    std::vector<Variable> all;
    for (const auto& c : cases()) all.emplace_back(c.name, c.value);
    const auto file = path("all.mat");
    save(file, all);
    const Contents back = load(file);
    // This has to be an ASSERT: with fewer variables than expected, the loop below would index
    // past the end.
    ASSERT_EQ(back.variables().size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(back.variables()[i].first, all[i].first);
        EXPECT_EQ(back.variables()[i].second, all[i].second) << all[i].first;
    }
}

TEST_F(RoundTrip, PopulationDataFileKeepsItsSixVariables) {
    const std::vector<Variable> saved = {
        {"param", populationState()}, {"tmax", Value::text("1.5")},  {"tsteps", Value::text("")},
        {"xmax", Value::text("abc")}, {"xintv", Value::text("100")}, {"CONT", Value::scalar(0)},
    };
    const auto file = path("DATA2.MAT");
    save(file, saved);
    const Contents back = load(file);
    EXPECT_EQ(back.variables(), saved);
    EXPECT_EQ(back.get("param").cellAt(3).numel(), 3u);
    EXPECT_EQ(back.get("param").cellAt(3).field(1, "g").text(), "1-x");
    // Record 2 was never filled, so its field must come back as an empty double and not as empty
    // text.
    EXPECT_TRUE(back.get("param").cellAt(3).field(2, "g").isDouble());
}

// "both" changes from a number to text and "old" is absent from the second call, so neither
// merging nor keeping the earlier value would pass.
TEST_F(RoundTrip, SavingAgainReplacesTheWholeFile) {
    const auto file = path("again.mat");
    save(file, {{"old", Value::scalar(1)}, {"both", Value::scalar(2)}});
    save(file, {{"both", Value::text("new")}});
    const Contents back = load(file);
    EXPECT_FALSE(back.has("old"));
    EXPECT_EQ(back.get("both"), Value::text("new"));
    EXPECT_EQ(back.variables().size(), 1u);
}

TEST_F(RoundTrip, NoVariablesGiveAnEmptyButValidFile) {
    const auto file = path("none.mat");
    save(file, {});
    EXPECT_TRUE(load(file).variables().empty());
}

// "param" holds an empty value and still counts as present; has() is about the name, not the
// contents.
TEST_F(RoundTrip, AMissingVariableIsAnErrorNamingIt) {
    const auto file = path("some.mat");
    save(file, {{"param", Value::empty()}});
    const Contents back = load(file);
    EXPECT_TRUE(back.has("param"));
    EXPECT_FALSE(back.has("CONT"));
    try {
        back.get("CONT");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Undefined function or variable 'CONT'.");
    }
}

// The cases share one path and one folder, so each must leave the folder empty for the next. In
// the first, a valid "x" precedes the undefined value, so a save that wrote variables as it went
// would leave a file behind. The 65537 records are one more than manyFieldlessRecords saves
// successfully.
TEST_F(RoundTrip, ValuesTheFileCannotHoldFailBeforeAnyFileIsWritten) {
    const auto file = path("bad.mat");
    Value deep = Value::empty();
    // Each pass wraps the previous value in another cell, ending with an empty value inside 100
    // nested cells.
    for (int i = 0; i < 100; ++i) deep = Value::cellRow({deep});
    const std::vector<std::pair<const char*, std::vector<Variable>>> bad = {
        {"undefined", {{"x", Value::scalar(1)}, {"u", Value()}}},
        {"no name", {{"", Value::scalar(1)}}},
        {"too deep", {{"deep", deep}}},
        {"too many records without fields", {{"s", Value::structArray({}, 1, 65537)}}},
    };
    for (const auto& [what, variables] : bad) {
        SCOPED_TRACE(what);
        EXPECT_THROW(save(file, variables), RuntimeError);
        EXPECT_FALSE(std::filesystem::exists(file));
        // Looking at the whole folder also catches a leftover under a different name, which the
        // check on the path alone would miss.
        EXPECT_TRUE(std::filesystem::is_empty(dir()));
    }
}

}  // namespace
}  // namespace qm::matfile

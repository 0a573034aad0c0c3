// The pure judgements behind Store_Parameters: name rules, number rules, the grid store.
#include "params/checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/expr/budget.h"

namespace qm::params {
namespace {

// Unwraps to the same class the tests judge, so each case can give a bare number as its count,
// always with the prefix P.
PopulationNames pvar(double count) { return PopulationNames(Value::scalar(count), "P"); }

// The closure keeps only a reference, so the names passed in must outlive every call through it.
// The written return type matters: without it the lambda would deduce a plain value and hand back
// a copy instead of the caller's object.
PopulationRead readOf(const PopulationNames& names) {
    return [&names]() -> const PopulationNames& { return names; };
}

// The whole part of the count is the last index admitted: 2.5 admits P2 but not P3, while 0.5 has
// whole part 0 and leaves the names unset. Infinity sets no upper end, yet P0 stays out. An index
// with a leading zero, such as P01 or P010, is no name even when its number lies in range. NaN, an
// empty value and text leave the names unset, and an unset object contains nothing.
TEST(PopulationNames, CountGivesTheNamesFromOneUpToItsWholePart) {
    struct Case {
        Value count;
        bool set;
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {Value::scalar(3), true, {"P1", "P2", "P3"}, {"P0", "P4", "P", "p1", "P01", "P1x", "x"}},
        {Value::scalar(12), true, {"P9", "P10", "P12"}, {"P13", "P010"}},
        {Value::scalar(2.5), true, {"P2"}, {"P3"}},
        // A range takes the first element of a row.
        {Value::row({3, 5}), true, {"P3"}, {"P4"}},
        {Value::scalar(inf), true, {"P1", "P123456789012"}, {"P0"}},
        {Value::scalar(0), false, {}, {"P1"}},
        {Value::scalar(-2), false, {}, {"P1"}},
        {Value::scalar(0.5), false, {}, {"P1"}},
        {Value::scalar(std::nan("")), false, {}, {"P1"}},
        {Value::empty(), false, {}, {"P1"}},
        {Value::text("3"), false, {}, {"P1"}},
    };
    for (const Case& c : cases) {
        const PopulationNames names(c.count, "P");
        SCOPED_TRACE(describeShape(c.count));
        EXPECT_EQ(names.isSet(), c.set);
        for (const std::string& n : c.in) EXPECT_TRUE(names.contains(n)) << n;
        for (const std::string& n : c.out) EXPECT_FALSE(names.contains(n)) << n;
    }
}

// The search is for substrings, without regard to word ends: with 12 populations the text P13
// yields P1, because P1 stands at its start, and with 100 it yields both P1 and P13. xP3 yields P3
// likewise. The result follows the index and not the place in the text, so P10+P1*x gives P1
// first, and a repeated name is listed once.
TEST(PopulationNames, OccurringInListsTheNamesStandingInTheTextInListOrder) {
    struct Case {
        double count;
        std::string text;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {12, "P10+P1*x", {"P1", "P10"}},
        {12, "P13", {"P1"}},
        {100, "P13+P2", {"P1", "P2", "P13"}},
        {3, "P1+P1+P1", {"P1"}},
        {3, "x+y", {}},
        {3, "P01+P0", {}},
        {9, "xP3", {"P3"}},
        {0, "P1", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pvar(c.count).occurringIn(c.text), c.names) << c.text;
    }
}

// A longer name passes when it splits into pieces that are x or a population with a one-digit
// index: xxP2x is x, x, P2, x. P10 with 3 populations fails because a 0 is left after P1. Two
// characters are not enough for a chain, so xx is refused although xxx passes. With 12 populations
// P10 passes as a whole name, but xP10 does not, since no piece takes two digits.
TEST(RateNames, ChainRuleAndTheAdmissibleLongNames) {
    struct Case {
        double count;
        std::string name;
        bool admissible;
    };
    const std::vector<Case> cases = {
        {3, "x", true},     {3, "P1", true},    {3, "P3", true},    {3, "P4", false},
        {3, "P0", false},   {3, "y", false},    {3, "t", false},    {3, "X", false},
        {3, "p1", false},   {3, "x1", false},   {3, "xx", false},   {3, "xP1", true},
        {3, "P1x", true},   {3, "xxx", true},   {3, "P1P3", true},  {3, "P10", false},
        {3, "Px1", false},  {3, "P1P", false},  {3, "xP4", false},  {3, "xxP2x", true},
        // Ten or more populations: the whole names are admissible, chains still are not.
        {12, "P10", true},  {12, "P12", true},  {12, "P13", false}, {12, "xP10", false},
        {12, "P1P10", false}, {12, "P10x", false},
        // No population at all: only chains of x.
        {0, "x", true},     {0, "xxx", true},   {0, "P1", false},   {0, "xP1", false},
    };
    for (const Case& c : cases) {
        const PopulationNames names = pvar(c.count);
        EXPECT_EQ(rateNameAdmissible(c.name, readOf(names)), c.admissible)
            << c.name << " with " << c.count << " populations";
    }
}

// Pvar is read only where a comparison needs it: each read of an unset Pvar is a warning.
TEST(RateNames, PvarIsReadOnlyWhereAComparisonNeedsIt) {
    struct Case {
        std::vector<std::string> names;
        bool admissible;
        int reads;
    };
    // Each expected count can be traced by hand. In the first row P1 costs one read and y another
    // before it is refused, so P2 is never looked at: 2 in all. P1P3 costs one read per population
    // piece. xx costs a read although it holds no population, while xxx, a chain of x alone, costs
    // none. xP4 is refused after one read, and the P1 behind it adds nothing.
    const std::vector<Case> cases = {
        // The scan ends at the first violation.
        {{"P1", "y", "P2"}, false, 2},
        {{"x"}, true, 0},
        {{"xxx"}, true, 0},
        {{"xx"}, false, 1},
        {{"xP1"}, true, 1},
        {{"P1x"}, true, 1},
        {{"P1P3"}, true, 2},
        {{"xP4", "P1"}, false, 1},
        {{"xx1"}, false, 0},
    };
    const PopulationNames names = pvar(3);
    for (const Case& c : cases) {
        // Starts again at zero for each case, as the callback below adds to it by reference.
        int reads = 0;
        const PopulationRead counted = [&]() -> const PopulationNames& {
            ++reads;
            return names;
        };
        // Has to run before the count is compared, since the reads happen inside this call. The
        // label takes the first name, so a case needs at least one.
        EXPECT_EQ(rateNamesAdmissible(c.names, counted), c.admissible) << c.names.front();
        EXPECT_EQ(reads, c.reads) << c.names.front();
    }
}

// The order of either list does not matter, but case does. Names are compared whole: xy is not
// split into x and y as a rate name might be. An empty list of names passes, having nothing to
// refuse.
TEST(PlainNames, EveryNameMustBeOneOfTheAdmissible) {
    EXPECT_TRUE(plainNamesAdmissible({"x", "y"}, {"y", "x"}));
    EXPECT_FALSE(plainNamesAdmissible({"t", "x"}, {"y", "x"}));
    EXPECT_FALSE(plainNamesAdmissible({"xy"}, {"y", "x"}));
    EXPECT_FALSE(plainNamesAdmissible({"T"}, {"t"}));
    EXPECT_TRUE(plainNamesAdmissible({}, {"t"}));
}

// The rules treat mixed arrays differently. Probability needs every element within 0 to 1, both
// ends included, so {0.5, 1.5} is rejected, as is NaN. Positive rejects only when no element is
// above zero, so {1, -1} passes. PositiveInteger lets {1.5, 2} through because of the 2, but
// rejects {-1, 2.5}, where each element fails in its own way. Empty input is rejected under both
// Probability and Positive.
TEST(NumberRules, ConditionsHoldOnlyForEveryElement) {
    const double nan = std::nan("");
    struct Case {
        NumberRule rule;
        Value number;
        bool rejected;
    };
    const std::vector<Case> cases = {
        {NumberRule::Probability, Value::empty(), true},
        {NumberRule::Probability, Value::scalar(1.2), true},
        {NumberRule::Probability, Value::scalar(-0.1), true},
        {NumberRule::Probability, Value::row({0, 1}), false},
        {NumberRule::Probability, Value::row({0.5, 0.7}), false},
        {NumberRule::Probability, Value::row({0.5, 1.5}), true},
        {NumberRule::Probability, Value::matrix(2, 2, {0, 0.5, 1, 0.25}), false},
        {NumberRule::Probability, Value::scalar(nan), true},
        {NumberRule::Positive, Value::empty(), true},
        {NumberRule::Positive, Value::scalar(1.5), false},
        {NumberRule::Positive, Value::scalar(0), true},
        {NumberRule::Positive, Value::scalar(-2), true},
        {NumberRule::Positive, Value::row({-1, -2}), true},
        {NumberRule::Positive, Value::row({1, 2}), false},
        {NumberRule::Positive, Value::row({1, -1}), false},
        {NumberRule::PositiveInteger, Value::scalar(150), false},
        {NumberRule::PositiveInteger, Value::scalar(150.5), true},
        {NumberRule::PositiveInteger, Value::scalar(0), true},
        {NumberRule::PositiveInteger, Value::scalar(-3), true},
        {NumberRule::PositiveInteger, Value::row({1.5, 2.5}), true},
        {NumberRule::PositiveInteger, Value::row({1.5, 2}), false},
        {NumberRule::PositiveInteger, Value::row({-1, 2.5}), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(numberRejected(c.rule, c.number), c.rejected)
            << static_cast<int>(c.rule) << " " << describeShape(c.number);
    }
    // A cell array is an error for the caller to handle, not a number that is merely rejected.
    EXPECT_THROW(numberRejected(NumberRule::Positive, Value::cellRow({Value::scalar(1)})),
                 RuntimeError);
}

// An empty array meets neither condition, unlike the usual reading in which a statement about all
// elements of nothing is true. Zero does not count as negative.
TEST(Conditions, NegativeAndEqualityOfArrays) {
    EXPECT_TRUE(allNegative(Value::scalar(-1)));
    EXPECT_TRUE(allNegative(Value::row({-1, -2})));
    EXPECT_FALSE(allNegative(Value::row({1, -1})));
    EXPECT_FALSE(allNegative(Value::scalar(0)));
    EXPECT_FALSE(allNegative(Value::empty()));
    EXPECT_THROW(allNegative(Value::cellRow({Value::scalar(-1)})), RuntimeError);
    EXPECT_TRUE(allEqual(Value::scalar(1), 1));
    EXPECT_FALSE(allEqual(Value::row({1, 2}), 1));
    EXPECT_FALSE(allEqual(Value::empty(), 1));
}

// The judgements read a value where it is held, as large as it may be, and each pass over its
// elements is work of the evaluation whose budget is open: past the bound they are refused
// before they start.
TEST(Conditions, EveryPassOverTheElementsIsChargedToTheOpenBudget) {
    // With a thousand elements, one pass costs 1000 units of work, which makes the number of
    // passes readable from the total.
    const Value numbers = Value::row(std::vector<double>(1000, 0.5));
    const Value text = Value::text(std::string(1000, 'a'));
    const struct {
        const char* judgement;
        std::function<bool()> judge;
        double passes;
    } cases[] = {
        {"probability", [&] { return numberRejected(NumberRule::Probability, numbers); }, 1},
        {"positive", [&] { return numberRejected(NumberRule::Positive, numbers); }, 1},
        {"whole", [&] { return numberRejected(NumberRule::PositiveInteger, numbers); }, 2},
        {"negative", [&] { return allNegative(numbers); }, 1},
        {"negative text", [&] { return allNegative(text); }, 1},
        {"equal", [&] { return allEqual(numbers, 0.5); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.judgement);
        {
            // The inner braces close this budget before the next one opens, so the work of the
            // first call does not count towards the second. The total must be read while the
            // budget is still open.
            const expr::EvaluationBudget budget;
            c.judge();
            EXPECT_EQ(expr::workTaken(), 1000 * c.passes);
        }
        const expr::EvaluationBudget budget;
        // Leaves 999 units, one fewer than a single pass over 1000 elements needs, so even the
        // one-pass judgements must throw.
        expr::chargeWork(expr::kMaxEvaluationWork - 999);
        EXPECT_THROW(c.judge(), expr::FormulaTooLarge);
    }
}

// An empty count gives empty text, and the elements of a row are parted by two spaces.
TEST(CountText, AsNum2strWritesTheCount) {
    EXPECT_EQ(countText(Value::scalar(3)), "3");
    EXPECT_EQ(countText(Value::scalar(0)), "0");
    EXPECT_EQ(countText(Value::scalar(12)), "12");
    EXPECT_EQ(countText(Value::empty()), "");
    EXPECT_EQ(countText(Value::row({1, 2})), "1  2");
    // A count field left holding 1:2^25 makes a message of twenty numbers, not of 2^25.
    std::vector<double> many(1000);
    for (std::size_t k = 0; k < many.size(); ++k) many[k] = static_cast<double>(k + 1);
    EXPECT_EQ(countText(Value::row(many)),
              "1  2  3  4  5  6  7  8  9  10  11  12  13  14  15  16  17  18  19  20  ...");
}

// Positions count from one. A position past the end lengthens the grid and fills the gap with
// zeros: storing at 3 in an empty grid gives {0, 0, 150}. Empty text turns into a numeric row, and
// a column stays a column as it grows.
TEST(GridStore, OnePositionChangesAndShortRowsGrow) {
    struct Case {
        Value grid;
        std::size_t position;
        Value expected;
    };
    const std::vector<Case> cases = {
        {Value::row({1, 100, 1, 100}), 2, Value::row({1, 150, 1, 100})},
        {Value::row({1, 100, 1, 100}), 4, Value::row({1, 100, 1, 150})},
        {Value::empty(), 3, Value::row({0, 0, 150})},
        {Value::text(""), 1, Value::row({150})},
        {Value::row({1}), 2, Value::row({1, 150})},
        {Value::column({1, 2}), 3, Value::column({1, 2, 150})},
    };
    for (const Case& c : cases) {
        // The store changes its argument in place, so it works on a copy and the case keeps the
        // starting grid for the failure message.
        Value grid = c.grid;
        storeGridPosition(grid, c.position, Value::scalar(150), "EditText_maximum_time");
        EXPECT_EQ(grid, c.expected) << describeShape(c.grid) << " at " << c.position;
    }
}

// One position holds exactly one element, so a value of two elements or of none is refused.
TEST(GridStore, RefusesWhatOnePositionCannotHold) {
    const Value original = Value::row({1, 100, 1, 100});
    Value grid = original;
    const std::string field = "EditText_maximum_time";
    EXPECT_THROW(storeGridPosition(grid, 1, Value::row({1, 2}), field), RuntimeError);
    EXPECT_THROW(storeGridPosition(grid, 1, Value::empty(), field), RuntimeError);
    // A refused store must leave the grid as it was, which requires the value to be checked before
    // anything is written or resized.
    EXPECT_EQ(grid, original);
    Value cell = Value::cellRow({Value::scalar(1)});
    EXPECT_THROW(storeGridPosition(cell, 1, Value::scalar(2), field), RuntimeError);
    // Position 5 lies past the four elements of this matrix. Rows and columns can grow along their
    // one direction, but a 2 by 2 matrix has no such single direction, so the store throws.
    Value matrix = Value::zeros(2, 2);
    EXPECT_THROW(storeGridPosition(matrix, 5, Value::scalar(2), field), RuntimeError);
}

}  // namespace
}  // namespace qm::params

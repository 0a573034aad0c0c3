// The evaluator's limits of length and nesting, met by a text as a run splices it: the longest
// value text bounds every value text, and a formula whose splice at its worst lies within the
// limits parses with any values at all.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "formula/name_lists.h"
#include "formula/toolkit.h"
#include "runtime/expr/lexer.h"
#include "runtime/expr/parser.h"
#include "support/long_texts.h"

namespace qm::formula {
namespace {

using qm::testing::bracketed;
using qm::testing::joined;
using qm::testing::repeated;

TEST(LongestValueText, NoValueTextIsLonger) {
    const std::size_t longest = kLongestValueText.size();
    std::vector<double> values = {0.0,
                                  -0.0,
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::min(),
                                  -std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -1.23456789012346e-308,
                                  -1.23456789012346e+308,
                                  -0.000123456789012346,
                                  -123456789012345.6,
                                  -9.99999999999999e-5};
    std::mt19937_64 random(20240518);
    for (int k = 0; k < 200000; ++k) values.push_back(std::bit_cast<double>(random()));
    for (double v : values) {
        EXPECT_LE(num2str(v, 15).size(), longest) << num2str(v, 15);
    }
    EXPECT_EQ(num2str(-1.23456789012346e-308, 15), kLongestValueText);
}

// A text within the limits at its worst parses with every value text; one beyond them is
// refused with the limit's message, and a fault of the text's own is left to the test evaluation.
TEST(SpliceLimitFault, TheLimitsAtTheWorstValues) {
    struct Case {
        std::string label;
        std::string text;
        Names names;
        std::optional<std::string> fault;
    };
    const std::vector<Case> cases = {
        {"no variable", "1+1", {"x"}, std::nullopt},
        {"one x", "x", {"x"}, std::nullopt},
        // x+x+...+x of K terms splices to 25K - 1 characters at the worst.
        {"4000 terms", joined("x", 4000, "+"), {"x"}, std::nullopt},
        {"4001 terms", joined("x", 4001, "+"), {"x"},
         "The text is too long: 100024 characters, at most 100000 are accepted."},
        {"6000 terms", joined("x", 6000, "+"), {"x"},
         "The text is too long: 149999 characters, at most 100000 are accepted."},
        {"4001 P1", joined("P1", 4001, "+"), {"x", "P1"},
         "The text is too long: 100024 characters, at most 100000 are accepted."},
        // A negative value puts a sign inside the parentheses of the splice: one level more.
        {"198 brackets", bracketed("x", 198), {"x"}, std::nullopt},
        {"199 brackets", bracketed("x", 199), {"x"},
         "The text is nested too deeply at column 201: at most 200 levels of "
         "parentheses, brackets, signs and calls."},
        {"198 signs", repeated("-", 198) + "t", {"t"}, std::nullopt},
        {"199 signs", repeated("-", 199) + "t", {"t"},
         "The text is nested too deeply at column 201: at most 200 levels of "
         "parentheses, brackets, signs and calls."},
        {"199 calls", repeated("exp(", 199) + "y" + repeated(")", 199), {"x", "y"},
         "The text is nested too deeply at column 798: at most 200 levels of "
         "parentheses, brackets, signs and calls."},
        // ... and the sign is one node more on the longest path of the tree.
        {"999 transposes", "x" + repeated("'", 999), {"x"},
         "The text is nested too deeply at column 1022: its operations "
         "nest more than 1000 levels deep."},
        {"998 transposes", "x" + repeated("'", 998), {"x"}, std::nullopt},
        // Faults of the text's own: the test evaluation reports them.
        {"syntax", joined("x", 10, "+") + "+", {"x"}, std::nullopt},
        {"unknown name", "x+z", {"x"}, std::nullopt},
        // A syntax fault after the depth is reached: the depth comes first.
        {"deep, then a fault", bracketed("x", 199) + "+", {"x"},
         "The text is nested too deeply at column 201: at most 200 levels of "
         "parentheses, brackets, signs and calls."},
        // Too long with zeros already, and so whatever follows.
        {"long anyway", repeated(" ", 100000) + "x+", {"x"},
         "The text is too long: 100025 characters, at most 100000 are accepted."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Occurrences found = findVar(c.text, c.names);
        EXPECT_EQ(spliceLimitFault(c.text, found), c.fault);
        // Within the limits at the worst values, within them for every value: here the value
        // texts of the unsigned zero and of a short negative number.
        if (!c.fault) {
            for (const char* value : {"0", "-1"}) {
                const std::string spliced =
                    spliceText(c.text, found, std::vector<std::string>(found.size(), value));
                try {
                    expr::parse(spliced);
                } catch (const expr::LimitError& e) {
                    ADD_FAILURE() << "with " << value << ": " << e.what();
                } catch (const RuntimeError&) {
                }
            }
        }
    }
}

TEST(SplicedAtWorst, TheLongestValueTextAtEveryOccurrence) {
    const std::string text = "x*y+exp(-x)";
    EXPECT_EQ(splicedAtWorst(text, findVar(text, Names{"x", "y"})),
              "(-1.23456789012346e-308)*(-1.23456789012346e-308)+exp(-(-1.23456789012346e-308))");
    EXPECT_EQ(splicedAtWorst("3", findVar("3", Names{"x"})), "3");
}

}  // namespace
}  // namespace qm::formula

// Store_Parameters driven as a user drives it: a text typed into a field, then the field's
// callback with the field as gcbo. What the user sees is read back through the graphics model:
// the dialogs opened (their message and colour), the colours of the field and the status bar,
// and the window state `param`.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "formula/toolkit.h"
#include "params/entry_texts.h"
#include "runtime/expr/budget.h"
#include "support/address_space.h"
#include "support/app_fixture.h"
#include "support/long_texts.h"
#include "support/nested_texts.h"

namespace qm::params {
namespace {

using graphics::Handle;

const Value kRed = Value::row({1, 0, 0});
const Value kWhite = Value::row({1, 1, 1});
const Value kBlack = Value::row({0, 0, 0});
const std::string kCorrect = "PLEASE CORRECT YOUR ERROR";
const std::string kStatusBar = "StaticText_status_bar";
const std::string kCount = "EditText_number_of_populations";

struct Dialog {
    std::string message;
    bool red;
};

class StoreParametersTest : public testing::AppTest {
protected:
    graphics::Graphics& g() { return app.graphics(); }

    // Sets the number-of-populations text as Default or a loaded file would: no callback.
    void setCount(const std::string& text) {
        g().set(app.control(kCount), "String", Value::text(text));
    }

    // Types the text and returns the dialogs that the entry opened.
    std::vector<Dialog> enter(const std::string& tag, const std::string& text) {
        return dialogsOpenedBy([&] { app.type(tag, text); });
    }

    template <typename Action>
    std::vector<Dialog> dialogsOpenedBy(Action action) {
        const std::vector<Handle> before = g().figures();
        action();
        std::vector<Dialog> opened;
        for (Handle f : g().figures()) {
            if (std::find(before.begin(), before.end(), f) != before.end()) continue;
            const std::vector<Handle> box = g().findobj(f, "Tag", Value::text("MessageBox"));
            Dialog d;
            d.message = box.empty() ? std::string() : g().get(box.front(), "String").text();
            d.red = g().get(f, "Color") == kRed;
            opened.push_back(d);
        }
        return opened;
    }

    Value colour(const std::string& tag, const char* which) {
        return g().get(app.control(tag), which);
    }
    void expectColours(const std::string& tag, const Value& background, const Value& foreground) {
        EXPECT_EQ(colour(tag, "BackgroundColor"), background) << tag;
        EXPECT_EQ(colour(tag, "ForegroundColor"), foreground) << tag;
    }

    Value record(const char* field) { return app.param().cellAt(3).field(1, field); }
    Value grid() { return app.param().cellAt(2); }
};

// --- formula fields -------------------------------------------------------------------------

struct FormulaCase {
    const char* tag;
    const char* field;
    const char* text;
    const char* count;
    const char* message;  // "" when accepted
};

using qm::testing::bracketed;
using qm::testing::joined;

// Formulas at the evaluator's limits of length and nesting, as a run splices them with the
// longest, negative value texts: x+x+...+x of K terms is 25K - 1 characters long then, and a
// negative value nests one level deeper than a positive one.
const std::string kSum4000 = joined("x", 4000, "+");
const std::string kSum6000 = joined("x", 6000, "+");
const std::string kBrokenSum6000 = kSum6000 + "+";
const std::string kP1Sum4001 = joined("P1", 4001, "+");
const std::string kBrackets198 = bracketed("x", 198);
const std::string kBrackets199 = bracketed("x", 199);
const std::string kSigns198 = std::string(198, '-') + "t";
const std::string kSigns199 = std::string(199, '-') + "t";
const std::string kTransposes999 = "y" + std::string(999, '\'');

const std::vector<FormulaCase> kFormulaCases = {
    {"EditText_growth_rate", "g", "x/2", "1", ""},
    {"EditText_growth_rate", "g", "  x  ", "1", ""},
    {"EditText_growth_rate", "g", "P2", "1", "The Growth Rate has variables of x and P1 only!"},
    {"EditText_growth_rate", "g", "P3", "2", "The Growth Rate has variables of x, P1 and P2 only!"},
    {"EditText_morality_rate", "m", "y", "3",
     "The Mortality Rate has variables of x, P1, P2,...P3 only!"},
    {"EditText_reproduction_rate", "b", "t*x", "5",
     "The Reproduction Rate has variables of x, P1, P2,...P5 only!"},
    {"EditText_growth_rate", "g", "-1", "1", "Growth Rate function must be nonnegative"},
    {"EditText_growth_rate", "g", "0", "1", ""},
    {"EditText_growth_rate", "g", "-x", "1", ""},
    {"EditText_growth_rate", "g", "2+(", "1",
     "There is a syntax error in the Growth Rate function"},
    {"EditText_growth_rate", "g", "2+(x", "1",
     "There is a syntax error in the Growth Rate function"},
    {"EditText_growth_rate", "g", "[1 -1]", "1", ""},
    {"EditText_growth_rate", "g", "[-1 -2]", "1", "Growth Rate function must be nonnegative"},
    {"EditText_growth_rate", "g", "xP1", "1",
     "There is a syntax error in the Growth Rate function"},
    {"EditText_growth_rate", "g", "ones(2)+ones(3)", "1",
     "There is a syntax error in the Growth Rate function"},
    {"EditText_growth_rate", "g", "y+(", "1", "The Growth Rate has variables of x and P1 only!"},
    // Arrays of a negative size are empty, in the constant check and in the test evaluation.
    {"EditText_growth_rate", "g", "1+sum(ones(1,-1))", "1", ""},
    {"EditText_growth_rate", "g", "x+sum(ones(1,x-1))", "1", ""},
    {"EditText_uo", "uo", "sum(zeros(x-2,3))+1", "1", ""},
    // A matrix product is computed; one too large to compute in time is refused before it
    // starts, as an error of the formula.
    {"EditText_growth_rate", "g", "sum(sum(ones(20,30)*ones(30,10)))", "1", ""},
    {"EditText_growth_rate", "g", "sum(sum(ones(11585,75)*ones(75,11585)))", "1",
     "There is a syntax error in the Growth Rate function"},
    {"EditText_morality_rate", "m", "x*sum(sum(ones(11585,75)*ones(75,11585)))", "1",
     "There is a syntax error in the Mortality Rate function"},
    // A formula whose operations, each within its own bound, add up beyond the bound on one
    // evaluation (here twenty texts of 99,999 characters made and read) is refused as an error
    // of the formula, and so is a call with more inputs than the function takes, before the
    // inputs are made.
    {"EditText_growth_rate", "g",
     "x+str2num(['' 49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])+str2num(['' "
     "49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])+"
     "str2num(['' 49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])+str2num(['' "
     "49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])+"
     "str2num(['' 49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])+str2num(['' "
     "49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])+"
     "str2num(['' 49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])+str2num(['' "
     "49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])+str2num(['' 49+zeros(1,99999)])",
     "1", "There is a syntax error in the Growth Rate function"},
    {"EditText_growth_rate", "g",
     "pi(1:2^25,1:2^25,1:2^25,1:2^25,1:2^25,1:2^25,1:2^25,1:2^25,1:2^25,1:2^25,1:2^25,1:2^25)",
     "1", "There is a syntax error in the Growth Rate function"},
    {"EditText_growth_rate", "g", "5*(P1+P2+P3)*exp(-2*(P1+P2+P3))*(1-x)", "3", ""},
    {"EditText_morality_rate", "m", "-1", "1", "Mortality Rate function must be nonnegative"},
    {"EditText_reproduction_rate", "b", "", "1", "The Reprodcution Rate is empty!"},
    {"EditText_reproduction_rate", "b", "-2", "1",
     "Reproduction Rate function must be nonnegative"},
    {"EditText_uo", "uo", "x^2", "1", ""},
    {"EditText_uo", "uo", "3*exp(-10*(x-.01)^2)", "1", ""},
    {"EditText_uo", "uo", "P1", "1",
     "The Initial Population Distribution equation only depends on x!"},
    {"EditText_uo", "uo", "2*", "1",
     "There is a syntax error in the Initial Population Distribution function"},
    {"EditText_uo", "uo", "", "1", "The Initial Population Distribution is empty!"},
    {"EditText_uo", "uo", "-3", "1",
     "Initial Population Distribution function must be nonnegative"},
    {"EditText_inflow", "c", "t+1", "1", ""},
    {"EditText_inflow", "c", "x", "1", "The Inflow of Zero-Sized equation only depends on t!"},
    {"EditText_inflow", "c", "2*", "1",
     "There is a syntax error in the Inflow of Zero-Sized function"},
    {"EditText_inflow", "c", "t+(", "1",
     "There is a syntax error in the Inflow of Zero-Sized equation"},
    {"EditText_inflow", "c", "-1", "1", "Inflow of Zero-Sized function must be nonnegative"},
    {"EditText_inflow", "c", "", "1", "The Inflow of Zero-Sized is empty!"},
    {"EditText_weighing_function", "w", "x<=y", "1", ""},
    {"EditText_weighing_function", "w", "(0.2*(y<=x)+(y>x))*y", "1", ""},
    {"EditText_weighing_function", "w", "x+t", "1",
     "The Weighting Function depends on x and y only!"},
    {"EditText_weighing_function", "w", "xy", "1",
     "The Weighting Function depends on x and y only!"},
    {"EditText_weighing_function", "w", "-2", "1", "Weighing function must be nonnegative"},
    {"EditText_weighing_function", "w", "2*", "1",
     "There is a syntax error in the Weighting Function"},
    {"EditText_weighing_function", "w", "", "1", "The Weighting Function is empty!"},
    // Whole population names beyond P9 are admissible while there are that many populations.
    {"EditText_growth_rate", "g", "P10", "12", ""},
    {"EditText_morality_rate", "m", "P1+P10*x+P12", "12", ""},
    {"EditText_growth_rate", "g", "P10", "3",
     "The Growth Rate has variables of x, P1, P2,...P3 only!"},
    {"EditText_morality_rate", "m", "P13", "12",
     "The Mortality Rate has variables of x, P1, P2,...P12 only!"},
    // A count far beyond any list that could be built costs nothing.
    {"EditText_growth_rate", "g", "P123456*x", "1e9", ""},
    {"EditText_growth_rate", "g", "P98765+P1", "Inf", ""},
    // A count that gives no population: only x is admissible, and the count is written as
    // num2str writes it.
    {"EditText_growth_rate", "g", "x", "", ""},
    {"EditText_growth_rate", "g", "2", "abc", ""},
    {"EditText_growth_rate", "g", "P1", "",
     "The Growth Rate has variables of x, P1, P2,...P only!"},
    {"EditText_growth_rate", "g", "P1", "0",
     "The Growth Rate has variables of x, P1, P2,...P0 only!"},
    {"EditText_growth_rate", "g", "P1", "abc",
     "The Growth Rate has variables of x, P1, P2,...P only!"},
    // What a run may refuse for the evaluator's limits is refused with the limit's message,
    // even before a fault of the text's own; the rest is accepted.
    {"EditText_growth_rate", "g", kSum4000.c_str(), "1", ""},
    {"EditText_growth_rate", "g", kSum6000.c_str(), "1",
     "With values such as -1.23456789012346e-308 in place of its variables, the formula of the "
     "field \"Growth Rate\" cannot be evaluated: The text is too long: 149999 characters, at most "
     "100000 are accepted."},
    {"EditText_reproduction_rate", "b", kBrokenSum6000.c_str(), "1",
     "With values such as -1.23456789012346e-308 in place of its variables, the formula of the "
     "field \"Reproduction Rate\" cannot be evaluated: The text is too long: 150000 characters, "
     "at most 100000 are accepted."},
    {"EditText_morality_rate", "m", kP1Sum4001.c_str(), "1",
     "With values such as -1.23456789012346e-308 in place of its variables, the formula of the "
     "field \"Morality Rate\" cannot be evaluated: The text is too long: 100024 characters, at "
     "most 100000 are accepted."},
    {"EditText_uo", "uo", kBrackets198.c_str(), "1", ""},
    {"EditText_uo", "uo", kBrackets199.c_str(), "1",
     "With values such as -1.23456789012346e-308 in place of its variables, the formula of the "
     "field \"Initial Population Density\" cannot be evaluated: The text is nested too deeply at "
     "column 201: at most 200 levels of parentheses, brackets, signs and calls."},
    {"EditText_inflow", "c", kSigns198.c_str(), "1", ""},
    {"EditText_inflow", "c", kSigns199.c_str(), "1",
     "With values such as -1.23456789012346e-308 in place of its variables, the formula of the "
     "field \"Inflow Rate of Zero-Size Individuals\" cannot be evaluated: The text is nested too "
     "deeply at column 201: at most 200 levels of parentheses, brackets, signs and calls."},
    {"EditText_weighing_function", "w", kTransposes999.c_str(), "1",
     "With values such as -1.23456789012346e-308 in place of its variables, the formula of the "
     "field \"Weighing Function\" cannot be evaluated: The text is nested too deeply at column "
     "1022: its operations nest more than 1000 levels deep."},
};

TEST_F(StoreParametersTest, FormulaFieldsAcceptOrRejectWithExactlyOneRedDialog) {
    for (const FormulaCase& c : kFormulaCases) {
        SCOPED_TRACE(std::string(c.tag) + " '" + std::string(c.text).substr(0, 60) +
                     "' with count '" + c.count + "'");
        setCount(c.count);
        // A known earlier text shows whether the record changed.
        const Value before = Value::text("earlier");
        Value state = app.param();
        Value records = state.cellAt(3);
        records.setField(1, c.field, before);
        state.setCell(3, records);
        app.setParam(state);

        const std::vector<Dialog> dialogs = enter(c.tag, c.text);
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(dialogs.empty()) << dialogs.front().message;
            EXPECT_EQ(record(c.field), Value::text(c.text));
            expectColours(c.tag, kWhite, kBlack);
        } else {
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_EQ(dialogs[0].message, c.message);
            EXPECT_TRUE(dialogs[0].red);
            EXPECT_EQ(record(c.field), before);
            expectColours(c.tag, kRed, kWhite);
            EXPECT_EQ(app.text(kStatusBar), kCorrect);
            expectColours(kStatusBar, kRed, kWhite);
        }
        // The rejected text stays in the field.
        EXPECT_EQ(app.text(c.tag), c.text);
        EXPECT_EQ(app.param().cellAt(1), Value::text("IDLE"));
        for (Handle f : g().figures()) {
            if (f != app.window()) g().close(f);
        }
    }
}

// The check and the run agree on the evaluator's limits. A run refuses the formula that the
// check refuses, on a grid whose value texts take it beyond the limit, with the same message; the
// longest formula that the check accepts runs there. A run's variables may be negative even where
// the check's ranges say otherwise: a rejected Maximum Size stays in its field, and Start reads
// the field.
TEST_F(StoreParametersTest, TheCheckRefusesWhatARunWouldRefuseForTheLimits) {
    app.call("Default");
    const auto run = [&]() -> std::string {
        try {
            app.call("Start_quillmere");
        } catch (const RuntimeError& e) {
            app.call("Stop_Simulation");
            return e.what();
        }
        return app.text(kStatusBar);
    };
    // What a loaded data file would put into the record, unchecked.
    const auto store = [&](const char* field, const std::string& text) {
        Value state = app.param();
        Value records = state.cellAt(3);
        records.setField(1, field, Value::text(text));
        state.setCell(3, records);
        app.setParam(state);
    };
    const auto rejected = [&](const char* tag, const std::string& text) {
        const std::vector<Dialog> dialogs = enter(tag, text);
        for (Handle f : g().figures()) {
            if (f != app.window()) g().close(f);
        }
        return dialogs.size() == 1;
    };

    // Value texts of 17 characters: 1/3 is 0.333333333333333.
    app.type("EditText_maximum_x", "1");
    app.type("EditText_number_of_x_intervals", "3");
    EXPECT_TRUE(rejected("EditText_growth_rate", kSum6000));
    store("g", kSum6000);
    EXPECT_EQ(run(), "The text is too long: 119999 characters, at most 100000 are accepted.");
    EXPECT_FALSE(rejected("EditText_growth_rate", kSum4000));
    EXPECT_EQ(run(), "Simulation Finished");

    // Negative sizes, and so a sign inside the parentheses of every x.
    EXPECT_TRUE(rejected("EditText_maximum_x", "-1"));
    EXPECT_FALSE(rejected("EditText_uo", kBrackets198));
    EXPECT_EQ(run(), "Simulation Finished");
    EXPECT_TRUE(rejected("EditText_uo", kBrackets199));
    store("uo", kBrackets199);
    EXPECT_EQ(run(),
              "The text is nested too deeply at column 201: at most 200 levels of parentheses, "
              "brackets, signs and calls.");
}

// While the count gives no population, every read of Pvar warns: in the scan, once for a name
// of one or two characters other than x and once for each piece not beginning with x; and once
// more when a text that passed the scan is test-evaluated.
TEST_F(StoreParametersTest, UnsetPopulationNamesWarnWhenReadAndOnlyThen) {
    struct Case {
        const char* count;
        const char* text;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"0", "2", 0},     {"0", "x+1", 1}, {"0", "xxx", 1}, {"0", "xP1", 1},
        {"", "P1", 1},     {"abc", "P10", 1}, {"0", "xx", 1}, {"3", "P1+x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' with count '" + c.count + "'");
        setCount(c.count);
        const std::size_t before = app.output().size();
        enter("EditText_growth_rate", c.text);
        const std::string printed = app.output().substr(before);
        std::size_t warnings = 0;
        for (std::size_t at = printed.find("Pvar"); at != std::string::npos;
             at = printed.find("Pvar", at + 4)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, c.warnings) << printed;
        for (Handle f : g().figures()) {
            if (f != app.window()) g().close(f);
        }
    }
}

// --- grid and probability fields -------------------------------------------------------------

struct NumberCase {
    const char* tag;
    const char* text;
    const char* message;  // "" when accepted
    std::size_t position;  // grid position that receives the number; 0 for the probability
    double number;
};

const std::vector<NumberCase> kNumberCases = {
    {"EditText_Probability", "", "The probability must be between 0 and 1!", 0, 0},
    {"EditText_Probability", "1.2", "The probability must be between 0 and 1!", 0, 0},
    {"EditText_Probability", "-0.1", "The probability must be between 0 and 1!", 0, 0},
    {"EditText_Probability", "abc", "The probability must be between 0 and 1!", 0, 0},
    {"EditText_Probability", "0 1", "", 0, 0},
    {"EditText_Probability", "1/3*ones(1,3)", "", 0, 0},
    {"EditText_Probability", "[0.5 0.7]", "", 0, 0},
    {"EditText_maximum_time", "1.5", "", 1, 1.5},
    {"EditText_maximum_time", "2*0.75", "", 1, 1.5},
    {"EditText_maximum_time", "0", "The maximum time must be a positive number!", 1, 0},
    {"EditText_maximum_time", "-2", "The maximum time must be a positive number!", 1, 0},
    {"EditText_maximum_time", "[-1 -2]", "The maximum time must be a positive number!", 1, 0},
    {"EditText_maximum_time", "", "The maximum time must be a positive number!", 1, 0},
    {"EditText_number_of_time_steps", "150", "", 2, 150},
    {"EditText_number_of_time_steps", "150.5", "The # of time steps must be a positive integer!",
     2, 0},
    {"EditText_number_of_time_steps", "0", "The # of time steps must be a positive integer!", 2, 0},
    {"EditText_number_of_time_steps", "-3", "The # of time steps must be a positive integer!", 2,
     0},
    {"EditText_maximum_x", "1", "", 3, 1},
    {"EditText_maximum_x", "   ", "The maximum x must be a positive number!", 3, 0},
    {"EditText_number_of_x_intervals", "2*50", "", 4, 100},
    {"EditText_number_of_x_intervals", "   ", "The # of x divisions must be a positive integer!",
     4, 0},
};

TEST_F(StoreParametersTest, NumberFieldsAcceptOrRejectWithExactlyOneRedDialog) {
    for (const NumberCase& c : kNumberCases) {
        SCOPED_TRACE(std::string(c.tag) + " '" + c.text + "'");
        Value state = app.param();
        state.setCell(2, Value::row({7, 70, 7, 70}));
        Value records = state.cellAt(3);
        records.setField(1, "gam", Value::text("earlier"));
        state.setCell(3, records);
        app.setParam(state);

        const std::vector<Dialog> dialogs = enter(c.tag, c.text);
        Value expectedGrid = Value::row({7, 70, 7, 70});
        Value expectedGam = Value::text("earlier");
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(dialogs.empty());
            if (c.position == 0) {
                expectedGam = Value::text(c.text);
            } else {
                expectedGrid.setNumber(c.position, c.number);
            }
            expectColours(c.tag, kWhite, kBlack);
        } else {
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_EQ(dialogs[0].message, c.message);
            EXPECT_TRUE(dialogs[0].red);
            expectColours(c.tag, kRed, kWhite);
            EXPECT_EQ(app.text(kStatusBar), kCorrect);
        }
        EXPECT_EQ(grid(), expectedGrid);
        EXPECT_EQ(record("gam"), expectedGam);
        for (Handle f : g().figures()) {
            if (f != app.window()) g().close(f);
        }
    }
}

TEST_F(StoreParametersTest, GridNumberGrowsAnEmptyGridSettingsRow) {
    ASSERT_TRUE(grid().isEmpty());
    enter("EditText_maximum_x", "2");
    EXPECT_EQ(grid(), Value::row({0, 0, 2}));
}

TEST_F(StoreParametersTest, SeveralNumbersForOneGridPositionEndTheCommandWithoutAnyChange) {
    const Value stateBefore = app.param();
    const Value background = colour("EditText_maximum_time", "BackgroundColor");
    const std::vector<Dialog> dialogs = enter("EditText_maximum_time", "1 2");
    // The event loop reports the run-time error its own way; the command shows nothing.
    for (const Dialog& d : dialogs) {
        EXPECT_FALSE(d.red);
        EXPECT_NE(d.message, "The maximum time must be a positive number!");
    }
    EXPECT_NE(app.output().find("RuntimeError"), std::string::npos);
    EXPECT_EQ(app.param(), stateBefore);
    EXPECT_EQ(colour("EditText_maximum_time", "BackgroundColor"), background);
    EXPECT_EQ(app.text(kStatusBar), "");
}

// Memory that runs out while a text is checked is never taken for a result: str2num raises it
// instead of giving [] (on which the texts below would have gone on to 1, and been stored), so
// the formula is refused, and the number field's command ends with the error and stores nothing.
TEST_F(StoreParametersTest, MemoryThatRunsOutIsNeverAccepted) {
    if (!qm::testing::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit here";
    const std::string text = "1+sum(str2num('ones(1,2^24)'))";
    const std::string answer = qm::testing::inLimitedAddressSpace(64u << 20, [&] {
        std::string seen;
        const Value growth = record("g");
        for (const Dialog& d : enter("EditText_growth_rate", text)) seen += d.message + "; ";
        seen += record("g") == growth ? "growth rate kept; " : "growth rate stored; ";
        const Value gridBefore = grid();
        enter("EditText_maximum_time", text);
        seen += grid() == gridBefore ? "grid kept; " : "grid stored; ";
        seen += app.output().find("Out of memory") != std::string::npos ? "reported" : "silent";
        return seen;
    });
    EXPECT_EQ(answer,
              "There is a syntax error in the Growth Rate function; growth rate kept; grid kept; "
              "reported");
}

// Values as large as an evaluation may make are judged where they are held, on the budget of
// the evaluation that made them: a number field's text whose value cannot be made and judged
// within it gives no number; a constant formula's value that can is judged without a copy.
TEST_F(StoreParametersTest, LargeValuesAreJudgedWithinTheBudget) {
    const struct {
        const char* tag;
        const char* text;
        const char* message;  // "" when accepted
    } cases[] = {
        {"EditText_Probability", "ones(1,2^25)*0.5", "The probability must be between 0 and 1!"},
        {"EditText_maximum_time", "ones(1,2^25)*0.5",
         "The maximum time must be a positive number!"},
        {"EditText_number_of_x_intervals", "ones(1,2^25)*0.5",
         "The # of x divisions must be a positive integer!"},
        {"EditText_uo", "(1:33554432)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const Value stateBefore = app.param();
        const std::vector<Dialog> dialogs = enter(c.tag, c.text);
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(dialogs.empty());
            EXPECT_EQ(record("uo"), Value::text(c.text));
        } else {
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_EQ(dialogs[0].message, c.message);
            EXPECT_TRUE(dialogs[0].red);
            EXPECT_EQ(app.param(), stateBefore);
        }
        EXPECT_EQ(app.output().find("RuntimeError"), std::string::npos) << app.output();
        for (Handle f : g().figures()) {
            if (f != app.window()) g().close(f);
        }
    }
}

// A text that evaluates texts inside one another until the stack would run out is refused in
// every field as any text that does not evaluate is, on a thread with the main thread's usual
// stack and on one with a small stack; nothing is stored.
TEST_F(StoreParametersTest, TextsNestedBeyondTheStackAreRefused) {
    const std::string chain = qm::testing::str2numChain(41);
    const struct {
        const char* tag;
        std::string text;
        const char* message;
    } cases[] = {
        {"EditText_growth_rate", chain, "There is a syntax error in the Growth Rate function"},
        {"EditText_growth_rate", "x+str2num(" + qm::testing::spelledInDigits(chain) + ")",
         "There is a syntax error in the Growth Rate function"},
        {"EditText_Probability", chain, "The probability must be between 0 and 1!"},
        {"EditText_maximum_time", chain, "The maximum time must be a positive number!"},
    };
    for (const std::size_t stack : {std::size_t{8} << 20, std::size_t{256} << 10}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.tag) + " " + c.text.substr(0, 10) + " on a stack of " +
                         std::to_string(stack >> 10) + " KiB");
            const Value stateBefore = app.param();
            const std::vector<Dialog> dialogs = qm::testing::onStackOf<std::vector<Dialog>>(
                stack, [&] { return enter(c.tag, c.text); });
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_EQ(dialogs[0].message, c.message);
            EXPECT_EQ(app.param(), stateBefore);
            for (Handle f : g().figures()) {
                if (f != app.window()) g().close(f);
            }
        }
    }
}

// The test evaluation counts the work of reading the formula as a run splices it, with the
// longest value texts, so that the check accepts only what a run can evaluate: this growth rate
// was accepted with its work at the bound less 4 when 0 stood for x, and a run then refused it.
TEST_F(StoreParametersTest, TheCheckCountsTheWorkOfARunsValueTexts) {
    const std::string growth =
        "sum(ones(1,2^25))+sum(ones(1,2^25))+sum(ones(1,4192370))+x";
    const std::vector<Dialog> dialogs = enter("EditText_growth_rate", growth);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "There is a syntax error in the Growth Rate function");
    const formula::Occurrences x = formula::findVar(growth, {"x"});
    EXPECT_THROW(formula::myInline(app.world().evaluator, growth, {"x"},
                                   {std::string(formula::kLongestValueText)}, x),
                 expr::FormulaTooLarge);
}

// --- feedback ---------------------------------------------------------------------------------

TEST_F(StoreParametersTest, ColoursFollowRejectRejectElsewhereAccept) {
    enter("EditText_growth_rate", "-1");
    expectColours("EditText_growth_rate", kRed, kWhite);
    expectColours(kStatusBar, kRed, kWhite);
    EXPECT_EQ(app.text(kStatusBar), kCorrect);

    enter("EditText_morality_rate", "-1");
    expectColours("EditText_morality_rate", kRed, kWhite);

    enter("EditText_growth_rate", "1");
    expectColours("EditText_growth_rate", kWhite, kBlack);
    // The other rejected field stays marked although the status bar is cleared.
    expectColours("EditText_morality_rate", kRed, kWhite);
    EXPECT_EQ(app.text("EditText_morality_rate"), "-1");
    EXPECT_EQ(app.text(kStatusBar), "");
    expectColours(kStatusBar, kWhite, kBlack);
}

TEST_F(StoreParametersTest, AcceptedEntryLeavesAnotherStatusTextAndItsColours) {
    enter("EditText_growth_rate", "-1");
    // A run has replaced the error text since.
    g().set(app.control(kStatusBar), "String", Value::text("Simulation Finished"));
    enter("EditText_growth_rate", "1");
    EXPECT_EQ(app.text(kStatusBar), "Simulation Finished");
    expectColours(kStatusBar, kRed, kWhite);
    expectColours("EditText_growth_rate", kWhite, kBlack);
}

TEST_F(StoreParametersTest, CallbackObjectThatIsNoParameterFieldRunsNoCheck) {
    const Handle button = g().uicontrol(app.window(),
                                        {{"String", Value::text("Other")},
                                         {"Callback", Value::text("Store_Parameters")},
                                         {"BackgroundColor", Value::text("Red")}});
    enter("EditText_growth_rate", "-1");
    const Value stateBefore = app.param();
    const std::vector<Dialog> dialogs = dialogsOpenedBy([&] { app.press(button); });
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(g().get(button, "BackgroundColor"), kWhite);
    EXPECT_EQ(g().get(button, "ForegroundColor"), kBlack);
    EXPECT_EQ(app.text(kStatusBar), "");
    EXPECT_EQ(app.param(), stateBefore);
}

TEST_F(StoreParametersTest, ArityIsTestedAtTheEntryPoint) {
    struct Case {
        std::vector<Value> inputs;
        int nargout;
        std::string message;
    };
    const std::string head =
        "Run-time Error: File: Store_Parameters Line: 1 Column: 1 The function "
        "\"Store_Parameters\" was called with more than the declared number of ";
    const std::vector<Case> cases = {
        {{}, 1, head + "outputs (0)."},
        {{Value::scalar(1)}, 0, head + "inputs (0)."},
        {{Value::scalar(1)}, 1, head + "outputs (0)."},
    };
    for (const Case& c : cases) {
        try {
            app.call("Store_Parameters", c.inputs, c.nargout);
            ADD_FAILURE() << "no arity error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// A state that a loaded file or another command left malformed ends the command with a
// run-time error: no dialog of the command, the state and the colours as they were.
TEST_F(StoreParametersTest, MalformedStateEndsTheCommandWithARuntimeErrorAndNoChange) {
    const Value records = app.param().cellAt(3);
    Value noGrowthField = Value::structArray({"uo", "m"}, 1, 1);
    struct Case {
        const char* what;
        Value state;
        double selected;
    };
    const std::vector<Case> cases = {
        {"no cell", Value::empty(), 1},
        {"two elements", Value::cellRow({Value::text("IDLE"), Value::empty()}), 1},
        {"records without the field",
         Value::cellRow({Value::text("IDLE"), Value::empty(), noGrowthField, Value::empty()}), 1},
        {"records as a cell",
         Value::cellRow({Value::text("IDLE"), Value::empty(), Value::cellRow({Value::empty()}),
                         Value::empty()}),
         1},
        {"selection beyond the records",
         Value::cellRow({Value::text("IDLE"), Value::empty(), records, Value::empty()}), 2},
        {"selection zero",
         Value::cellRow({Value::text("IDLE"), Value::empty(), records, Value::empty()}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.setParam(c.state);
        g().set(app.control("PopupMenu_populations"), "Value", Value::scalar(c.selected));
        const std::size_t reports = app.output().size();
        const std::vector<Dialog> dialogs = enter("EditText_growth_rate", "x/2");
        for (const Dialog& d : dialogs) EXPECT_FALSE(d.red) << d.message;
        EXPECT_NE(app.output().find("RuntimeError", reports), std::string::npos);
        EXPECT_EQ(app.param(), c.state);
        expectColours("EditText_growth_rate", kWhite, kBlack);
        for (Handle f : g().figures()) {
            if (f != app.window()) g().close(f);
        }
    }
}

TEST_F(StoreParametersTest, CalledWithoutACallbackObjectIsARuntimeError) {
    const Value stateBefore = app.param();
    EXPECT_THROW(app.call("Store_Parameters"), RuntimeError);
    EXPECT_EQ(app.param(), stateBefore);
}

// A field text computes; it never acts. Texts that try to reach a command by way of a
// string-evaluating function must leave the window as it was.
TEST_F(StoreParametersTest, FieldTextsCannotRunCommands) {
    const std::vector<std::string> attempts = {
        "eval('Default')", "feval('Default')", "str2num('Default')", "x+eval('Default')",
        "x+str2num('Default')", "evalin('base','Default')",
    };
    for (const std::string& text : attempts) {
        SCOPED_TRACE(text);
        enter("EditText_growth_rate", text);
        EXPECT_EQ(app.text("EditText_maximum_time"), "") << "Default ran";
        EXPECT_EQ(app.value("Radiobutton_cont"), 0) << "Default ran";
    }
}

// --- inside a running simulation --------------------------------------------------------------

// Default fills every field, then Start runs with the user actions queued before it: they run
// in the run's first pause, as clicks made while the run is under way.
class DuringARunTest : public StoreParametersTest {
protected:
    void SetUp() override { app.press(app.findAll("Pushbutton_start").at(1)); }
    void queue(std::function<void()> action) { app.frontEnd().queue(std::move(action)); }
    void start() { app.press(app.findAll("Pushbutton_start").at(0)); }
};

TEST_F(DuringARunTest, AcceptedEntrySurvivesTheRunsFinalWrite) {
    Value insideRun;
    queue([&] { app.type("EditText_growth_rate", "x/3"); });
    queue([&] { insideRun = app.param(); });
    start();
    // Inside the pause the command carried the running status and wrote its one change.
    EXPECT_EQ(insideRun.cellAt(1), Value::text("ACTIVE"));
    EXPECT_EQ(insideRun.cellAt(3).field(1, "g"), Value::text("x/3"));
    EXPECT_EQ(app.text(kStatusBar), "Simulation Finished");
    EXPECT_EQ(record("g"), Value::text("x/3"));
    EXPECT_EQ(app.param().cellAt(1), Value::text("IDLE"));
    EXPECT_EQ(app.param().cellAt(4).numel(), 4u);
}

TEST_F(DuringARunTest, AcceptedEntryAndStopInOnePauseInEitherOrder) {
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stop first" : "stop second");
        const std::string typed = stopFirst ? "x/5" : "x/6";
        auto stop = [&] { app.press("Pushbutton_stop"); };
        auto edit = [&] { app.type("EditText_growth_rate", typed); };
        queue(stopFirst ? std::function<void()>(stop) : edit);
        queue(stopFirst ? std::function<void()>(edit) : stop);
        start();
        EXPECT_EQ(app.text(kStatusBar), "Simulation Stop By User");
        EXPECT_EQ(record("g"), Value::text(typed));
        EXPECT_EQ(app.param().cellAt(1), Value::text("IDLE"));
    }
}

TEST_F(DuringARunTest, RejectionDuringARunKeepsTheStatusBarRedUnderTheRunsTexts) {
    std::vector<Dialog> dialogs;
    queue([&] { dialogs = enter("EditText_morality_rate", "-1"); });
    start();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "Mortality Rate function must be nonnegative");
    EXPECT_TRUE(dialogs[0].red);
    expectColours("EditText_morality_rate", kRed, kWhite);
    // The run wrote its texts over the error text; the colours stayed.
    EXPECT_EQ(app.text(kStatusBar), "Simulation Finished");
    expectColours(kStatusBar, kRed, kWhite);
    EXPECT_EQ(record("m"), Value::text("(P1)/(1+P1)"));
    // A later acceptance does not clear a status bar that no longer shows the error text.
    enter("EditText_growth_rate", "x/7");
    EXPECT_EQ(app.text(kStatusBar), "Simulation Finished");
    expectColours(kStatusBar, kRed, kWhite);
}

}  // namespace
}  // namespace qm::params

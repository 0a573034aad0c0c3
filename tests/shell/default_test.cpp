/*
 * Runs Default inside a whole application and compares the stored state and the window's fields
 * with expected texts. A test sets the population count in its edit field, starts Default by
 * button or by name, then reads the records from element 3 of the state and the texts from the
 * controls. The tables are matched by position: field k of a record, edit tag k and default text k
 * belong together. Further tests pin what must stay untouched, and that a refused call leaves the
 * state and the checked controls as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/expr/number_text.h"
#include "shell/window.h"
#include "support/app_fixture.h"

namespace qm {
namespace {

using testing::App;

// The order is shared with kEditTags and with the list built by defaults(); moving a name here
// means moving its partner in both.
const std::vector<std::string> kFields = {"uo", "g", "m", "b", "c", "w", "gam"};
const std::vector<std::string> kEditTags = {
    "EditText_uo",         "EditText_growth_rate",       "EditText_morality_rate",
    "EditText_reproduction_rate", "EditText_inflow",    "EditText_weighing_function",
    "EditText_Probability"};

// Records of the seven fields, every field holding `fill` (empty text: []).
Value records(std::size_t n, const std::string& fill) {
    Value r = Value::structArray(kFields, 1, n);
    for (std::size_t i = 1; i <= n; ++i) {
        for (const auto& f : kFields) {
            // The record's number is appended, so with "old" record 2 holds "old2" in each field,
            // and a record that moved or was copied over another shows up.
            r.setField(i, f, fill.empty() ? Value::empty() : Value::text(fill + std::to_string(i)));
        }
    }
    return r;
}

// The numbers in element 2 differ from the 1.5, 150, 1 and 100 that Default writes into the
// window, so storing those in the state would be noticed.
Value state(const std::string& status, Value recordRow) {
    return Value::cellRow({Value::text(status), Value::row({2, 200, 3, 300}), std::move(recordRow),
                           Value::empty()});
}

// Takes the whole state, not the record row; `i` counts from 1, and the texts come in field order.
std::vector<std::string> recordTexts(const Value& param, std::size_t i) {
    std::vector<std::string> texts;
    for (const Value& v : param.cellAt(3).fieldsOf(i)) texts.push_back(v.text());
    return texts;
}

// `texts` is also what the edit fields must show, even when `filled` is 0 and no record receives
// it.
struct CountCase {
    const char* count;
    std::size_t filled;  // records 1..filled receive the default texts
    std::vector<std::string> texts;
};

std::vector<std::string> defaults(const std::string& sum, const std::string& n) {
    return {"3*exp(-10*(x-.01)^2)",
            "5*(" + sum + ")*exp(-2*(" + sum + "))*(1-x)",
            "(" + sum + ")/(1+" + sum + ")",
            "0.2*exp(-0.2*(" + sum + "))*x",
            "0",
            "(0.2*(y<=x)+(y>x))*y",
            "1/" + n + "*ones(1," + n + ")"};
}

// The case "3" is spelled out in full so that a mistake in defaults() cannot confirm itself. A
// fraction fills whole records only (2.5 fills two), and counts below one still use the sum "P1".
// Text that is no number acts like an empty count.
const std::vector<CountCase> kCounts = {
    {"1", 1, defaults("P1", "1")},
    {"3", 3,
     {"3*exp(-10*(x-.01)^2)", "5*(P1+P2+P3)*exp(-2*(P1+P2+P3))*(1-x)", "(P1+P2+P3)/(1+P1+P2+P3)",
      "0.2*exp(-0.2*(P1+P2+P3))*x", "0", "(0.2*(y<=x)+(y>x))*y", "1/3*ones(1,3)"}},
    {"12", 12, defaults("P1+P2+P3+P4+P5+P6+P7+P8+P9+P10+P11+P12", "12")},
    {"2.5", 2, defaults("P1+P2", "2.5")},
    {"0", 0, defaults("P1", "0")},
    {"-4", 0, defaults("P1", "-4")},
    {"", 0, defaults("P1", "")},
    {"no number", 0, defaults("P1", "")},
};

// Records grow to n; records beyond n keep their texts; elements 1, 2 and 4 stay.
TEST(Default, FillsRecordsOneToNForEveryCount) {
    // The starting sizes lie below, between and above the counts: with count 3 and 4 records,
    // record 4 must keep "old4", and 13 records outnumber even the count 12.
    for (std::size_t before : {1u, 4u, 13u}) {
        for (const CountCase& c : kCounts) {
            SCOPED_TRACE("count \"" + std::string(c.count) + "\", records before " +
                         std::to_string(before));
            App app;
            app.setParam(state("IDLE", records(before, "old")));
            app.world().graphics.set(app.control("EditText_number_of_populations"), "String",
                                     Value::text(c.count));
            // Start and Default share this tag; the second match, at(1), is Default.
            app.press(app.findAll("Pushbutton_start").at(1));

            const Value param = app.param();
            EXPECT_EQ(param.cellAt(1).text(), "IDLE");
            EXPECT_EQ(param.cellAt(2), Value::row({2, 200, 3, 300}));
            EXPECT_TRUE(param.cellAt(4).isEmpty());
            // The row never shrinks: 4 records with count 12 become 12, while 13 records with
            // count 12 stay 13.
            const std::size_t total = std::max(before, c.filled);
            ASSERT_EQ(param.cellAt(3).numel(), total);
            for (std::size_t i = 1; i <= total; ++i) {
                if (i <= c.filled) {
                    EXPECT_EQ(recordTexts(param, i), c.texts) << "record " << i;
                } else {
                    EXPECT_EQ(recordTexts(param, i), std::vector<std::string>(7, "old" +
                                                                              std::to_string(i)))
                        << "record " << i;
                }
            }
            for (std::size_t k = 0; k < kEditTags.size(); ++k) {
                EXPECT_EQ(app.text(kEditTags[k]), c.texts[k]) << kEditTags[k];
            }
            // These fields change although element 2 of the state kept its numbers above: filling
            // the window does not store the parameters.
            EXPECT_EQ(app.text("EditText_maximum_time"), "1.5");
            EXPECT_EQ(app.text("EditText_number_of_time_steps"), "150");
            EXPECT_EQ(app.text("EditText_maximum_x"), "1");
            EXPECT_EQ(app.text("EditText_number_of_x_intervals"), "100");
            EXPECT_EQ(app.value("Radiobutton_cont"), 1);
            // The count stays as typed, so "2.5" or "no number" is not tidied up in its field.
            EXPECT_EQ(app.text("EditText_number_of_populations"), c.count);
            EXPECT_EQ(app.output(), "");
        }
    }
}

TEST(Default, GrowsTheInitialSingleRecordToN) {
    App app;
    app.world().graphics.set(app.control("EditText_number_of_populations"), "String",
                             Value::text("3"));
    app.call("Default");
    const Value param = app.param();
    ASSERT_EQ(param.cellAt(3).numel(), 3u);
    EXPECT_EQ(param.cellAt(3).fieldNames(), kFields);
    // Index 1 is the case "3" of kCounts; inserting a case before it would break this comparison.
    EXPECT_EQ(recordTexts(param, 3), kCounts[1].texts);
}

// Setting texts from code runs no callback: colours, the status bar, the popup and the rate
// labels stay as they were.
TEST(Default, LeavesColoursLabelsPopupAndStatusBarAlone) {
    App app;
    auto& g = app.graphics();
    const Value red = Value::row({1, 0, 0});
    g.set(app.control("EditText_growth_rate"), "BackgroundColor", red);
    g.set(app.control("StaticText_status_bar"), "String", Value::text("PLEASE CORRECT YOUR ERROR"));
    g.set(app.control("StaticText_status_bar"), "BackgroundColor", red);
    app.call("Default");
    EXPECT_EQ(g.get(app.control("EditText_growth_rate"), "BackgroundColor"), red);
    EXPECT_EQ(app.text("StaticText_status_bar"), "PLEASE CORRECT YOUR ERROR");
    EXPECT_EQ(g.get(app.control("StaticText_status_bar"), "BackgroundColor"), red);
    EXPECT_EQ(app.text("StaticText_growth_rate"), "Growth Rate, g(x,P1)");
    EXPECT_EQ(g.get(app.control("PopupMenu_populations"), "String").text(), "Population 1");
    EXPECT_EQ(app.value("PopupMenu_populations"), 1);
}

TEST(Default, RefusesAnOutputAndAnInputBeforeRunning) {
    App app;
    const std::string prefix = "Run-time Error: File: Default Line: 1 Column: 1 The function "
                               "\"Default\" was called with more than the declared number of ";
    struct Case {
        std::vector<Value> inputs;
        int nargout;
        std::string message;
    };
    // The middle case breaks both limits and must report the outputs, which fixes the order of the
    // two tests.
    const std::vector<Case> cases = {
        {{}, 1, prefix + "outputs (0)."},
        {{Value::text("x")}, 1, prefix + "outputs (0)."},
        {{Value::text("x")}, 0, prefix + "inputs (0)."},
    };
    for (const Case& c : cases) {
        try {
            app.call("Default", c.inputs, c.nargout);
            ADD_FAILURE() << "Default ran";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // The field is still empty, so the body of Default did not run.
    EXPECT_EQ(app.text("EditText_maximum_time"), "");
}

// A count beyond the largest number of populations (one that would never end the loop over
// populations among them) is refused before anything changes; the largest itself is filled.
TEST(Default, ACountAboveTheLargestFailsAndChangesNothing) {
    const std::string largest = num2str(shell::kMaxPopulations);
    const std::string aboveLargest = num2str(shell::kMaxPopulations + 1);
    // The fraction is there because 2.5 fills two records: a limit tested after rounding down
    // would let the largest count plus .5 through.
    for (const std::string& count : {aboveLargest, largest + ".5", std::string("Inf"),
                                     std::string("1e12")}) {
        SCOPED_TRACE(count);
        App app;
        const Value before = app.param();
        app.world().graphics.set(app.control("EditText_number_of_populations"), "String",
                                 Value::text(count));
        try {
            app.call("Default");
            ADD_FAILURE() << "Default filled the records";
        } catch (const RuntimeError& e) {
            // The limit has to appear in the message; the rest of the wording is left free.
            EXPECT_NE(std::string(e.what()).find(largest), std::string::npos) << e.what();
        }
        // State, field and radio button together show that the refusal comes before the first
        // write, not halfway through filling.
        EXPECT_EQ(app.param(), before);
        EXPECT_EQ(app.text("EditText_maximum_time"), "");
        EXPECT_EQ(app.value("Radiobutton_cont"), 0);
    }

    App app;
    app.world().graphics.set(app.control("EditText_number_of_populations"), "String",
                             Value::text(largest));
    app.call("Default");
    EXPECT_EQ(app.param().cellAt(3).numel(), static_cast<std::size_t>(shell::kMaxPopulations));
    EXPECT_EQ(app.text("EditText_Probability"), "1/" + largest + "*ones(1," + largest + ")");
}

TEST(Default, AStateWithoutRecordsIsAClearError) {
    App app;
    // A plain number stands where the cell of four elements belongs, so there is no element 3 to
    // fill. The failed call must also leave that odd state in place.
    app.setParam(Value::scalar(7));
    EXPECT_THROW(app.call("Default"), RuntimeError);
    EXPECT_EQ(app.param(), Value::scalar(7));
}

}  // namespace
}  // namespace qm

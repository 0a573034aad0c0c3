// `Default`: the default parameter set for populations 1..n, n being the number typed in the
// number-of-populations field.
//
// The texts are written as the user would type them; nothing validates them, because setting a
// String from code runs no callback. The count itself is not checked either (the field's own
// command does not check it): a count that gives no number, or one below 1, changes no record,
// and a fractional count acts up to its whole part.
#include <array>
#include <cmath>
#include <string>

#include "runtime/expr/evaluator.h"
#include "runtime/expr/number_text.h"
#include "shell/command_entry.h"
#include "shell/labels.h"
#include "shell/window.h"

namespace qm::shell {

namespace {

using graphics::Handle;

// The record fields and the edit fields that show them, in record order.
constexpr std::array<std::string_view, 7> kRecordFields = {"uo", "g", "m", "b", "c", "w", "gam"};
constexpr std::array<std::string_view, 7> kRecordEditTags = {
    "EditText_uo",
    "EditText_growth_rate",
    "EditText_morality_rate",
    "EditText_reproduction_rate",
    "EditText_inflow",
    "EditText_weighing_function",
    "EditText_Probability",
};

constexpr std::string_view kCountTag = "EditText_number_of_populations";

struct GridDefault {
    std::string_view tag;
    std::string_view text;
};
// A size step of 1/100 and a time step of 1.5/150.
constexpr std::array<GridDefault, 4> kGridDefaults = {{
    {"EditText_maximum_time", "1.5"},
    {"EditText_number_of_time_steps", "150"},
    {"EditText_maximum_x", "1"},
    {"EditText_number_of_x_intervals", "100"},
}};

// The count as the loops over populations see it: they run over the whole numbers 1..count,
// so NaN, an empty count and anything below 1 give no population at all.
std::size_t wholeCount(const Value& count) {
    if (!count.isDouble() || count.isEmpty()) return 0;
    const double n = count.number(1);  // a row counts by its first number, as 1:n does
    if (std::isnan(n) || n < 1) return 0;
    if (n > kMaxPopulations) {
        throw RuntimeError("Too many populations: the " +
                           labels::control(kCountTag) +
                           " allows at most " + num2str(kMaxPopulations) + ", and it holds " +
                           num2str(n) + ".");
    }
    return static_cast<std::size_t>(std::floor(n));
}

// num2str of the count as the probability text shows it: nothing for an empty count, the
// numbers separated by two blanks for a row.
std::string countText(const Value& count) {
    if (!count.isDouble()) return "";
    std::string text;
    for (double v : count.numbers()) {
        if (!text.empty()) text += "  ";
        text += num2str(v);
    }
    return text;
}

// P1+P2+...+Pn; "P1" alone for any count below 2.
std::string weightedSum(std::size_t n) {
    std::string sum = "P1";
    for (std::size_t i = 2; i <= n; ++i) sum += "+P" + std::to_string(i);
    return sum;
}

std::array<Value, 7> defaultTexts(std::size_t n, const std::string& countText) {
    const std::string s = weightedSum(n);
    return {
        Value::text("3*exp(-10*(x-.01)^2)"),
        Value::text("5*(" + s + ")*exp(-2*(" + s + "))*(1-x)"),
        Value::text("(" + s + ")/(1+" + s + ")"),
        Value::text("0.2*exp(-0.2*(" + s + "))*x"),
        Value::text("0"),
        Value::text("(0.2*(y<=x)+(y>x))*y"),
        Value::text("1/" + countText + "*ones(1," + countText + ")"),
    };
}

// Element 3 of the state with records 1..n holding `texts`; records beyond n stay as they are.
Value withDefaultRecords(Value records, std::size_t n, const std::array<Value, 7>& texts) {
    if (n == 0) return records;
    if (records.isEmpty() && !records.isStruct()) {
        // No records at all yet: the assignment to record 1 creates the row with its fields
        // in record order.
        records = Value::structArray({kRecordFields.begin(), kRecordFields.end()}, 1, 0);
    }
    if (!records.isStruct()) {
        throw RuntimeError(labels::populationsFault(describeShape(records)));
    }
    if (records.numel() < n) records.resizeRow(n);
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t f = 0; f < kRecordFields.size(); ++f) {
            records.setField(i, kRecordFields[f], texts[f]);
        }
    }
    return records;
}

}  // namespace

FunctionEntry defaultEntry(World& world) {
    return commandEntry("Default", 0, 0, [&world](const Args&, int) {
        // Every lookup comes first, so a missing control fails before anything changes.
        const Handle window = mainWindow(world);
        const Handle countField = control(world, window, kCountTag);
        std::array<Handle, kGridDefaults.size()> gridFields{};
        for (std::size_t k = 0; k < kGridDefaults.size(); ++k) {
            gridFields[k] = control(world, window, kGridDefaults[k].tag);
        }
        std::array<Handle, kRecordEditTags.size()> recordFields{};
        for (std::size_t k = 0; k < kRecordEditTags.size(); ++k) {
            recordFields[k] = control(world, window, kRecordEditTags[k]);
        }
        const Handle continuous = control(world, window, "Radiobutton_cont");

        Value parameters = readState(world, window);
        const Value count =
            world.evaluator.str2num(world.graphics.get(countField, "String").text());
        const std::size_t n = wholeCount(count);
        const std::array<Value, 7> texts = defaultTexts(n, countText(count));

        if (n > 0) {
            if (!parameters.isCell() || parameters.numel() < 3) {
                throw RuntimeError("The " + std::string(labels::kWindowState) + " is a " +
                                   describeShape(parameters) +
                                   " array and holds no settings of populations.");
            }
            parameters.setCell(3, withDefaultRecords(parameters.cellAt(3), n, texts));
        }
        writeState(world, window, parameters);

        for (std::size_t k = 0; k < kGridDefaults.size(); ++k) {
            world.graphics.set(gridFields[k], "String", Value::text(kGridDefaults[k].text));
        }
        for (std::size_t k = 0; k < recordFields.size(); ++k) {
            world.graphics.set(recordFields[k], "String", texts[k]);
        }
        world.graphics.set(continuous, "Value", Value::scalar(1));
        return Outputs{};
    });
}

}  // namespace qm::shell

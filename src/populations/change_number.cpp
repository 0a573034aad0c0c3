// Change_Number_of_Populations: the records, the population menu and the rate labels follow the
// number typed in the number-of-populations field.
//
// The number is read as str2num reads it and compared as the window's own conditions compare:
// a test on an empty value never holds, so a text that is no number falls to the growth case
// with nothing to add. Every refusal happens before anything else is set: a refused number
// leaves the records, the menu, the labels and the state exactly as they were, and the field
// shows the number of records again.
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "populations/population_texts.h"
#include "populations/populations.h"
#include "populations/window_state.h"
#include "runtime/expr/number_text.h"
#include "shell/command_entry.h"
#include "shell/labels.h"
#include "shell/window.h"

namespace qm::populations {

namespace {

using graphics::Handle;

struct Controls {
    Handle window = 0;
    Handle numberField = 0;
    Handle menu = 0;
    Handle growthLabel = 0;
    Handle moralityLabel = 0;
    Handle reproductionLabel = 0;
};

Controls findControls(World& world) {
    Controls c;
    c.window = shell::mainWindow(world);
    c.numberField = shell::control(world, c.window, texts::kNumberOfPopulations);
    c.menu = shell::control(world, c.window, texts::kPopulations);
    c.growthLabel = shell::control(world, c.window, texts::kGrowthLabel);
    c.moralityLabel = shell::control(world, c.window, texts::kMoralityLabel);
    c.reproductionLabel = shell::control(world, c.window, texts::kReproductionLabel);
    return c;
}

void showRedError(World& world, const std::string& message) {
    const Handle dialog = world.graphics.errordlg(message);
    world.graphics.set(dialog, texts::kColor, Value::text(texts::kRed));
}

// How many whole numbers the colon 1:n runs over.
std::size_t colonCount(const Value& n) {
    if (n.isEmpty()) return 0;
    const double v = n.number(1);
    if (std::isnan(v) || v < 1) return 0;
    return static_cast<std::size_t>(std::floor(v));
}

// A new record: the seven fields in record order, each the empty numeric array.
Value emptyRecords(std::size_t count) {
    return Value::structArray({texts::kRecordFields.begin(), texts::kRecordFields.end()}, 1,
                              count);
}

bool sameFieldSet(const Value& records) {
    const std::vector<std::string>& names = records.fieldNames();
    if (names.size() != texts::kRecordFields.size()) return false;
    for (std::string_view field : texts::kRecordFields) {
        if (!records.hasField(field)) return false;
    }
    return true;
}

// Records 1..k of the row (the cut case), kept as they are.
Value cutRecords(Value records, std::size_t k) {
    if (!records.isStruct()) return records;  // only an empty array: nothing to keep
    records.resizeRow(k);
    return records;
}

// The row with a new all-empty record at index n (the growth case); the records between the
// old last one and n are all-empty too. A number that is no valid index is refused, as an
// assignment at such an index is.
Value grownRecords(Value records, double n) {
    if (!(n >= 1) || n != std::floor(n)) {
        throw RuntimeError("Subscript indices must be positive whole numbers: the " +
                           shell::labels::control(texts::kNumberOfPopulations) + " holds " +
                           num2str(n) + ", and populations are counted in whole numbers.");
    }
    const auto count = static_cast<std::size_t>(n);
    if (!records.isStruct()) return emptyRecords(count);  // only an empty array
    if (!sameFieldSet(records)) {
        throw RuntimeError("Subscripted assignment between dissimilar structures: the "
                           "populations in the " + std::string(shell::labels::kWindowState) +
                           " do not hold exactly the seven settings that the main window shows.");
    }
    if (records.rows() > 1 && records.cols() > 1) {
        throw RuntimeError("In an assignment A(I) = B, a matrix A cannot be resized: the " +
                           std::string(shell::labels::kWindowState) +
                           " holds the settings of the populations as a " +
                           describeShape(records) + " array, not as a row.");
    }
    records.resizeRow(count);
    return records;
}

Value menuEntries(World& world, std::size_t count) {
    if (count == 0) {
        // The loop that fills the entries never ran, so the variable was never given a value.
        warnUnsetVariable(world.out, texts::kEntriesVariable);
        return Value::empty();
    }
    std::vector<std::string> entries;
    entries.reserve(count);
    for (std::size_t i = 1; i <= count; ++i) {
        entries.push_back(std::string(texts::kEntryPrefix) + std::to_string(i));
    }
    return Value::textCell(entries);
}

// The test `num_populations == k` as a condition: it holds only for a value that is not empty.
bool equals(const Value& n, double k) { return !n.isEmpty() && n.number(1) == k; }

std::string labelText(const texts::RateLabelTexts& label, const Value& n) {
    if (equals(n, 1)) return std::string(label.one);
    if (equals(n, 2)) return std::string(label.two);
    const std::string count = n.isEmpty() ? std::string() : num2str(n.number(1));
    return std::string(label.manyPrefix) + count + std::string(texts::kLabelClose);
}

}  // namespace

// The refusals of our own: a number that is not one number (a row such as "1 5" would let the
// growth case overwrite record 1 with an empty record), and a number too large for memory.
// Empty (no number at all) is no refusal: the window treats it by its conditions.
std::string populationCountRefusal(const Value& n) {
    if (n.isEmpty()) return {};
    if (!n.isDouble() || n.numel() != 1) {
        return "The " + shell::labels::control(texts::kNumberOfPopulations) +
               " must hold one number.";
    }
    if (n.number(1) > kMaxPopulations) {
        return "Too many populations: the " +
               shell::labels::control(texts::kNumberOfPopulations) + " allows at most " +
               num2str(kMaxPopulations) + ".";
    }
    return {};
}

void changeNumberOfPopulations(World& world) {
    graphics::Graphics& g = world.graphics;
    const Controls c = findControls(world);
    const Value typed = g.get(c.numberField, texts::kString);
    Value parameters = g.get(c.window, texts::kUserData);
    if (typed.isEmpty()) return;

    const Value& records = stateElement(parameters, texts::kPopParamElement);
    const std::size_t length = lengthOf(records);
    // Every other command reads the number of populations from the field: after a refusal it
    // must show the number in force again, or Start, Default and the field checks would work
    // with a number that the records do not have.
    const auto showCountInForce = [&] {
        g.set(c.numberField, texts::kString, Value::text(std::to_string(length)));
    };

    const Value n = world.evaluator.str2num(typed.text());
    if (const std::string refusal = populationCountRefusal(n); !refusal.empty()) {
        showCountInForce();
        showRedError(world, refusal);
        return;
    }

    if (!records.isStruct() && !records.isEmpty()) {
        throw RuntimeError(shell::labels::populationsFault(describeShape(records)));
    }
    const bool cut = !n.isEmpty() && n.number(1) <= static_cast<double>(length);
    // The new row is complete before anything else is set: a refused index changes nothing
    // but the field.
    if (cut) {
        Value kept = cutRecords(records, colonCount(n));
        g.set(c.menu, texts::kValue, Value::scalar(1));
        parameters.setCell(texts::kPopParamElement, std::move(kept));
    } else if (!n.isEmpty()) {
        Value grown;
        try {
            grown = grownRecords(records, n.number(1));
        } catch (const RuntimeError&) {
            showCountInForce();
            throw;
        }
        parameters.setCell(texts::kPopParamElement, std::move(grown));
    }

    g.set(c.menu, texts::kString, menuEntries(world, colonCount(n)));
    g.set(c.growthLabel, texts::kString, Value::text(labelText(texts::kGrowthTexts, n)));
    g.set(c.moralityLabel, texts::kString, Value::text(labelText(texts::kMoralityTexts, n)));
    g.set(c.reproductionLabel, texts::kString,
          Value::text(labelText(texts::kReproductionTexts, n)));
    g.set(c.window, texts::kUserData, parameters);
}

FunctionEntry changeNumberOfPopulationsEntry(World& world) {
    return shell::commandEntry(std::string(texts::kChangeName), 0, 0, [&world](const Args&, int) {
        changeNumberOfPopulations(world);
        return Outputs{};
    });
}

}  // namespace qm::populations

// Switch_Populations: the selected population's record in the seven record edit fields, then
// its stored results drawn again in the two axes.
//
// Both halves work on the one copy of the window state read at the start, and neither writes
// it. The plots are the engine's result plots (engine/plots.h) with the switch's own moment
// title; the form of the moment plot follows the weighting text shown now, not the run's.
#include <cmath>
#include <string>
#include <vector>

#include "engine/plots.h"
#include "formula/toolkit.h"
#include "populations/population_texts.h"
#include "populations/populations.h"
#include "populations/window_state.h"
#include "runtime/expr/builtins.h"
#include "runtime/expr/number_text.h"
#include "shell/command_entry.h"
#include "shell/labels.h"
#include "shell/window.h"

namespace qm::populations {

namespace {

using graphics::Handle;

struct Controls {
    Handle window = 0;
    Handle menu = 0;
    std::vector<Handle> fields;  // the record edit fields, in record order
    Handle densityAxes = 0;
    Handle momentAxes = 0;
};

Controls findControls(World& world) {
    Controls c;
    c.window = shell::mainWindow(world);
    c.menu = shell::control(world, c.window, texts::kPopulations);
    for (std::string_view tag : texts::kRecordEditTags) {
        c.fields.push_back(shell::control(world, c.window, tag));
    }
    c.densityAxes = shell::control(world, c.window, texts::kAxesDensity);
    c.momentAxes = shell::control(world, c.window, texts::kAxesMoment);
    return c;
}

// The selected record of pop_param, with the platform's index errors for a selection that
// names none.
std::size_t selectedRecord(const Value& records, const Value& selected) {
    if (!selected.isDouble() || selected.numel() != 1 || !(selected.number(1) >= 1) ||
        selected.number(1) != std::floor(selected.number(1))) {
        throw RuntimeError("Subscript indices must be positive whole numbers: the selection of "
                           "the population menu is " +
                           (selected.isDouble() && selected.numel() == 1
                                ? num2str(selected.number(1))
                                : "a " + describeShape(selected) + " array") +
                           ".");
    }
    const double k = selected.number(1);
    if (!records.isStruct()) {
        throw RuntimeError(shell::labels::populationsFault(describeShape(records)));
    }
    if (k > static_cast<double>(records.numel())) {
        throw RuntimeError(shell::labels::selectionBeyondFault(num2str(k), records.numel()));
    }
    return static_cast<std::size_t>(k);
}

// What a field shows for one record field: num2str of a value, which gives a text unchanged,
// and the empty text for an unset field.
Value shownText(const Value& value) {
    if (value.isEmpty()) return Value::text("");
    const std::vector<Value> args{value};
    return expr::callBuiltin("num2str", args, 1).at(0);
}

// The record's seven texts into the seven fields, one field after the other: a field the
// record lacks stops the command there, after the fields before it have been set.
void showRecord(World& world, const Controls& c, const Value& selected, const Value& parameters) {
    const Value& records = stateElement(parameters, texts::kPopParamElement);
    const std::size_t k = selectedRecord(records, selected);
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
        const std::string_view name = texts::kRecordFields[i];
        if (!records.hasField(name)) {
            throw RuntimeError("Reference to non-existent field: the settings of population " +
                               std::to_string(k) + " lack the value of the " +
                               shell::labels::setting(name) + ".");
        }
        world.graphics.set(c.fields[i], texts::kString, shownText(records.field(k, name)));
    }
}

// `any(strcmp('x', w_var))`: the weighting text uses x where Find_Var finds it.
bool usesX(const Value& weighting) {
    const Value names = Value::textCell(
        {texts::kWeightingNames.begin(), texts::kWeightingNames.end()});
    for (const std::string& name : formula::findVar(weighting, names).names) {
        if (name == texts::kX) return true;
    }
    return false;
}

// The condition `current_population <= length(u)`.
bool covered(const Value& selected, const Value& u) {
    if (selected.isEmpty() || !selected.isDouble()) return false;
    const auto length = static_cast<double>(lengthOf(u));
    for (double p : selected.numbers()) {
        if (!(p <= length)) return false;
    }
    return true;
}

void replot(World& world, const Controls& c, const Value& selected, const Value& parameters) {
    const Value& results = stateElement(parameters, texts::kResultsElement);
    if (results.isEmpty()) return;

    const bool wHasX = usesX(world.graphics.get(c.fields[texts::kWeightingField - 1],
                                                texts::kStringLower));
    if (!results.isCell() || results.numel() < 4) {
        throw RuntimeError("Index exceeds matrix dimensions: the " +
                           std::string(shell::labels::kSavedResults) + " are a " +
                           describeShape(results) + " array, not the four parts sizes, times, " +
                           std::string(shell::labels::kDensities) + " and " +
                           std::string(shell::labels::kTotals) + ".");
    }
    const Value& x = results.cellAt(1);
    const Value& t = results.cellAt(2);
    const Value& u = results.cellAt(3);
    const Value& Ptotal = results.cellAt(4);
    if (!covered(selected, u)) return;

    const engine::ResultPlotStyle style{texts::kMomentSuffix, /*showCurveHandle=*/false};
    engine::drawResults(world, c.densityAxes, c.momentAxes, selected.number(1), x, t, u, Ptotal,
                        [wHasX] { return wHasX; }, style);
}

// "a 2x4 double array", as messages show a value's class once.
std::string shapeOf(const Value& v) { return "a " + describeShape(v) + " array"; }

// Why the results plots of population `p` (1-based) cannot be drawn from the saved sizes `x`,
// times `t`, densities `u` and weighted populations `Ptotal`; empty when they can. Mirrors
// drawResults step by step, with the weighting text that the record fields show.
std::string plotFault(std::size_t p, const Value& x, const Value& t, const Value& u,
                      const Value& Ptotal, const Value& weighting) {
    const std::string of = " of population " + std::to_string(p);
    const std::string densities(shell::labels::kDensities);
    const std::string totals(shell::labels::kTotals);
    const auto surfaceFault = [&](const std::string& what, const Value& z) {
        return "its " + what + of + " are " + shapeOf(z) + ", the saved sizes " + shapeOf(x) +
               " and the saved times " + shapeOf(t) + ", where a surface needs one row for each "
               "time and one column for each size, and one of each at least";
    };
    if (!u.isCell()) {
        return "its " + densities + " are " + shapeOf(u) + ", not one for each population";
    }
    if (!graphics::meshFits(x, t, u.cellAt(p))) return surfaceFault(densities, u.cellAt(p));
    if (!Ptotal.isCell() || Ptotal.numel() < p) {
        return "its " + totals + " are " + shapeOf(Ptotal) + ", which holds none" + of;
    }
    const Value& weighted = Ptotal.cellAt(p);
    if (usesX(weighting)) {
        return graphics::meshFits(x, t, weighted) ? std::string() : surfaceFault(totals, weighted);
    }
    // The curve of column 1 over the times: one number for each time.
    if (weighted.isDouble() && weighted.cols() >= 1 &&
        graphics::plotFits(t, Value::zeros(weighted.rows(), 1))) {
        return {};
    }
    return "its " + totals + of + " are " + shapeOf(weighted) + " and the saved times " +
           shapeOf(t) + ", where a curve over time needs one row for each time and one column "
           "at least";
}

}  // namespace

std::string showingFault(const Value& state) {
    if (!state.isCell() || state.numel() < texts::kResultsElement) {
        return "its saved window state is " + shapeOf(state) + ", not a cell of four elements";
    }
    // Change_Number_of_Populations keeps every record and selects population 1.
    const Value& records = state.cellAt(texts::kPopParamElement);
    if (lengthOf(records) == 0) {
        return "it holds the settings of no population, and a load shows population 1";
    }
    if (!records.isStruct()) {
        return "its settings of the populations are " + shapeOf(records) + ", not one for each "
               "population";
    }
    for (std::string_view name : texts::kRecordFields) {
        if (!records.hasField(name)) {
            return "its settings of population 1 lack the value of the " +
                   shell::labels::setting(name);
        }
    }
    const Value& results = state.cellAt(texts::kResultsElement);
    if (results.isEmpty()) return {};
    if (!results.isCell() || results.numel() < 4) {
        return "its " + std::string(shell::labels::kSavedResults) + " are " + shapeOf(results) +
               ", not the four parts sizes, times, " + std::string(shell::labels::kDensities) +
               " and " + std::string(shell::labels::kTotals);
    }
    const Value& u = results.cellAt(3);
    if (!covered(Value::scalar(1), u)) return {};
    const Value weighting =
        shownText(records.field(1, texts::kRecordFields[texts::kWeightingField - 1]));
    return plotFault(1, results.cellAt(1), results.cellAt(2), u, results.cellAt(4), weighting);
}

void switchPopulations(World& world) {
    const Controls c = findControls(world);
    const Value selected = world.graphics.get(c.menu, texts::kValue);
    const Value parameters = world.graphics.get(c.window, texts::kUserData);
    showRecord(world, c, selected, parameters);
    replot(world, c, selected, parameters);
}

FunctionEntry switchPopulationsEntry(World& world) {
    return shell::commandEntry(std::string(texts::kSwitchName), 0, 0, [&world](const Args&, int) {
        switchPopulations(world);
        return Outputs{};
    });
}

}  // namespace qm::populations

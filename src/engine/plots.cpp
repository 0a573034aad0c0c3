/*
 * Draws one population's results into two existing axes and turns bad lookups into errors worded
 * for the user. The drawing function goes strictly in order, upper axes first, so an error in the
 * lower part leaves the upper plot finished. Each plotted matrix passes through the unset-variable
 * check, then the checked cell lookup, and for a curve also through the extraction of column 1.
 * Graphics calls that take no handle act on the current axes, which are therefore selected before
 * each half.
 */
#include "engine/plots.h"

#include <cmath>
#include <ostream>
#include <string>

#include "engine/engine_texts.h"
#include "runtime/expr/display.h"
#include "runtime/expr/number_text.h"
#include "runtime/functions.h"
#include "shell/labels.h"

namespace qm::engine {

namespace {

using graphics::Handle;
namespace labels = shell::labels;

graphics::PropertyList titleStyle() {
    return {{std::string(texts::kColor), Value::text(texts::kBlue)},
            {std::string(texts::kFontSize), Value::scalar(texts::kTitleFontSize)},
            {std::string(texts::kUnits), Value::text(texts::kNormalized)}};
}

// For population 2 and the suffix ":  Total Population" this gives the prefix, then "2", then the
// suffix; no separator is added, so the constants carry their own spacing.
Value titleText(double population, std::string_view suffix) {
    std::string text(texts::kTitlePrefix);
    text += num2str(population);
    text += suffix;
    return Value::text(text);
}

// Column 1 of a matrix, all rows; `name` says what the matrix holds, in the user's words.
Value firstColumn(const Value& m, std::string_view name, double population) {
    if (!m.isDouble()) {
        throw RuntimeError("Index exceeds matrix dimensions: the " + std::string(name) +
                           " of population " + num2str(population) + " are a " +
                           describeShape(m) + " array, not a matrix of numbers.");
    }
    // An array with rows but no columns, such as 3x0, would otherwise make the copy below read
    // three numbers that do not exist.
    if (m.cols() < 1) {
        throw RuntimeError("Index exceeds matrix dimensions: the " + std::string(name) +
                           " of population " + num2str(population) + " hold no size point.");
    }
    const auto numbers = m.numbers();
    // Numbers are stored column by column, so the first rows() of them are column 1: a 3x2 matrix
    // holding 1 to 6 in storage order gives 1, 2, 3.
    return Value::column(std::vector<double>(numbers.begin(), numbers.begin() + m.rows()));
}

}  // namespace

// The result is a reference, so the cell passed in must outlive its use.
const Value& cellElement(const Value& cell, double p, std::string_view name) {
    if (!cell.isCell()) {
        throw RuntimeError("Cell contents reference from a non-cell array object (the " +
                           std::string(name) + ": a " + describeShape(cell) + " array).");
    }
    // Written as !(p >= 1) so that NaN, which fails every comparison, is refused too; 2.5 fails
    // the floor test, while infinity passes both and is caught by the bound below.
    if (!(p >= 1) || p != std::floor(p)) {
        throw RuntimeError("Index into the " + std::string(name) +
                           " must be a positive whole number, not " + num2str(p) + ".");
    }
    // Compared as doubles before the cast, since converting a double too large for size_t is
    // undefined.
    if (p > static_cast<double>(cell.numel())) {
        throw RuntimeError("Index exceeds matrix dimensions: element " + num2str(p) + " of the " +
                           std::string(name) + " is needed, and there are " +
                           std::to_string(cell.numel()) + ".");
    }
    return cell.cellAt(static_cast<std::size_t>(p));
}

Value readVariable(World& world, const Value& v, std::string_view name) {
    if (!v.isUndefined()) return v;
    warnUnsetVariable(world.out, name);
    return Value::empty();
}

void drawResults(World& world, Handle densityAxes, Handle momentAxes, double population,
                 const Value& x, const Value& times, const Value& u, const Value& Ptotal,
                 const WeightingUsesX& wHasX, const ResultPlotStyle& style) {
    graphics::Graphics& g = world.graphics;
    const Value xLabel = Value::text(texts::kX);
    const Value tLabel = Value::text(texts::kT);

    g.setCurrentAxes(densityAxes);
    g.cla();
    // The temporary from readVariable lives until this whole statement ends, so the element
    // reference stays valid during the mesh call.
    g.mesh(x, times, cellElement(readVariable(world, u, texts::kUName), population, labels::kDensities));
    g.title(titleText(population, texts::kDensitySuffix), titleStyle());
    g.xlabel(xLabel);
    g.ylabel(tLabel);
    g.set(densityAxes, texts::kTag, Value::text(texts::kAxesDensity));

    g.setCurrentAxes(momentAxes);
    g.cla();
    // Asked before Ptotal is read, so an error about the flag comes ahead of any warning that
    // Ptotal is unset.
    const bool surface = wHasX();
    // Held in a named local because `totals` below refers to an element of it across several
    // statements.
    const Value weighted = readVariable(world, Ptotal, texts::kPtotalName);
    if (surface) {
        g.mesh(x, times, cellElement(weighted, population, labels::kTotals));
        g.xlabel(xLabel);
        g.ylabel(tLabel);
    } else {
        const Value& totals = cellElement(weighted, population, labels::kTotals);
        const Value curve = firstColumn(totals, labels::kTotals, population);
        const Handle line = g.plot(times, curve);
        if (style.showCurveHandle) world.out << displayValue("ans", Value::scalar(line));
        g.xlabel(tLabel);
    }
    g.title(titleText(population, style.momentTitleSuffix), titleStyle());
    g.set(momentAxes, texts::kTag, Value::text(texts::kAxesMoment));
}

}  // namespace qm::engine

// The result plots of one population: its density as a surface over size and time in the upper
// axes, and its weighted population in the lower axes, as a surface when the weighting formula
// uses x and otherwise as a curve over time of the value at size 0 (every size then holds the
// same value). The engine draws them when a run stops or finishes; the population switch draws
// the same plots with its own moment title and without showing the curve's handle.
#pragma once

#include <functional>
#include <string_view>

#include "runtime/graphics/graphics.h"
#include "runtime/value.h"
#include "runtime/world.h"

namespace qm::engine {

struct ResultPlotStyle {
    // ":  Total Population" (engine) or ":  Population Moment" (population switch).
    std::string_view momentTitleSuffix;
    // The engine's `plot` is a statement that shows its value: the curve's handle is written to
    // standard output under the name ans. Surfaces never show anything.
    bool showCurveHandle = true;
};

// w_has_x(p), read when the lower plot needs it, after the upper plot is drawn: whether the
// weighting formula of the population uses x, or a RuntimeError when there is no such flag.
using WeightingUsesX = std::function<bool()>;

// Draws population `population` (1-based) of the cells `u` and `Ptotal` over the size grid `x`
// and the times `times`. Lookups fail where the drawing reaches them: u{p} after the upper axes
// are cleared. A `u` or `Ptotal` that the run never set reads as [] with the platform's warning
// for a variable used before it is set, at each read.
void drawResults(World& world, graphics::Handle densityAxes, graphics::Handle momentAxes,
                 double population, const Value& x, const Value& times, const Value& u,
                 const Value& Ptotal, const WeightingUsesX& wHasX, const ResultPlotStyle& style);

// A variable of the run where a command reads it: itself, or, never set, [] after the warning.
Value readVariable(World& world, const Value& v, std::string_view name);

// Element p (1-based, whole) of a cell, with the platform's errors for anything else; `name`
// says what the cell holds in the user's words ("population densities").
const Value& cellElement(const Value& cell, double p, std::string_view name);

}  // namespace qm::engine

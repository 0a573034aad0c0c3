// The result plots of one population: its density as a surface over size and time in the upper
// axes, and its weighted population in the lower axes, as a surface when the weighting formula
// uses x and otherwise as a curve over time of the value at size 0 (every size then holds the
// same value). The engine draws them when a run stops or finishes; the population switch draws
// the same plots with its own moment title and without showing the curve's handle.
#pragma once

#include <optional>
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

// Draws population `population` (1-based) of the cells `u` and `Ptotal` over the size grid `x`
// and the times `times`. `wHasX` is empty when the run knows no weighting formula for that
// population, which fails once the lower plot needs it (after the upper plot is drawn).
// Lookups fail where the drawing reaches them: u{p} after the upper axes are cleared.
void drawResults(World& world, graphics::Handle densityAxes, graphics::Handle momentAxes,
                 double population, const Value& x, const Value& times, const Value& u,
                 const Value& Ptotal, std::optional<bool> wHasX, const ResultPlotStyle& style);

// Element p (1-based, whole) of a cell, with the platform's errors for anything else; `name`
// says what the cell holds in the user's words ("population densities").
const Value& cellElement(const Value& cell, double p, std::string_view name);

}  // namespace qm::engine

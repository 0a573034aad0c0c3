// How a run evaluates its formulas. The reference splices value texts into the formula texts
// and calls MyInline through its entry point at every point, in the order the run states; the
// prepared path evaluates each formula over the whole grid at once and gives the same numbers.
// Both leave the same values, or the same first error, in the run.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scheme.h"
#include "engine/simulation.h"
#include "runtime/value.h"
#include "runtime/world.h"

namespace qm::engine {

// One formula of one population as the run evaluates it: its text (the weighting text after
// the "<=" edit) and the occurrences that Find_Var found in that text at set-up.
// The list of names that a formula of a run may use: the size x (initial density), the
// weighted populations (rates), the time t (inflow), or x and y (weighting function).
enum class NameList { Size, Rates, Time, Weighting };

struct RunFormula {
    Value text;
    Value varOrder;
    Value pos;
};

struct PopulationFormulas {
    RunFormula uo, g, m, b, c, w;
    bool wHasX = false;
};

// What the formulas of a run are evaluated with.
struct FormulaSetting {
    std::vector<PopulationFormulas> populations;
    Value rateNames;        // {'x', 'P1', ..., 'Pn'}
    std::vector<double> x;  // the size grid
    double dx = 0;
    double dt = 0;
};

class RunFormulas {
public:
    virtual ~RunFormulas() = default;

    // Row 1 of the density of population i and its weighting matrix; on the reference path the
    // two are evaluated interleaved by size point.
    virtual void initialState(std::size_t i, std::span<double> u0, WeightingMatrix& w) = 0;
    // The weighting matrix of population i alone.
    virtual void weighting(std::size_t i, WeightingMatrix& w) = 0;
    // The inflow and the rates of every population at the time t(k) of the known row, the
    // weighted populations being the last rows of `sim`. Returns the failure of the first
    // population whose inflow is not one number (empty when all are): the step needs it as a
    // number and fails there.
    virtual std::string rates(double tk, Simulation& sim, std::vector<StepRates>& out) = 0;
    // Called once the run's simulation exists, before it computes any weighted population.
    virtual void follow(Simulation&) {}
    // True when rates() takes about the same short time at every step whatever the values:
    // every rate runs as a program over the grid and leaves nothing to the evaluator point by
    // point.
    virtual bool steadyRates() const { return false; }
};

// A cell row of the names, as Find_Var and MyInline take them.
Value nameList(std::span<const std::string_view> names);

// The reference: MyInline through its entry point at every point.
std::unique_ptr<RunFormulas> textFormulas(World& world, const FormulaSetting& setting);

// Every formula prepared once and evaluated over the whole grid; a stretch whose evaluation
// fails is evaluated again by the reference, which raises the reference's error.
std::unique_ptr<RunFormulas> preparedFormulas(World& world, const FormulaSetting& setting);

}  // namespace qm::engine

// Population set management: `Change_Number_of_Populations` (how many populations there are:
// the records in the window state, the population menu and the rate labels) and
// `Switch_Populations` (the selected population's texts in the record fields, and its stored
// results re-plotted in the two axes).
//
// The C++ functions are the direct calls the data-file loader makes: no arity tests, and a
// failure passes unchanged to the caller. The entries go through the entry-point rules.
#pragma once

#include "runtime/functions.h"
#include "runtime/world.h"

namespace qm::populations {

// The largest number of populations the number field accepts. Beyond it the records, the menu
// and above all a later run (whose probability matrix alone grows with the square of the count)
// would no longer fit a 24 GB machine with the default grid, or would hold the window for
// seconds; bench/bench_populations.cpp measures it.
inline constexpr double kMaxPopulations = 10000;

// Change_Number_of_Populations: the number typed in the number-of-populations field becomes the
// number of population records, menu entries and rate-label arguments, and the window state is
// written back. Returns false when the number was refused (more than one number, or more than
// kMaxPopulations): a red error dialog says so and nothing else changes. An empty field also
// changes nothing, without a word, and returns true.
bool changeNumberOfPopulations(World& world);

// Switch_Populations: the seven texts of the record selected in the population menu go into
// the record edit fields; then, when the window state holds stored results that cover that
// population, its density and weighted population are drawn again. Never writes the state.
void switchPopulations(World& world);

// The function-table entries 14 and 15: 0 inputs, 0 outputs, reached from the command context.
FunctionEntry changeNumberOfPopulationsEntry(World& world);
FunctionEntry switchPopulationsEntry(World& world);

}  // namespace qm::populations

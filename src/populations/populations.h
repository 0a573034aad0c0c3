// Population set management: `Change_Number_of_Populations` (how many populations there are:
// the records in the window state, the population menu and the rate labels) and
// `Switch_Populations` (the selected population's texts in the record fields, and its stored
// results re-plotted in the two axes).
//
// The C++ functions are the direct calls the data-file loader makes: no arity tests, and a
// failure passes unchanged to the caller. The entries go through the entry-point rules.
#pragma once

#include <string>

#include "runtime/functions.h"
#include "runtime/world.h"
#include "shell/window.h"

namespace qm::populations {

// The largest number of populations the number field accepts: the shell's, which Default
// refuses to exceed too (shell/window.h says why it is 1000).
using shell::kMaxPopulations;

// Change_Number_of_Populations: the number typed in the number-of-populations field becomes the
// number of population records, menu entries and rate-label arguments, and the window state is
// written back. A refused number (see below) gets a red error dialog, and a number above the
// records that is no index a run-time error; either way the field shows the number of records
// again and nothing else changes. An empty field changes nothing, without a word.
void changeNumberOfPopulations(World& world);

// Why Change_Number_of_Populations refuses the number `n` (str2num of the field's text): more
// than one number, or more than kMaxPopulations. Empty when the number is taken. The data-file
// loader asks it before it writes anything, so that a file it cannot show is never half loaded.
std::string populationCountRefusal(const Value& n);

// Switch_Populations: the seven texts of the record selected in the population menu go into
// the record edit fields; then, when the window state holds stored results that cover that
// population, its density and weighted population are drawn again. Never writes the state.
void switchPopulations(World& world);

// Why Switch_Populations could not show the window state `state` as a load has it shown: its
// records counted into the number field by Change_Number_of_Populations, which selects
// population 1, then that population's texts in the record fields and its saved results drawn
// again. In the user's words ("its population densities of population 1 are ..."); empty when
// the window can show it. The data-file loader asks it before it writes anything, so that a file
// that cannot be shown leaves the window as it was.
std::string showingFault(const Value& state);

// The function-table entries 14 and 15: 0 inputs, 0 outputs, reached from the command context.
FunctionEntry changeNumberOfPopulationsEntry(World& world);
FunctionEntry switchPopulationsEntry(World& world);

}  // namespace qm::populations

// The main window: its builder `quillmere`, the window state `param` that lives in its UserData,
// and the two commands of the shell, `Default` and `Stop_Simulation`.
//
// Every command finds the window again by its Tag from the root and each control by its Tag
// inside the window; nothing keeps a handle from one command to the next.
#pragma once

#include <string_view>

#include "runtime/functions.h"
#include "runtime/graphics/graphics.h"
#include "runtime/value.h"
#include "runtime/world.h"

namespace qm::shell {

inline constexpr std::string_view kMainWindowTag = "Fig_multiple_population";

// The one window tagged "Fig_multiple_population", searched from the root. RuntimeError when
// there is none (closed) or more than one.
graphics::Handle mainWindow(World& world);

// The one object tagged `tag` inside `window`. RuntimeError when there is none or more than one
// (so "Pushbutton_start", which tags both Start and Default, is never looked up this way).
graphics::Handle control(World& world, graphics::Handle window, std::string_view tag);

// The whole window state, read and written as one value (the access rule: read all, change
// one element of the copy, write all back).
Value readState(World& world, graphics::Handle window);
void writeState(World& world, graphics::Handle window, const Value& state);

// The largest number of populations: Default refuses a larger count (its loop over the
// populations would run as long as the count says, and Inf never ends), and so does the
// number-of-populations field. The records and the menu would take a million (0.9 s with the Qt
// menu), but a run would not: with formulas that name no population its set-up and first step
// take 0.2 s for 1000 populations, 1.5 s for 2000 and 3.3 s for 3000, all before its first
// pause, so the window would freeze for seconds (bench/bench_populations.cpp). With the Default
// set, whose rates sum every weighted population, 1000 populations on the Default grid take
// 0.25 s to the first pause, 7 ms a step and 1.4 s from Start to its finish
// (bench/bench_engine.cpp); beyond about 1,850 populations the growth text, with the longest
// value text spliced in at every name, would be longer than the evaluator takes.
inline constexpr double kMaxPopulations = 1000;

// Function-table entries (name, body, declared inputs and outputs) of the shell's commands.
FunctionEntry quillmereEntry(World& world);       // 0 inputs, 1 output: the window's handle
FunctionEntry defaultEntry(World& world);         // 0 inputs, 0 outputs
FunctionEntry stopSimulationEntry(World& world);  // 0 inputs, 0 outputs

}  // namespace qm::shell

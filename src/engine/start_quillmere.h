// `Start_quillmere`: the Start and Continue command of the main window.
//
// Start ("Start_quillmere") integrates every population from its initial density; Continue
// ("Start_quillmere('Continue')", any input at all) carries the stored results further. The run
// status in the main window state guards against a second run, the step number shows in the
// status bar, queued callbacks run between steps (Stop among them), and the results are stored
// in the main window state and plotted when the run stops or finishes.
#pragma once

#include "engine/run_phases.h"
#include "runtime/functions.h"
#include "runtime/world.h"

namespace qm::engine {

struct EngineOptions {
    // Prepared: every formula evaluated over the whole grid at once, falling back to the text
    // path for a formula it cannot take. Text: MyInline through its entry point at every point,
    // the reference. Both store the same numbers.
    enum class Evaluation { Prepared, Text };
    Evaluation evaluation = Evaluation::Prepared;
    // Threads for the weighted populations and the rates: 0 for the CPUs that the process may
    // use, less those that other programs keep busy while the run goes on; any other number for
    // exactly that many. Results never depend on it.
    unsigned threads = 0;
    // Where the run adds the time of its phases, or none.
    RunPhases* phases = nullptr;
};

// The function-table entry: any number of inputs, no outputs.
FunctionEntry startQuillmereEntry(World& world, EngineOptions options = {});

}  // namespace qm::engine

/*
 * Fills a world's function tables and runs the main window's start-up on them.
 * registerFunctionTable must come first, because runProgram finds its entry by the name
 * "quillmere" in world.program. The first output of that call becomes the exit status, which is
 * settled before the wait for the windows, so nothing done in them later changes it.
 */
#include "app/program.h"

#include <cmath>
#include <limits>

#include "datafiles/datafiles.h"
#include "engine/start_quillmere.h"
#include "formula/toolkit.h"
#include "params/store_parameters.h"
#include "populations/populations.h"
#include "runtime/graphics/platform_functions.h"
#include "shell/window.h"

namespace qm::app {

namespace {

// The exit status that an output of `quillmere` gives: its first number truncated toward zero.
int exitStatusOf(const Outputs& outputs) {
    // An output that is missing, not a double or empty counts as success; the emptiness test also
    // has to precede the read of element 1.
    if (outputs.empty() || !outputs.front().isDouble() || outputs.front().isEmpty()) return 0;
    const double v = std::trunc(outputs.front().number(1));
    // NaN fails both comparisons of the clamp below and would reach the cast, which is undefined
    // for it.
    if (std::isnan(v)) return 0;
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    // Clamped before the cast, since converting a double outside int's range is undefined: 2.9
    // gives 2, -2.9 gives -2, and 1e12 gives 2147483647 with a 32-bit int.
    return static_cast<int>(v < lo ? lo : v > hi ? hi : v);
}

}  // namespace

void registerFunctionTable(World& world) {
    FunctionTable& table = world.program;
    // The order is the program's: entries 1 to 22.
    table.add(shell::quillmereEntry(world));                  //  1
    table.add(shell::defaultEntry(world));                    //  2
    table.add(shell::stopSimulationEntry(world));             //  3
    table.add(datafiles::callSaveLoadFigEntry(world));        //  4
    table.add(datafiles::saveLoadFigEntry(world));            //  5
    table.add(datafiles::saveLoadEntry(world));               //  6
    table.add(datafiles::loadPopulationDataEntry(world));     //  7
    table.add(datafiles::savePopulationDataEntry(world));     //  8
    table.add(engine::startQuillmereEntry(world));            //  9
    // Adds a group in the order the toolkit returns it, so a change in its number of entries
    // shifts the positions of all that follow.
    for (FunctionEntry& e : formula::toolkitEntries(world.evaluator)) {  // 10 - 13
        table.add(std::move(e));
    }
    table.add(populations::changeNumberOfPopulationsEntry(world));  // 14
    table.add(populations::switchPopulationsEntry(world));          // 15
    table.add(params::storeParametersEntry(world));           // 16
    for (FunctionEntry& e : graphics::plottingEntries(world.graphics)) {  // 17 - 22
        table.add(std::move(e));
    }

    graphics::registerPlatformFunctions(world.platform, world.graphics);
}

int runProgram(World& world, const std::vector<std::string>& words) {
    std::vector<Value> inputs;
    inputs.reserve(words.size());
    for (const std::string& word : words) inputs.push_back(Value::text(word));

    int status = 0;
    try {
        status = exitStatusOf(world.program.call("quillmere", std::move(inputs), 1));
    } catch (const RuntimeError& error) {
        // Only a RuntimeError is turned into a report and status 1; another exception type leaves
        // runProgram without the wait below.
        writeErrorReport(world.out, error);
        status = 1;
    }
    // Whatever happened, the windows built so far stay until the user closes them.
    world.graphics.frontEnd().waitForAllWindows();
    return status;
}

}  // namespace qm::app

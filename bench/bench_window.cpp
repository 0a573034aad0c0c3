// Building the main window headless: loading the companion window-data file and creating the
// window, its menus, 33 controls, two axes and their texts. Target: well under 100 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>

#include "app/program.h"
#include "runtime/world.h"

namespace {

void BM_BuildMainWindow(benchmark::State& state) {
    std::ostringstream out;
    qm::graphics::HeadlessFrontEnd frontEnd;
    qm::World world(out, frontEnd);
    // The companion files lie beside the programs, the benchmarks included.
    world.programDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    qm::app::registerFunctionTable(world);
    for (auto _ : state) {
        const qm::Outputs built = world.program.call("quillmere", {}, 1);
        state.PauseTiming();
        world.graphics.close(built.at(0).scalarValue());
        state.ResumeTiming();
    }
    state.SetLabel("target < 100 ms");
}
BENCHMARK(BM_BuildMainWindow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

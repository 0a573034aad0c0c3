// Building the main window: loading the companion window-data file and creating the window, its
// menus, 33 controls, two axes and their texts, headless and with the Qt front end on the
// offscreen platform (widgets created, placed and shown). Target: well under 100 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>

#include <QApplication>

#include "app/program.h"
#include "gui/qt_front_end.h"
#include "runtime/world.h"

namespace {

template <class FrontEnd>
void buildMainWindow(benchmark::State& state, FrontEnd& frontEnd, qm::World& world) {
    // The companion files lie beside the programs, the benchmarks included.
    world.programDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    qm::app::registerFunctionTable(world);
    for (auto _ : state) {
        const qm::Outputs built = world.program.call("quillmere", {}, 1);
        frontEnd.processEvents();  // let Qt lay out and show what was created
        state.PauseTiming();
        world.graphics.close(built.at(0).scalarValue());
        frontEnd.processEvents();
        state.ResumeTiming();
    }
    state.SetLabel("target < 100 ms");
}

void BM_BuildMainWindowHeadless(benchmark::State& state) {
    std::ostringstream out;
    qm::graphics::HeadlessFrontEnd frontEnd;
    qm::World world(out, frontEnd);
    buildMainWindow(state, frontEnd, world);
}
BENCHMARK(BM_BuildMainWindowHeadless)->Unit(benchmark::kMillisecond);

void BM_BuildMainWindowQt(benchmark::State& state) {
    std::ostringstream out;
    qm::gui::QtFrontEnd frontEnd;
    qm::World world(out, frontEnd);
    frontEnd.attach(world.graphics);
    buildMainWindow(state, frontEnd, world);
}
BENCHMARK(BM_BuildMainWindowQt)->Unit(benchmark::kMillisecond);

}  // namespace

#include "qt_bench_main.h"

// What a number of populations costs, to choose the largest number the number field accepts.
//
//   BM_ChangeNumber/n        the command headless, up to the limit: n records, n menu entries
//   BM_GrowthWork/n          the command's work without its limit (n all-empty records, n menu
//                            entries set into the popup menu), headless; heap growth as counter
//   BM_GrowthWorkQt/n        the same with the Qt front end, whose popup menu takes n entries
//   BM_SwitchLast/n          showing population n of n records
//   BM_DefaultRunOneStep/n   a later run with the Default set (each rate sums P1..Pn): one time
//                            step over 10 size intervals
//   BM_PlainRunOneStep/n     a later run whose formulas name no weighted population
//   BM_RunMemory/n           the engine's own estimate of a default-grid run (150 steps, 101
//                            sizes) for n populations, in GB, beside the machine's 24 GB
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <QApplication>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "engine/memory_guard.h"
#include "gui/qt_front_end.h"
#include "populations/populations.h"
#include "runtime/world.h"

namespace {

using qm::Value;

double heapBytes() { return static_cast<double>(mallinfo2().uordblks); }

// The main window on a given front end, with one empty population record.
class Window {
public:
    // `attach` lets a front end know the model before the window is built.
    explicit Window(qm::graphics::FrontEnd& frontEnd,
                    const std::function<void(qm::graphics::Graphics&)>& attach = {})
        : world_(out_, frontEnd) {
        if (attach) attach(world_.graphics);
        world_.programDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        qm::app::registerFunctionTable(world_);
        window_ = world_.program.call("quillmere", {}, 1).at(0).scalarValue();
        oneRecord_ = world_.graphics.get(window_, "UserData");
    }

    qm::World& world() { return world_; }
    void close() { world_.graphics.close(window_); }
    void reset() {
        world_.graphics.set(window_, "UserData", oneRecord_);
        set("EditText_number_of_populations", "1");
        qm::populations::changeNumberOfPopulations(world_);
    }
    void set(const char* tag, const std::string& text) {
        world_.graphics.set(control(tag), "String", Value::text(text));
    }
    Value state() { return world_.graphics.get(window_, "UserData"); }
    void setState(const Value& v) { world_.graphics.set(window_, "UserData", v); }
    void setMenu(const Value& entries) {
        world_.graphics.set(control("PopupMenu_populations"), "String", entries);
    }
    void select(double k) {
        world_.graphics.set(control("PopupMenu_populations"), "Value", Value::scalar(k));
    }
    std::string text(const char* tag) {
        return world_.graphics.get(control(tag), "String").text();
    }

private:
    qm::graphics::Handle control(const char* tag) {
        return world_.graphics.findobj(window_, "Tag", Value::text(tag)).at(0);
    }

    std::ostringstream out_;
    qm::World world_;
    qm::graphics::Handle window_ = 0;
    Value oneRecord_;
};

// Times `work` on a window reset to one record (after `prepare`), drawn by its front end, with
// the heap growth of the last call as a counter.
template <typename Prepare, typename Work>
void measureFromOneRecord(benchmark::State& state, Window& window, Prepare prepare, Work work) {
    double grown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        window.reset();
        prepare();
        const double before = heapBytes();
        state.ResumeTiming();
        work();
        window.world().graphics.drawnow();  // the front end shows the new entries
        state.PauseTiming();
        grown = heapBytes() - before;
        state.ResumeTiming();
    }
    state.counters["heap_MB"] = grown / 1e6;
}

void BM_ChangeNumber(benchmark::State& state) {
    qm::graphics::HeadlessFrontEnd frontEnd;
    Window window(frontEnd);
    const std::string n = std::to_string(state.range(0));
    measureFromOneRecord(
        state, window, [&] { window.set("EditText_number_of_populations", n); },
        [&] { qm::populations::changeNumberOfPopulations(window.world()); });
}
BENCHMARK(BM_ChangeNumber)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

// The growth case's work for n populations, as the command does it, without the limit.
void growthWork(benchmark::State& state, Window& window) {
    const auto n = static_cast<std::size_t>(state.range(0));
    measureFromOneRecord(state, window, [] {}, [&] {
        Value param = window.state();
        Value records = param.cellAt(3);
        records.resizeRow(n);
        param.setCell(3, records);
        std::vector<std::string> entries;
        entries.reserve(n);
        for (std::size_t i = 1; i <= n; ++i) entries.push_back("Population " + std::to_string(i));
        window.setMenu(Value::textCell(entries));
        window.setState(param);
    });
}

void BM_GrowthWork(benchmark::State& state) {
    qm::graphics::HeadlessFrontEnd frontEnd;
    Window window(frontEnd);
    growthWork(state, window);
}
BENCHMARK(BM_GrowthWork)->RangeMultiplier(10)->Range(10000, 10000000)
    ->Unit(benchmark::kMillisecond);

void BM_GrowthWorkQt(benchmark::State& state) {
    qm::gui::QtFrontEnd frontEnd;
    Window window(frontEnd, [&frontEnd](qm::graphics::Graphics& g) { frontEnd.attach(g); });
    growthWork(state, window);
    window.close();
}
BENCHMARK(BM_GrowthWorkQt)->RangeMultiplier(10)->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);

void BM_SwitchLast(benchmark::State& state) {
    qm::graphics::HeadlessFrontEnd frontEnd;
    Window window(frontEnd);
    window.set("EditText_number_of_populations", std::to_string(state.range(0)));
    qm::populations::changeNumberOfPopulations(window.world());
    window.select(static_cast<double>(state.range(0)));
    for (auto _ : state) qm::populations::switchPopulations(window.world());
}
BENCHMARK(BM_SwitchLast)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One Start over one time step and 10 size intervals, after `fill` has set the records.
void runOneStep(benchmark::State& state, Window& window) {
    window.set("EditText_maximum_time", "0.01");
    window.set("EditText_number_of_time_steps", "1");
    window.set("EditText_number_of_x_intervals", "10");
    double grown = 0;
    for (auto _ : state) {
        const double before = heapBytes();
        try {
            window.world().program.call("Start_quillmere", {}, 0);
        } catch (const qm::RuntimeError& e) {
            state.SkipWithError(e.what());
            return;
        }
        grown = heapBytes() - before;
    }
    if (window.text("StaticText_status_bar") != "Simulation Finished") {
        state.SkipWithError("the run did not finish");
    }
    state.counters["heap_MB"] = grown / 1e6;
}

void BM_DefaultRunOneStep(benchmark::State& state) {
    qm::graphics::HeadlessFrontEnd frontEnd;
    Window window(frontEnd);
    window.set("EditText_number_of_populations", std::to_string(state.range(0)));
    qm::populations::changeNumberOfPopulations(window.world());
    window.world().program.call("Default", {}, 0);
    runOneStep(state, window);
}
BENCHMARK(BM_DefaultRunOneStep)->Arg(10)->Arg(100)->Arg(300)->Arg(1000)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_PlainRunOneStep(benchmark::State& state) {
    qm::graphics::HeadlessFrontEnd frontEnd;
    Window window(frontEnd);
    const auto n = static_cast<std::size_t>(state.range(0));
    window.set("EditText_number_of_populations", std::to_string(n));
    qm::populations::changeNumberOfPopulations(window.world());
    window.world().program.call("Default", {}, 0);
    Value param = window.state();
    Value records = param.cellAt(3);
    const std::string share = "1/" + std::to_string(n) + "*ones(1," + std::to_string(n) + ")";
    for (std::size_t i = 1; i <= n; ++i) {
        records.setField(i, "g", Value::text("1-x"));
        records.setField(i, "m", Value::text("0.5"));
        records.setField(i, "b", Value::text("x"));
        records.setField(i, "gam", Value::text(share));
    }
    param.setCell(3, records);
    window.setState(param);
    runOneStep(state, window);
}
BENCHMARK(BM_PlainRunOneStep)->Arg(100)->Arg(1000)->Arg(2000)->Arg(3000)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_RunMemory(benchmark::State& state) {
    const double n = static_cast<double>(state.range(0));
    qm::engine::RunSize size;
    size.populations = n;
    size.points = 101;
    size.rows = 151;
    size.fullWeightings = n;
    double bytes = 0;
    for (auto _ : state) benchmark::DoNotOptimize(bytes = qm::engine::bytesNeeded(size));
    state.counters["run_GB"] = bytes / 1e9;
}
BENCHMARK(BM_RunMemory)->Arg(1000)->Arg(10000)->Arg(20000)->Arg(30000)->Arg(100000);

}  // namespace

#include "qt_bench_main.h"

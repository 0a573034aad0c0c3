// Building the main window: loading the companion window-data file and creating the window, its
// menus, 33 controls, two axes and their texts, headless and with the Qt front end on the
// offscreen platform (widgets created, placed and shown). Target: well under 100 ms.
//
// How the window answers a costly run, in the real window on the offscreen platform: the time
// from Stop to the end of the run, during a set-up and during a step that each cost far more,
// and the time from the window manager's close request to the end of the program's wait for its
// windows (all that is left then is the process's exit), each with the longest time in which
// the event loop stood still from Start to the end. Goals: every one within 0.1 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include "app/program.h"
#include "gui/qt_front_end.h"
#include "runtime/world.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using qm::graphics::Handle;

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

// --- a costly run in the window ---------------------------------------------------------------

std::string joined(const std::string& term, int times) {
    std::string s = term;
    for (int k = 1; k < times; ++k) s += "+" + term;
    return s;
}

// 1 at every point after sixteen reductions of a quarter of a million numbers there: most of a
// second a step on 1000 size intervals and eight CPUs. The weighting costs four of them at each
// of a million points: hours of set-up.
const std::string kCostlyGrowth = "1+0*(" + joined("sum(ones(1,2^18)*x)", 16) + ")";
const std::string kCostlyWeighting = "y+0*(" + joined("sum(ones(1,2^18)*x)", 4) + ")";
const std::string kDefaultGrowth = "5*(P1)*exp(-2*(P1))*(1-x)";
const std::string kDefaultWeighting = "(0.2*(y<=x)+(y>x))*y";

// The program in this process, as main() assembles it.
struct Program {
    std::ostringstream out;
    qm::gui::QtFrontEnd frontEnd;
    qm::World world{out, frontEnd};

    Program() {
        frontEnd.attach(world.graphics);
        world.programDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        qm::app::registerFunctionTable(world);
    }
    qm::graphics::Graphics& g() { return world.graphics; }
    // The main window; 0 when it is not open.
    Handle window() {
        const auto found = g().findobj(0, "Tag", qm::Value::text("Fig_multiple_population"));
        return found.empty() ? 0 : found.front();
    }
    Handle control(const char* tag, std::size_t k = 0) {
        return g().findobj(window(), "Tag", qm::Value::text(tag)).at(k);
    }
    std::string status() {
        return window() == 0 ? std::string()
                             : g().get(control("StaticText_status_bar"), "String").text();
    }
    void click(Handle button) {
        qobject_cast<QPushButton*>(frontEnd.widget(button))->click();
    }
    // Default, with this growth rate and weighting function of population 1.
    void costlyDefault(const std::string& growth, const std::string& weighting) {
        click(control("Pushbutton_start", 1));
        qm::Value state = g().get(window(), "UserData");
        qm::Value records = state.cellAt(3);
        records.setField(1, "g", qm::Value::text(growth));
        records.setField(1, "w", qm::Value::text(weighting));
        state.setCell(3, records);
        g().set(window(), "UserData", state);
        g().set(control("EditText_number_of_x_intervals"), "String", qm::Value::text("1000"));
    }
};

// Watches a run from Start to its end: acts once the status bar has shown `shown` for 50 ms (the
// work under way), and notes every turn of the event loop.
class RunWatch {
public:
    RunWatch(Program& program, const char* shown, std::function<void()> act) {
        QObject::connect(&watch_, &QTimer::timeout, [this, &program, shown, act] {
            if (acted_ || program.status() != shown) return;
            if (!seen_) seen_ = Clock::now();
            if (Clock::now() - *seen_ < std::chrono::milliseconds(50)) return;
            acted_ = Clock::now();
            act();
        });
        QObject::connect(&ticker_, &QTimer::timeout, [this] { ticks_.push_back(Clock::now()); });
    }
    void begin() {
        begun_ = Clock::now();
        watch_.start(10);
        ticker_.start(5);
    }
    void end() {
        ended_ = Clock::now();
        watch_.stop();
        ticker_.stop();
    }
    bool acted() const { return acted_.has_value(); }
    double actToEnd() const { return Seconds(ended_ - acted_.value_or(ended_)).count(); }
    // The longest time in which the event loop ran no timer, from the beginning to the end.
    double longestStill() const {
        Clock::time_point last = begun_;
        Seconds longest{0};
        for (const Clock::time_point t : ticks_) {
            longest = std::max<Seconds>(longest, t - last);
            last = t;
        }
        return std::max<Seconds>(longest, ended_ - last).count();
    }

private:
    QTimer watch_, ticker_;
    std::optional<Clock::time_point> seen_, acted_;
    std::vector<Clock::time_point> ticks_;
    Clock::time_point begun_, ended_;
};

// The figures of one case, over the iterations: the time from the action to the end as the
// benchmark's time, and the slowest of them and the longest stand-still as counters.
class Figures {
public:
    explicit Figures(benchmark::State& state) : state_(state) {}
    void add(const RunWatch& watch) {
        if (!watch.acted()) {
            state_.SkipWithError("the run never showed the text to act on");
            return;
        }
        state_.SetIterationTime(watch.actToEnd());
        slowest_ = std::max(slowest_, watch.actToEnd());
        still_ = std::max(still_, watch.longestStill());
    }
    ~Figures() {
        state_.counters["slowest_ms"] = slowest_ * 1e3;
        state_.counters["longest_still_ms"] = still_ * 1e3;
        state_.SetLabel("goal < 100 ms each");
    }

private:
    benchmark::State& state_;
    double slowest_ = 0;
    double still_ = 0;
};

// Stop clicked once the status bar shows `shown`, to the end of the Start command.
void stopDuring(benchmark::State& state, const char* shown, const std::string& growth,
                const std::string& weighting) {
    Program program;
    program.world.program.call("quillmere", {}, 1);
    Figures figures(state);
    for (auto _ : state) {
        program.costlyDefault(growth, weighting);
        RunWatch watch(program, shown,
                       [&program] { program.click(program.control("Pushbutton_stop")); });
        watch.begin();
        program.click(program.control("Pushbutton_start", 0));
        watch.end();
        figures.add(watch);
    }
}

void BM_StopDuringACostlySetUp(benchmark::State& state) {
    stopDuring(state, "Initializing", kDefaultGrowth, kCostlyWeighting);
}
BENCHMARK(BM_StopDuringACostlySetUp)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StopDuringACostlyStep(benchmark::State& state) {
    stopDuring(state, "1", kCostlyGrowth, kDefaultWeighting);
}
BENCHMARK(BM_StopDuringACostlyStep)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The program started as main() starts it; once the status bar shows `shown`, the main window
// closed as the platform delivers the window manager's close request, to the end of the wait
// for the windows.
void closeDuring(benchmark::State& state, const char* shown, const std::string& growth,
                 const std::string& weighting) {
    Program program;
    Figures figures(state);
    for (auto _ : state) {
        RunWatch watch(program, shown, [&program] {
            program.frontEnd.widget(program.window())->windowHandle()->close();
        });
        Handle made = 0;
        QTimer::singleShot(0, [&] {
            made = program.window();
            program.costlyDefault(growth, weighting);
            watch.begin();
            program.click(program.control("Pushbutton_start", 0));
        });
        const int status = qm::app::runProgram(program.world, {});
        watch.end();
        // The status is the handle of the main window, which counts up in one world.
        if (status != static_cast<int>(made) || !program.g().figures().empty()) {
            state.SkipWithError("the program did not end as it should");
            break;
        }
        figures.add(watch);
    }
}

void BM_CloseDuringACostlySetUp(benchmark::State& state) {
    closeDuring(state, "Initializing", kDefaultGrowth, kCostlyWeighting);
}
BENCHMARK(BM_CloseDuringACostlySetUp)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CloseDuringACostlyStep(benchmark::State& state) {
    closeDuring(state, "1", kCostlyGrowth, kDefaultWeighting);
}
BENCHMARK(BM_CloseDuringACostlyStep)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

#include "qt_bench_main.h"

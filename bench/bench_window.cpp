// The main window as the user meets it, with the Qt front end on the offscreen platform (widgets
// created, placed and shown).
//
//   BM_BuildMainWindowHeadless / BM_BuildMainWindowQt   building the main window: loading the
//                      companion window-data file and creating the window, its menus, 33
//                      controls, two axes and their texts. Target: well under 100 ms.
//   BM_DuringACostlyRun/n/T   a run whose growth rate multiplies two n x n matrices at every size
//                      point, x+0*sum(sum(ones(n)*(x*ones(n)))), on T threads (0: as many as the
//                      run may use and the machine's load leaves free). Once the first step is
//                      under way, the user checks the growth rate field five times with a text
//                      that multiplies two 2 x 2 matrices, then presses Stop:
//                        check_ms  the longest check, from Enter to the text stored
//                        still_ms  the longest the event loop stood still, from Start to the end
//                        stop_ms   from the press of Stop to the end of the run
//                      Target: each within 100 ms.
//   BM_StopDuringACostlySetUp / BM_StopDuringACostlyStep / BM_CloseDuringACostlySetUp /
//   BM_CloseDuringACostlyStep   the time from Stop to the end of the run, during a set-up and
//                      during a step that each cost far more, and the time from the window
//                      manager's close request to the end of the program's wait for its windows
//                      (all that is left then is the process's exit), each with the longest time
//                      in which the event loop stood still from Start to the end. Target: each
//                      within 0.1 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "app/program.h"
#include "engine/start_quillmere.h"
#include "gui/qt_front_end.h"
#include "runtime/world.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using qm::Value;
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
        const auto found = g().findobj(0, "Tag", Value::text("Fig_multiple_population"));
        return found.empty() ? 0 : found.front();
    }
    Handle control(const char* tag, std::size_t k = 0) {
        return g().findobj(window(), "Tag", Value::text(tag)).at(k);
    }
    std::string status() {
        return window() == 0 ? std::string() : text("StaticText_status_bar");
    }
    void click(Handle button) {
        qobject_cast<QPushButton*>(frontEnd.widget(button))->click();
    }
    std::string text(const char* tag) { return g().get(control(tag), "String").text(); }
    void setText(const char* tag, const std::string& text) {
        g().set(control(tag), "String", Value::text(text));
    }
    // Types into a field and presses Enter, as the user does.
    void type(const char* tag, const std::string& text) {
        auto* field = qobject_cast<QLineEdit*>(frontEnd.widget(control(tag)));
        field->setText(QString::fromStdString(text));
        QTest::keyClick(field, Qt::Key_Return);
    }
    // The text stored for a field of the first population's record.
    std::string stored(const char* field) {
        return g().get(window(), "UserData").cellAt(3).field(1, field).text();
    }
    void store(const char* field, const std::string& text) {
        Value state = g().get(window(), "UserData");
        Value records = state.cellAt(3);
        records.setField(1, field, Value::text(text));
        state.setCell(3, records);
        g().set(window(), "UserData", state);
    }
    // Default, with this growth rate and weighting function of population 1.
    void costlyDefault(const std::string& growth, const std::string& weighting) {
        click(control("Pushbutton_start", 1));
        store("g", growth);
        store("w", weighting);
        setText("EditText_number_of_x_intervals", "1000");
    }
};

// The longest time in which the event loop ran no timer, from start() to stop().
class StandStill {
public:
    StandStill() {
        QObject::connect(&ticker_, &QTimer::timeout, [this] { ticks_.push_back(Clock::now()); });
    }
    void start() {
        begun_ = Clock::now();
        ticker_.start(5);
    }
    void stop() {
        ended_ = Clock::now();
        ticker_.stop();
    }
    double longest() const {
        Clock::time_point last = begun_;
        Seconds longest{0};
        for (const Clock::time_point t : ticks_) {
            longest = std::max<Seconds>(longest, t - last);
            last = t;
        }
        return std::max<Seconds>(longest, ended_ - last).count();
    }

private:
    QTimer ticker_;
    std::vector<Clock::time_point> ticks_;
    Clock::time_point begun_, ended_;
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
    }
    void begin() {
        watch_.start(10);
        still_.start();
    }
    void end() {
        ended_ = Clock::now();
        watch_.stop();
        still_.stop();
    }
    bool acted() const { return acted_.has_value(); }
    double actToEnd() const { return Seconds(ended_ - acted_.value_or(ended_)).count(); }
    // The longest time in which the event loop ran no timer, from the beginning to the end.
    double longestStill() const { return still_.longest(); }

private:
    QTimer watch_;
    StandStill still_;
    std::optional<Clock::time_point> seen_, acted_;
    Clock::time_point ended_;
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

// --- field checks and Stop during a run of large matrix products -------------------------------

using Milliseconds = std::chrono::duration<double, std::milli>;

// The main window shown, its Start button bound to `threads` threads.
struct ShownWindow : Program {
    explicit ShownWindow(unsigned threads) {
        qm::engine::EngineOptions options;
        options.threads = threads;
        world.program.add(qm::engine::startQuillmereEntry(world, options));
        world.program.call("quillmere", {}, 1);
        QCoreApplication::processEvents();
    }
    ~ShownWindow() {
        for (Handle f : g().figures()) g().close(f);
        QCoreApplication::processEvents();
    }
};

struct DuringTheRun {
    double checkMs = 0;
    double stillMs = 0;
    double stopMs = 0;
};

// One run: Default with the costly growth rate and `intervals` size intervals, Start; once the
// first step is under way, five checks 200 ms apart, then Stop.
DuringTheRun costlyRun(ShownWindow& w, int n, const char* intervals) {
    w.click(w.control("Pushbutton_start", 1));  // Default
    const std::string side = std::to_string(n);
    w.store("g", "x+0*sum(sum(ones(" + side + ")*(x*ones(" + side + "))))");
    w.setText("EditText_number_of_x_intervals", intervals);

    DuringTheRun figures;
    StandStill still;

    std::optional<Clock::time_point> seen, stopPressed;
    Clock::time_point lastAction;
    int checks = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        if (stopPressed) return;
        if (!seen) {
            if (w.text("StaticText_status_bar") != "1") return;
            seen = lastAction = now;
        }
        if (now - lastAction < std::chrono::milliseconds(checks == 0 ? 300 : 200)) return;
        if (checks == 5) {
            stopPressed = Clock::now();
            w.click(w.control("Pushbutton_stop"));
            return;
        }
        const std::string text =
            "x+0*sum(sum([1 2;3 4]*[5 6;7 " + std::to_string(8 + checks) + "]))";
        const Clock::time_point entered = Clock::now();
        w.type("EditText_growth_rate", text);
        while (w.stored("g") != text) QCoreApplication::processEvents();
        figures.checkMs = std::max(figures.checkMs, Milliseconds(Clock::now() - entered).count());
        ++checks;
        lastAction = Clock::now();
    });
    watch.start(10);
    still.start();
    w.click(w.control("Pushbutton_start", 0));
    const Clock::time_point returned = Clock::now();
    still.stop();
    watch.stop();

    figures.stillMs = still.longest() * 1e3;
    figures.stopMs = stopPressed ? Milliseconds(returned - *stopPressed).count() : -1;
    return figures;
}

void BM_DuringACostlyRun(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ShownWindow window(static_cast<unsigned>(state.range(1)));
    // The larger products on fewer points, so that the run reaches its first step soon.
    const char* intervals = n > 1500 ? "16" : "100";
    DuringTheRun worst;
    for (auto _ : state) {
        const DuringTheRun f = costlyRun(window, n, intervals);
        worst.checkMs = std::max(worst.checkMs, f.checkMs);
        worst.stillMs = std::max(worst.stillMs, f.stillMs);
        worst.stopMs = std::max(worst.stopMs, f.stopMs);
    }
    state.counters["check_ms"] = worst.checkMs;
    state.counters["still_ms"] = worst.stillMs;
    state.counters["stop_ms"] = worst.stopMs;
    state.SetLabel("worst of the runs; target < 100 ms each");
}
const int kAllCpus = static_cast<int>(std::thread::hardware_concurrency());
BENCHMARK(BM_DuringACostlyRun)
    ->Args({1200, 0})
    ->Args({1200, kAllCpus})
    ->Args({2150, kAllCpus})
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace

#include "qt_bench_main.h"

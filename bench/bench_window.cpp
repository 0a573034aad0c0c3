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
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

#include "app/program.h"
#include "engine/start_quillmere.h"
#include "gui/qt_front_end.h"
#include "runtime/world.h"

namespace {

using qm::Value;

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

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// The main window in real widgets, its Start button bound to `threads` threads.
class ShownWindow {
public:
    explicit ShownWindow(unsigned threads) {
        frontEnd_.attach(world_.graphics);
        world_.programDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        qm::app::registerFunctionTable(world_);
        qm::engine::EngineOptions options;
        options.threads = threads;
        world_.program.add(qm::engine::startQuillmereEntry(world_, options));
        window_ = world_.program.call("quillmere", {}, 1).at(0).scalarValue();
        QCoreApplication::processEvents();
    }
    ~ShownWindow() {
        for (qm::graphics::Handle f : world_.graphics.figures()) world_.graphics.close(f);
        QCoreApplication::processEvents();
    }

    qm::graphics::Handle control(const char* tag, std::size_t k = 0) {
        return world_.graphics.findobj(window_, "Tag", Value::text(tag)).at(k);
    }
    void click(qm::graphics::Handle h) {
        QTest::mouseClick(qobject_cast<QPushButton*>(frontEnd_.widget(h)), Qt::LeftButton);
    }
    std::string text(const char* tag) {
        return world_.graphics.get(control(tag), "String").text();
    }
    void setText(const char* tag, const std::string& text) {
        world_.graphics.set(control(tag), "String", Value::text(text));
    }
    // The text stored for a field of the first population's record.
    std::string stored(const char* field) {
        return world_.graphics.get(window_, "UserData").cellAt(3).field(1, field).text();
    }
    void store(const char* field, const std::string& text) {
        Value state = world_.graphics.get(window_, "UserData");
        Value records = state.cellAt(3);
        records.setField(1, field, Value::text(text));
        state.setCell(3, records);
        world_.graphics.set(window_, "UserData", state);
    }
    // Types into a field and presses Enter, as the user does.
    void type(const char* tag, const std::string& text) {
        auto* field = qobject_cast<QLineEdit*>(frontEnd_.widget(control(tag)));
        field->setText(QString::fromStdString(text));
        QTest::keyClick(field, Qt::Key_Return);
    }

private:
    qm::gui::QtFrontEnd frontEnd_;
    std::ostringstream out_;
    qm::World world_{out_, frontEnd_};
    qm::graphics::Handle window_ = 0;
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
    std::vector<Clock::time_point> ticks;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ticks.push_back(Clock::now()); });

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
    const Clock::time_point pressed = Clock::now();
    ticker.start();
    w.click(w.control("Pushbutton_start", 0));
    const Clock::time_point returned = Clock::now();
    ticker.stop();
    watch.stop();

    Clock::time_point last = pressed;
    for (const Clock::time_point t : ticks) {
        figures.stillMs = std::max(figures.stillMs, Milliseconds(t - last).count());
        last = t;
    }
    figures.stillMs = std::max(figures.stillMs, Milliseconds(returned - last).count());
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

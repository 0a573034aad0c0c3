// A run in the real window (offscreen) whose formulas cost far more than any bound here, at
// every step or in the set-up: the event loop keeps turning, and Stop or closing the window
// ends the run at once. A field's check that takes long keeps the window painting and runs the
// user's actions after it.
//
// The bounds catch a run that goes on to the end of its costly work, or never ends: they are
// seconds, which no busy machine and no sanitizer build comes near, while the work they cut
// short costs half a minute a step on eight idle CPUs (minutes in a sanitizer build), in
// operations of a few milliseconds. How quickly the window answers and a run ends is measured
// by bench_window.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/start_quillmere.h"
#include "engine/usable_cpus.h"
#include "support/long_texts.h"
#include "support/qt_window.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr Seconds kLongestStill{3};
constexpr Seconds kStopWithin{5};

// 1 at every point, after eighty reductions of a quarter of a million numbers there: on the
// grid of kCostlyIntervals, half a minute a step on eight idle CPUs.
const std::string kCostlyGrowth =
    "1+0*(" + testing::joined("sum(ones(1,2^18)*x)", 80, "+") + ")";
constexpr const char* kCostlyIntervals = "2000";
// Four such reductions at each of the million points of the weighting matrices of a grid of
// 1000 intervals: hours of set-up.
const std::string kCostlyWeighting =
    "y+0*(" + testing::joined("sum(ones(1,2^18)*x)", 4, "+") + ")";
const char* const kCheapWeighting = "(0.2*(y<=x)+(y>x))*y";

class RunWindow : public testing::QtWindowTest {
protected:
    RunWindow() {
        ticker_.setInterval(5);
        QObject::connect(&ticker_, &QTimer::timeout, [this] { ticks_.push_back(Clock::now()); });
    }

    graphics::Handle button(const char* tag, std::size_t k) {
        return world.graphics.findobj(window, "Tag", Value::text(tag)).at(k);
    }
    void click(graphics::Handle h) {
        QTest::mouseClick(qobject_cast<QPushButton*>(frontEnd.widget(h)), Qt::LeftButton);
    }
    std::string statusText() {
        return world.graphics.get(control("StaticText_status_bar"), "String").text();
    }
    Value state() { return world.graphics.get(window, "UserData"); }
    void setRecord(const char* field, const std::string& text) {
        Value s = state();
        Value records = s.cellAt(3);
        records.setField(1, field, Value::text(text));
        s.setCell(3, records);
        world.graphics.set(window, "UserData", s);
    }
    void setField(const char* tag, const char* text) {
        world.graphics.set(control(tag), "String", Value::text(text));
    }

    // The Default set on `intervals` size intervals, with the growth and weighting given.
    void costlyDefault(const char* intervals, const std::string& growth,
                       const std::string& weighting) {
        click(button("Pushbutton_start", 1));  // Default
        setRecord("g", growth);
        setRecord("w", weighting);
        setField("EditText_number_of_x_intervals", intervals);
    }

    // Clicks Start, and `act` once the status bar has shown `shown` for `after` (the set-up or
    // a step is under way, past the pause before it); returns the time it acted.
    Clock::time_point startAndAct(const char* shown, const std::function<void()>& act,
                                  std::chrono::milliseconds after = std::chrono::milliseconds(50)) {
        std::optional<Clock::time_point> seen, acted;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (acted || statusText() != shown) return;
            if (!seen) seen = Clock::now();
            if (Clock::now() - *seen < after) return;
            acted = Clock::now();
            act();
        });
        watch.start(10);
        pressed_ = Clock::now();
        ticker_.start();
        click(button("Pushbutton_start", 0));
        returned_ = Clock::now();
        ticker_.stop();
        EXPECT_TRUE(acted) << "the run never showed " << shown;
        return acted.value_or(pressed_);
    }

    // Start, and Stop clicked once the status bar shows `shown`: the Start command ends within
    // kStopWithin of the Stop, having stopped, and the event loop never stood still for
    // kLongestStill (it turned, or Stop would not have been clicked).
    void startStopAndExpectAnEndAtOnce(const char* shown) {
        const Clock::time_point stop =
            startAndAct(shown, [this] { click(control("Pushbutton_stop")); });
        EXPECT_LT(Seconds(returned_ - stop), kStopWithin);
        EXPECT_LT(longestStill(), kLongestStill);
        EXPECT_EQ(statusText(), "Simulation Stop By User");
        EXPECT_EQ(state().cellAt(1).text(), "IDLE");
    }

    // How often the event loop ran the ticker from the click to its return.
    std::size_t turns() const {
        return static_cast<std::size_t>(std::count_if(
            ticks_.begin(), ticks_.end(),
            [this](Clock::time_point t) { return t >= pressed_ && t <= returned_; }));
    }

    // The longest time in which the event loop ran no timer, from the click to its return.
    Seconds longestStill() const {
        Clock::time_point last = pressed_;
        Seconds longest{0};
        for (const Clock::time_point t : ticks_) {
            if (t < pressed_ || t > returned_) continue;
            longest = std::max<Seconds>(longest, t - last);
            last = t;
        }
        return std::max<Seconds>(longest, returned_ - last);
    }

    QTimer ticker_;
    std::vector<Clock::time_point> ticks_;
    Clock::time_point pressed_, returned_;
};

// The step that Stop cuts short is dropped: the run stores the one row it had, where a stop that
// waited for the step would store two.
TEST_F(RunWindow, StopDuringACostlyStepEndsTheRunAtOnce) {
    costlyDefault(kCostlyIntervals, kCostlyGrowth, kCheapWeighting);
    startStopAndExpectAnEndAtOnce("1");
    const Value results = state().cellAt(4);
    ASSERT_EQ(results.numel(), 4u);
    EXPECT_EQ(results.cellAt(2).numel(), 1u) << "the first step was not costly";
    EXPECT_EQ(results.cellAt(3).cellAt(1).rows(), 1u);
}

TEST_F(RunWindow, StopDuringACostlySetUpEndsTheRunAtOnce) {
    costlyDefault("1000", "5*(P1)*exp(-2*(P1))*(1-x)", kCostlyWeighting);
    startStopAndExpectAnEndAtOnce("Initializing");
    EXPECT_TRUE(state().cellAt(4).isEmpty()) << "nothing was computed to store";
}

TEST_F(RunWindow, ClosingTheWindowDuringACostlyStepEndsTheRunAtOnce) {
    costlyDefault(kCostlyIntervals, kCostlyGrowth, kCheapWeighting);
    const Clock::time_point close =
        startAndAct("1", [this] { frontEnd.widget(window)->close(); });
    EXPECT_LT(Seconds(returned_ - close), kStopWithin);
    EXPECT_LT(longestStill(), kLongestStill);
    EXPECT_FALSE(world.graphics.exists(window));
}

// The main window closed during a costly set-up or step, as the window manager asks it (Alt+F4,
// the title bar's close button): the run ends at once with its run-time error, which is
// reported on standard output alone. No dialog is left open, so nothing keeps the program
// waiting: its windows are all closed.
TEST_F(RunWindow, ClosingTheWindowDuringACostlyRunReportsOnStandardOutputAndLeavesNoWindow) {
    struct Case {
        const char* shown;  // when the window is closed
        const char* intervals;
        std::string growth;
        std::string weighting;
    };
    const Case cases[] = {
        {"Initializing", "1000", "5*(P1)*exp(-2*(P1))*(1-x)", kCostlyWeighting},
        {"1", kCostlyIntervals, kCostlyGrowth, kCheapWeighting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        if (!world.graphics.exists(window)) {
            window = world.program.call("quillmere", {}, 1).at(0).scalarValue();
            QCoreApplication::processEvents();
        }
        out.str("");
        ticks_.clear();
        costlyDefault(c.intervals, c.growth, c.weighting);
        // As the platform delivers the window manager's close request.
        const Clock::time_point close =
            startAndAct(c.shown, [this] { frontEnd.widget(window)->windowHandle()->close(); });
        EXPECT_LT(Seconds(returned_ - close), kStopWithin);
        EXPECT_LT(longestStill(), kLongestStill);
        QCoreApplication::processEvents();
        std::vector<std::string> open;
        for (graphics::Handle f : world.graphics.figures()) {
            open.push_back(world.graphics.get(f, "Name").text() + ": " +
                           [&] {
                               const auto texts = world.graphics.findobj(f, "Tag",
                                                                         Value::text("MessageBox"));
                               return texts.empty() ? std::string()
                                                    : world.graphics.get(texts[0], "String").text();
                           }());
        }
        EXPECT_EQ(open, std::vector<std::string>{}) << "windows left open";
        EXPECT_EQ(out.str(),
                  "RuntimeError\n"
                  "Exception!  File: runtime/functions.cpp, Line: 1\n"
                  "    The main window was closed during the run; the run ends without storing "
                  "its results.\n");
        for (graphics::Handle f : world.graphics.figures()) world.graphics.close(f);
    }
}

// A check of a formula that takes long paints on, and a button pressed meanwhile acts after
// it: Default then writes its records over the accepted growth rate, not the check over
// Default's. The check takes long through a function of the test that the formula reaches
// through str2num, which waits 10 ms at every call.
TEST_F(RunWindow, ALongCheckPaintsAndRunsTheUsersActionsAfterIt) {
    FunctionEntry wait;
    wait.name = "Wait_A_While";
    wait.declaredInputs = 0;
    wait.declaredOutputs = 1;
    wait.reach = Reach::Formula;
    wait.body = [](const Args&, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Outputs{Value::scalar(1)};
    };
    world.program.add(wait);
    click(button("Pushbutton_start", 1));  // Default
    const std::string slow =
        "x+0*(" + testing::joined("length(str2num('Wait_A_While'))", 60, "+") + ")";
    auto* field = widget<QLineEdit>("EditText_growth_rate");
    field->setText(QString::fromStdString(slow));
    QTimer::singleShot(50, [this] { click(button("Pushbutton_start", 1)); });
    pressed_ = Clock::now();
    ticker_.start();
    QTest::keyClick(field, Qt::Key_Return);
    returned_ = Clock::now();
    ticker_.stop();
    ASSERT_GT(Seconds(returned_ - pressed_), Seconds(0.5)) << "the check was not slow";
    // At a turn every 20 ms, some thirty turns; none when the check keeps the loop still.
    EXPECT_GE(turns(), 3u) << "the window did not paint during the check";
    EXPECT_LT(longestStill(), kLongestStill);
    EXPECT_EQ(state().cellAt(3).field(1, "g").text(), slow);
    QCoreApplication::processEvents();
    EXPECT_EQ(state().cellAt(3).field(1, "g").text(), "5*(P1)*exp(-2*(P1))*(1-x)");
}

// A run that multiplies two 2150 x 2150 matrices at every size point (half a second each) on
// every CPU the process may use, whatever the load: a check of a field whose text multiplies
// two 2 x 2 matrices commits, the event loop keeps turning, and Stop ends the run, each long
// before one thread could have made the products of all the others. The window's product and
// the run's stopped workers do not wait for the products in flight on the other threads.
TEST_F(RunWindow, DuringARunOfLargeProductsOnEveryCpuAFieldCheckAndStopActAtOnce) {
    engine::EngineOptions options;
    options.threads = std::max(2u, engine::usableCpus());
    world.program.add(engine::startQuillmereEntry(world, options));
    costlyDefault("16", "x+0*sum(sum(ones(2150)*(x*ones(2150))))", "(0.2*(y<=x)+(y>x))*y");
    constexpr Seconds kWithin{2};
    // Long enough for every thread to have made its operands and begun its product.
    constexpr std::chrono::milliseconds kEveryThreadInAProduct{1000};
    const std::string check = "x+0*sum(sum([1 2;3 4]*[5 6;7 8]))";
    std::optional<Seconds> checked;
    Clock::time_point stop;
    startAndAct("1", [&] {
        const Clock::time_point entered = Clock::now();
        typeInto("EditText_growth_rate", check.c_str());
        if (state().cellAt(3).field(1, "g").text() == check) checked = Clock::now() - entered;
        stop = Clock::now();
        click(control("Pushbutton_stop"));
    }, kEveryThreadInAProduct);
    ASSERT_TRUE(checked) << "the check did not commit";
    EXPECT_LT(*checked, kWithin);
    EXPECT_LT(Seconds(returned_ - stop), kWithin);
    EXPECT_LT(longestStill(), kWithin);
    EXPECT_EQ(statusText(), "Simulation Stop By User");
}

}  // namespace
}  // namespace qm

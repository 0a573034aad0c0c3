// A run in the real window (offscreen) whose formulas cost seconds at every step or in the
// set-up: the event loop keeps turning, and Stop or closing the window ends the run at once. A
// field's check that takes long keeps the window painting and runs the user's actions after it.
//
// The bounds are several times the goals (a turn every 0.1 s, a stop within 0.2 s), so that the
// tests hold on a busy machine and under the sanitizers; the formulas cost seconds of work in
// operations of a few milliseconds.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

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

constexpr Seconds kLongestStill{0.25};
constexpr Seconds kStopWithin{0.5};

// 1 at every point, after sixteen reductions of a quarter of a million numbers there.
const std::string kCostlyGrowth =
    "1+0*(" + testing::joined("sum(ones(1,2^18)*x)", 16, "+") + ")";
const std::string kCostlyWeighting =
    "y+0*(" + testing::joined("sum(ones(1,2^18)*x)", 4, "+") + ")";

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
    // kLongestStill.
    void startStopAndExpectAnEndAtOnce(const char* shown) {
        const Clock::time_point stop =
            startAndAct(shown, [this] { click(control("Pushbutton_stop")); });
        EXPECT_LT(Seconds(returned_ - stop), kStopWithin);
        EXPECT_LT(longestStill(), kLongestStill);
        EXPECT_EQ(statusText(), "Simulation Stop By User");
        EXPECT_EQ(state().cellAt(1).text(), "IDLE");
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

TEST_F(RunWindow, StopDuringACostlyStepEndsTheRunAtOnce) {
    costlyDefault("1000", kCostlyGrowth, "(0.2*(y<=x)+(y>x))*y");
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
    costlyDefault("1000", kCostlyGrowth, "(0.2*(y<=x)+(y>x))*y");
    const Clock::time_point close =
        startAndAct("1", [this] { frontEnd.widget(window)->close(); });
    EXPECT_LT(Seconds(returned_ - close), kStopWithin);
    EXPECT_LT(longestStill(), kLongestStill);
    EXPECT_FALSE(world.graphics.exists(window));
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

// The whole program headless, with a front end that lets a test act at a chosen pause of a run:
// at(k, action) runs `action` in the k-th drawnow (the pause of the k-th step of a command, the
// first pause counting 1), as a user action queued at that moment would run; whileWorking(k,
// action) runs it while the work after that pause goes on (0: the set-up), as a user action run
// by a turn of the event loop during a costly step would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "engine/start_quillmere.h"
#include "runtime/world.h"

namespace qm::engine::testing {

class PauseFrontEnd final : public graphics::FrontEnd {
public:
    void created(const graphics::Object&) override {}
    void changed(const graphics::Object&, const std::string&) override {}
    void deleted(const graphics::Object&) override {}
    void waitForAllWindows() override {}
    bool waitWorking(const std::shared_future<void>& done) override {
        const auto it = workActions.find(pauses);
        if (it == workActions.end()) return FrontEnd::waitWorking(done);
        const std::vector<std::function<void()>> due = std::move(it->second);
        workActions.erase(it);
        for (const auto& action : due) action();
        return false;
    }
    void processEvents() override {
        ++pauses;
        if (onEveryPause) onEveryPause();
        const auto it = actions.find(pauses);
        if (it == actions.end()) return;
        const std::vector<std::function<void()>> due = std::move(it->second);
        actions.erase(it);
        for (const auto& action : due) action();
    }

    int pauses = 0;
    std::function<void()> onEveryPause;
    std::map<int, std::vector<std::function<void()>>> actions;
    std::map<int, std::vector<std::function<void()>>> workActions;  // by the pause before
};

// Two values alike bit for bit, cells element by element: NaN signs and payloads and the sign of
// zero included.
inline bool sameBits(const Value& a, const Value& b) {
    if (a.kind() != b.kind() || a.rows() != b.rows() || a.cols() != b.cols()) return false;
    if (a.isCell()) {
        for (std::size_t k = 1; k <= a.numel(); ++k) {
            if (!sameBits(a.cellAt(k), b.cellAt(k))) return false;
        }
        return true;
    }
    if (!a.isDouble()) return a == b;
    return a.isEmpty() ||
           std::memcmp(a.numbers().data(), b.numbers().data(), a.numel() * sizeof(double)) == 0;
}

class EngineApp {
public:
    EngineApp() : world_(out_, frontEnd_) {
        world_.programDir = QM_BIN_DIR;
        app::registerFunctionTable(world_);
        window_ = world_.program.call("quillmere", {}, 1).at(0).scalarValue();
    }
    EngineApp(const EngineApp&) = delete;
    EngineApp& operator=(const EngineApp&) = delete;

    World& world() { return world_; }
    graphics::Graphics& graphics() { return world_.graphics; }
    PauseFrontEnd& frontEnd() { return frontEnd_; }
    std::string output() const { return out_.str(); }
    graphics::Handle window() const { return window_; }

    // Runs the engine with these options from now on.
    void useEngine(EngineOptions options) {
        world_.program.add(startQuillmereEntry(world_, options));
    }

    // Runs `action` in the k-th pause counted from now.
    void at(int k, std::function<void()> action) {
        frontEnd_.actions[frontEnd_.pauses + k].push_back(std::move(action));
    }
    // Runs `action` while the work after the k-th pause counted from now goes on (0: the work
    // before the first pause), once it has taken longer than a glance.
    void whileWorking(int k, std::function<void()> action) {
        frontEnd_.workActions[frontEnd_.pauses + k].push_back(std::move(action));
    }

    graphics::Handle control(std::string_view tag) const {
        const auto found = world_.graphics.findobj(window_, "Tag", Value::text(tag));
        EXPECT_EQ(found.size(), 1u) << tag;
        return found.empty() ? 0 : found.front();
    }
    std::string text(std::string_view tag) const {
        return world_.graphics.get(control(tag), "String").text();
    }
    void setText(std::string_view tag, std::string_view text) {
        world_.graphics.set(control(tag), "String", Value::text(text));
    }
    void setValue(std::string_view tag, double v) {
        world_.graphics.set(control(tag), "Value", Value::scalar(v));
    }
    // A button pressed or a field committed by the user: its callback through the event loop,
    // which reports a failure on standard output and in a dialog.
    void press(graphics::Handle h) { world_.graphics.dispatchCallback(h); }
    // The Default button carries the Tag of the Start button; it is the second of the two.
    void pressStart() { press(startButtons().at(0)); }
    void pressDefault() { press(startButtons().at(1)); }
    void pressStop() { press(control("Pushbutton_stop")); }

    Value param() const { return world_.graphics.get(window_, "UserData"); }
    void setParam(const Value& v) { world_.graphics.set(window_, "UserData", v); }
    std::string runStatus() const { return param().cellAt(1).text(); }

    // The command by name, as its callback texts call it; errors reach the test.
    void start() { world_.program.call("Start_quillmere", {}, 0); }
    void continueRun() { world_.program.call("Start_quillmere", {Value::text("Continue")}, 0); }

    // Fields of record i (1-based) of the window state, written as an accepted edit would.
    void setRecord(std::size_t i, std::string_view field, std::string_view text) {
        Value state = param();
        Value records = state.cellAt(3);
        if (records.numel() < i) records.resizeRow(i);
        records.setField(i, field, Value::text(text));
        state.setCell(3, records);
        setParam(state);
    }

    // The grid fields and the switch as the user types them.
    void grid(std::string_view tmax, std::string_view tsteps, std::string_view xmax,
              std::string_view xintv, double continuous = 1) {
        setText("EditText_maximum_time", tmax);
        setText("EditText_number_of_time_steps", tsteps);
        setText("EditText_maximum_x", xmax);
        setText("EditText_number_of_x_intervals", xintv);
        setValue("Radiobutton_cont", continuous);
    }

private:
    std::vector<graphics::Handle> startButtons() const {
        return world_.graphics.findobj(window_, "Tag", Value::text("Pushbutton_start"));
    }

    std::ostringstream out_;
    PauseFrontEnd frontEnd_;
    World world_;
    graphics::Handle window_ = 0;
};

}  // namespace qm::engine::testing

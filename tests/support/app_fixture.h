// The whole program in one test: a World writing to a string, the headless front end, the
// program's function table, and (unless asked not to) the main window built by `quillmere`
// from the companion window-data file beside the test programs.
//
//   qm::testing::App app;                       // main window built
//   app.type("EditText_maximum_time", "2");     // as the user: String set, then its callback
//   app.press(app.control("Pushbutton_stop"));  // as the user: the button's callback
//   EXPECT_EQ(app.param().cellAt(1).text(), "IDLE");
//
// For tests that own their fixture class: `class MyTest : public qm::testing::AppTest {};`
// gives a member `app`.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "runtime/world.h"
#include "shell/window.h"

#ifndef QM_BIN_DIR
#error "QM_BIN_DIR must name the folder of the programs and the companion window-data files"
#endif

namespace qm::testing {

class App {
public:
    enum class Start { WithWindow, WithoutWindow };

    explicit App(Start start = Start::WithWindow) : world_(out_, frontEnd_) {
        world_.programDir = QM_BIN_DIR;
        app::registerFunctionTable(world_);
        if (start == Start::WithWindow) {
            const Outputs result = world_.program.call("quillmere", {}, 1);
            window_ = result.at(0).scalarValue();
        }
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    World& world() { return world_; }
    graphics::Graphics& graphics() { return world_.graphics; }
    graphics::HeadlessFrontEnd& frontEnd() { return frontEnd_; }
    // Everything written to standard output so far.
    std::string output() const { return out_.str(); }

    // The main window that the constructor built (0 when built without it).
    graphics::Handle window() const { return window_; }

    // The one control with this Tag in the main window; fails the test when there is not
    // exactly one.
    graphics::Handle control(std::string_view tag) {
        const std::vector<graphics::Handle> found = findAll(tag);
        if (found.size() != 1) {
            ADD_FAILURE() << found.size() << " objects tagged " << tag;
            return found.empty() ? 0 : found.front();
        }
        return found.front();
    }
    // Every object with this Tag in the main window (as findobj sees them).
    std::vector<graphics::Handle> findAll(std::string_view tag) const {
        return world_.graphics.findobj(window_, "Tag", Value::text(tag));
    }

    // Types `text` into a field and presses Enter: String set as the user sets it, then the
    // field's callback with the field as gcbo.
    void type(std::string_view tag, std::string_view text) { type(control(tag), text); }
    void type(graphics::Handle field, std::string_view text) {
        world_.graphics.setFromUser(field, "String", Value::text(text));
        world_.graphics.dispatchCallback(field);
    }
    // Picks entry `index` (1-based) of a popup menu.
    void select(std::string_view tag, double index) {
        const graphics::Handle popup = control(tag);
        world_.graphics.setFromUser(popup, "Value", Value::scalar(index));
        world_.graphics.dispatchCallback(popup);
    }
    // Presses a button (or chooses a menu): its callback with it as gcbo.
    void press(std::string_view tag) { press(control(tag)); }
    void press(graphics::Handle h) { world_.graphics.dispatchCallback(h); }

    // Property readers of the main window's controls.
    std::string text(std::string_view tag) {
        return world_.graphics.get(control(tag), "String").text();
    }
    double value(std::string_view tag) {
        return world_.graphics.get(control(tag), "Value").scalarValue();
    }

    // The main window state `param` and its replacement (as a loaded file would do).
    Value param() const { return world_.graphics.get(window_, "UserData"); }
    void setParam(const Value& state) { world_.graphics.set(window_, "UserData", state); }

    // Calls a function by name through its entry point, as a callback or eval would.
    Outputs call(std::string_view name, std::vector<Value> inputs = {}, int nargout = 0) {
        return world_.program.call(name, std::move(inputs), nargout);
    }

private:
    std::ostringstream out_;
    graphics::HeadlessFrontEnd frontEnd_;
    World world_;
    graphics::Handle window_ = 0;
};

class AppTest : public ::testing::Test {
protected:
    App app;
};

}  // namespace qm::testing

// A graphics model with a front end that records what it is told, and a command runner that
// runs callback texts from a table of test actions (the evaluator's part in the program).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/graphics/graphics.h"

namespace qm::graphics::testing {

inline std::string handleName(Handle h) {
    std::ostringstream s;
    s << h;
    return s.str();
}

class RecordingFrontEnd final : public FrontEnd {
public:
    void created(const Object& o) override {
        events.push_back("created " + std::string(typeName(o.type())) + " " +
                         handleName(o.handle()));
    }
    void changed(const Object& o, const std::string& property) override {
        events.push_back("changed " + handleName(o.handle()) + " " + property);
    }
    void deleted(const Object& o) override {
        events.push_back("deleted " + std::string(typeName(o.type())) + " " +
                         handleName(o.handle()));
    }
    void processEvents() override {
        ++drawnows;
        queue.processEvents();
    }
    void waitForAllWindows() override {}

    std::vector<std::string> events;
    int drawnows = 0;
    HeadlessFrontEnd queue;  // the user actions a drawnow runs
};

class GraphicsTest : public ::testing::Test {
protected:
    GraphicsTest() {
        g.setCommandRunner([this](std::string_view command) {
            ran.emplace_back(command);
            auto it = commands.find(std::string(command));
            if (it == commands.end()) {
                throw RuntimeError("Undefined function or variable '" + std::string(command) +
                                   "'.");
            }
            it->second();
        });
    }

    // A window with one push button whose callback text is `command`.
    Handle button(Handle window, const std::string& command, const std::string& tag = "b") {
        return g.uicontrol(window, {{"Callback", Value::text(command)}, {"Tag", Value::text(tag)}});
    }

    RecordingFrontEnd frontEnd;
    std::ostringstream out;
    Graphics g{frontEnd, out};
    std::map<std::string, std::function<void()>> commands;
    std::vector<std::string> ran;
};

}  // namespace qm::graphics::testing

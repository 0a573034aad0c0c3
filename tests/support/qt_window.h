// The whole program shown in real Qt widgets (offscreen): the Qt front end, a World writing to
// a string, the function table, and the main window built by `quillmere`. For tests that drive
// the window as a user does, with QTest.
//
//   class MyTest : public qm::testing::QtWindowTest {};
//   auto* field = widget<QLineEdit>("EditText_growth_rate");
//   QTest::keyClick(field, Qt::Key_Return);
#pragma once

#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "gui/qt_front_end.h"
#include "runtime/world.h"

namespace qm::testing {

class QtWindowTest : public ::testing::Test {
protected:
    QtWindowTest() {
        frontEnd.attach(world.graphics);
        world.programDir = QM_BIN_DIR;
        app::registerFunctionTable(world);
        window = world.program.call("quillmere", {}, 1).at(0).scalarValue();
        QCoreApplication::processEvents();
    }
    ~QtWindowTest() override {
        for (graphics::Handle f : world.graphics.figures()) world.graphics.close(f);
        QCoreApplication::processEvents();
    }

    // The one object with this Tag inside `figure` (the main window when not given).
    graphics::Handle control(const char* tag, graphics::Handle figure = 0) {
        const std::vector<graphics::Handle> found =
            world.graphics.findobj(figure == 0 ? window : figure, "Tag", Value::text(tag));
        EXPECT_EQ(found.size(), 1u) << tag;
        return found.empty() ? 0 : found.front();
    }
    // The widget that shows it.
    template <typename Widget>
    Widget* widget(const char* tag, graphics::Handle figure = 0) {
        return qobject_cast<Widget*>(frontEnd.widget(control(tag, figure)));
    }
    // Types into a field of the main window and presses Enter, as the user does.
    void typeInto(const char* tag, const char* text) {
        auto* field = widget<QLineEdit>(tag);
        ASSERT_NE(field, nullptr) << tag;
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        QCoreApplication::processEvents();
    }
    // The windows that `action` opened.
    template <typename Action>
    std::vector<graphics::Handle> windowsOpenedBy(Action action) {
        const std::vector<graphics::Handle> before = world.graphics.figures();
        action();
        QCoreApplication::processEvents();
        std::vector<graphics::Handle> opened;
        for (graphics::Handle f : world.graphics.figures()) {
            if (std::find(before.begin(), before.end(), f) == before.end()) opened.push_back(f);
        }
        return opened;
    }

    gui::QtFrontEnd frontEnd;
    std::ostringstream out;
    World world{out, frontEnd};
    graphics::Handle window = 0;
};

}  // namespace qm::testing

// The whole program in one test with the Qt front end: the main window built by `quillmere`
// from the companion window-data file and shown as widgets, and every window closed again at
// the end. For tests of areas whose programs start a QApplication (support/qt_test_main.h).
//
//   class MyQtTest : public qm::testing::QtMainWindowTest {};
//   auto* field = widget<QLineEdit>("EditText_growth_rate");
#pragma once

#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "app/program.h"
#include "gui/qt_front_end.h"
#include "runtime/world.h"

#ifndef QM_BIN_DIR
#error "QM_BIN_DIR must name the folder of the programs and the companion window-data files"
#endif

namespace qm::testing {

class QtMainWindowTest : public ::testing::Test {
protected:
    QtMainWindowTest() {
        frontEnd.attach(world.graphics);
        world.programDir = QM_BIN_DIR;
        app::registerFunctionTable(world);
        window = world.program.call("quillmere", {}, 1).at(0).scalarValue();
        QCoreApplication::processEvents();
    }
    ~QtMainWindowTest() override {
        for (graphics::Handle f : world.graphics.figures()) world.graphics.close(f);
        QCoreApplication::processEvents();
    }

    graphics::Handle control(const char* tag) {
        const std::vector<graphics::Handle> found =
            world.graphics.findobj(window, "Tag", Value::text(tag));
        EXPECT_EQ(found.size(), 1u) << tag;
        return found.empty() ? 0 : found.front();
    }
    // The widget that shows a control of the main window, or null.
    template <class Widget>
    Widget* widget(const char* tag) {
        return qobject_cast<Widget*>(frontEnd.widget(control(tag)));
    }

    gui::QtFrontEnd frontEnd;
    std::ostringstream out;
    World world{out, frontEnd};
    graphics::Handle window = 0;
};

}  // namespace qm::testing

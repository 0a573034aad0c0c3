// The red dialogs of rejected entries in the real window: each belongs to the main window and
// stays above it, opens over its middle, the next one a step aside from the last, and answers
// Enter with OK.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/qt_window.h"

namespace qm {
namespace {

using graphics::Handle;

class ErrorDialogsQtTest : public testing::QtWindowTest {
protected:
    // Types into a field of the main window and presses Enter; returns the dialogs that opened.
    std::vector<Handle> type(const char* tag, const char* text) {
        return windowsOpenedBy([&] { typeInto(tag, text); });
    }
    QWidget* main() { return frontEnd.widget(window); }
};

TEST_F(ErrorDialogsQtTest, EachBelongsToTheMainWindowAndOpensOverItClearOfTheLast) {
    const std::vector<Handle> first = type("EditText_growth_rate", "-1");
    const std::vector<Handle> second = type("EditText_maximum_time", "abc");
    const std::vector<Handle> third = type("EditText_Probability", "7");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(third.size(), 1u);
    std::vector<QWidget*> dialogs;
    for (Handle d : {first.front(), second.front(), third.front()}) {
        QWidget* dialog = frontEnd.widget(d);
        ASSERT_NE(dialog, nullptr);
        dialogs.push_back(dialog);
        // As specified: its title, its red, its message.
        EXPECT_EQ(dialog->windowTitle(), "Error Dialog");
        EXPECT_EQ(world.graphics.get(d, "Color"), Value::row({1, 0, 0}));
        EXPECT_TRUE(dialog->isVisible());
        // Its own window, above the main one.
        EXPECT_TRUE(dialog->isWindow());
        EXPECT_EQ(dialog->windowType(), Qt::Dialog);
        ASSERT_NE(dialog->windowHandle(), nullptr);
        EXPECT_EQ(dialog->windowHandle()->transientParent(), main()->windowHandle());
    }
    EXPECT_EQ(qobject_cast<QLabel*>(frontEnd.widget(control("MessageBox", first.front())))->text(),
              "Growth Rate function must be nonnegative");
    // The first over the middle of the main window, each next a step down and right.
    const QPoint middle = main()->frameGeometry().center();
    EXPECT_LE((dialogs[0]->frameGeometry().center() - middle).manhattanLength(), 2);
    const QPoint step = dialogs[1]->pos() - dialogs[0]->pos();
    EXPECT_GT(step.x(), 0);
    EXPECT_GT(step.y(), 0);
    EXPECT_EQ(dialogs[2]->pos() - dialogs[1]->pos(), step);
    for (QWidget* dialog : dialogs) EXPECT_TRUE(main()->frameGeometry().intersects(dialog->frameGeometry()));
}

TEST_F(ErrorDialogsQtTest, EnterPressesOK) {
    const std::vector<Handle> opened = type("EditText_growth_rate", "-1");
    ASSERT_EQ(opened.size(), 1u);
    const Handle d = opened.front();
    auto* ok = widget<QPushButton>("OKButton", d);
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(frontEnd.widget(d)->focusWidget(), ok);
    QTest::keyClick(frontEnd.widget(d)->focusWidget(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(world.graphics.exists(d));

    // Enter reaches OK wherever the focus is in the dialog.
    const std::vector<Handle> again = type("EditText_growth_rate", "-2");
    ASSERT_EQ(again.size(), 1u);
    QTest::keyClick(frontEnd.widget(again.front()), Qt::Key_Enter);
    QCoreApplication::processEvents();
    EXPECT_FALSE(world.graphics.exists(again.front()));
    EXPECT_TRUE(world.graphics.exists(window));
}

// The main window closed while a dialog is open: the dialog stays, and the program with it.
TEST_F(ErrorDialogsQtTest, ADialogOutlivesItsWindow) {
    const std::vector<Handle> opened = type("EditText_growth_rate", "-1");
    ASSERT_EQ(opened.size(), 1u);
    main()->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(world.graphics.exists(window));
    ASSERT_TRUE(world.graphics.exists(opened.front()));
    ASSERT_NE(frontEnd.widget(opened.front()), nullptr);
    EXPECT_TRUE(frontEnd.widget(opened.front())->isVisible());
}

}  // namespace
}  // namespace qm

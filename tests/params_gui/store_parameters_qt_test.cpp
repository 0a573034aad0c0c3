// A rejected growth rate typed into the real window: the red dialog, the red field and the
// status bar as Qt shows them.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/nested_texts.h"
#include "support/qt_window.h"

namespace qm {
namespace {

using graphics::Handle;

class StoreParametersQtTest : public testing::QtWindowTest {};

// The colour a widget paints its own background with, read from what it renders.
QColor paintedBackground(QWidget* w) { return w->grab().toImage().pixelColor(1, 1); }

TEST_F(StoreParametersQtTest, RejectedGrowthRateShowsRedDialogRedFieldAndStatusBar) {
    auto* field = qobject_cast<QLineEdit*>(frontEnd.widget(control("EditText_growth_rate")));
    auto* status = qobject_cast<QLabel*>(frontEnd.widget(control("StaticText_status_bar")));
    ASSERT_NE(field, nullptr);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(paintedBackground(status), QColor(Qt::white));
    EXPECT_EQ(field->palette().color(QPalette::Base), QColor(Qt::white));
    const std::vector<Handle> before = world.graphics.figures();

    field->setFocus();
    QTest::keyClicks(field, "-1");
    QTest::keyClick(field, Qt::Key_Return);
    QCoreApplication::processEvents();

    std::vector<Handle> opened;
    for (Handle f : world.graphics.figures()) {
        if (std::find(before.begin(), before.end(), f) == before.end()) opened.push_back(f);
    }
    ASSERT_EQ(opened.size(), 1u);
    auto* dialog = qobject_cast<QMainWindow*>(frontEnd.widget(opened.front()));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(paintedBackground(dialog->centralWidget()), QColor(Qt::red));
    const QList<QLabel*> labels = dialog->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
        return l->text() == "Growth Rate function must be nonnegative";
    }));

    EXPECT_EQ(field->text(), "-1");
    EXPECT_EQ(field->palette().color(QPalette::Base), QColor(Qt::red));
    EXPECT_EQ(field->palette().color(QPalette::Text), QColor(Qt::white));

    EXPECT_EQ(status->text(), "PLEASE CORRECT YOUR ERROR");
    EXPECT_EQ(paintedBackground(status), QColor(Qt::red));
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(Qt::white));

    // The stored growth rate is untouched.
    const Value param = world.graphics.get(window, "UserData");
    EXPECT_TRUE(param.cellAt(3).field(1, "g").isEmpty());
}

// A text that evaluates texts inside one another far beyond what the main thread's stack holds
// (eighty str2num calls, each text near the parser's bounds), entered in the real window on the
// main thread, under the event loop's own frames: refused with the field's dialog, not a crash.
TEST_F(StoreParametersQtTest, TextNestedBeyondTheStackIsRefusedInTheWindow) {
    auto* field = qobject_cast<QLineEdit*>(frontEnd.widget(control("EditText_growth_rate")));
    ASSERT_NE(field, nullptr);
    field->setFocus();
    field->setText(QString::fromStdString(testing::str2numChain(80)));
    const std::vector<Handle> opened =
        windowsOpenedBy([&] { QTest::keyClick(field, Qt::Key_Return); });
    ASSERT_EQ(opened.size(), 1u);
    const QList<QLabel*> labels = frontEnd.widget(opened.front())->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
        return l->text() == "There is a syntax error in the Growth Rate function";
    }));
    EXPECT_EQ(field->palette().color(QPalette::Base), QColor(Qt::red));
    EXPECT_TRUE(world.graphics.get(window, "UserData").cellAt(3).field(1, "g").isEmpty());
}

}  // namespace
}  // namespace qm

// Enter in the real window: it commits a field every time, also a text that is already there
// (put there by Default, rejected before, or typed again), while leaving a field commits only a
// change. And a refused number of populations leaves a window that works.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

#include "populations/populations.h"
#include "support/qt_window.h"

namespace qm {
namespace {

using graphics::Handle;

// Drives the window with real key presses and mouse clicks, then checks both what the widgets show
// and what the window's UserData holds. Typing goes through typeIn, which ends in Enter, or
// through single key events when a test needs Enter without new text. Refusals are seen in two
// ways: as windows counted by windowsOpenedBy and as a red field. Stored growth rates are read
// back through record, so a field's look and its committed value are checked apart.
class EnterCommitsQtTest : public testing::QtWindowTest {
protected:
    // Start and Default share their Tag; they differ by their text.
    QPushButton* button(const char* text) {
        // The Tag alone matches more than one control, so the button's text decides; a handle
        // whose widget is no push button is passed over.
        for (Handle h : world.graphics.findobj(window, "Tag", Value::text("Pushbutton_start"))) {
            auto* b = qobject_cast<QPushButton*>(frontEnd.widget(h));
            if (b != nullptr && b->text() == text) return b;
        }
        ADD_FAILURE() << "no button " << text;
        return nullptr;
    }
    // Types `text` over what the field shows and presses Enter.
    void typeIn(QLineEdit* field, const QString& text) {
        // With the old text selected, the first key replaces it; otherwise the keys would be
        // inserted beside what the field already shows.
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        QCoreApplication::processEvents();
    }
    bool red(QWidget* w) { return w->palette().color(QPalette::Base) == QColor(Qt::red); }
    std::string status() {
        return widget<QLabel>("StaticText_status_bar")->text().toStdString();
    }
    // Cell 3 of the window state holds the population records; the lookup reads record 1 whichever
    // population the menu selects.
    Value record(const char* field) {
        return world.graphics.get(window, "UserData").cellAt(3).field(1, field);
    }
};

TEST_F(EnterCommitsQtTest, EnterAcceptsTheTextThatDefaultPutIntoARedField) {
    auto* growth = widget<QLineEdit>("EditText_growth_rate");
    ASSERT_NE(growth, nullptr);
    typeIn(growth, "-1");
    ASSERT_TRUE(red(growth));
    ASSERT_EQ(status(), "PLEASE CORRECT YOUR ERROR");

    QTest::mouseClick(button("Default"), Qt::LeftButton);
    QCoreApplication::processEvents();
    const QString shown = growth->text();
    // An empty field would make the later comparison with the stored record say nothing about
    // accepting a text.
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(red(growth)) << "Default writes texts and leaves the colours";

    // Nothing is typed between Default and Enter, so the commit cannot depend on the user having
    // edited the field.
    EXPECT_TRUE(windowsOpenedBy([&] { QTest::keyClick(growth, Qt::Key_Return); }).empty());
    EXPECT_FALSE(red(growth));
    EXPECT_EQ(growth->palette().color(QPalette::Text), QColor(Qt::black));
    EXPECT_EQ(status(), "");
    // The record keeps the text itself, not the number it evaluates to.
    EXPECT_EQ(record("g"), Value::text(shown.toStdString()));
}

TEST_F(EnterCommitsQtTest, EnterOnARejectedTextChecksItAgainAndLeavingDoesNot) {
    // Qt gives keyboard focus within the active window, so without activation the focus changes
    // below would not reach the fields.
    QWidget* main = frontEnd.widget(window);
    main->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main));
    auto* time = widget<QLineEdit>("EditText_maximum_time");
    auto* steps = widget<QLineEdit>("EditText_number_of_time_steps");
    time->setFocus();
    QTest::keyClicks(time, "abc");
    EXPECT_EQ(windowsOpenedBy([&] { QTest::keyClick(time, Qt::Key_Return); }).size(), 1u);
    EXPECT_EQ(windowsOpenedBy([&] { QTest::keyClick(time, Qt::Key_Return); }).size(), 1u)
        << "a second dialog for the same text";
    // A dialog opened above may have taken the activation; the field needs it back before it can
    // lose focus to its neighbour.
    main->activateWindow();
    time->setFocus();
    EXPECT_TRUE(windowsOpenedBy([&] { steps->setFocus(); }).empty())
        << "leaving the field unchanged commits nothing";
    EXPECT_TRUE(red(time));
}

TEST_F(EnterCommitsQtTest, TheSameNumberOfPopulationsTypedAgainSelectsPopulationOne) {
    auto* count = widget<QLineEdit>("EditText_number_of_populations");
    auto* populations = widget<QComboBox>("PopupMenu_populations");
    ASSERT_TRUE(count && populations);
    typeIn(count, "3");
    ASSERT_EQ(populations->count(), 3);
    // Two steps down from the first entry reach the third: the combo box counts from 0, the
    // control's Value from 1, hence 3.
    QTest::keyClick(populations, Qt::Key_Down);
    QTest::keyClick(populations, Qt::Key_Down);
    ASSERT_EQ(world.graphics.get(control("PopupMenu_populations"), "Value").scalarValue(), 3);

    QTest::keyClick(count, Qt::Key_Return);  // "3" again
    QCoreApplication::processEvents();
    EXPECT_EQ(world.graphics.get(control("PopupMenu_populations"), "Value").scalarValue(), 1);
    EXPECT_EQ(populations->currentIndex(), 0);
    EXPECT_EQ(populations->count(), 3);
    EXPECT_EQ(world.graphics.get(window, "UserData").cellAt(3).numel(), 3u);
}

TEST_F(EnterCommitsQtTest, AfterARefusedNumberOfPopulationsStartRunsAndP2StaysRefused) {
    QTest::mouseClick(button("Default"), Qt::LeftButton);
    // Small values keep the simulation started below short.
    typeIn(widget<QLineEdit>("EditText_maximum_time"), "0.1");
    typeIn(widget<QLineEdit>("EditText_number_of_time_steps"), "5");
    typeIn(widget<QLineEdit>("EditText_number_of_x_intervals"), "10");
    auto* count = widget<QLineEdit>("EditText_number_of_populations");
    const QString tooMany = QString::number(populations::kMaxPopulations + 1);
    // One above the maximum is the smallest whole number that is refused.
    EXPECT_EQ(windowsOpenedBy([&] { typeIn(count, tooMany); }).size(), 1u);
    EXPECT_EQ(count->text(), "1");

    QTest::mouseClick(button("Start"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(status(), "Simulation Finished");
    EXPECT_EQ(world.graphics.get(window, "UserData").cellAt(1).text(), "IDLE");

    auto* growth = widget<QLineEdit>("EditText_growth_rate");
    // Only one population is in force after the refusal, so a rate that names P2 must be rejected
    // and leave the record as it was.
    const Value stored = record("g");
    EXPECT_EQ(windowsOpenedBy([&] { typeIn(growth, "P2"); }).size(), 1u);
    EXPECT_TRUE(red(growth));
    EXPECT_EQ(record("g"), stored);
}

}  // namespace
}  // namespace qm

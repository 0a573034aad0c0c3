// The main window's smallest size in the real window: its layout made smaller as a whole, no
// smaller than where every control's text is still whole and readable; its first size as the
// layout gives it.
#include <QAbstractButton>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>

#include <gtest/gtest.h>

#include <string>

#include "support/qt_window.h"

namespace qm {
namespace {

using graphics::Handle;
using graphics::ObjectType;

class WindowSizeQtTest : public testing::QtWindowTest {
protected:
    QWidget* main() { return frontEnd.widget(window); }
    QWidget* clientArea() { return frontEnd.widget(control("Frame1"))->parentWidget(); }
};

// The room that a widget of the window, as it stands, gives its text.
QRect roomOf(QWidget* w) {
    if (auto* radio = qobject_cast<QRadioButton*>(w)) {
        QStyleOptionButton option;
        option.initFrom(radio);
        option.text = radio->text();
        return radio->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, radio);
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    }
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.frame = combo->hasFrame();
        return combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                              QStyle::SC_ComboBoxEditField, combo);
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        // Inside the frame, and the two pixels across and one down that a line edit keeps.
        const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
        return edit->rect().adjusted(frame + 2, frame + 1, -frame - 2, -frame - 1);
    }
    return w->contentsRect();
}

QString textOf(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText();
    return {};
}

// Whether every control's text is whole and readable in the window as it stands.
void expectEveryTextWhole(World& world, gui::QtFrontEnd& frontEnd, Handle window) {
    for (Handle h : world.graphics.object(window).children()) {
        if (world.graphics.object(h).type() != ObjectType::Control) continue;
        QWidget* w = frontEnd.widget(h);
        const QString text = textOf(w);
        if (text.isEmpty()) continue;
        SCOPED_TRACE(world.graphics.object(h).string("Tag") + ": " + text.toStdString());
        const QFontMetrics metrics(w->font());
        const QRect room = roomOf(w);
        EXPECT_GE(QFontInfo(w->font()).pixelSize(), 6);
        if (auto* label = qobject_cast<QLabel*>(w)) {
            EXPECT_TRUE(room.contains(metrics.boundingRect(
                room, static_cast<int>(label->alignment()) | Qt::TextWordWrap, text)));
            continue;
        }
        // The edit fields hold the Default texts, which are whole too.
        EXPECT_LE(metrics.tightBoundingRect(text).height(), room.height());
        EXPECT_LE(metrics.horizontalAdvance(text), room.width());
    }
}

TEST_F(WindowSizeQtTest, AtItsSmallestEveryTextIsWholeAndReadable) {
    world.program.call("Default", {}, 0);
    QCoreApplication::processEvents();
    const QSize first = clientArea()->size();
    EXPECT_EQ(first, QSize(791, 648)) << "the layout's own size, as today";

    // Made as small as the user can: far smaller than it lets itself be made.
    main()->resize(250, 180);
    QCoreApplication::processEvents();
    const QSize smallest = clientArea()->size();
    EXPECT_GT(smallest.width(), 250);
    EXPECT_LE(smallest.width(), first.width());
    EXPECT_LE(smallest.height(), first.height());
    // The layout made smaller as a whole.
    EXPECT_NEAR(static_cast<double>(smallest.width()) / first.width(),
                static_cast<double>(smallest.height()) / first.height(), 0.01);

    for (const char* status : {"PLEASE CORRECT YOUR ERROR", "Simulation Stop By User"}) {
        world.graphics.set(control("StaticText_status_bar"), "String", Value::text(status));
        QCoreApplication::processEvents();
        expectEveryTextWhole(world, frontEnd, window);
    }
}

// Larger than its smallest, in any proportion: fonts that follow a control's height never grow
// wider than the control.
TEST_F(WindowSizeQtTest, AtEveryLargerSizeEveryTextIsWhole) {
    world.program.call("Default", {}, 0);
    for (const QSize size : {QSize(782, 900), QSize(800, 1400), QSize(1600, 700),
                             QSize(1600, 1200)}) {
        SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
        main()->resize(size);
        for (const char* status : {"PLEASE CORRECT YOUR ERROR", "Simulation Finished"}) {
            world.graphics.set(control("StaticText_status_bar"), "String", Value::text(status));
            QCoreApplication::processEvents();
            expectEveryTextWhole(world, frontEnd, window);
        }
    }
}

// Made narrow and high, as at 600 x 900, the window keeps the width its buttons need.
TEST_F(WindowSizeQtTest, NoNarrowerThanItsSmallest) {
    main()->resize(250, 180);
    QCoreApplication::processEvents();
    const QSize smallest = clientArea()->size();
    main()->resize(600, 900);
    QCoreApplication::processEvents();
    EXPECT_GE(clientArea()->width(), smallest.width());
    EXPECT_EQ(clientArea()->height(), 900 - (main()->height() - clientArea()->height()));
    auto* button = widget<QPushButton>("Pushbutton_continue");
    ASSERT_NE(button, nullptr);
    EXPECT_GE(button->width(), 70);
}

}  // namespace
}  // namespace qm

/*
 * Drives a Qt front end with simulated keys, mouse clicks and timers, and checks both directions
 * of its link to a graphics model: user actions change properties and run callbacks, while
 * properties set by code reach the widgets. The fixture joins the two and installs a command
 * runner that appends each callback's text to a shared list, so a test compares that list instead
 * of the effects of a command. Tests create figures and controls by handle, ask the front end for
 * the widget behind a handle, act on it and read the model back. Layout, painting and queued calls
 * happen in the event loop, so events have to be processed before anything that depends on them is
 * checked.
 */
#include "gui/qt_front_end.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

namespace qm::gui {
namespace {

using graphics::Handle;

Value text(const char* s) { return Value::text(s); }

// A model shown by the Qt front end, whose callbacks only note their command text (and the
// Value of gcbo at that moment) instead of evaluating it. The command "fail" fails.
class FrontEndTest : public testing::Test {
protected:
    FrontEndTest() {
        // The constructor body runs after all members are built, so graphics exists here although
        // it is declared after frontEnd.
        frontEnd.attach(graphics);
        graphics.setCommandRunner([this](std::string_view command) {
            std::string note(command);
            // Handle 0 means that no callback object is current. The has test leaves the note bare
            // for objects without a Value, so a popup at entry 2 gives "Switch_Populations 2"
            // while a push button gives just "Stop_Simulation".
            if (graphics.gcbo() != 0 && graphics.object(graphics.gcbo()).has("Value")) {
                note += " " + QString::number(graphics.object(graphics.gcbo()).number("Value"))
                                  .toStdString();
            }
            // Noted before the throw below, so a failing command is in the list as well.
            ran.push_back(note);
            if (command == "fail") {
                throw RuntimeError("Undefined function or variable 'fail'.");
            }
        });
    }
    // Figures are closed in the destructor body, while the front end and the list that the command
    // runner writes to still exist. The events that closing leaves queued are then run before the
    // members go.
    ~FrontEndTest() override {
        for (Handle f : graphics.figures()) {
            graphics.close(f);
        }
        QCoreApplication::processEvents();
    }

    Handle figure() {
        // The last two entries of Position are the width and height of the client area, menu bar
        // excluded; the layout tests compute with this 791 by 648.
        Handle f = graphics.figure({{"Position", Value::row({135, 56, 791, 648})},
                                    {"Color", Value::row({0.8, 0.8, 0.8})}});
        QCoreApplication::processEvents();
        return f;
    }
    // Makes a control 0.05 of the figure high. The top argument becomes the second entry of
    // Position, which is measured from the bottom of the client area to the control's lower edge,
    // so 0.5 lies above 0.3. Controls in one test need values at least 0.05 apart, or they overlap
    // and a click may reach the wrong one.
    Handle control(Handle f, const char* style, const char* callback, double top = 0.5) {
        graphics::PropertyList props{{"Units", text("normalized")},
                                     {"Position", Value::row({0.1, top, 0.3, 0.05})},
                                     {"Style", text(style)}};
        // An empty callback text leaves the property unset rather than setting it to an empty
        // command.
        if (*callback != '\0') {
            props.emplace_back("Callback", text(callback));
        }
        return graphics.uicontrol(f, props);
    }
    template <typename W>
    W* widgetOf(Handle h) {
        // The cast gives null when the widget is of another class, so each lookup also checks that
        // the control's style led to the right kind of widget. ASSERT_NE cannot be used in a
        // function that returns a value; a test that wants to stop on null asserts on the result
        // itself.
        W* w = qobject_cast<W*>(frontEnd.widget(h));
        EXPECT_NE(w, nullptr);
        return w;
    }

    // The order of these members matters: graphics is constructed from frontEnd and out, so both
    // must be declared before it, and they are then destroyed after it.
    QtFrontEnd frontEnd;
    // Receives what the model prints, such as the message of a failed callback.
    std::ostringstream out;
    graphics::Graphics graphics{frontEnd, out};
    std::vector<std::string> ran;
};

TEST_F(FrontEndTest, EveryEnterInAnEditFieldRunsItsCallbackOnce) {
    Handle f = figure();
    Handle edit = control(f, "edit", "Store_Parameters");
    auto* field = widgetOf<QLineEdit>(edit);
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, "1.5");
    EXPECT_TRUE(ran.empty()) << "typing alone commits nothing";
    // For this one key QLineEdit emits both returnPressed and editingFinished, so a front end that
    // listens to both must still run the callback once.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(ran, std::vector<std::string>{"Store_Parameters"});
    EXPECT_EQ(graphics.get(edit, "String").text(), "1.5");
    // Enter again commits the same text again; leaving the field without a change does not.
    QTest::keyClick(field, Qt::Key_Enter);
    EXPECT_EQ(ran.size(), 2u);
    // Emitting the signal directly imitates the field losing focus, without needing an active
    // window.
    emit field->editingFinished();
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_EQ(graphics.get(edit, "String").text(), "1.5");
}

TEST_F(FrontEndTest, LeavingAnUnchangedEditFieldCommitsNothing) {
    Handle f = figure();
    Handle first = control(f, "edit", "first", 0.5);
    Handle second = control(f, "edit", "second", 0.3);
    // The text comes from code, so it is the starting point against which a later change by the
    // user is judged.
    graphics.set(first, "String", text("150"));
    QWidget* window = frontEnd.widget(f);
    window->activateWindow();
    // Qt delivers focus changes only in an active window; without this wait the setFocus calls
    // below would send no focus events and the test would prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto* a = widgetOf<QLineEdit>(first);
    a->setFocus();
    widgetOf<QLineEdit>(second)->setFocus();
    // Typed and then typed back to the text it had: no change either.
    a->setFocus();
    // The cursor stands at the end of the text, so the field goes from "150" to "15" and back to
    // "150". Only a comparison of texts tells this from a real change; a flag set by typing would
    // not.
    QTest::keyClick(a, Qt::Key_Backspace);
    QTest::keyClicks(a, "0");
    widgetOf<QLineEdit>(second)->setFocus();
    // Gives a commit that was merely queued the chance to run before the list is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran.empty());
}

TEST_F(FrontEndTest, LeavingAChangedEditFieldCommitsIt) {
    Handle f = figure();
    Handle first = control(f, "edit", "first", 0.5);
    Handle second = control(f, "edit", "second", 0.3);
    QWidget* window = frontEnd.widget(f);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto* a = widgetOf<QLineEdit>(first);
    auto* b = widgetOf<QLineEdit>(second);
    a->setFocus();
    QTest::keyClicks(a, "x+1");
    b->setFocus();  // focus leaves the first field
    QCoreApplication::processEvents();
    // Only the field that lost focus reports. The second one gained it and was not edited.
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    EXPECT_EQ(graphics.get(first, "String").text(), "x+1");
}

TEST_F(FrontEndTest, StringsAndValuesSetByCodeRunNoCallback) {
    Handle f = figure();
    Handle edit = control(f, "edit", "edit_cb");
    Handle popup = control(f, "popupmenu", "popup_cb", 0.3);
    Handle radio = control(f, "radiobutton", "radio_cb", 0.2);
    // The entries go in before the Value, so that 2 names an entry that exists.
    graphics.set(popup, "String", Value::textCell({"Population 1", "Population 2"}));
    graphics.set(popup, "Value", Value::scalar(2));
    graphics.set(edit, "String", text("150"));
    graphics.set(radio, "Value", Value::scalar(1));
    QCoreApplication::processEvents();
    EXPECT_EQ(widgetOf<QLineEdit>(edit)->text(), "150");
    // Value counts entries from 1 and Qt counts from 0, so Value 2 is index 1.
    EXPECT_EQ(widgetOf<QComboBox>(popup)->currentIndex(), 1);
    EXPECT_EQ(widgetOf<QComboBox>(popup)->count(), 2);
    EXPECT_TRUE(widgetOf<QRadioButton>(radio)->isChecked());
    EXPECT_TRUE(ran.empty());
    // Enter on a text set by code commits it as the user's.
    QTest::keyClick(widgetOf<QLineEdit>(edit), Qt::Key_Return);
    EXPECT_EQ(ran, std::vector<std::string>{"edit_cb"});
    EXPECT_EQ(graphics.get(edit, "String").text(), "150");
}

TEST_F(FrontEndTest, PickingAPopupEntrySetsValueThenRunsTheCallback) {
    Handle f = figure();
    Handle popup = control(f, "popupmenu", "Switch_Populations");
    graphics.set(popup, "String", Value::textCell({"Population 1", "Population 2", "P 3"}));
    graphics.set(popup, "Value", Value::scalar(1));
    auto* combo = widgetOf<QComboBox>(popup);
    // On a closed combo box the Down key moves straight to the next entry, here from 1 to 2,
    // without opening the list.
    QTest::keyClick(combo, Qt::Key_Down);
    // The runner reads Value while the callback runs, so the 2 in the note shows that the new
    // choice was stored first; a callback run too early would have noted 1.
    EXPECT_EQ(ran, std::vector<std::string>{"Switch_Populations 2"});
    EXPECT_EQ(graphics.get(popup, "Value").number(1), 2);
}

TEST_F(FrontEndTest, ListRadioAndButtonActions) {
    Handle f = figure();
    Handle list = control(f, "listbox", "SaveLoad('DISPLAY_FILE');", 0.6);
    graphics.set(list, "String", Value::textCell({"a.mat", "b.mat", "c.mat"}));
    Handle radio = control(f, "radiobutton", "", 0.3);
    Handle button = control(f, "pushbutton", "Stop_Simulation", 0.2);
    QCoreApplication::processEvents();

    auto* entries = widgetOf<QListWidget>(list);
    // Item rectangles are in the coordinates of the viewport, which is why the click goes to the
    // viewport and not to the list widget. Row 1 is the second entry, so Value becomes 2.
    QRect second = entries->visualItemRect(entries->item(1));
    QTest::mouseClick(entries->viewport(), Qt::LeftButton, {}, second.center());
    auto* toggle = widgetOf<QRadioButton>(radio);
    // A radio button reacts only on its indicator and label. This one has no text, so a click at
    // its centre would miss; 6 pixels from the left edge hits the indicator.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(6, toggle->height() / 2));
    QTest::mouseClick(widgetOf<QPushButton>(button), Qt::LeftButton);

    EXPECT_EQ(graphics.get(list, "Value").number(1), 2);
    EXPECT_EQ(graphics.get(radio, "Value").number(1), 1);  // toggled, without a callback
    EXPECT_EQ(ran, (std::vector<std::string>{"SaveLoad('DISPLAY_FILE'); 2", "Stop_Simulation"}));
}

TEST_F(FrontEndTest, ListEntriesChosenByClickOrKeyRunTheCallbackOnce) {
    Handle f = figure();
    Handle list = control(f, "listbox", "SaveLoad('DISPLAY_FILE');", 0.6);
    graphics.set(list, "String", Value::textCell({"a.mat", "b.mat", "c.mat"}));
    // Entry 1 is already selected before the first click, so that click changes no selection and
    // must run the callback all the same.
    graphics.set(list, "Value", Value::scalar(1));
    auto* entries = widgetOf<QListWidget>(list);
    ASSERT_NE(entries, nullptr);
    QTest::mouseClick(entries->viewport(), Qt::LeftButton, {},
                      entries->visualItemRect(entries->item(0)).center());
    QTest::mouseClick(entries->viewport(), Qt::LeftButton, {},
                      entries->visualItemRect(entries->item(2)).center());
    // From row 2 the Up key goes to row 1, which is Value 2.
    QTest::keyClick(entries, Qt::Key_Up);
    EXPECT_EQ(ran, (std::vector<std::string>{"SaveLoad('DISPLAY_FILE'); 1",
                                             "SaveLoad('DISPLAY_FILE'); 3",
                                             "SaveLoad('DISPLAY_FILE'); 2"}));
    EXPECT_EQ(graphics.get(list, "Value").number(1), 2);
    // A selection made by code runs nothing.
    graphics.set(list, "Value", Value::scalar(3));
    // The widget follows the model, Value 3 being row 2, and the count below stays at the three
    // user actions.
    EXPECT_EQ(entries->currentRow(), 2);
    EXPECT_EQ(ran.size(), 3u);
}

TEST_F(FrontEndTest, MenuBarActionRunsItsCallback) {
    Handle f = figure();
    Handle save = graphics.uimenu(f, {{"Callback", text("Call_SaveLoad_Fig('SAVE')")},
                                      {"Label", text("&Save")}, {"Tag", text("uimenu1")}});
    graphics.uimenu(f, {{"Callback", text("Call_SaveLoad_Fig('LOAD')")},
                        {"Label", text("&Load")}});
    // The menu has no entries under it, so its action sits in the bar itself and can be triggered
    // without opening anything.
    QAction* action = frontEnd.menuAction(save);
    ASSERT_NE(action, nullptr);
    // The ampersand stays in the text because Qt takes the access key from it.
    EXPECT_EQ(action->text(), "&Save");
    auto* window = qobject_cast<QMainWindow*>(frontEnd.widget(f));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->menuBar()->actions().size(), 2);
    action->trigger();
    EXPECT_EQ(ran, std::vector<std::string>{"Call_SaveLoad_Fig('SAVE')"});
    // The bar does not eat into the client area.
    QCoreApplication::processEvents();
    EXPECT_EQ(window->centralWidget()->size(), QSize(791, 648));
}

TEST_F(FrontEndTest, MenusMadeWithTheWindowKeepItsClientArea) {
    // As the main window is built: figure, menus and controls with no event in between.
    Handle f = graphics.figure({{"Position", Value::row({135, 56, 791, 648})}});
    graphics.uimenu(f, {{"Label", text("&Save")}});
    graphics.uimenu(f, {{"Label", text("&Load")}});
    Handle bottom = graphics.uicontrol(f, {{"Units", text("normalized")},
                                           {"Position", Value::row({0, 0, 0.5, 0.1})}});
    auto* window = qobject_cast<QMainWindow*>(frontEnd.widget(f));
    ASSERT_NE(window, nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->centralWidget()->size(), QSize(791, 648));
    // The window grows by the height of the bar, so the client area keeps the 648 asked for.
    EXPECT_EQ(window->height(), 648 + window->menuBar()->height());
    // QRect::bottom is the last row inside the rectangle, y + height - 1, so a control resting on
    // the lower edge of 648 rows ends at 647.
    EXPECT_NEAR(frontEnd.widget(bottom)->geometry().bottom(), 647, 1);
}

TEST_F(FrontEndTest, AccessKeyRunsAMenuBarAction) {
    Handle f = figure();
    graphics.uimenu(f, {{"Callback", text("Call_SaveLoad_Fig('LOAD')")},
                        {"Label", text("&Load")}});
    QWidget* window = frontEnd.widget(f);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QCoreApplication::processEvents();
    // Alt+L comes from the ampersand before the L in the label. Qt matches such keys only in the
    // active window, hence the wait above.
    QTest::keyClick(window, Qt::Key_L, Qt::AltModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, std::vector<std::string>{"Call_SaveLoad_Fig('LOAD')"});
}

TEST_F(FrontEndTest, NormalizedFigureIsAFractionOfTheScreen) {
    Handle f = graphics.figure({{"Units", text("normalized")},
                                {"Position", Value::row({0.25, 0.25, 0.5, 0.5})}});
    auto* window = qobject_cast<QMainWindow*>(frontEnd.widget(f));
    ASSERT_NE(window, nullptr);
    QRect screen = window->screen()->geometry();
    // Position is a share of the screen here: 0.5 gives half its width and height, and 0.25 puts
    // the left edge a quarter of the way in. One pixel of tolerance covers rounding.
    EXPECT_NEAR(window->centralWidget()->width(), screen.width() / 2, 1);
    EXPECT_NEAR(window->centralWidget()->height(), screen.height() / 2, 1);
    EXPECT_NEAR(window->x(), screen.width() / 4, 1);
    // A figure without a Name is titled by its handle.
    EXPECT_EQ(window->windowTitle(), QString("Figure %1").arg(f));
}

TEST_F(FrontEndTest, FailingCallbackShowsAnErrorDialogAndTheProgramGoesOn) {
    Handle f = figure();
    Handle failing = control(f, "pushbutton", "fail", 0.5);
    Handle fine = control(f, "pushbutton", "Default", 0.3);
    QTest::mouseClick(widgetOf<QPushButton>(failing), Qt::LeftButton);
    QCoreApplication::processEvents();

    // The message is reported twice, as printed output and in a dialog, and each is checked on its
    // own.
    EXPECT_NE(out.str().find("Undefined function or variable 'fail'."), std::string::npos);
    // The dialog is a figure of the model like any other, so it can be searched for from the root,
    // handle 0, by its Tag.
    std::vector<Handle> dialogs = graphics.findobj(0, "Tag", text("Msgbox_Error Dialog"));
    ASSERT_EQ(dialogs.size(), 1u);
    QWidget* dialog = frontEnd.widget(dialogs[0]);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isWindow());
    EXPECT_EQ(dialog->windowTitle(), "Error Dialog");
    // Looks through all labels, so the check does not depend on how the dialog arranges its
    // contents.
    bool shown = false;
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        shown = shown || label->text().contains("Undefined function or variable 'fail'.");
    }
    EXPECT_TRUE(shown);

    // Works only if the exception was caught before it reached Qt's event handling, and if the
    // open dialog does not block its parent's controls.
    QTest::mouseClick(widgetOf<QPushButton>(fine), Qt::LeftButton);
    // Just the last entry is compared, since "fail" was noted before it.
    EXPECT_EQ(ran.back(), "Default");
    EXPECT_TRUE(graphics.exists(f));
}

// Every error dialog takes the keyboard when it opens, with OK as its answer to Enter: over its
// window, opened when no window is open (a callback that closed its own), and left open after
// its window has closed.
TEST_F(FrontEndTest, EveryErrorDialogTakesTheKeyboardAndEnterClosesIt) {
    enum class Case { OverItsWindow, NoWindowOpen, ItsWindowClosed };
    for (const Case c : {Case::OverItsWindow, Case::NoWindowOpen, Case::ItsWindowClosed}) {
        SCOPED_TRACE(static_cast<int>(c));
        // Handle 0 stands for having no figure, so in that case the dialog is the only window
        // there is.
        const Handle f = c == Case::NoWindowOpen ? 0 : figure();
        const Handle d = graphics.errordlg("Invalid handle 1.");
        QCoreApplication::processEvents();
        if (c == Case::ItsWindowClosed) {
            // Closes the native window underneath the widget, the way a close request from the
            // window system arrives, and the model must then drop the figure too.
            frontEnd.widget(f)->windowHandle()->close();
            QCoreApplication::processEvents();
            ASSERT_FALSE(graphics.exists(f));
        }
        QWidget* dialog = frontEnd.widget(d);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowType(), Qt::Dialog);
        auto* ok = dialog->findChild<QPushButton*>();
        ASSERT_NE(ok, nullptr);
        EXPECT_TRUE(ok->isDefault());
        EXPECT_EQ(dialog->focusWidget(), ok);
        EXPECT_EQ(QApplication::activeWindow(), dialog);
        // The three cases share one fixture, so notes from the previous round have to go before
        // the key is sent.
        ran.clear();
        QTest::keyClick(dialog, Qt::Key_Return);
        // The OK button's callback is only noted, not evaluated, so the dialog is still open here.
        // The loop below closes it, along with any figure left, before the next case starts.
        EXPECT_EQ(ran, std::vector<std::string>{"close(gcf)"}) << "Enter did not press OK";
        for (Handle open : graphics.figures()) graphics.close(open);
        QCoreApplication::processEvents();
    }
}

TEST_F(FrontEndTest, ControlsAndFontsFollowNormalizedPositions) {
    Handle f = figure();
    Handle label = graphics.uicontrol(f, {{"Units", text("normalized")},
                                          {"FontUnits", text("normalized")},
                                          {"BackgroundColor", Value::row({1, 1, 0.501961})},
                                          {"FontSize", Value::scalar(0.5)},
                                          {"Position", Value::row({0.5, 0.25, 0.25, 0.1})},
                                          {"String", text("Time")},
                                          {"Style", text("text")}});
    QWidget* window = frontEnd.widget(f);
    auto* w = widgetOf<QLabel>(label);
    auto* canvas = qobject_cast<QMainWindow*>(window)->centralWidget();
    ASSERT_EQ(canvas->size(), QSize(791, 648));
    // From the bottom left of the client area.
    EXPECT_NEAR(w->x(), 0.5 * 791, 1);
    // The model measures upwards and Qt downwards. The upper edge is at 0.25 + 0.1 = 0.35 from the
    // bottom, so y is 648 - 226.8, about 421.
    EXPECT_NEAR(w->y(), 648 - 0.35 * 648, 1);
    EXPECT_NEAR(w->width(), 0.25 * 791, 1);
    EXPECT_NEAR(w->height(), 0.1 * 648, 1);
    // A normalized FontSize is a share of the control's own height: half of about 65 pixels gives
    // a font of about 32.
    EXPECT_NEAR(w->font().pixelSize(), 0.5 * w->height(), 1);
    // 0.501961 times 255 is 128, the blue part of the expected colour.
    EXPECT_EQ(w->palette().color(QPalette::Window), QColor(255, 255, 128));

    // Adding 648, rather than doubling the height, makes the canvas exactly twice as high even if
    // the window holds more than the canvas.
    window->resize(window->width() * 2, window->height() + 648);
    QCoreApplication::processEvents();
    ASSERT_EQ(canvas->height(), 2 * 648);
    // The same fractions now apply to 1296 rows: y is about 842, and the height about 130 instead
    // of 65. The font must grow with it.
    EXPECT_NEAR(w->y(), 2 * 648 - 0.35 * 2 * 648, 1);
    EXPECT_NEAR(w->height(), 0.2 * 648, 1);
    EXPECT_NEAR(w->font().pixelSize(), 0.5 * w->height(), 1);

    // A text that a font of half the height would cut gets the largest font that shows it whole.
    graphics.set(label, "String", text("Maximum Time of the Simulation"));
    QCoreApplication::processEvents();
    // The size is bracketed from both sides: the text fits the label at this size, and one pixel
    // more makes it overflow. The measurement uses the label's own alignment and word wrap,
    // because wrapping decides how much room the text needs.
    const int whole = w->font().pixelSize();
    EXPECT_LT(whole, 0.5 * w->height());
    EXPECT_TRUE(w->rect().contains(QFontMetrics(w->font()).boundingRect(
        w->rect(), static_cast<int>(w->alignment()) | Qt::TextWordWrap, w->text())));
    QFont larger = w->font();
    larger.setPixelSize(whole + 1);
    EXPECT_FALSE(w->rect().contains(QFontMetrics(larger).boundingRect(
        w->rect(), static_cast<int>(w->alignment()) | Qt::TextWordWrap, w->text())));
}

TEST_F(FrontEndTest, StyleVisibilityAndEnableFollowTheModel) {
    Handle f = figure();
    Handle c = control(f, "text", "");
    graphics.set(c, "String", text("Start"));
    graphics.set(c, "Style", text("pushbutton"));
    // Looked up after the change of Style, since a QLabel cannot turn into a QPushButton; a
    // pointer taken before the change would not be the widget shown now. The String set earlier
    // must carry over to the new one.
    auto* button = widgetOf<QPushButton>(c);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Start");
    graphics.set(c, "Enable", text("off"));
    EXPECT_FALSE(button->isEnabled());
    graphics.set(c, "Visible", text("off"));
    EXPECT_FALSE(button->isVisible());
    // Set while the button is disabled and hidden, to show that the callback takes effect once
    // both are turned on again.
    graphics.set(c, "Callback", text("Start_quillmere"));
    graphics.set(c, "Enable", text("on"));
    graphics.set(c, "Visible", text("on"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(ran, std::vector<std::string>{"Start_quillmere"});

    graphics.set(f, "Name", text("Error Dialog"));
    // Without the number the title is the Name alone.
    graphics.set(f, "NumberTitle", text("off"));
    EXPECT_EQ(frontEnd.widget(f)->windowTitle(), "Error Dialog");
}

TEST_F(FrontEndTest, TextControlsShowTheirStringAsTyped) {
    Handle f = figure();
    Handle message = control(f, "text", "");
    auto* label = widgetOf<QLabel>(message);
    ASSERT_NE(label, nullptr);
    graphics.set(message, "String", text("x.mat"));
    // The size of one plain line, against which the text with tags is measured.
    QSize bare = label->sizeHint();
    // Read as markup, this would be the bare name in bold on a second line.
    graphics.set(message, "String", text("<br><b>x.mat"));
    EXPECT_EQ(label->text(), "<br><b>x.mat");
    // Shown literally, the tags stay on the same line and only make it wider; read as markup, the
    // break would add a second line.
    EXPECT_EQ(label->sizeHint().height(), bare.height());
    EXPECT_GT(label->sizeHint().width(), bare.width());
}

TEST_F(FrontEndTest, ColoursSetByCodeShow) {
    Handle f = figure();
    Handle status = control(f, "text", "");
    // Colour names are accepted with a capital letter too.
    graphics.set(status, "BackgroundColor", text("Red"));
    graphics.set(status, "ForegroundColor", text("White"));
    auto* w = widgetOf<QLabel>(status);
    EXPECT_EQ(w->palette().color(QPalette::Window), QColor(Qt::red));
    EXPECT_EQ(w->palette().color(QPalette::WindowText), QColor(Qt::white));
}

TEST_F(FrontEndTest, ClosingWindowsEndsTheWait) {
    frontEnd.waitForAllWindows();  // no window: returns at once
    Handle f = figure();
    Handle g = graphics.figure({});
    // Both timers can fire only while an event loop runs, so the windows close inside the wait
    // below. The second comes later, so the wait must outlast the first closing.
    QTimer::singleShot(0, [&] { frontEnd.widget(f)->close(); });
    QTimer::singleShot(10, [&] { frontEnd.widget(g)->close(); });
    frontEnd.waitForAllWindows();
    EXPECT_TRUE(graphics.figures().empty());
}

TEST_F(FrontEndTest, AWindowOpenedAfterTheLastClosedKeepsTheWaitGoing) {
    Handle f = figure();
    Handle dialog = 0;
    QTimer first, second;
    first.setSingleShot(true);
    second.setSingleShot(true);
    QObject::connect(&first, &QTimer::timeout, [&] {
        // One callback: its window goes, queued events run, then an error dialog comes.
        graphics.close(f);
        // Runs the event loop at the moment when no window is open, which is when a quit brought
        // on by the last closing would take effect.
        graphics.drawnow();
        dialog = graphics.errordlg("Invalid handle 1.");
        // Started only once the dialog exists, so its handle is valid when the second timer closes
        // it.
        second.start(0);
    });
    QObject::connect(&second, &QTimer::timeout, [&] { frontEnd.widget(dialog)->close(); });
    first.start(0);
    frontEnd.waitForAllWindows();
    // Shows that the first timer ran at all; otherwise the empty list of figures below would prove
    // little.
    EXPECT_NE(dialog, 0);
    EXPECT_TRUE(graphics.figures().empty()) << "the wait ended with the dialog still open";
}

TEST_F(FrontEndTest, DrawnowRunsQueuedUserActions) {
    Handle f = figure();
    Handle stop = control(f, "pushbutton", "Stop_Simulation");
    // A queued call waits in the event queue as a real click would, so nothing runs until drawnow
    // processes events.
    QMetaObject::invokeMethod(widgetOf<QPushButton>(stop), "click", Qt::QueuedConnection);
    EXPECT_TRUE(ran.empty());
    graphics.drawnow();
    EXPECT_EQ(ran, std::vector<std::string>{"Stop_Simulation"});
}

TEST_F(FrontEndTest, WorkOnAnotherThreadKeepsThePaintingAndDefersUserActions) {
    Handle f = figure();
    Handle stop = control(f, "pushbutton", "Stop_Simulation");
    // Atomic because the event loop's thread counts it up while the work thread reads it.
    std::atomic<int> ticks{0};
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    std::thread::id workThread;
    // The work lasts until the event loop has run the ticker a few times, or for half a minute
    // when it stands still.
    graphics.whilePainting([&] {
        workThread = std::this_thread::get_id();
        QMetaObject::invokeMethod(widgetOf<QPushButton>(stop), "click", Qt::QueuedConnection);
        // The time limit turns a stalled event loop into a failed check instead of a test that
        // hangs.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ticks < 4 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_NE(workThread, std::this_thread::get_id());
    EXPECT_GE(ticks, 4) << "the event loop stood still while the work ran";
    // The click was queued during the work, while events were being handled for the ticker. It
    // must be held back, not lost: processing events afterwards runs it exactly once.
    EXPECT_TRUE(ran.empty()) << "a user action ran in the middle of the work";
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, std::vector<std::string>{"Stop_Simulation"});

    // An exception thrown by the work has to reach the caller, although the work runs on another
    // thread.
    EXPECT_THROW(graphics.whilePainting([] { throw RuntimeError("disk full"); }), RuntimeError);
}

TEST_F(FrontEndTest, AxesShowTheirDrawings) {
    Handle f = figure();
    // Two rows of red, green and blue. These six numbers give the same two colours whether they
    // are read by rows or by columns.
    graphics.set(f, "Colormap", Value::matrix(2, 3, {1, 0, 0, 0, 0, 1}));  // red, blue
    Handle axes = graphics.axes(f, {{"Position", Value::row({0.09, 0.53, 0.44, 0.35})},
                                    {"Tag", text("Axes_population_density")}});
    graphics.title(text("Population 1:  Population Density"),
                   {{"Color", text("blue")}, {"FontSize", Value::scalar(10)}});
    QWidget* plot = frontEnd.widget(axes);
    ASSERT_NE(plot, nullptr);
    QCoreApplication::processEvents();
    // Counts strongly red pixels. Red is the first colour of the colormap, and neither the grey
    // figure nor the blue title passes the test, so axes without a drawing count 0.
    auto saturated = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                QColor c = image.pixelColor(x, y);
                count += c.red() > 200 && c.green() < 80 && c.blue() < 80;
            }
        }
        return count;
    };
    EXPECT_EQ(saturated(plot->grab().toImage()), 0);

    std::vector<double> z(20 * 30);
    for (std::size_t k = 0; k < z.size(); ++k) {
        z[k] = static_cast<double>(k % 20);
    }
    std::vector<double> x(30), t(20);
    // Both ranges include their ends: x runs from 0 to 29/29 = 1, and t below from 0 to 19/19 *
    // 1.5 = 1.5. Their lengths, 30 and 20, match the columns and rows of the heights.
    for (std::size_t k = 0; k < 30; ++k) x[k] = static_cast<double>(k) / 29;
    for (std::size_t k = 0; k < 20; ++k) t[k] = static_cast<double>(k) / 19 * 1.5;
    // The mesh and label calls below take no axes handle and draw into the current axes.
    graphics.setCurrentAxes(axes);
    graphics.mesh(Value::row(x), Value::row(t), Value::matrix(20, 30, z));
    graphics.xlabel(text("x"));
    graphics.ylabel(text("t"));
    QCoreApplication::processEvents();
    QImage drawn = frontEnd.widget(f)->grab().toImage();
    // A bound far above 0 but loosely set, because the exact number of red pixels depends on line
    // drawing and smoothing.
    EXPECT_GT(saturated(plot->grab().toImage()), 100);
    // The picture is saved only when the environment variable names a directory, so an ordinary
    // run leaves no file.
    if (const char* dir = std::getenv("QM_TEST_ARTIFACTS")) {
        QDir().mkpath(dir);
        drawn.save(QDir(dir).filePath("figure_mesh.png"));
    }
    graphics.cla();
    QCoreApplication::processEvents();
    // Back to none: clearing the axes must also repaint the widget, not just empty the model.
    EXPECT_EQ(saturated(plot->grab().toImage()), 0);
}

}  // namespace
}  // namespace qm::gui

// The file dialog in real widgets: opened from the "&Save" menu, browsed with the directory
// popup, a file picked from the list, a name typed, and OK.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/qt_window.h"
#include "support/temp_folder.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using graphics::Handle;

// Runs one save from menu to file in a temporary folder that starts with nothing but sub/old.mat.
// The test opens the dialog by its menu action, browses into sub, picks the old file and types a
// new name over it before pressing OK. Pending events are processed after opening, browsing and
// OK, so that the checks see their effects.
class FileDialogQtTest : public testing::QtWindowTest {
protected:
    // The member folder is constructed before this body runs, so home() already has a directory to
    // resolve.
    FileDialogQtTest() {
        fs::create_directory(home() / "sub");
        std::ofstream(home() / "sub" / "old.mat") << "x";
    }

    // Symbolic links are resolved because the tests compare this path with the directory field's
    // text and with current_path().
    fs::path home() const { return fs::canonical(folder.path()); }
    std::vector<Handle> dialogs() {
        return world.graphics.findobj(0, "Tag", Value::text("Fig_saveload"));
    }

    testing::TempFolder folder{"datafiles_gui", testing::TempFolder::Enter::Yes};
};

QStringList entries(QComboBox* combo) {
    QStringList texts;
    for (int k = 0; k < combo->count(); ++k) texts << combo->itemText(k);
    return texts;
}

QStringList entries(QListWidget* list) {
    QStringList texts;
    for (int k = 0; k < list->count(); ++k) texts << list->item(k)->text();
    return texts;
}

TEST_F(FileDialogQtTest, BrowsePickTypeAndSave) {
    const std::vector<Handle> menus = world.graphics.findobj(window, "Tag", Value::text("uimenu1"));
    ASSERT_EQ(menus.size(), 1u);
    frontEnd.menuAction(menus.front())->trigger();
    QCoreApplication::processEvents();
    ASSERT_EQ(dialogs().size(), 1u);
    const Handle d = dialogs().front();
    // A QPointer turns null when its widget is deleted, so it can still be tested after the dialog
    // closes.
    QPointer<QWidget> dialogWindow = frontEnd.widget(d);
    ASSERT_NE(dialogWindow, nullptr);
    EXPECT_TRUE(dialogWindow->isVisible());

    auto* directories = widget<QComboBox>("PopupMenu_directory", d);
    auto* files = widget<QListWidget>("Listbox_files", d);
    auto* name = widget<QLineEdit>("EditText_file", d);
    auto* curdir = widget<QLineEdit>("EditText_curdir", d);
    auto* ok = widget<QPushButton>("Pushbutton_ok", d);
    ASSERT_TRUE(directories && files && name && curdir && ok);
    EXPECT_EQ(entries(directories), (QStringList{".", "..", "sub"}));
    EXPECT_EQ(files->count(), 0);
    EXPECT_EQ(name->text(), "");
    EXPECT_EQ(curdir->text().toStdString(), home().string());

    // Index 2 counts from 0 in {".", "..", "sub"}. Setting the index from code would not emit
    // activated, so the signal is emitted directly.
    emit directories->activated(2);  // "sub"
    QCoreApplication::processEvents();
    EXPECT_EQ(curdir->text().toStdString(), (home() / "sub").string());
    // Stops the test on a mismatch, since item(0) below needs an entry.
    ASSERT_EQ(entries(files), QStringList{"old.mat"});

    emit files->itemClicked(files->item(0));
    EXPECT_EQ(name->text(), "old.mat");

    name->setFocus();
    // With the text selected, typing replaces "old.mat" instead of adding to it.
    name->selectAll();
    QTest::keyClicks(name, "new.mat");
    QTest::keyClick(name, Qt::Key_Return);
    QTest::mouseClick(ok, Qt::LeftButton);
    QCoreApplication::processEvents();

    // The file lands in the browsed folder although the working directory stays at home().
    EXPECT_TRUE(fs::exists(home() / "sub" / "new.mat")) << out.str();
    EXPECT_TRUE(dialogs().empty());
    EXPECT_TRUE(dialogWindow.isNull() || !dialogWindow->isVisible());
    EXPECT_EQ(fs::current_path(), home());
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qm

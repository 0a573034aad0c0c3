// Enter in the file dialog's directory field: it lists the typed folder every time, so a folder
// made after a first try, or a file saved into the folder shown, appears on the next Enter.
#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/qt_window.h"
#include "support/temp_folder.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using graphics::Handle;

class DirectoryFieldQtTest : public testing::QtWindowTest {
protected:
    // Opens the dialog from the "&Save" menu; returns it.
    Handle openDialog() {
        frontEnd.menuAction(control("uimenu1"))->trigger();
        QCoreApplication::processEvents();
        const std::vector<Handle> dialogs =
            world.graphics.findobj(0, "Tag", Value::text("Fig_saveload"));
        EXPECT_EQ(dialogs.size(), 1u);
        return dialogs.empty() ? 0 : dialogs.front();
    }
    fs::path home() const { return fs::canonical(folder.path()); }

    testing::TempFolder folder{"datafiles_gui_dir", testing::TempFolder::Enter::Yes};
};

QStringList entries(QListWidget* list) {
    QStringList texts;
    for (int k = 0; k < list->count(); ++k) texts << list->item(k)->text();
    return texts;
}

TEST_F(DirectoryFieldQtTest, EnterListsAFolderMadeAfterTheFirstTryAndItsNewFiles) {
    const Handle dialog = openDialog();
    auto* curdir = widget<QLineEdit>("EditText_curdir", dialog);
    auto* files = widget<QListWidget>("Listbox_files", dialog);
    ASSERT_TRUE(curdir && files);
    const QString later = QString::fromStdString((home() / "later").string());

    curdir->selectAll();
    QTest::keyClicks(curdir, later);
    QTest::keyClick(curdir, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(curdir->text(), later) << "no such folder yet: nothing listed";
    EXPECT_EQ(files->count(), 0);

    fs::create_directory(home() / "later");
    std::ofstream(home() / "later" / "made.mat") << "x";
    QTest::keyClick(curdir, Qt::Key_Return);  // the same text again
    QCoreApplication::processEvents();
    EXPECT_EQ(curdir->text(), later);
    EXPECT_EQ(entries(files), QStringList{"made.mat"});

    std::ofstream(home() / "later" / "next.mat") << "x";
    QTest::keyClick(curdir, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(entries(files), (QStringList{"made.mat", "next.mat"}));
    EXPECT_EQ(fs::current_path(), home());
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qm

// A normal start and shut-down, in this process: the Qt front end under the offscreen
// platform, runProgram as main() calls it, and the windows closed from outside by timers that
// fire inside runProgram's wait, as a user's clicks on the close buttons would.
//
// The program itself takes no option and reads no environment, so it cannot be told to close
// its window; running it in-process is how a test gets to act during its wait.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/program.h"
#include "gui/qt_front_end.h"
#include "runtime/world.h"
#include "support/temp_folder.h"
#include "support/window_data.h"

// Qt and fontconfig keep caches alive until the process ends; they are not our leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Core\nleak:libQt6Gui\nleak:libQt6Widgets\nleak:libfontconfig\n"
           "leak:libglib\nleak:libdbus\n";
}

namespace qm {
namespace {

QApplication& qtApplication() {
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication application(argc, argv);
    return application;
}

// One program in this process: the front end, the world and the function table, as main()
// assembles them.
struct Program {
    std::ostringstream out;
    gui::QtFrontEnd frontEnd;
    World world{out, frontEnd};

    Program() {
        qtApplication();
        frontEnd.attach(world.graphics);
        world.programDir = QM_BIN_DIR;
        app::registerFunctionTable(world);
    }

    // A picture of the window for a person to look at, when the tests are asked for them.
    void keepPicture(graphics::Handle figure, const char* name) {
        const char* folder = std::getenv("QM_TEST_ARTIFACTS");
        if (folder == nullptr || frontEnd.widget(figure) == nullptr) return;
        std::filesystem::create_directories(folder);
        frontEnd.widget(figure)->grab().save(
            QString::fromStdString((std::filesystem::path(folder) / name).string()));
    }
};

TEST(Startup, ANormalStartWaitsForTheWindowAndEndsWithItsHandle) {
    Program program;
    bool shownDuringTheWait = false;
    QTimer::singleShot(0, [&] {
        QWidget* window = program.frontEnd.widget(1);
        ASSERT_NE(window, nullptr);
        shownDuringTheWait = window->isVisible();
        program.keepPicture(1, "main_window.png");
        window->close();
    });
    EXPECT_EQ(app::runProgram(program.world, {}), 1);
    EXPECT_TRUE(shownDuringTheWait);
    EXPECT_TRUE(program.world.graphics.figures().empty());
    EXPECT_EQ(program.out.str(), "");
}

TEST(Startup, TheWaitLastsUntilTheLastWindowIsClosed) {
    Program program;
    graphics::Handle dialog = 0;
    bool waitingWithTheDialogOpen = false;
    QTimer::singleShot(0, [&] {
        dialog = program.world.graphics.errordlg("still open");
        program.frontEnd.widget(1)->close();
        QTimer::singleShot(0, [&] {
            // Still inside runProgram: only the dialog is left.
            waitingWithTheDialogOpen =
                program.world.graphics.figures() == std::vector<graphics::Handle>{dialog};
            program.frontEnd.widget(dialog)->close();
        });
    });
    EXPECT_EQ(app::runProgram(program.world, {}), 1);
    EXPECT_TRUE(waitingWithTheDialogOpen);
    EXPECT_TRUE(program.world.graphics.figures().empty());
}

// Words on the command line: the arity report, status 1, no window and so no wait.
TEST(Startup, WordsOnTheCommandLineReportAndBuildNothing) {
    Program program;
    EXPECT_EQ(app::runProgram(program.world, {"extra"}), 1);
    EXPECT_TRUE(program.world.graphics.figures().empty());
    EXPECT_EQ(program.out.str(),
              "RuntimeError\n"
              "Exception!  File: runtime/functions.cpp, Line: 1\n"
              "    Run-time Error: File: quillmere Line: 1 Column: 1 The function \"quillmere\" "
              "was called with more than the declared number of inputs (0).\n");
}

// A failure while the window is built: the report and status 1 at once, and the wait still
// holds for the window with its two menus until the user closes it.
TEST(Startup, AMissingWindowDataVariableReportsAndKeepsWhatWasBuilt) {
    testing::TempFolder folder("app_mat3", testing::TempFolder::Enter::Yes);
    testing::writeWindowDataWithout(folder.path(), "mat3");
    Program program;
    std::string reportDuringTheWait;
    std::size_t menus = 0;
    QTimer::singleShot(0, [&] {
        reportDuringTheWait = program.out.str();
        menus = program.world.graphics.object(1).children().size();
        program.keepPicture(1, "main_window_without_mat3.png");
        program.frontEnd.widget(1)->close();
    });
    EXPECT_EQ(app::runProgram(program.world, {}), 1);
    EXPECT_EQ(menus, 2u);
    EXPECT_EQ(reportDuringTheWait.rfind("RuntimeError\nException!  File: ", 0), 0u)
        << reportDuringTheWait;
    EXPECT_NE(reportDuringTheWait.find("mat3"), std::string::npos) << reportDuringTheWait;
    EXPECT_EQ(program.out.str(), reportDuringTheWait);
}

}  // namespace
}  // namespace qm

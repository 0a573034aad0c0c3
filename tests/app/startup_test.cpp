// A normal start and shut-down, in this process: the Qt front end under the offscreen
// platform, runProgram as main() calls it, and the windows closed from outside by timers that
// fire inside runProgram's wait, as a user's clicks on the close buttons would.
//
// The program itself takes no option and reads no environment, so it cannot be told to close
// its window; running it in-process is how a test gets to act during its wait.
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// The main window closed during a run of 200,000 steps, as the window manager asks it: the run
// ends with its run-time error on standard output, no dialog is left, and so the wait ends and
// the program ends with the window's handle as its status, as when it is closed at rest. Should
// a window be left, the test closes it after kLeftOpen, saying which.
TEST(Startup, ClosingTheWindowDuringARunEndsTheProgram) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::seconds kEndsWithin{5};
    constexpr std::chrono::seconds kLeftOpen{30};
    Program program;
    graphics::Graphics& g = program.world.graphics;
    auto control = [&](const char* tag, std::size_t k = 0) {
        return g.findobj(1, "Tag", Value::text(tag)).at(k);
    };
    std::optional<Clock::time_point> closed;
    std::vector<std::string> leftOpen;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (closed || !g.exists(1)) return;
        const std::string shown = g.get(control("StaticText_status_bar"), "String").text();
        if (shown.empty() || shown == "Initializing" || shown == "1") return;
        closed = Clock::now();
        program.frontEnd.widget(1)->windowHandle()->close();
    });
    QTimer::singleShot(0, [&] {
        program.world.program.call("Default", {}, 0);
        g.set(control("EditText_number_of_time_steps"), "String", Value::text("200000"));
        watch.start(10);
        qobject_cast<QPushButton*>(program.frontEnd.widget(control("Pushbutton_start", 0)))
            ->click();
    });
    QTimer::singleShot(kLeftOpen, [&] {
        for (graphics::Handle f : g.figures()) {
            leftOpen.push_back(g.get(f, "Name").text());
            g.close(f);
        }
    });
    const int status = app::runProgram(program.world, {});
    const Clock::time_point ended = Clock::now();
    ASSERT_TRUE(closed) << "the run never showed a step";
    EXPECT_LT(ended - *closed, kEndsWithin);
    EXPECT_EQ(leftOpen, std::vector<std::string>{}) << "windows left open";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(program.out.str(),
              "RuntimeError\n"
              "Exception!  File: runtime/functions.cpp, Line: 1\n"
              "    The main window was closed during the run; the run ends without storing its "
              "results.\n");
}

}  // namespace
}  // namespace qm

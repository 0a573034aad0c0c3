// Saving and loading a file that another program holds, from the real window: the window goes on
// painting while the program waits, and after a few seconds the command ends with a message
// naming the file, the file as it was.
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>
#include <sys/file.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/matfile/matfile.h"
#include "support/file_holder.h"
#include "support/qt_window.h"
#include "support/temp_folder.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class HeldFileQtTest : public testing::QtWindowTest {
protected:
    // What the command says, and how often the event loop ran a 20 ms timer meanwhile; the window
    // is grabbed to a PNG where QM_TEST_ARTIFACTS names a folder.
    std::string run(const char* command, const fs::path& file, int& ticks) {
        ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (++ticks == 50) grab(command);
        });
        ticker.start(20);
        try {
            world.program.call(command, {Value::text(file.string())}, 0);
            return "done";
        } catch (const RuntimeError& e) {
            return e.what();
        }
    }
    void grab(const std::string& command) {
        const char* artifacts = std::getenv("QM_TEST_ARTIFACTS");
        if (artifacts == nullptr || *artifacts == '\0') return;
        fs::create_directories(artifacts);
        frontEnd.widget(window)->grab().save(
            QString::fromStdString((fs::path(artifacts) / (command + "-held.png")).string()));
    }

    testing::TempFolder folder{"datafiles_gui_held"};
};

TEST_F(HeldFileQtTest, TheWindowPaintsWhileAHeldFileIsWaitedForAndTheCommandThenSaysSo) {
    const fs::path file = folder.path() / "held.mat";
    world.program.call("Default", {}, 0);
    world.program.call("Save_Population_Data", {Value::text(file.string())}, 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string before = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const testing::FileHolder holder(file, LOCK_EX);
    ASSERT_TRUE(holder.held());
    const struct {
        const char* command;
        const char* verb;
    } cases[] = {{"Save_Population_Data", "write"}, {"Load_Population_Data", "read"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        int ticks = 0;
        EXPECT_EQ(run(c.command, file, ticks),
                  std::string("Unable to ") + c.verb + " file '" + file.string() +
                      "': it is in use by another program; nothing was changed.");
        // Seconds of waiting at 20 ms a tick; a busy machine runs fewer of them.
        EXPECT_GE(ticks, 20) << "the window stood still while the command waited";
    }
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

}  // namespace
}  // namespace qm

// The program's companion window-data files in the real window: a file of the user's that has
// the main window's name never stops the program from starting, and a save never writes over
// the program's own files.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "gui/qt_front_end.h"
#include "runtime/matfile/matfile.h"
#include "runtime/world.h"
#include "support/temp_folder.h"
#include "support/window_data.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using graphics::Handle;
using graphics::ObjectType;

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder holding copies of the program's companion files, as the build folder does.
struct ProgramFolder {
    testing::TempFolder folder;
    explicit ProgramFolder(const char* name, testing::TempFolder::Enter enter)
        : folder(name, enter) {
        for (const char* file : {"quillmere.mat", "SaveLoad_Fig.mat"}) {
            fs::copy_file(fs::path(QM_BIN_DIR) / file, folder.path() / file);
        }
    }
    fs::path path() const { return fs::canonical(folder.path()); }
};

// One start of the program in this process, as main() makes it, with its program folder.
struct Program {
    std::ostringstream out;
    gui::QtFrontEnd frontEnd;
    World world{out, frontEnd};

    explicit Program(const fs::path& programDir) {
        frontEnd.attach(world.graphics);
        world.programDir = programDir;
        app::registerFunctionTable(world);
    }
    ~Program() {
        for (Handle f : world.graphics.figures()) world.graphics.close(f);
        QCoreApplication::processEvents();
    }

    // Starts as main() does, looks at the main window during the wait and closes it.
    struct Start {
        int status = -1;
        std::size_t controls = 0;
        std::string fileName;
    };
    Start run() {
        Start start;
        QTimer::singleShot(0, [&] {
            const std::vector<Handle> open = world.graphics.figures();
            if (open.empty()) return;
            for (Handle h : world.graphics.object(open.front()).children()) {
                start.controls += world.graphics.object(h).type() == ObjectType::Control;
            }
            start.fileName = world.graphics.get(open.front(), "FileName").text();
            for (Handle f : open) frontEnd.widget(f)->close();
        });
        start.status = app::runProgram(world, {});
        return start;
    }
};

// A parameter set as Save writes it, under the main window's companion file's name.
void writeParameterSet(const fs::path& file) {
    matfile::save(file, {{"param", Value::cellRow({Value::text("IDLE"), Value::empty(),
                                                   Value::empty(), Value::empty()})},
                         {"tmax", Value::text("1.5")},
                         {"tsteps", Value::text("150")},
                         {"xmax", Value::text("1")},
                         {"xintv", Value::text("100")},
                         {"CONT", Value::scalar(1)}});
}

TEST(CompanionFiles, AFileOfTheUsersNamedLikeTheProgramsDoesNotStopTheStart) {
    const ProgramFolder program("window_gui_program", testing::TempFolder::Enter::No);
    const std::string ownFileName =
        matfile::load(program.path() / "quillmere.mat").get("mat1").text();
    struct Case {
        const char* name;
        void (*write)(const fs::path& work);
        bool built;
        const char* fileName;  // null: the program's own file's
    };
    const std::vector<Case> cases = {
        {"a parameter set saved as quillmere",
         [](const fs::path& work) { writeParameterSet(work / "quillmere.mat"); }, true, nullptr},
        {"a file that is no MAT-file",
         [](const fs::path& work) { std::ofstream(work / "quillmere.mat") << "notes"; }, true,
         nullptr},
        {"an empty file", [](const fs::path& work) { std::ofstream(work / "quillmere.mat"); },
         true, nullptr},
        {"a companion file of the user's own",
         [](const fs::path& work) {
             std::vector<matfile::Variable> variables =
                 matfile::load(fs::path(QM_BIN_DIR) / "quillmere.mat").variables();
             for (auto& v : variables) {
                 if (v.first == "mat1") v.second = Value::text("the user's own");
             }
             matfile::save(work / "quillmere.mat", variables);
         },
         true, "the user's own"},
        {"a companion file without mat3",
         [](const fs::path& work) { testing::writeWindowDataWithout(work, "mat3"); }, false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder work("window_gui_work", testing::TempFolder::Enter::Yes);
        c.write(work.path());
        Program started(program.path());
        const Program::Start start = started.run();
        EXPECT_EQ(start.status, 1);  // the main window's handle, or the failure's status
        if (c.built) {
            EXPECT_EQ(started.out.str(), "");
            EXPECT_EQ(start.controls, 33u);
            EXPECT_EQ(start.fileName, c.fileName != nullptr ? c.fileName : ownFileName);
        } else {
            EXPECT_NE(started.out.str().find("mat3"), std::string::npos) << started.out.str();
            EXPECT_EQ(start.controls, 0u);
        }
    }
}

// Started in the folder of the program, as from the build folder: its own files are listed in
// the Save dialog, and picking one and pressing OK is refused with a message in a dialog.
TEST(CompanionFiles, ASaveOverTheProgramsOwnFilesIsRefused) {
    const ProgramFolder program("window_gui_own", testing::TempFolder::Enter::Yes);
    const std::string ownMain = bytesOf(program.path() / "quillmere.mat");
    const std::string ownDialog = bytesOf(program.path() / "SaveLoad_Fig.mat");
    {
        Program started(program.path());
        graphics::Graphics& g = started.world.graphics;
        const Handle window = started.world.program.call("quillmere", {}, 1).at(0).scalarValue();
        started.world.program.call("Default", {}, 0);
        QCoreApplication::processEvents();
        const auto find = [&](Handle in, const char* tag) {
            const std::vector<Handle> found = g.findobj(in, "Tag", Value::text(tag));
            return found.size() == 1 ? found.front() : Handle(0);
        };
        struct Case {
            const char* pick;  // an entry of the file list, or null
            const char* type;  // a name typed, or null
            std::string file;  // the file the save would write
        };
        const std::vector<Case> cases = {
            {"quillmere.mat", nullptr, "quillmere.mat"},
            {"SaveLoad_Fig.mat", nullptr, "SaveLoad_Fig.mat"},
            {nullptr, "quillmere", "quillmere.mat"},  // ".mat" is added
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file);
            started.frontEnd.menuAction(find(window, "uimenu1"))->trigger();
            QCoreApplication::processEvents();
            const std::vector<Handle> dialogs = g.findobj(0, "Tag", Value::text("Fig_saveload"));
            ASSERT_EQ(dialogs.size(), 1u);
            const Handle d = dialogs.front();
            auto* files = qobject_cast<QListWidget*>(started.frontEnd.widget(find(d, "Listbox_files")));
            auto* name = qobject_cast<QLineEdit*>(started.frontEnd.widget(find(d, "EditText_file")));
            auto* ok = qobject_cast<QPushButton*>(started.frontEnd.widget(find(d, "Pushbutton_ok")));
            ASSERT_TRUE(files && name && ok);
            if (c.pick != nullptr) {
                const QList<QListWidgetItem*> entries = files->findItems(c.pick, Qt::MatchExactly);
                ASSERT_EQ(entries.size(), 1);
                emit files->itemClicked(entries.front());
            } else {
                name->setFocus();
                QTest::keyClicks(name, c.type);
                QTest::keyClick(name, Qt::Key_Return);
            }
            QTest::mouseClick(ok, Qt::LeftButton);
            QCoreApplication::processEvents();

            // The file dialog stays open, and a dialog says why.
            EXPECT_TRUE(g.exists(d));
            const std::vector<Handle> errors =
                g.findobj(0, "Tag", Value::text("Msgbox_Error Dialog"));
            ASSERT_EQ(errors.size(), 1u);
            auto* message =
                qobject_cast<QLabel*>(started.frontEnd.widget(find(errors.front(), "MessageBox")));
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(message->text().toStdString(),
                      "Unable to write file '" + (program.path() / c.file).string() +
                          "': it is the program's own window-data file, from which it builds " +
                          (c.file == "quillmere.mat" ? "its main window at every start"
                                                     : "its Save and Load dialog") +
                          "; save under another name or in another folder.");
            g.close(errors.front());
            g.close(d);
        }
        // A name of the user's own in the same folder saves.
        started.world.program.call("Save_Population_Data",
                                   {Value::text((program.path() / "mine.mat").string())}, 0);
        EXPECT_TRUE(fs::exists(program.path() / "mine.mat"));
    }
    EXPECT_EQ(bytesOf(program.path() / "quillmere.mat"), ownMain);
    EXPECT_EQ(bytesOf(program.path() / "SaveLoad_Fig.mat"), ownDialog);
    // And the next start builds the window.
    Program again(program.path());
    const Program::Start start = again.run();
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.controls, 33u);
    EXPECT_EQ(again.out.str(), "");
}

}  // namespace
}  // namespace qm

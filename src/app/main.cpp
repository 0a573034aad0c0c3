// The program: Qt's application object, the Qt front end, the world, the function table, and
// the start-up of the main window; the exit status is the main window's handle number.
#include <QApplication>
#include <QCoreApplication>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/program.h"
#include "engine/memory_guard.h"
#include "gui/graphics_start.h"
#include "gui/qt_front_end.h"

namespace {

// Qt wants a private runtime folder (0700, ours). When the one given is missing or unusable,
// point Qt at a private folder of our own rather than let it complain or refuse.
void ensureRuntimeFolder() {
    namespace fs = std::filesystem;
    auto usable = [](const char* dir) {
        struct stat st {};
        return dir != nullptr && *dir != '\0' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
               st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
    };
    if (usable(std::getenv("XDG_RUNTIME_DIR"))) return;
    std::error_code ec;
    const fs::path own = fs::temp_directory_path(ec) / ("runtime-" + std::to_string(::getuid()));
    fs::create_directories(own, ec);
    ::chmod(own.c_str(), 0700);
    if (usable(own.c_str())) ::setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
}

std::filesystem::path programFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    return QCoreApplication::applicationDirPath().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    qm::engine::allocateFromOneArena();
    ensureRuntimeFolder();
    // Qt takes its own options (-platform, -style, ...) out of argv; every word left is an
    // input of quillmere. A graphics start that fails ends the program with the start-up's
    // report, before any word is looked at.
    const std::unique_ptr<QApplication> application =
        qm::gui::startGraphics(argc, argv, [](const std::string& message) {
            qm::writeErrorReport(std::cout, qm::RuntimeError(message));
        });
    std::cout << std::unitbuf;
    const std::vector<std::string> words(argv + 1, argv + argc);

    qm::gui::QtFrontEnd frontEnd;
    qm::World world(std::cout, frontEnd);
    frontEnd.attach(world.graphics);
    world.programDir = programFolder();
    try {
        qm::app::registerFunctionTable(world);
    } catch (const std::exception& e) {
        // A failed registration ends the start-up as a failure of quillmere would.
        qm::writeErrorReport(std::cout, qm::RuntimeError(e.what()));
        return 1;
    }
    return qm::app::runProgram(world, words);
}

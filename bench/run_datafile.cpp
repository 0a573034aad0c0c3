// run_datafile IN.mat OUT.mat: a population data file run headless from start to finish.
//
// Builds the main window without a screen, loads IN through Load_Population_Data, runs the
// callback "Start_quillmere" to its finish, saves through Save_Population_Data to OUT, and prints
// as its last line "run seconds: S", the wall time of the Start command alone. A run-time error
// on the way is reported as the program reports one, and the exit status is then 1. So is a file
// saved during a run: its run status "ACTIVE" makes Start do nothing, so nothing runs and OUT is
// not written.
// A tool for benchmarks and tests, not part of the program.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <new>
#include <stdexcept>
#include <system_error>

#include "app/program.h"
#include "engine/memory_guard.h"
#include "runtime/graphics/graphics.h"
#include "runtime/world.h"
#include "shell/window.h"

namespace {

// The loaded file gives Start nothing to do.
class NotStarted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool isActive(const qm::Value& state) {
    if (!state.isCell() || state.numel() < 1) return false;
    const qm::Value& status = state.cellAt(1);
    return status.isChar() && status.rows() == 1 && status.text() == "ACTIVE";
}

// The companion window-data files lie beside the programs.
std::filesystem::path programFolder(const char* argv0) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    return std::filesystem::absolute(argv0, ec).parent_path();
}

double runSeconds(qm::World& world, const char* in, const char* out) {
    qm::app::registerFunctionTable(world);
    world.program.call("quillmere", {}, 1);
    world.program.call("Load_Population_Data", {qm::Value::text(in)}, 0);
    if (isActive(qm::shell::readState(world, qm::shell::mainWindow(world)))) {
        throw NotStarted(std::string("The run did not start: ") + in + " was saved while a "
                         "simulation ran, and its run status \"ACTIVE\" makes Start do nothing "
                         "until Stop is pressed. Nothing was saved to " + out + ".");
    }

    const auto start = std::chrono::steady_clock::now();
    world.evaluator.execute("Start_quillmere", qm::Reach::Command);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    world.program.call("Save_Population_Data", {qm::Value::text(out)}, 0);
    return elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: run_datafile IN.mat OUT.mat\n";
        return 2;
    }
    qm::engine::allocateFromOneArena();
    std::cout << std::unitbuf;
    qm::graphics::HeadlessFrontEnd frontEnd;
    qm::World world(std::cout, frontEnd);
    world.programDir = programFolder(argv[0]);
    try {
        const double seconds = runSeconds(world, argv[1], argv[2]);
        std::cout << "run seconds: " << std::fixed << std::setprecision(6) << seconds << '\n';
    } catch (const NotStarted& notStarted) {
        std::cout << notStarted.what() << '\n';
        return 1;
    } catch (const qm::RuntimeError& error) {
        qm::writeErrorReport(std::cout, error);
        return 1;
    } catch (const std::bad_alloc&) {
        qm::writeErrorReport(std::cout, qm::RuntimeError("Out of memory."));
        return 1;
    } catch (const std::exception& e) {
        qm::writeErrorReport(std::cout, qm::RuntimeError(e.what()));
        return 1;
    }
    return 0;
}

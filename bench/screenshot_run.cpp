// screenshot_run STEPS OUT.png [SAVED.mat]: the main window after a run of the Default
// parameter set with STEPS time steps, as the user sees it, grabbed into OUT.png (the offscreen
// platform unless another is chosen); then, when SAVED.mat is given, the parameter set with its
// results saved there. Prints the seconds of the run and of the save, the longest time in each
// that the window did not answer (a timer asks every 10 ms, as a user's clicks would), and the
// seconds of painting the finished window.
// A tool for the screenshots in docs/, not part of the program.
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>

#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include "app/program.h"
#include "gui/qt_front_end.h"
#include "qt_environment.h"
#include "runtime/world.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `command` while a timer asks the window every 10 ms, and prints how long it took and
// the longest time the window did not answer.
template <typename Command>
void answering(const char* what, Command command) {
    const auto start = std::chrono::steady_clock::now();
    auto answered = start;
    double longest = 0;
    QTimer ping;
    QObject::connect(&ping, &QTimer::timeout, [&] {
        longest = std::max(longest, secondsSince(answered));
        answered = std::chrono::steady_clock::now();
    });
    ping.start(10);
    command();
    ping.stop();
    longest = std::max(longest, secondsSince(answered));
    std::cout << what << " seconds: " << std::fixed << std::setprecision(3) << secondsSince(start)
              << ", longest without an answer: " << longest << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: screenshot_run STEPS OUT.png [SAVED.mat]\n";
        return 2;
    }
    prepareQtEnvironment();
    QApplication application(argc, argv);
    qm::gui::QtFrontEnd frontEnd;
    qm::World world(std::cout, frontEnd);
    frontEnd.attach(world.graphics);
    world.programDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    try {
        qm::app::registerFunctionTable(world);
        const qm::graphics::Handle window =
            world.program.call("quillmere", {}, 1).at(0).scalarValue();
        world.program.call("Default", {}, 0);
        const qm::graphics::Handle steps =
            world.graphics.findobj(window, "Tag", qm::Value::text("EditText_number_of_time_steps"))
                .at(0);
        world.graphics.set(steps, "String", qm::Value::text(argv[1]));
        QCoreApplication::processEvents();

        answering("run", [&] { world.evaluator.execute("Start_quillmere", qm::Reach::Command); });

        const auto painting = std::chrono::steady_clock::now();
        const QPixmap picture = frontEnd.widget(window)->grab();
        std::cout << "paint seconds: " << secondsSince(painting) << '\n';
        if (!picture.save(QString::fromLocal8Bit(argv[2]))) {
            std::cerr << "cannot write " << argv[2] << '\n';
            return 1;
        }
        if (argc == 4) {
            answering("save", [&] {
                world.program.call("Save_Population_Data", {qm::Value::text(argv[3])}, 0);
            });
        }
    } catch (const std::exception& e) {
        qm::writeErrorReport(std::cout, qm::RuntimeError(e.what()));
        return 1;
    }
    return 0;
}

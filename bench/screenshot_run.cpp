// screenshot_run STEPS OUT.png [TAG=TEXT ...] [save=SAVED.mat]: the main window after a run of
// the Default parameter set with STEPS time steps, each TEXT entered into the field with that
// Tag before (EditText_inflow=1+sin(3000*t), say), as the user sees it, grabbed into OUT.png
// (the offscreen platform unless another is chosen); then, when SAVED.mat is given, the
// parameter set with its results saved there. Prints the seconds of the run and of the save, the
// longest time in each that the window did not answer (a timer asks every 10 ms, as a user's
// clicks would), and the seconds of painting the finished window.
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
    if (argc < 3) {
        std::cerr << "usage: screenshot_run STEPS OUT.png [TAG=TEXT ...] [save=SAVED.mat]\n";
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
        // As the user enters a text: the field's String, then its callback.
        auto enter = [&](const std::string& tag, const std::string& text) {
            const qm::graphics::Handle field =
                world.graphics.findobj(window, "Tag", qm::Value::text(tag)).at(0);
            world.graphics.set(field, "String", qm::Value::text(text));
            world.graphics.dispatchCallback(field);
        };
        enter("EditText_number_of_time_steps", argv[1]);
        std::string saved;
        for (int k = 3; k < argc; ++k) {
            const std::string word = argv[k];
            const std::size_t equals = word.find('=');
            if (equals == std::string::npos) continue;
            if (word.substr(0, equals) == "save") {
                saved = word.substr(equals + 1);
            } else {
                enter(word.substr(0, equals), word.substr(equals + 1));
            }
        }
        QCoreApplication::processEvents();

        answering("run", [&] { world.evaluator.execute("Start_quillmere", qm::Reach::Command); });

        const auto painting = std::chrono::steady_clock::now();
        const QPixmap picture = frontEnd.widget(window)->grab();
        std::cout << "paint seconds: " << secondsSince(painting) << '\n';
        if (!picture.save(QString::fromLocal8Bit(argv[2]))) {
            std::cerr << "cannot write " << argv[2] << '\n';
            return 1;
        }
        if (!saved.empty()) {
            answering("save", [&] {
                world.program.call("Save_Population_Data", {qm::Value::text(saved)}, 0);
            });
        }
    } catch (const std::exception& e) {
        qm::writeErrorReport(std::cout, qm::RuntimeError(e.what()));
        return 1;
    }
    return 0;
}

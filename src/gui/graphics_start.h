// The graphics start: Qt's application object, built so that a platform that Qt cannot start
// (no display, an unknown platform plugin) is reported instead of aborting the process.
//
// Qt gives up on its platform with a fatal message and then aborts, from inside the
// QApplication constructor; nothing can be caught there. So while the application object is
// being built, a message handler watches for that fatal message: it explains the failure in
// the user's words, hands the explanation over to be reported, and ends the process with
// status 1 before Qt can abort. Letting Qt try, rather than guessing beforehand from the
// environment, refuses no start that Qt could make.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;

namespace qm::gui {

// What explains a failed start, gathered once it has failed.
struct GraphicsStartFacts {
    // The platforms asked for, in order: the command line's -platform, else QT_QPA_PLATFORM
    // (a list separated by ";", each name without its ":options"). Empty: Qt's own default.
    std::vector<std::string> requested;
    bool requestedOnCommandLine = false;
    std::vector<std::string> installed;  // the platform plugins that Qt can find
    std::string display;                 // DISPLAY
    std::string waylandDisplay;          // WAYLAND_DISPLAY
    std::string qtMessage;               // the first line of what Qt said when it gave up
};

// Why the graphics could not start, as one sentence for the user.
std::string graphicsStartFailure(const GraphicsStartFacts& facts);

// The platforms that `argv` (before Qt has taken its options out) and the environment ask for.
std::vector<std::string> requestedPlatforms(int argc, char** argv, bool* onCommandLine);

// Builds the application object from the command line; Qt takes its own options out of argv.
// When Qt cannot start its platform, `onFailure` gets the message ("The graphics could not
// start: ...") and the process then ends with status 1; it never returns in that case.
std::unique_ptr<QApplication> startGraphics(
    int& argc, char** argv, std::function<void(const std::string& message)> onFailure);

}  // namespace qm::gui

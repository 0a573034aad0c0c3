/*
 * Builds the Qt application and turns a fatal Qt message during its construction into one readable
 * sentence. startGraphics works out which platforms were requested, then routes Qt's messages
 * through watchStart while the constructor runs. On a fatal message watchStart adds the installed
 * plugins and the display variables to those facts, hands the text from graphicsStartFailure to
 * the caller's callback and ends the process with status 1. The handler reaches the running start
 * through the file-level pointer watch, so only one start can be watched at a time.
 */
#include "gui/graphics_start.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>

namespace qm::gui {

namespace {

// An unset variable and an empty one both come back as "", so the display checks need only
// empty().
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string lower(std::string s) {
    for (char& c : s) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char may hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// "wayland;xcb:option=1" -> wayland, xcb: the platforms Qt tries in turn, without options.
std::vector<std::string> platformNames(const std::string& list) {
    std::vector<std::string> names;
    std::size_t begin = 0;
    // For "wayland;xcb:option=1" (20 characters) the first pass ends at 7 and the second, finding
    // no further semicolon, at 20; begin then becomes 21 and the loop stops. An empty list makes
    // one pass, whose empty name is dropped.
    while (begin <= list.size()) {
        std::size_t end = list.find(';', begin);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(begin, end - begin);
        name = name.substr(0, name.find(':'));
        if (!name.empty()) names.push_back(name);
        begin = end + 1;
    }
    return names;
}

// The folders in which Qt looks for platform plugins.
QStringList platformFolders() {
    QStringList folders;
    const QString own = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH");
    // This variable names the plugin folder itself, whereas the paths below are plugin roots and
    // need "/platforms" appended.
    if (!own.isEmpty()) folders << own;
    const QStringList paths =
        qEnvironmentVariable("QT_PLUGIN_PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts);
    for (const QString& path : paths) folders << path + "/platforms";
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms";
    return folders;
}

// The names of the platform plugins installed, as Qt matches them: without regard to case.
// Read from each plugin's metadata, which does not load the plugin.
std::vector<std::string> installedPlatforms() {
    std::vector<std::string> keys;
    for (const QString& folder : platformFolders()) {
        const QDir dir(folder);
        for (const QString& file : dir.entryList(QDir::Files)) {
            const QJsonObject meta =
                QPluginLoader(dir.filePath(file)).metaData().value("MetaData").toObject();
            for (const QJsonValue key : meta.value("Keys").toArray()) {
                const std::string name = lower(key.toString().toStdString());
                // The same plugin may lie in several folders; its name is kept once.
                if (!name.empty() && std::find(keys.begin(), keys.end(), name) == keys.end()) {
                    keys.push_back(name);
                }
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// "a", "a and b", "a, b and c" (or with another last joint).
std::string listed(const std::vector<std::string>& names, const char* last = " and ") {
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) {
        // The last joint is chosen first, so two names get it alone, while three get a comma and
        // then the last joint.
        if (k > 0) text += k + 1 == names.size() ? last : ", ";
        text += names[k];
    }
    return text;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The start being watched: what the fatal message needs to explain itself and to be reported.
struct StartWatch {
    QtMessageHandler previous = nullptr;
    std::function<void(const std::string&)> onFailure;
    GraphicsStartFacts facts;
};
// Points at a local of startGraphics, so it must be null again before that function returns.
StartWatch* watch = nullptr;

void watchStart(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (watch == nullptr) return;
    // Every message, fatal or not, still reaches the earlier handler first, so the usual output is
    // kept.
    if (watch->previous != nullptr) watch->previous(type, context, message);
    if (type != QtFatalMsg) return;
    // Qt aborts as soon as this returns: explain, report and end here.
    GraphicsStartFacts facts = watch->facts;
    // Only the first line is kept, since the text is quoted inside a single sentence.
    facts.qtMessage = message.section('\n', 0, 0).trimmed().toStdString();
    facts.installed = installedPlatforms();
    facts.display = environment("DISPLAY");
    facts.waylandDisplay = environment("WAYLAND_DISPLAY");
    if (watch->onFailure) watch->onFailure(graphicsStartFailure(facts));
    // _Exit need not flush the stdio buffers, so pending output could be lost without this.
    std::fflush(nullptr);
    // Not exit(): the application object is half built, and nothing may be torn down now.
    std::_Exit(1);
}

}  // namespace

std::string graphicsStartFailure(const GraphicsStartFacts& facts) {
    std::vector<std::string> missing;
    for (const std::string& name : facts.requested) {
        // Installed names are expected in lower case; the message keeps the spelling that was
        // requested.
        if (std::find(facts.installed.begin(), facts.installed.end(), lower(name)) ==
            facts.installed.end()) {
            missing.push_back("\"" + name + "\"");
        }
    }
    const std::string start = "The graphics could not start: ";
    // Holds only when every requested platform is absent. With "foo;xcb" requested and xcb
    // installed, one of two is missing, so the cause is sought in the displays below. The empty
    // test stops 0 == 0 from matching when nothing was requested.
    if (!facts.requested.empty() && missing.size() == facts.requested.size()) {
        const std::string where = facts.requestedOnCommandLine
                                      ? "with -platform on the command line"
                                      : "by the environment variable QT_QPA_PLATFORM";
        std::string text = start + "there is no graphics platform " + listed(missing, " or ") +
                           ", as asked for " + where + "; ";
        if (facts.installed.empty()) return text + "no graphics platform is installed.";
        return text + "the platforms installed are " + listed(facts.installed) + ".";
    }
    // Without a request Qt starts its default platform, which on this system is X11 (xcb).
    bool x11 = facts.requested.empty(), wayland = false;
    for (const std::string& name : facts.requested) {
        x11 = x11 || startsWith(lower(name), "xcb");
        wayland = wayland || startsWith(lower(name), "wayland");
    }
    // True also when X11 was not requested, so the two flags together mean that no requested
    // display system has a display. The extra (x11 || wayland) below keeps a request such as
    // "offscreen" out of that case.
    const bool noX11 = !x11 || facts.display.empty();
    const bool noWayland = !wayland || facts.waylandDisplay.empty();
    if ((x11 || wayland) && noX11 && noWayland) {
        const std::string unset = x11 && wayland ? "DISPLAY and WAYLAND_DISPLAY are both empty"
                                  : x11          ? "the environment variable DISPLAY is empty"
                                                 : "the environment variable WAYLAND_DISPLAY is "
                                                   "empty";
        return start + "no display is set (" + unset + ").";
    }
    if (x11 && !facts.display.empty()) {
        return start + "the display \"" + facts.display + "\" cannot be opened.";
    }
    if (wayland && !facts.waylandDisplay.empty()) {
        return start + "the Wayland display \"" + facts.waylandDisplay + "\" cannot be opened.";
    }
    // Reached only when neither an xcb nor a wayland platform was requested, so Qt's own words are
    // the best explanation left.
    const std::string platform = facts.requested.empty() ? "default" : facts.requested.front();
    return start + "the graphics platform \"" + platform + "\" did not start (" +
           (facts.qtMessage.empty() ? std::string("no reason given") : facts.qtMessage) + ").";
}

std::vector<std::string> requestedPlatforms(int argc, char** argv, bool* onCommandLine) {
    std::string fromCommandLine;
    bool given = false;
    // The bound leaves a value after the option, so a trailing "-platform" is ignored; ++k then
    // skips that value, which is not read as an option itself.
    for (int k = 1; k + 1 < argc; ++k) {
        // Qt reads "--platform" as "-platform"; the last one given counts.
        if (std::strcmp(argv[k], "-platform") == 0 || std::strcmp(argv[k], "--platform") == 0) {
            fromCommandLine = argv[++k];
            given = true;
        }
    }
    if (onCommandLine != nullptr) *onCommandLine = given;
    return platformNames(given ? fromCommandLine : environment("QT_QPA_PLATFORM"));
}

std::unique_ptr<QApplication> startGraphics(
    int& argc, char** argv, std::function<void(const std::string& message)> onFailure) {
    StartWatch start;
    // Read before QApplication is constructed, because its constructor removes the options it
    // recognises from argv.
    start.facts.requested = requestedPlatforms(argc, argv, &start.facts.requestedOnCommandLine);
    start.onFailure = std::move(onFailure);
    // Set before the handler is installed and cleared after the old one is restored, so the
    // handler finds the facts throughout the construction.
    watch = &start;
    start.previous = qInstallMessageHandler(watchStart);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(start.previous);
    watch = nullptr;
    return application;
}

}  // namespace qm::gui

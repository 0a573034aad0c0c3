// The program as a process in a real X server with a window manager (Xvfb and openbox), driven
// as a user drives it (xdotool moves the pointer, clicks and types): the main window closed with
// Alt+F4, which the window manager turns into its close request to the program.
//
// Every wait is bounded; whatever the test started is ended by its process id.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/matfile/matfile.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kProgram = fs::path(QM_BIN_DIR) / "quillmere";

// A program found on the PATH; empty when there is none.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path == nullptr ? "" : path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// A process this test started, ended (SIGTERM, then SIGKILL) when it has not ended by itself.
class Child {
public:
    // Runs `argv` with `environment` added, standard output and standard error into `out` (or
    // /dev/null), from `folder` (or here); `keepFd` stays open in the child. Everything the child needs is made
    // before the fork: after it, the child of a process with threads calls only what is safe.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
          const fs::path& out = {}, const fs::path& folder = {}, int keepFd = -1,
          const fs::path& err = {}) {
        std::vector<std::string> settings;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string setting = *e;
            if (!environment.contains(setting.substr(0, setting.find('=')))) {
                settings.push_back(setting);
            }
        }
        for (const auto& [name, value] : environment) settings.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& setting : settings) envp.push_back(setting.data());
        envp.push_back(nullptr);
        std::vector<std::string> words = argv;
        std::vector<char*> args;
        for (std::string& word : words) args.push_back(word.data());
        args.push_back(nullptr);
        const int sink = ::open(out.empty() ? "/dev/null" : out.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int quiet = ::open(err.empty() ? "/dev/null" : err.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (sink < 0 || quiet < 0) {
            if (sink >= 0) ::close(sink);
            if (quiet >= 0) ::close(quiet);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
            ::dup2(sink, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != keepFd) ::close(fd);
            }
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(sink);
        ::close(quiet);
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit status once the process has ended within `limit`; none while it still runs.
    std::optional<int> endsWithin(std::chrono::milliseconds limit) {
        const Clock::time_point until = Clock::now() + limit;
        do {
            if (reap(WNOHANG)) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (Clock::now() < until);
        return std::nullopt;
    }
    bool running() { return pid_ > 0 && !reap(WNOHANG); }
    void end() {
        if (pid_ <= 0 || reap(WNOHANG)) return;
        ::kill(pid_, SIGTERM);
        if (!endsWithin(std::chrono::milliseconds(3000))) {
            ::kill(pid_, SIGKILL);
            reap(0);
        }
    }

private:
    bool reap(int options) {
        if (reaped_) return true;
        int raw = 0;
        if (::waitpid(pid_, &raw, options) != pid_) return false;
        reaped_ = true;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

std::string slurp(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One X server with a window manager, for the length of a test; `folder` takes what they write.
class Desktop {
public:
    explicit Desktop(const fs::path& folder) : folder_(folder) {
        int channel[2];
        if (::pipe(channel) != 0) return;
        // Xvfb writes the number of a free display to the descriptor given once it takes
        // connections.
        server_.emplace(std::vector<std::string>{onPath("Xvfb"), "-displayfd",
                                                 std::to_string(channel[1]), "-screen", "0",
                                                 "1280x1024x24", "-nolisten", "tcp"},
                        std::map<std::string, std::string>{}, fs::path(), fs::path(), channel[1],
                        folder_ / "xvfb.txt");
        ::close(channel[1]);
        std::string number;
        char c = 0;
        while (::read(channel[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(channel[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        // The window manager is in charge once it has announced itself on the root window; one
        // that ends before is started again, twice at most.
        const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
        for (int start = 0; start < 3 && !ready() && Clock::now() < until; ++start) {
            manager_.emplace(std::vector<std::string>{onPath("openbox")},
                             std::map<std::string, std::string>{{"DISPLAY", display_}},
                             folder_ / "openbox.txt", fs::path(), -1, folder_ / "openbox.txt");
            while (!ready() && manager_->running() && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    const std::string& display() const { return display_; }
    bool ready() const {
        return !display_.empty() &&
               run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    }
    // Why the desktop is not ready: what its programs wrote.
    std::string trouble() {
        if (display_.empty()) return "Xvfb took no display: " + slurp(folder_ / "xvfb.txt");
        return "on " + display_ + ", openbox " +
               (manager_ && manager_->running() ? "runs" : "has ended") + " and wrote \"" +
               slurp(folder_ / "openbox.txt") + "\"; Xvfb wrote \"" +
               slurp(folder_ / "xvfb.txt") + "\"";
    }
    // xdotool with these words on this display; what it wrote.
    std::string xdotool(const std::string& words) const { return run("xdotool " + words); }

private:
    // A command line run on this display, bounded to 60 s; what it wrote.
    std::string run(const std::string& command) const {
        const std::string line = "export DISPLAY=" + display_ + "; timeout 60 " + command +
                                 " 2>/dev/null";
        std::string out;
        if (FILE* pipe = ::popen(line.c_str(), "r")) {
            std::array<char, 4096> buffer{};
            for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
                out.append(buffer.data(), n);
            }
            ::pclose(pipe);
        }
        return out;
    }

private:
    fs::path folder_;
    std::optional<Child> server_;
    std::optional<Child> manager_;
    std::string display_;
};

// The centre of a control placed at `position` (normalized [left bottom width height]) in the
// client area of a window of `width` by `height` pixels whose menu bar takes its top, the
// client area being `clientHeight` high.
std::string centre(const std::vector<double>& position, int width, int height, int clientHeight) {
    const double x = (position[0] + position[2] / 2) * width;
    const double y = height - (position[1] + position[3] / 2) * clientHeight;
    return std::to_string(std::lround(x)) + " " + std::to_string(std::lround(y));
}

std::vector<double> positionIn(const qm::matfile::Contents& data, const std::string& name) {
    const auto numbers = data.get(name).numbers();
    return {numbers.begin(), numbers.end()};
}

// Default, 200,000 time steps, Start; a second into the run, Alt+F4 on the main window. The
// program ends at once, with the run's error on standard output and the main window's handle
// as its status; no dialog is left to keep it going.
TEST(WindowManager, AltF4DuringARunEndsTheProgram) {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop"}) {
        ASSERT_FALSE(onPath(tool).empty())
            << tool << " is missing: scripts/install-deps.sh installs it";
    }
    constexpr std::chrono::milliseconds kEndsWithin{5000};
    // The client area of the main window, as the program makes it.
    constexpr int kClientHeight = 648;
    const std::vector<double> numberOfTimeSteps = {0.75933, 0.729605, 0.185044, 0.0275802};
    const qm::matfile::Contents data = qm::matfile::load(fs::path(QM_BIN_DIR) / "quillmere.mat");
    const std::vector<double> start = positionIn(data, "mat9");
    const std::vector<double> defaults = positionIn(data, "mat15");

    qm::testing::TempFolder folder("app_window_manager");
    Desktop desktop(folder.path());
    ASSERT_TRUE(desktop.ready()) << "no X server with a window manager: " << desktop.trouble();
    const fs::path outFile = folder.path() / "stdout.txt";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    Child program({kProgram.string()},
                  {{"DISPLAY", desktop.display()},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"XDG_RUNTIME_DIR", runtime != nullptr ? runtime : ""},
                   // A sanitizer build: Qt's caches live until the process ends.
                   {"ASAN_OPTIONS", "detect_leaks=0"}},
                  outFile, folder.path());
    ASSERT_TRUE(program.started());

    std::istringstream found(desktop.xdotool("search --sync --onlyvisible --name '^Figure 1$'"));
    std::string window;
    found >> window;
    ASSERT_FALSE(window.empty()) << "the main window never showed";
    // The window shows before it has taken its whole size (its menu bar above the client area):
    // its geometry is read until it has, for some seconds at most.
    int width = 0, height = 0;
    const auto sizeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::istringstream geometry(desktop.xdotool("getwindowgeometry --shell " + window));
        for (std::string line; std::getline(geometry, line);) {
            if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
            if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
        }
        if (height > kClientHeight) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < sizeDeadline);
    ASSERT_GT(height, kClientHeight) << "the main window is not as the program makes it";
    auto click = [&](const std::vector<double>& position) {
        desktop.xdotool("mousemove --window " + window + " " +
                        centre(position, width, height, kClientHeight) + " click 1");
    };
    click(defaults);
    click(numberOfTimeSteps);
    desktop.xdotool("key ctrl+a type 200000");
    desktop.xdotool("key Return");
    click(start);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(program.running()) << "the program ended before the close";

    desktop.xdotool("windowactivate --sync " + window + " key alt+F4");
    const std::optional<int> status = program.endsWithin(kEndsWithin);
    if (!status) {
        std::string open;
        std::istringstream windows(desktop.xdotool("search --onlyvisible --name ."));
        for (std::string w; windows >> w;) {
            std::string name = desktop.xdotool("getwindowname " + w);
            if (!name.empty() && name.back() == '\n') name.pop_back();
            open += " \"" + name + "\"";
        }
        ADD_FAILURE() << "the program still runs; its windows:" << open;
        program.end();
    }
    EXPECT_EQ(status, std::optional<int>(1));
    EXPECT_EQ(slurp(outFile),
              "RuntimeError\n"
              "Exception!  File: runtime/functions.cpp, Line: 1\n"
              "    The main window was closed during the run; the run ends without storing its "
              "results.\n");
}

}  // namespace

// Runs a piece of a test in a forked child process, for what must not touch the test program
// itself: a lowered limit, dropped privileges. The child writes its answer back through a pipe.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace qm::testing {

struct ChildResult {
    bool started = false;  // false: no pipe or no child process could be made
    std::string answer;    // what `body` returned
    int signal = 0;        // the signal that ended the child, 0 when it exited
};

inline ChildResult inChildProcess(const std::function<std::string()>& body) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return {};
    }
    if (child == 0) {
        ::close(channel[0]);
        const std::string answer = body();
        const ssize_t ignored = ::write(channel[1], answer.data(), answer.size());
        static_cast<void>(ignored);
        ::_exit(0);
    }
    ::close(channel[1]);
    ChildResult result{true, {}, 0};
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        result.answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    return result;
}

}  // namespace qm::testing

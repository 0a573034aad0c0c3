#include "runtime/matfile/bounded_lock.h"

#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qm::matfile {

namespace {

// The system has no wait for a lock with a time limit: a timer wakes the waiting thread out of
// its wait at short intervals, by a signal that reaches only that thread and only while it
// waits, so that it can look at the time.
constexpr long kTickNanoseconds = 25'000'000;

int wakeSignal() { return SIGRTMAX - 2; }

void ignoreWake(int) {}

// Without SA_RESTART, so that a wait ends with EINTR when the signal comes.
bool wakeHandlerInstalled() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = ignoreWake;
        sigemptyset(&action.sa_mask);
        return ::sigaction(wakeSignal(), &action, nullptr) == 0;
    }();
    return installed;
}

class WakeTimer {
public:
    WakeTimer() {
        sigemptyset(&signal_);
        sigaddset(&signal_, wakeSignal());
        if (!wakeHandlerInstalled() ||
            ::pthread_sigmask(SIG_BLOCK, &signal_, &previous_) != 0) {
            return;
        }
        masked_ = true;
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = wakeSignal();
        event._sigev_un._tid = ::gettid();
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
        const itimerspec every{{0, kTickNanoseconds}, {0, kTickNanoseconds}};
        running_ = ::timer_settime(timer_, 0, &every, nullptr) == 0;
        if (!running_) ::timer_delete(timer_);
    }
    ~WakeTimer() {
        if (running_) ::timer_delete(timer_);
        if (!masked_) return;
        // A signal still on its way is taken back here, so that it never ends a call of the
        // thread that follows.
        const timespec none{0, 0};
        while (::sigtimedwait(&signal_, nullptr, &none) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    WakeTimer(const WakeTimer&) = delete;
    WakeTimer& operator=(const WakeTimer&) = delete;

    bool running() const { return running_; }

    // flock, open to the signal: -1 with EINTR when it came first.
    int waitFor(int fd, int operation) {
        ::pthread_sigmask(SIG_UNBLOCK, &signal_, nullptr);
        const int result = ::flock(fd, operation);
        const int error = errno;
        ::pthread_sigmask(SIG_BLOCK, &signal_, nullptr);
        errno = error;
        return result;
    }

private:
    sigset_t signal_;
    sigset_t previous_;
    timer_t timer_{};
    bool masked_ = false;
    bool running_ = false;
};

}  // namespace

LockResult lockUntil(int fd, int operation, LockDeadline deadline) {
    if (::flock(fd, operation | LOCK_NB) == 0) return LockResult::Taken;
    if (errno != EWOULDBLOCK && errno != EINTR) return LockResult::NotKept;
    WakeTimer timer;
    while (std::chrono::steady_clock::now() < deadline) {
        // Where no timer can be had, the lock is asked for again at the same intervals.
        const int result = timer.running()
                               ? timer.waitFor(fd, operation)
                               : ::flock(fd, operation | LOCK_NB);
        if (result == 0) return LockResult::Taken;
        if (errno != EINTR && errno != EWOULDBLOCK) return LockResult::NotKept;
        if (!timer.running()) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(kTickNanoseconds));
        }
    }
    return LockResult::TimedOut;
}

}  // namespace qm::matfile

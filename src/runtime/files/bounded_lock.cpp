#include "runtime/files/bounded_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qm::files {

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

    // A waiting call, open to the signal: -1 with EINTR when it came first.
    template <class Call>
    int waitFor(Call&& call) {
        ::pthread_sigmask(SIG_UNBLOCK, &signal_, nullptr);
        const int result = call();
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

// The two kinds of lock that programs take on files, which the system keeps apart.
enum class Kind { Whole, Record };

// One request for the lock `operation` of `kind` on the whole of `fd`, waiting or not: 0 when
// it is taken, else -1 with errno set.
int request(int fd, int operation, Kind kind, bool wait) {
    if (kind == Kind::Whole) return ::flock(fd, operation | (wait ? 0 : LOCK_NB));
    struct flock lock {};
    lock.l_type = operation == LOCK_EX ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;  // from the start, length 0: the whole file, however long it grows
    return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
}

// Whether a request failed with `error` because another holds the file (record locks say
// EACCES or EAGAIN).
bool heldByAnother(int error) {
    return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

LockResult lockOne(int fd, int operation, Kind kind, LockDeadline deadline) {
    if (request(fd, operation, kind, false) == 0) return LockResult::Taken;
    if (!heldByAnother(errno) && errno != EINTR) return LockResult::NotKept;
    WakeTimer timer;
    while (std::chrono::steady_clock::now() < deadline) {
        // Where no timer can be had, the lock is asked for again at the same intervals.
        const int result = timer.running()
                               ? timer.waitFor([&] { return request(fd, operation, kind, true); })
                               : request(fd, operation, kind, false);
        if (result == 0) return LockResult::Taken;
        if (errno != EINTR && !heldByAnother(errno)) return LockResult::NotKept;
        if (!timer.running()) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(kTickNanoseconds));
        }
    }
    return LockResult::TimedOut;
}

}  // namespace

LockResult lockUntil(int fd, int operation, LockDeadline deadline) {
    // The whole-file lock first, as every save and load takes them, so that two of them never
    // hold one kind each while they wait for the other. A lock taken before the time ran out
    // goes with the descriptor, which the caller closes.
    const LockResult whole = lockOne(fd, operation, Kind::Whole, deadline);
    if (whole == LockResult::TimedOut) return whole;
    const LockResult record = lockOne(fd, operation, Kind::Record, deadline);
    if (record == LockResult::TimedOut) return record;
    return whole == LockResult::Taken || record == LockResult::Taken ? LockResult::Taken
                                                                     : LockResult::NotKept;
}

bool lockNow(int fd, int operation) {
    bool taken = false;
    bool held = false;
    for (const Kind kind : {Kind::Whole, Kind::Record}) {
        if (request(fd, operation, kind, false) == 0) {
            taken = true;
        } else {
            held = held || heldByAnother(errno) || errno == EINTR;
        }
    }
    return taken && !held;
}

}  // namespace qm::files

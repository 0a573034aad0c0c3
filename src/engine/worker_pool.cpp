#include "engine/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <limits>

#include "engine/spin.h"

namespace qm::engine {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// How long a thread without work spins before it sleeps: a few microseconds, so that a thread
// which waits in vain takes next to nothing from the programs that share its core. Waking a
// sleeping thread costs the waker a system call of several microseconds (tens in a virtual
// machine), and the woken thread as long again to run.
constexpr std::chrono::nanoseconds kSpin = std::chrono::microseconds(5);
// How long a thread waits so in a batch that the calling thread has said is followed at once by
// the next, as the batches of a running step are: the calling thread's own work between them
// (the solves of a few populations, or the pause between two steps without a screen) takes
// longer than kSpin, and a sleep there would cost every step a wake-up of every worker.
constexpr std::chrono::nanoseconds kSpinBeforeNext = std::chrono::microseconds(50);
// A claim index that no batch has: no task can be claimed while a batch is being set up.
constexpr std::uint64_t kClosed = 0xffffffffu;

constexpr std::uint64_t pack(std::uint32_t batch, std::uint64_t index) {
    return (static_cast<std::uint64_t>(batch) << 32) | index;
}

// Sleeps while `word` holds `value` (returns at once when it does not, and at times without
// cause: the caller checks again).
void sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value,
            nullptr, nullptr, 0);
}

void wake(std::atomic<std::uint32_t>& word, unsigned threads) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE,
            static_cast<int>(std::min<unsigned>(threads, INT_MAX)), nullptr, nullptr, 0);
}

// Spins for at most `limit` until done(word) holds; returns whether it does.
template <class Done>
bool spinFor(const std::atomic<std::uint32_t>& word, std::chrono::nanoseconds limit, Done done) {
    return spinUntil([&] { return done(word.load(std::memory_order_acquire)); }, limit);
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads)
    : stretches_(std::make_unique<Stretch[]>(std::max(1u, threads))) {
    const unsigned total = std::max(1u, threads);
    team_.store(total);
    awake_.store(total - 1);
    workers_.reserve(total - 1);
    for (unsigned k = 1; k < total; ++k) workers_.emplace_back([this, k] { workerLoop(k); });
}

WorkerPool::~WorkerPool() {
    stopping_.store(true);
    batch_.fetch_add(1);
    wake(batch_, size());
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::setTeam(unsigned threads) { team_.store(std::clamp(threads, 1u, size())); }

// Claims the next task of `stretch` in `batch` and runs it; false when there is none.
bool WorkerPool::claimFrom(Stretch& stretch, std::uint32_t batch) {
    for (;;) {
        std::uint64_t claim = stretch.next.load(std::memory_order_acquire);
        if (static_cast<std::uint32_t>(claim >> 32) != batch) return false;
        const std::uint64_t index = claim & 0xffffffffu;
        if (index >= stretch.end.load(std::memory_order_relaxed)) return false;
        if (!stretch.next.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel)) {
            continue;
        }
        (*task_.load(std::memory_order_relaxed))(static_cast<std::size_t>(index));
        return true;
    }
}

// The thread's own stretch first, then those of the others in turn. The tasks it ran are
// counted off once at the end, so that the threads do not contend for the count at every task.
void WorkerPool::drain(std::uint32_t batch, unsigned slot) {
    const unsigned count = stretchCount_.load(std::memory_order_relaxed);
    std::uint32_t ran = 0;
    for (unsigned k = 0; k < count; ++k) {
        Stretch& stretch = stretches_[(slot + k) % count];
        while (claimFrom(stretch, batch)) ++ran;
    }
    if (ran != 0 && unfinished_.fetch_sub(ran) == ran && callerSleeping_.load()) {
        wake(unfinished_, 1);
    }
}

// Wakes enough sleeping workers that `wanted` of them are awake. The calling thread wakes one;
// that one wakes the others, so that their system calls delay the batch's own work less.
void WorkerPool::wakeWorkers(unsigned wanted) {
    const unsigned awake = awake_.load();
    if (wanted <= awake) return;
    const unsigned asleep = sleeping_.load();
    const unsigned more = std::min(wanted - awake, asleep);
    if (more == 0) return;
    toWake_.store(more - 1);
    wake(batch_, 1);
}

void WorkerPool::run(std::size_t count, TaskRef task, bool followed) {
    if (count == 0) return;
    const unsigned team = this->team();
    if (workers_.empty() || team == 1 || count == 1 || count >= kClosed) {
        for (std::size_t k = 0; k < count; ++k) task(k);
        return;
    }
    const std::uint32_t batch = batch_.load(std::memory_order_relaxed) + 1;
    const unsigned stretches = static_cast<unsigned>(std::min<std::size_t>(count, team));
    // Closed first: a worker still draining the last batch, which has read a claim word of that
    // batch but not yet claimed, must not claim once the new ends are in place.
    for (unsigned k = 0; k < size(); ++k) stretches_[k].next.store(pack(batch, kClosed));
    task_.store(&task, std::memory_order_relaxed);
    followed_.store(followed, std::memory_order_relaxed);
    stretchCount_.store(stretches, std::memory_order_relaxed);
    unfinished_.store(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
    for (unsigned k = 0; k < stretches; ++k) {
        stretches_[k].end.store(count * (k + 1) / stretches, std::memory_order_relaxed);
        stretches_[k].next.store(pack(batch, count * k / stretches), std::memory_order_release);
    }
    batch_.store(batch);
    wakeWorkers(stretches - 1);
    drain(batch, 0);
    // The tasks that others still hold: a worker that the system paused finishes its one task
    // when it runs again, and meanwhile this thread gives its core away.
    const auto finished = [](std::uint32_t left) { return left == 0; };
    if (spinFor(unfinished_, followed ? kSpinBeforeNext : kSpin, finished)) return;
    callerSleeping_.store(true);
    for (std::uint32_t left = unfinished_.load(); left != 0; left = unfinished_.load()) {
        sleepWhile(unfinished_, left);
    }
    callerSleeping_.store(false);
}

void WorkerPool::workerLoop(unsigned slot) {
    std::uint32_t seen = 0;
    for (;;) {
        const auto newer = [seen](std::uint32_t batch) { return batch != seen; };
        const auto limit = followed_.load(std::memory_order_relaxed) ? kSpinBeforeNext : kSpin;
        if (!spinFor(batch_, limit, newer)) {
            awake_.fetch_sub(1);
            sleeping_.fetch_add(1);
            while (batch_.load() == seen) sleepWhile(batch_, seen);
            sleeping_.fetch_sub(1);
            awake_.fetch_add(1);
            if (const std::uint32_t others = toWake_.exchange(0); others != 0) {
                wake(batch_, others);
            }
        }
        if (stopping_.load()) return;
        seen = batch_.load(std::memory_order_acquire);
        drain(seen, slot);
    }
}

}  // namespace qm::engine

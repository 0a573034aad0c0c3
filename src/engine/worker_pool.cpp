#include "engine/worker_pool.h"

#include <algorithm>
#include <limits>

namespace qm::engine {

namespace {

// A worker spins this many rounds for the next batch before it sleeps: the engine hands out a
// batch per time step, and a sleeping worker costs a system call to wake.
constexpr int kSpinRounds = 20000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

constexpr std::uint64_t pack(std::uint32_t batch, std::uint64_t index) {
    return (static_cast<std::uint64_t>(batch) << 32) | index;
}

}  // namespace

unsigned WorkerPool::coreCount() {
    return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(unsigned threads) {
    const unsigned total = threads == 0 ? coreCount() : threads;
    workers_.reserve(total - 1);
    for (unsigned k = 1; k < total; ++k) workers_.emplace_back([this] { workerLoop(); });
}

WorkerPool::~WorkerPool() {
    stopping_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::drain(std::uint32_t batch) {
    for (;;) {
        std::uint64_t claim = next_.load(std::memory_order_acquire);
        if (static_cast<std::uint32_t>(claim >> 32) != batch) return;
        const std::uint64_t index = claim & 0xffffffffu;
        if (index >= count_.load(std::memory_order_relaxed)) return;
        if (!next_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel)) continue;
        (*task_.load(std::memory_order_relaxed))(static_cast<std::size_t>(index));
        done_.fetch_add(1, std::memory_order_release);
    }
}

void WorkerPool::run(std::size_t count, TaskRef task) {
    if (count == 0) return;
    if (workers_.empty() || count == 1 || count > std::numeric_limits<std::uint32_t>::max()) {
        for (std::size_t k = 0; k < count; ++k) task(k);
        return;
    }
    const std::uint32_t batch = generation_.load() + 1;
    task_.store(&task, std::memory_order_relaxed);
    count_.store(count, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    next_.store(pack(batch, 0), std::memory_order_release);
    generation_.store(batch, std::memory_order_release);
    generation_.notify_all();
    drain(batch);
    while (done_.load(std::memory_order_acquire) < count) relax();
}

void WorkerPool::workerLoop() {
    std::uint32_t seen = 0;
    for (;;) {
        std::uint32_t current = generation_.load(std::memory_order_acquire);
        for (int spin = 0; current == seen && spin < kSpinRounds; ++spin) {
            relax();
            current = generation_.load(std::memory_order_acquire);
        }
        while (current == seen) {
            generation_.wait(seen);
            current = generation_.load(std::memory_order_acquire);
        }
        seen = current;
        if (stopping_.load()) return;
        drain(current);
    }
}

}  // namespace qm::engine

// A small pool of worker threads owned by one engine run.
//
// The engine hands it only work whose result does not depend on how the work is split: every
// task writes its own outputs and no task reduces across another's. A run with one thread
// starts no worker at all.
//
// The tasks of a batch are shared out in as many stretches as the team has threads, stretch s
// to thread s (the calling thread is thread 0), so that a thread meets the same data at every
// batch of the same size and finds it still in its caches. The tasks are claimed one at a time;
// a thread that has finished its own stretch takes tasks from the others', so a worker that the
// system pauses holds up the batch by no more than the one task it holds. Waiting takes no core
// from work: a thread without a task spins for a few microseconds at most, then sleeps until it
// is woken. Only as many workers are woken as the team allows (setTeam) and the batch has tasks
// for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace qm::engine {

// A callable taken by reference for the length of one run() call: handing work to the pool
// allocates nothing.
class TaskRef {
public:
    template <class F>
    TaskRef(const F& f)  // NOLINT(google-explicit-constructor): converts like a function_ref
        : object_(&f),
          call_([](const void* o, std::size_t k) { (*static_cast<const F*>(o))(k); }) {}
    void operator()(std::size_t k) const { call_(object_, k); }

private:
    const void* object_;
    void (*call_)(const void*, std::size_t);
};

class WorkerPool {
public:
    // `threads` counts the calling thread too; 0 or 1 starts no worker.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // How many threads, the calling one among them, work on the next batches: 1 to size(), all
    // of them at first. With a team of one the calling thread runs every task itself.
    void setTeam(unsigned threads);
    unsigned team() const { return team_.load(std::memory_order_relaxed); }
    // Workers that are not asleep now (spinning or at work): a reading for the team's choice.
    unsigned awake() const { return awake_.load(std::memory_order_relaxed); }

    // Runs task(0) ... task(count - 1), spread over the team, and returns when every task is
    // done. Tasks must not throw. `followed` tells that the calling thread hands out the next
    // batch within microseconds (a step that goes on), so that the workers wait for it a
    // little longer before they sleep.
    void run(std::size_t count, TaskRef task, bool followed = false);

private:
    // The tasks [next, end) of one stretch. `next` holds the batch number in its high half and
    // the next unclaimed task in its low half: a worker that wakes late for an old batch can
    // never claim a task of a newer one. One cache line each, as every thread claims from its
    // own.
    struct alignas(64) Stretch {
        std::atomic<std::uint64_t> next{0};
        std::atomic<std::uint64_t> end{0};
    };

    void workerLoop(unsigned slot);
    void drain(std::uint32_t batch, unsigned slot);
    bool claimFrom(Stretch& stretch, std::uint32_t batch);
    void wakeWorkers(unsigned wanted);

    std::vector<std::thread> workers_;
    std::unique_ptr<Stretch[]> stretches_;  // one per thread of the pool
    std::atomic<const TaskRef*> task_{nullptr};
    // The stretches of the running batch.
    std::atomic<unsigned> stretchCount_{1};
    // The number of the latest batch; workers sleep on it between batches.
    std::atomic<std::uint32_t> batch_{0};
    // Tasks of the running batch not yet done; the calling thread sleeps on it.
    std::atomic<std::uint32_t> unfinished_{0};
    std::atomic<bool> callerSleeping_{false};
    // Workers asleep on batch_, workers not asleep, and workers still to be woken for the
    // running batch by the first one that wakes (so that the calling thread pays for one wake
    // only).
    std::atomic<std::uint32_t> sleeping_{0};
    std::atomic<std::uint32_t> awake_{0};
    std::atomic<std::uint32_t> toWake_{0};
    std::atomic<std::uint32_t> team_{1};
    std::atomic<bool> followed_{false};  // of the running batch
    std::atomic<bool> stopping_{false};
};

}  // namespace qm::engine

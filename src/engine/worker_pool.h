// A small pool of worker threads owned by one engine run.
//
// The engine hands it only work whose result does not depend on how the work is split: every
// task writes its own outputs and no task reduces across another's. A run with one thread
// starts no worker at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
    // `threads` counts the calling thread too; 0 means one per core.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Runs task(0) ... task(count - 1), spread over the workers and the calling thread, and
    // returns when every task is done. Tasks must not throw.
    void run(std::size_t count, TaskRef task);

    static unsigned coreCount();

private:
    void workerLoop();
    void drain(std::uint32_t batch);

    std::vector<std::thread> workers_;
    std::atomic<const TaskRef*> task_{nullptr};
    std::atomic<std::size_t> count_{0};
    // The batch number in the high half, the next unclaimed task in the low half: a worker that
    // wakes late for an old batch can never claim a task of a newer one.
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::size_t> done_{0};
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace qm::engine

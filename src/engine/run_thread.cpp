/*
 * A worker thread runs one piece of work at a time for its caller, and a small pool keeps idle
 * workers for reuse. start stores the work with a fresh promise under the mutex, raises waiting_
 * and wakes loop, which takes both through nextWork, runs the work and fulfils the promise. Each
 * side can spin briefly before it sleeps, the worker on waiting_ and the caller on ended_, which
 * is why these two are atomic. started_ is read without the mutex in endsWithin, so that call
 * belongs on the thread that calls start.
 */
#include "engine/run_thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/spin.h"
#include "runtime/value.h"

namespace qm::engine {

namespace {

// How long the thread looks for the next piece of work before it sleeps: longer than the pause
// between two quick steps without a screen, short enough to take next to nothing from others.
constexpr std::chrono::microseconds kLookBeforeSleeping{50};
// The stack when the main thread's may grow without a limit, and the least one.
constexpr std::size_t kUnlimitedStack = std::size_t{256} << 20;
constexpr std::size_t kLeastStack = std::size_t{8} << 20;

// The soft limit, raised to kLeastStack if lower and rounded up to whole pages: with pages of 4096
// bytes, 8 MiB + 1 byte becomes 8 MiB + 4096 bytes.
std::size_t mainThreadStack() {
    rlimit limit{};
    std::size_t size = kLeastStack;
    if (getrlimit(RLIMIT_STACK, &limit) == 0) {
        size = limit.rlim_cur == RLIM_INFINITY ? kUnlimitedStack
                                               : static_cast<std::size_t>(limit.rlim_cur);
    }
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
    size = std::max(size, kLeastStack);
    return (size + pageSize - 1) / pageSize * pageSize;
}

[[noreturn]] void refuse(const char* call, int error) {
    throw RuntimeError(std::string("The simulation cannot start its thread (") + call + ": " +
                       std::strerror(error) + ").");
}

}  // namespace

RunThread::RunThread() {
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0) {
        refuse("pthread_attr_init", error);
    }
    int error = pthread_attr_setstacksize(&attributes, mainThreadStack());
    const char* call = "pthread_attr_setstacksize";
    if (error == 0) {
        error = pthread_create(&thread_, &attributes, &RunThread::main, this);
        call = "pthread_create";
    }
    // Released before the throw below, since a constructor that throws gets no destructor call.
    pthread_attr_destroy(&attributes);
    if (error != 0) refuse(call, error);
}

RunThread::~RunThread() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so that it cannot fall between the worker's check of its condition
        // and its sleep, where the wake-up would be lost.
        stopping_ = true;
    }
    posted_.notify_one();
    pthread_join(thread_, nullptr);
}

void* RunThread::main(void* self) {
    static_cast<RunThread*>(self)->loop();
    return nullptr;
}

std::shared_future<void> RunThread::start(std::function<void()> work) {
    std::shared_future<void> done;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        work_ = std::move(work);
        promise_ = std::promise<void>();
        done = promise_.get_future().share();
        ++started_;
        waiting_.store(true, std::memory_order_release);
    }
    posted_.notify_one();
    return done;
}

bool RunThread::endsWithin(std::chrono::nanoseconds limit) const {
    return spinUntil([this] { return ended_.load(std::memory_order_acquire) == started_; }, limit);
}

bool RunThread::nextWork(std::function<void()>& work, std::promise<void>& promise) {
    spinUntil([this] { return waiting_.load(std::memory_order_acquire); }, kLookBeforeSleeping);
    std::unique_lock<std::mutex> lock(mutex_);
    posted_.wait(lock, [this] { return waiting_.load(std::memory_order_relaxed) || stopping_; });
    // Waiting work goes before stopping_: a piece handed over just before the destructor still
    // runs, and its future becomes ready.
    if (!waiting_.load(std::memory_order_relaxed)) return false;
    waiting_.store(false, std::memory_order_relaxed);
    work = std::move(work_);
    promise = std::move(promise_);
    return true;
}

void RunThread::loop() {
    std::function<void()> work;
    std::promise<void> promise;
    while (nextWork(work, promise)) {
        try {
            work();
            // What the work captured is destroyed before the future becomes ready, so a caller
            // that has waited does not meet those destructors still running here.
            work = nullptr;
            promise.set_value();
        } catch (...) {
            work = nullptr;
            promise.set_exception(std::current_exception());
        }
        // Counted after the promise is fulfilled, so that once endsWithin returns true, getting
        // the future's result does not block.
        ended_.fetch_add(1, std::memory_order_release);
    }
}

std::unique_ptr<RunThread> RunThreads::take() {
    if (idle_.empty()) return std::make_unique<RunThread>();
    std::unique_ptr<RunThread> thread = std::move(idle_.back());
    idle_.pop_back();
    return thread;
}

void RunThreads::giveBack(std::unique_ptr<RunThread> thread) {
    idle_.push_back(std::move(thread));
}

}  // namespace qm::engine

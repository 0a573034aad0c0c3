// The thread on which one run computes its set-up and its steps, so that the user-interface
// thread stays free to paint the windows and to run the user's actions (Stop above all) while
// the formulas cost what they cost.
//
// It takes one piece of work at a time. Handing over a step costs next to nothing when steps
// follow each other quickly: the thread looks for the next piece for a few tens of microseconds
// before it sleeps, and the caller looks for the end of a short one before it waits.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::engine {

class RunThread {
public:
    // Starts the thread, with a stack as large as the main thread may have, so that a formula
    // nests as deeply here as in a field's check. RuntimeError when the system refuses it.
    RunThread();
    // Waits for the work in hand to end, then ends the thread.
    ~RunThread();
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;

    // Hands `work` to the thread: the future becomes ready when it has ended, holding what it
    // threw. The work before must have ended.
    std::shared_future<void> start(std::function<void()> work);
    // Looks at the end of the work in hand for at most `limit` without sleeping: true when it
    // has ended.
    bool endsWithin(std::chrono::nanoseconds limit) const;

private:
    static void* main(void* self);
    void loop();
    bool nextWork(std::function<void()>& work, std::promise<void>& promise);

    std::mutex mutex_;
    std::condition_variable posted_;
    std::function<void()> work_;
    std::promise<void> promise_;
    bool stopping_ = false;
    // Work handed over and not yet taken; the pieces of work handed over, and those ended (their
    // futures ready).
    std::atomic<bool> waiting_{false};
    std::uint64_t started_ = 0;
    std::atomic<std::uint64_t> ended_{0};
    pthread_t thread_{};
};

// The run threads of one program: a run takes an idle one, or a new one when none is idle (a run
// begun in another's pause), and gives it back when its work has ended, so that a run does not
// pay for starting and ending a thread. Used by the user-interface thread alone.
class RunThreads {
public:
    std::unique_ptr<RunThread> take();
    void giveBack(std::unique_ptr<RunThread> thread);

private:
    std::vector<std::unique_ptr<RunThread>> idle_;
};

}  // namespace qm::engine

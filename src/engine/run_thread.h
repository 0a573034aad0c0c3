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
#include <functional>
#include <future>
#include <mutex>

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
    // Work handed over and not yet taken, and work in hand not yet ended.
    std::atomic<bool> waiting_{false};
    std::atomic<bool> busy_{false};
    pthread_t thread_{};
};

}  // namespace qm::engine

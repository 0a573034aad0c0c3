// The worker pool: every task of every batch runs once, whatever the threads, the team and the
// number of tasks; a worker that is held up holds up only its own task; and a thread without
// work sleeps instead of spinning.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/worker_pool.h"

namespace qm::engine {
namespace {

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::set<pid_t> processThreads() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(std::stoi(entry.path().filename().string()));
    }
    return ids;
}

// The scheduler state of a thread of this process ('R' running, 'S' asleep, ...).
char threadState(pid_t id) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Waits until `done` holds, for at most a minute: a guard against a hang, not a measure of speed.
template <class Done>
bool eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

TEST(WorkerPool, EveryTaskOfEveryBatchRunsOnce) {
    for (const unsigned threads : {1u, 2u, 3u, 5u, 8u, 13u}) {
        WorkerPool pool(threads);
        ASSERT_EQ(pool.size(), threads);
        for (const unsigned team : {threads, 1u, 2u, threads}) {
            pool.setTeam(team);
            for (const std::size_t count : {0u, 1u, 2u, 7u, 12u, 100u, 1000u}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, team " + std::to_string(team) +
                             ", " + std::to_string(count) + " tasks");
                std::vector<std::atomic<int>> hits(count);
                for (int batch = 0; batch < 20; ++batch) {
                    pool.run(count, [&hits](std::size_t k) { hits[k].fetch_add(1); });
                }
                for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(hits[k].load(), 20) << k;
            }
        }
    }
}

// Batches of every size one after another, as a step hands them out: a worker still busy with
// the end of one batch must never take a task of the next twice or lose one.
TEST(WorkerPool, BatchesOfChangingSizeEachRunEveryTaskOnce) {
    WorkerPool pool(9);
    const std::size_t counts[] = {2, 300, 1, 7, 64, 3, 500, 2, 12};
    std::vector<std::atomic<int>> hits(500);
    for (int round = 0; round < 8000; ++round) {
        for (const std::size_t count : counts) {
            for (std::size_t k = 0; k < count; ++k) hits[k].store(0, std::memory_order_relaxed);
            pool.run(count, [&hits](std::size_t k) { hits[k].fetch_add(1); });
            for (std::size_t k = 0; k < count; ++k) {
                ASSERT_EQ(hits[k].load(), 1) << "task " << k << " of " << count;
            }
        }
    }
}

TEST(WorkerPool, AnyTeamSizeIsClampedToThePool) {
    WorkerPool pool(3);
    pool.setTeam(0);
    EXPECT_EQ(pool.team(), 1u);
    pool.setTeam(99);
    EXPECT_EQ(pool.team(), 3u);
    WorkerPool none(0);
    EXPECT_EQ(none.size(), 1u);
    std::vector<int> ran;
    none.run(3, [&ran](std::size_t k) { ran.push_back(static_cast<int>(k)); });
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(WorkerPool, ATeamOfOneRunsEveryTaskOnTheCallingThread) {
    WorkerPool pool(4);
    pool.setTeam(1);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    pool.run(500, [&](std::size_t) {
        if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
    });
    EXPECT_EQ(elsewhere.load(), 0);
}

// One worker is held inside its task until every other task is done: the rest of the batch is
// taken by the other threads instead of waiting for it, as a worker that the system pauses would
// be waited for with a fixed share of the tasks.
TEST(WorkerPool, AHeldUpWorkerHoldsUpOnlyItsOwnTask) {
    const std::size_t count = 400;
    WorkerPool pool(4);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> holding{false};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> othersFinished{false};
    pool.run(count, [&](std::size_t) {
        const bool onWorker = std::this_thread::get_id() != caller;
        bool expected = false;
        if (onWorker && holding.compare_exchange_strong(expected, true)) {
            othersFinished = eventually([&] { return done.load() == count - 1; });
        } else if (!onWorker) {
            // Leave the workers time to wake and take some.
            eventually([&] { return holding.load(); });
        }
        done.fetch_add(1);
    });
    EXPECT_EQ(done.load(), count);
    EXPECT_TRUE(holding.load());
    EXPECT_TRUE(othersFinished.load());
}

// While one worker is held inside its task, the calling thread waits for it and the other
// workers have nothing to do: all of them must fall asleep rather than spin.
TEST(WorkerPool, ThreadsWithoutWorkSleep) {
    const std::set<pid_t> before = processThreads();
    WorkerPool pool(4);
    std::set<pid_t> workers;
    ASSERT_TRUE(eventually([&] {
        workers.clear();
        for (pid_t id : processThreads()) {
            if (!before.contains(id)) workers.insert(id);
        }
        return workers.size() == 3;
    }));
    const pid_t caller = threadId();
    std::atomic<pid_t> holder{0};
    std::atomic<bool> release{false};
    std::atomic<bool> allAsleep{false};
    std::thread watcher([&] {
        // Every thread of the pool but the one held: the caller and two workers.
        const bool held = eventually([&] { return holder.load() != 0; });
        std::set<pid_t> idle = workers;
        idle.erase(holder.load());
        idle.insert(caller);
        allAsleep = held && eventually([&] {
            for (pid_t id : idle) {
                if (threadState(id) != 'S') return false;
            }
            return true;
        });
        release = true;
        release.notify_all();
    });
    pool.run(64, [&](std::size_t) {
        pid_t none = 0;
        if (threadId() == caller) {
            eventually([&] { return holder.load() != 0; });
        } else if (holder.compare_exchange_strong(none, threadId())) {
            release.wait(false);
        }
    });
    watcher.join();
    EXPECT_NE(holder.load(), 0);
    EXPECT_TRUE(allAsleep.load());
}

}  // namespace
}  // namespace qm::engine

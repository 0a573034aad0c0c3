// products_in_turns: makes matrix products on several threads with whatever build of the BLAS
// the library path puts first, and prints what it found, one line each:
//   parallel N        what the build says of its threads (0: the single-threaded build)
//   differing K of M  products made by eight threads at once that differ from the same products
//                     made alone
//   stopped W         1 when a product waiting for its turn behind a product in flight ended at
//                     its thread's watch, stopped, before the product in flight ended
// Run by the tests with the single-threaded build first on the library path.
#include <cblas.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "expr/product_threads.h"

namespace {

using namespace qm::expr::product_threads;
using qm::Value;

int differing(int& made) {
    struct Case {
        Value a, b, alone;
    };
    const std::size_t shapes[][3] = {{2, 2, 2},     {1, 300, 1},  {300, 1, 300}, {17, 33, 9},
                                     {64, 64, 64},  {100, 37, 250}, {255, 257, 129}};
    std::vector<Case> cases;
    unsigned seed = 1;
    for (const auto& s : shapes) {
        Case c{operand(s[0], s[1], seed), operand(s[1], s[2], seed + 1), {}};
        seed += 2;
        c.alone = product(c.a, c.b);
        cases.push_back(std::move(c));
    }
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const Case& c = cases[static_cast<std::size_t>(t + r) % cases.size()];
                if (!sameBits(product(c.a, c.b), c.alone)) ++found;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    made = kThreads * kRounds;
    return found;
}

// A product that waits for its turn is stopped once its thread's watch has seen its charge, in
// an evaluation of its own as a run's are.
bool stoppedWhileWaiting() {
    LongProduct inFlight;
    if (inFlight.done()) return false;
    StoppedRun watch;
    std::atomic<bool> threw{false}, endedFirst{false}, ended{false};
    std::thread waiting([&] {
        const qm::expr::EvaluationBudget evaluation;
        const qm::expr::WatchCharges watching(&watch);
        try {
            product(operand(2, 2, 1), operand(2, 2, 2));
        } catch (const qm::RuntimeError&) {
            threw = true;
        }
        endedFirst = !inFlight.done();
        ended = true;
    });
    while (watch.calls.load() == 0 && !ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watch.stopped = true;
    waiting.join();
    return threw && endedFirst;
}

}  // namespace

int main() {
    std::cout << "parallel " << openblas_get_parallel() << "\n";
    int made = 0;
    const int found = differing(made);
    std::cout << "differing " << found << " of " << made << "\n";
    std::cout << "stopped " << (stoppedWhileWaiting() ? 1 : 0) << "\n";
    return 0;
}

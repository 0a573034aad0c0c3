// products_on_threads: makes matrix products on several threads, and prints what it found, one
// line each:
//   parallel N        what the build of the BLAS loaded says of its threads (0: the
//                     single-threaded build, 1: the build for POSIX threads)
//   differing K of M  products made by eight threads at once that differ from the same products
//                     made alone
// Run by the tests with the single-threaded build first on the library path.
#include <dlfcn.h>

#include <atomic>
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

}  // namespace

int main() {
    const auto parallel =
        reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
    std::cout << "parallel " << (parallel != nullptr ? parallel() : -1) << "\n";
    int made = 0;
    const int found = differing(made);
    std::cout << "differing " << found << " of " << made << "\n";
    return 0;
}

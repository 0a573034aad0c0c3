// products_on_threads: makes matrix products on several threads, and prints what it found, one
// line each:
//   parallel: N         what the build of the BLAS loaded says of its threads (0: the
//                       single-threaded build, 1: the build for POSIX threads)
//   callers at once: N  the most threads the program lets into the BLAS at once
//   differing: K of M   products made by THREADS threads at once that differ from the same
//                       products made alone
//   refused: K: TEXT    (only where K > 0) products refused, and the message of the first
//   bits: H             a digest of the bits of the products made alone
//   most inside: N      the most threads that were inside the BLAS at once
//
// Usage: qm_products_on_threads [THREADS [HEADROOM_MIB]]
//   THREADS (8) threads begin at once, each with the largest product. With HEADROOM_MIB, the
//   process may take only that much more address space once its threads are made; the
//   products made alone are made then too.
// Run by the tests with another build of the BLAS preloaded or first on the library path, with
// hundreds of threads, and under address-space limits.
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "expr/product_threads.h"
#include "runtime/expr/matrix_product.h"

namespace {

using namespace qm::expr::product_threads;
using qm::Value;

struct Case {
    Value a, b;
    std::optional<Value> alone;
};

// Products that a limit on memory refused, and the first message.
struct Refusals {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::string first;

    std::optional<Value> productOf(const Case& c) {
        try {
            return product(c.a, c.b);
        } catch (const qm::RuntimeError& e) {
            const std::lock_guard lock(mutex);
            if (count++ == 0) first = e.what();
            return std::nullopt;
        }
    }
};

bool limitAddressSpace(std::size_t headroomMiB) {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                         (static_cast<rlim_t>(headroomMiB) << 20);
    const rlimit rl{limit, limit};
    return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

// FNV-1a over the bytes of every product made alone.
std::uint64_t digest(const std::vector<Case>& cases) {
    std::uint64_t h = 14695981039346656037ull;
    for (const Case& c : cases) {
        if (!c.alone) continue;
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.alone->numbers().data());
        for (std::size_t i = 0; i < c.alone->numel() * sizeof(double); ++i) {
            h = (h ^ bytes[i]) * 1099511628211ull;
        }
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    const int threadCount = argc > 1 ? std::atoi(argv[1]) : 8;
    const bool limited = argc > 2;
    const std::size_t headroomMiB = limited ? std::strtoul(argv[2], nullptr, 10) : 0;
    // One arena, so that a thread's first allocation reserves no address space of its own.
    static_cast<void>(mallopt(M_ARENA_MAX, 1));

    const std::size_t shapes[][3] = {{2, 2, 2},     {1, 300, 1},    {300, 1, 300},
                                     {17, 33, 9},   {64, 64, 64},   {100, 37, 250},
                                     {255, 257, 129}, {300, 300, 300}};
    std::vector<Case> cases;
    unsigned seed = 1;
    for (const auto& s : shapes) {
        cases.push_back({operand(s[0], s[1], seed), operand(s[1], s[2], seed + 1), {}});
        seed += 2;
    }
    constexpr int kRounds = 40;
    Refusals refused;
    std::atomic<int> differing{0};
    std::latch start(threadCount + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                // All of them begin with the largest, so that they are inside the BLAS at once.
                const Case& c =
                    r == 0 ? cases.back() : cases[static_cast<std::size_t>(t + r) % cases.size()];
                const std::optional<Value> made = refused.productOf(c);
                if (made && c.alone && !sameBits(*made, *c.alone)) ++differing;
            }
        });
    }
    if (limited && !limitAddressSpace(headroomMiB)) {
        std::cout << "the address-space limit could not be set\n";
        return 1;
    }
    for (Case& c : cases) c.alone = refused.productOf(c);
    start.arrive_and_wait();
    for (std::thread& t : threads) t.join();

    const qm::expr::BlasFacts blas = qm::expr::blasFacts();
    std::cout << "parallel: " << blas.parallel << "\n"
              << "callers at once: " << blas.callersAtOnce << "\n"
              << "differing: " << differing << " of " << threadCount * kRounds << "\n";
    if (refused.count > 0) {
        std::cout << "refused: " << refused.count << ": " << refused.first << "\n";
    }
    std::cout << "bits: " << std::hex << digest(cases) << std::dec << "\n"
              << "most inside: " << blas.mostInside << "\n";
    return 0;
}

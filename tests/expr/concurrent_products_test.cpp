// Matrix products on many threads at once, as a run's workers and the window's field checks
// make them: they run side by side, each gives the bits it gives alone, and a product stopped
// in flight ends at its next block. The BLAS that makes them is the threaded build, held to one
// thread per call, loaded from its own folder.
//
// Whether a product is in flight is judged by the CPU time its thread has taken, never by the
// clock: a busy machine slows every thread alike.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "expr/product_threads.h"

namespace qm::expr {
namespace {

using product_threads::LongProduct;
using product_threads::operand;
using product_threads::product;
using product_threads::sameBits;
using product_threads::StoppedRun;

struct Shape {
    const char* name;
    std::size_t m, k, n;
    bool special;
    // Small products are made many times, so that threads often take the BLAS's work buffers
    // at the same moment.
    int times;
};
const Shape kShapes[] = {
    {"2x2 times 2x2", 2, 2, 2, false, 20},
    {"row times column", 1, 1200, 1, false, 20},
    {"column times row", 1000, 1, 1000, false, 4},
    {"row times matrix", 1, 700, 900, false, 20},
    {"matrix times column", 900, 700, 1, false, 20},
    {"odd sizes", 17, 33, 9, false, 40},
    {"NaN and Inf", 64, 64, 64, true, 40},
    {"NaN and Inf, odd sizes", 3, 5, 7, true, 20},
    {"tall times thin", 2500, 40, 3, false, 20},
    {"thin times wide", 3, 40, 2500, false, 20},
    {"medium", 100, 37, 250, false, 40},
    {"medium, odd", 255, 257, 129, false, 40},
    {"long inner side", 31, 20000, 29, false, 10},
    {"past the BLAS's own blocks", 513, 300, 77, false, 20},
    {"in blocks of columns", 600, 600, 1100, false, 1},
    {"in blocks of rows", 1100, 600, 600, false, 1},
};

// Eight threads make every product of the table, each from its own place in it, while a product
// at the bound is in flight on a ninth: each gives the bits it gave made alone, and each thread
// makes products while the long one is in flight, not after it. (A thread's first product takes
// milliseconds, what is left of the long one hundreds of them.)
TEST(ProductsSideBySide, GiveTheBitsOfEachProductMadeAlone) {
    struct Case {
        Value a, b, alone;
    };
    std::vector<Case> cases;
    unsigned seed = 10;
    for (const Shape& s : kShapes) {
        Case c{operand(s.m, s.k, seed, s.special), operand(s.k, s.n, seed + 1, s.special), {}};
        seed += 2;
        c.alone = product(c.a, c.b);
        cases.push_back(std::move(c));
    }
    for (std::size_t s = 0; s < cases.size(); ++s) {
        const std::span<const double> made = cases[s].alone.numbers();
        EXPECT_EQ(kShapes[s].special, std::any_of(made.begin(), made.end(), [](double x) {
            return !std::isfinite(x);
        })) << kShapes[s].name;
    }

    constexpr int kThreads = 8;
    std::vector<int> differing(std::size(kShapes), 0);
    std::vector<int> madeInFlight(kThreads, 0);
    {
        LongProduct inFlight;
        ASSERT_FALSE(inFlight.done()) << "the long product ended before the others began";
        std::vector<std::thread> threads;
        std::vector<std::vector<int>> found(kThreads, std::vector<int>(std::size(kShapes), 0));
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t j = 0; j < cases.size(); ++j) {
                    const std::size_t s = (j + static_cast<std::size_t>(t)) % cases.size();
                    for (int r = 0; r < kShapes[s].times; ++r) {
                        if (!sameBits(product(cases[s].a, cases[s].b), cases[s].alone)) {
                            ++found[t][s];
                        }
                        if (!inFlight.done()) ++madeInFlight[t];
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
        for (const std::vector<int>& f : found) {
            for (std::size_t s = 0; s < f.size(); ++s) differing[s] += f[s];
        }
    }
    for (std::size_t s = 0; s < std::size(kShapes); ++s) {
        EXPECT_EQ(differing[s], 0) << kShapes[s].name << ": products that differ from the one "
                                   << "made alone, of " << kThreads * kShapes[s].times;
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_GT(madeInFlight[t], 0) << "thread " << t << " made no product while another was "
                                      << "in flight";
    }
}

// A product in flight looks at its thread's watch between blocks: stopped once it is inside
// the BLAS, it ends with what the watch throws instead of making the rest of its result.
TEST(ProductsSideBySide, AStoppedProductEndsAtItsNextBlock) {
    StoppedRun watch;
    LongProduct inFlight(&watch);
    ASSERT_FALSE(inFlight.done()) << "the product ended before it was stopped";
    watch.stopped = true;
    inFlight.join();
    EXPECT_TRUE(inFlight.threw()) << "the product was made to its end";
}

// The path of the file that maps the BLAS into this process.
std::string mappedBlas() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t path = line.find('/');
        if (path != std::string::npos && line.find("libopenblas") != std::string::npos) {
            return line.substr(path);
        }
    }
    return {};
}

// A function of the BLAS loaded into this process.
template <class F>
F* blasFunction(const char* name) {
    return reinterpret_cast<F*>(::dlsym(RTLD_DEFAULT, name));
}

// The number of threads of this process.
std::size_t threadsOfThisProcess() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// The BLAS is OpenBLAS's build for POSIX threads (whose buffers are taken under a lock of its
// own), from the folder the build names, whatever the system's alternatives name; it makes
// each product on the thread that asks for it, so that no result depends on the number of
// cores and no product competes with the engine's workers, and it keeps no threads of its own
// (no test of this program leaves one running either).
TEST(Blas, IsTheThreadedBuildHeldToOneThreadPerProduct) {
    EXPECT_EQ(product(operand(3, 3, 1), operand(3, 3, 2)).numel(), 9u);
    const auto parallel = blasFunction<int()>("openblas_get_parallel");
    const auto threads = blasFunction<int()>("openblas_get_num_threads");
    ASSERT_NE(parallel, nullptr);
    ASSERT_NE(threads, nullptr);
    EXPECT_EQ(parallel(), 1);
    EXPECT_EQ(threads(), 1);
    EXPECT_EQ(threadsOfThisProcess(), 1u);
    const std::filesystem::path mapped = mappedBlas();
    ASSERT_FALSE(mapped.empty());
    EXPECT_EQ(std::filesystem::canonical(mapped.parent_path()),
              std::filesystem::canonical(QM_OPENBLAS_DIR))
        << mapped;
}

// What the helper program prints when run with `library` first on the library path.
std::string productsWith(const std::filesystem::path& library) {
    const std::string command = "LD_LIBRARY_PATH='" + library.string() + "' '" QM_BIN_DIR
                                "/qm_products_on_threads' 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

// With the single-threaded build first on the library path (or named by the system's
// alternatives), whose buffers are shared among callers unguarded, the program still makes its
// products with the threaded build from its own folder: side by side, with the bits of each
// product made alone.
TEST(Blas, TheThreadedBuildIsLoadedWhateverTheLibraryPathPutsFirst) {
    const std::filesystem::path serial =
        std::filesystem::path(QM_OPENBLAS_DIR).parent_path() / "openblas-serial";
    if (!std::filesystem::exists(serial / "libopenblas.so.0")) {
        GTEST_SKIP() << "the single-threaded build is not installed";
    }
    EXPECT_EQ(productsWith(serial), "parallel 1\ndiffering 0 of 320\n");
}

}  // namespace
}  // namespace qm::expr

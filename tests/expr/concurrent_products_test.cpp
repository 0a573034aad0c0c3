// Matrix products on many threads at once, as a run's workers and the window's field checks
// make them: they run side by side, each gives the bits it gives alone, and a product stopped
// in flight ends at its next block. The BLAS that makes them is the threaded build, held to one
// thread per call, loaded from its own folder whatever other BLAS the process holds, with no
// more threads inside it at once than it holds, and none beyond the room for its buffers.
//
// Whether a product is in flight is judged by the CPU time its thread has taken, never by the
// clock: a busy machine slows every thread alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expr/product_threads.h"
#include "runtime/expr/matrix_product.h"
#include "support/address_space.h"

namespace qm::expr {
namespace {

using product_threads::LongProduct;
using product_threads::operand;
using product_threads::product;
using product_threads::sameBits;
using product_threads::StoppedRun;
using ::testing::HasSubstr;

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
    const BlasFacts blas = blasFacts();
    EXPECT_EQ(blas.parallel, 1) << blas.config;
    EXPECT_EQ(blas.threads, 1);
    EXPECT_EQ(threadsOfThisProcess(), 1u);
    const std::filesystem::path mapped = mappedBlas();
    ASSERT_FALSE(mapped.empty());
    EXPECT_EQ(std::filesystem::canonical(mapped.parent_path()),
              std::filesystem::canonical(QM_OPENBLAS_DIR))
        << mapped;
}

// The threads a build was built for, as its description names them; none where it names no
// number from 1 on.
TEST(Blas, TheThreadsItWasBuiltForComeFromItsDescription) {
    const struct {
        const char* config;
        std::optional<unsigned> threads;
    } cases[] = {
        {"OpenBLAS 0.3.21 NO_LAPACKE DYNAMIC_ARCH NO_AFFINITY Haswell MAX_THREADS=64", 64},
        {"OpenBLAS 0.3.26 DYNAMIC_ARCH NO_AFFINITY Zen MAX_THREADS=512 SOMETHING_ELSE", 512},
        {"MAX_THREADS=1", 1},
        {"OpenBLAS 0.3.21 NO_LAPACKE DYNAMIC_ARCH NO_AFFINITY Haswell SINGLE_THREADED", {}},
        {"", {}},
        {"OpenBLAS MAX_THREADS=", {}},
        {"OpenBLAS MAX_THREADS=0", {}},
        {"OpenBLAS MAX_THREADS=-8", {}},
        {"OpenBLAS MAX_THREADS=64x", {}},
        {"OpenBLAS MAX_THREADS=99999999999999999999", {}},
        {"OpenBLAS NOT_MAX_THREADS=8 MAX_THREADS=16", 16},
        {"OpenBLAS NOT_MAX_THREADS=8", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(builtForThreads(c.config), c.threads) << c.config;
}

// How the helper program ended, and what it printed, line by line as "name: value".
struct Ran {
    std::string ending;  // "exit N" or "signal N"
    std::map<std::string, std::string> said;
    std::vector<std::string> otherLines;  // lines that are none of its own, such as warnings
    std::string output;
};

Ran productsOnThreads(const std::string& environment, const std::string& arguments = "") {
    // Under AddressSanitizer, its runtime must come first among the libraries of the process,
    // and a preloaded library comes before it.
    const std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" " +
                                environment + " '" QM_BIN_DIR "/qm_products_on_threads' " +
                                arguments + " 2>&1";
    Ran ran;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {"no pipe", {}, {}, {}};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        ran.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    ran.ending = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                   : "signal " + std::to_string(WTERMSIG(status));
    const std::set<std::string> names = {"parallel",   "callers at once", "differing",
                                         "refused",    "bits",            "most inside"};
    std::istringstream lines(ran.output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos && names.count(line.substr(0, colon)) > 0) {
            ran.said[line.substr(0, colon)] = line.substr(colon + 2);
        } else {
            ran.otherLines.push_back(line);
        }
    }
    return ran;
}

unsigned number(const std::string& text) { return static_cast<unsigned>(std::stoul(text)); }

// With another BLAS in the process (the single-threaded build first on the library path or
// named by the system's alternatives, or preloaded, itself or its libblas or liblapack, as
// cluster users do to keep the BLAS to one thread), whose names are those of the threaded
// build and whose buffers are shared among callers unguarded, the program still makes its
// products with the threaded build from its own folder: side by side, with the bits of each
// product made alone, and the same bits as without the other one.
TEST(Blas, AnotherBlasInTheProcessChangesNoBit) {
    const std::filesystem::path serial =
        std::filesystem::path(QM_OPENBLAS_DIR).parent_path() / "openblas-serial";
    if (!std::filesystem::exists(serial / "libopenblas.so.0")) {
        GTEST_SKIP() << "the single-threaded build is not installed";
    }
    const Ran alone = productsOnThreads("");
    ASSERT_EQ(alone.ending, "exit 0") << alone.output;
    EXPECT_EQ(alone.said.at("parallel"), "1");
    EXPECT_EQ(alone.said.at("differing"), "0 of 320");
    EXPECT_EQ(alone.said.count("refused"), 0u) << alone.output;
    EXPECT_TRUE(alone.otherLines.empty()) << alone.output;

    const std::string beside[] = {
        "LD_LIBRARY_PATH='" + serial.string() + "'",
        "LD_PRELOAD='" + (serial / "libopenblas.so.0").string() + "'",
        "LD_PRELOAD='" + (serial / "libblas.so.3").string() + "'",
        "LD_PRELOAD='" + (serial / "liblapack.so.3").string() + "'",
    };
    for (const std::string& environment : beside) {
        Ran ran = productsOnThreads(environment);
        EXPECT_EQ(ran.ending, "exit 0") << environment << "\n" << ran.output;
        ran.said.erase("most inside");  // as the threads happen to meet
        std::map<std::string, std::string> expected = alone.said;
        expected.erase("most inside");
        EXPECT_EQ(ran.said, expected) << environment << "\n" << ran.output;
        EXPECT_TRUE(ran.otherLines.empty()) << environment << "\n" << ran.output;
    }
}

// Hundreds of threads multiplying at once, as the workers of a run on a machine with hundreds
// of CPUs: no more of them go into the BLAS at once than the threads it was built for, which
// its own description names, so that it never runs out of its table of work buffers (it would
// warn on the standard error, and from some hundreds on abort or corrupt the heap), and every
// product has the bits of the same product made alone.
TEST(Blas, HundredsOfThreadsGoInNoMoreAtOnceThanItWasBuiltFor) {
    const std::string config = blasFacts().config;
    std::smatch builtFor;
    ASSERT_TRUE(std::regex_search(config, builtFor, std::regex(" MAX_THREADS=([0-9]+)")))
        << config;
    const Ran ran = productsOnThreads("", "300");
    ASSERT_EQ(ran.ending, "exit 0") << ran.output;
    EXPECT_TRUE(ran.otherLines.empty()) << ran.output;
    EXPECT_EQ(ran.said.at("differing"), "0 of 12000");
    EXPECT_EQ(ran.said.count("refused"), 0u) << ran.output;
    EXPECT_EQ(ran.said.at("callers at once"), builtFor[1].str());
    EXPECT_LE(number(ran.said.at("most inside")), number(builtFor[1].str()));
    EXPECT_GE(number(ran.said.at("most inside")), 1u);
}

// Under an address-space limit, the BLAS maps a work buffer for each thread inside it the first
// time so many are inside at once, and where it cannot, tries again for ever. Products on
// eight threads with little room to spare end all the same, each made with the bits it has
// made alone or refused as out of memory; with room for one buffer, all of them are made.
// (A product that hangs is ended by `timeout` after two minutes; each takes well under a
// second.)
TEST(Blas, ProductsEndUnderAnAddressSpaceLimit) {
    if (!qm::testing::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit here";
    const Ran unlimited = productsOnThreads("");
    ASSERT_EQ(unlimited.ending, "exit 0") << unlimited.output;
    constexpr unsigned kBufferMiB = 128;
    for (unsigned buffers = 0; buffers <= 8; ++buffers) {
        for (const unsigned beyond : {0u, 16u, 64u, 96u}) {
            const unsigned headroom = buffers * kBufferMiB + beyond;
            const Ran ran = productsOnThreads("timeout 120", "8 " + std::to_string(headroom));
            const std::string where = "with " + std::to_string(headroom) + " MiB to spare\n";
            ASSERT_EQ(ran.ending, "exit 0") << where << ran.output;
            EXPECT_TRUE(ran.otherLines.empty()) << where << ran.output;
            EXPECT_EQ(ran.said.at("differing"), "0 of 320") << where << ran.output;
            if (ran.said.count("refused") > 0) {
                EXPECT_THAT(ran.said.at("refused"), HasSubstr("Out of memory")) << where;
                EXPECT_LT(headroom, 2 * kBufferMiB) << where << ran.output;
            } else {
                EXPECT_EQ(ran.said.at("bits"), unlimited.said.at("bits")) << where;
            }
        }
    }
}

}  // namespace
}  // namespace qm::expr

#include "runtime/expr/matrix_product.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include <cblas.h>

#include "runtime/expr/budget.h"

// Ends the pool of threads of OpenBLAS's build for threads, as the build itself does before a
// fork. Not in its header; looked up weakly, so that a build without it leaves its pool be.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace qm::expr {

namespace {

// A block makes at least this many multiply-adds (12 to 18 ms on one core of this kind of
// machine), so that the calls and watches between blocks cost nothing to speak of ...
constexpr double kBlockWork = 268435456;  // 2^28
// ... and takes at least this many columns (or rows): the BLAS packs the other operand once
// for every call, which at this width costs about 2 % of the product, and far more at widths
// of 64 to 256. A product of fewer than twice as many is one block.
constexpr std::size_t kLeastBlock = 512;
// Blocks start at multiples of this: the tiles of the BLAS's kernels (4 to 16 wide) and the
// panels it packs (multiples of the tiles) then fall alike in a block and in the whole product.
constexpr std::size_t kBlockStep = 64;
// How often a thread waiting for its turn looks at its watch.
constexpr auto kLookEvery = std::chrono::milliseconds(5);

std::size_t roundedUp(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

// The turn of one product at a time, where the BLAS loaded shares its buffers unguarded.
class ProductTurn {
public:
    ProductTurn() {
        if (productsSideBySide()) return;
        while (!turns().try_lock_for(kLookEvery)) watchPoint();
        held_ = true;
    }
    ~ProductTurn() {
        if (held_) turns().unlock();
    }
    ProductTurn(const ProductTurn&) = delete;
    ProductTurn& operator=(const ProductTurn&) = delete;

private:
    static std::timed_mutex& turns() {
        static std::timed_mutex m;
        return m;
    }
    bool held_ = false;
};

// One call of the BLAS: c = a * b, each with its own distance between columns.
void gemm(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
          std::size_t ldc, std::size_t m, std::size_t k, std::size_t n) {
    const ProductTurn turn;
    const auto i = [](std::size_t v) { return static_cast<int>(v); };
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, i(m), i(n), i(k), 1.0, a, i(lda), b,
                i(ldb), 0.0, c, i(ldc));
}

// One thread per call, and the build's own pool ended: it starts one thread fewer than the CPUs
// when it is loaded, which no product made on the calling thread ever uses, and which spin for
// a tenth of a second at every start of a program before they sleep for good. In this order:
// setting the number of threads starts an ended pool again.
bool holdToOneThread() {
    static const bool held = [] {
        openblas_set_num_threads(1);
        if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
        return true;
    }();
    return held;
}

// At start-up, before the pool has spun for long.
[[maybe_unused]] const bool heldAtStart = holdToOneThread();

}  // namespace

bool productsSideBySide() {
    // 1: the build for POSIX threads.
    static const bool sideBySide = holdToOneThread() && openblas_get_parallel() == 1;
    return sideBySide;
}

void multiply(const double* a, const double* b, double* c, std::size_t m, std::size_t k,
              std::size_t n) {
    // Blocks of the longer side of the result: the operand packed again for every block is then
    // the smaller one.
    const bool rows = m > n;
    const std::size_t lines = rows ? m : n;
    const double lineWork = static_cast<double>(rows ? n : m) * static_cast<double>(k);
    const auto wanted = static_cast<std::size_t>(std::ceil(kBlockWork / lineWork));
    const std::size_t least = std::max(kLeastBlock, roundedUp(wanted, kBlockStep));
    const std::size_t blocks = std::max<std::size_t>(1, lines / least);
    const std::size_t side = roundedUp((lines + blocks - 1) / blocks, kBlockStep);
    for (std::size_t first = 0; first < lines; first += side) {
        if (first > 0) watchPoint();
        const std::size_t count = std::min(side, lines - first);
        if (rows) {
            gemm(a + first, m, b, k, c + first, m, count, k, n);
        } else {
            gemm(a, m, b + first * k, k, c + first * m, m, m, k, count);
        }
    }
}

}  // namespace qm::expr

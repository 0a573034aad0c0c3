#include "runtime/expr/matrix_product.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <cblas.h>

#include "runtime/expr/budget.h"
#include "runtime/value.h"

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

// The library, loaded from its own file by name (QM_OPENBLAS_LIBRARY), so that neither the
// library path nor the system's alternatives can put another build in its place.
struct LoadedBlas {
    using Gemm = decltype(&cblas_dgemm);
    Gemm gemm = nullptr;
    bool sideBySide = false;
    std::string failure;  // why there is no gemm
};

// The build reads from the environment, as it is loaded, how many threads to start: one fewer
// than the CPUs unless told otherwise, each of which reserves a work buffer of 128 MiB of address
// space and spins for a tenth of a second before it sleeps for good; where the address space is
// limited, they retry their buffers for ever. Told 1, it starts none. The environment is set
// for the load alone, and only at start-up, while the program has one thread.
constexpr const char* kThreadsVariable = "OPENBLAS_NUM_THREADS";

LoadedBlas loadBlas() {
    LoadedBlas blas;
    const char* set = std::getenv(kThreadsVariable);
    const std::optional<std::string> former =
        set != nullptr ? std::optional<std::string>(set) : std::nullopt;
    ::setenv(kThreadsVariable, "1", 1);
    // Global: the tests ask the library what it is, as a program linked to it would.
    void* library = ::dlopen(QM_OPENBLAS_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (former) {
        ::setenv(kThreadsVariable, former->c_str(), 1);
    } else {
        ::unsetenv(kThreadsVariable);
    }
    if (library == nullptr) {
        const char* error = ::dlerror();
        blas.failure = error != nullptr ? error : "it could not be loaded";
        return blas;
    }
    const auto gemm = reinterpret_cast<LoadedBlas::Gemm>(::dlsym(library, "cblas_dgemm"));
    const auto setThreads =
        reinterpret_cast<void (*)(int)>(::dlsym(library, "openblas_set_num_threads"));
    const auto parallel = reinterpret_cast<int (*)()>(::dlsym(library, "openblas_get_parallel"));
    if (gemm == nullptr || setThreads == nullptr || parallel == nullptr) {
        blas.failure = "it lacks cblas_dgemm, openblas_set_num_threads or openblas_get_parallel";
        return blas;
    }
    setThreads(1);
    blas.gemm = gemm;
    blas.sideBySide = parallel() == 1;  // the build for POSIX threads
    return blas;
}

const LoadedBlas& blas() {
    static const LoadedBlas loaded = loadBlas();
    return loaded;
}

// At start-up, while the program has one thread.
[[maybe_unused]] const bool loadedAtStart = blas().gemm != nullptr;

// The turn of one product at a time, where the build loaded says it is not the one for threads.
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
    const auto i = [](std::size_t v) { return static_cast<blasint>(v); };
    blas().gemm(CblasColMajor, CblasNoTrans, CblasNoTrans, i(m), i(n), i(k), 1.0, a, i(lda), b,
                i(ldb), 0.0, c, i(ldc));
}

}  // namespace

bool productsSideBySide() { return blas().sideBySide; }

void multiply(const double* a, const double* b, double* c, std::size_t m, std::size_t k,
              std::size_t n) {
    if (blas().gemm == nullptr) {
        throw RuntimeError("Matrix products need OpenBLAS for threads (" QM_OPENBLAS_LIBRARY
                           "), and " + blas().failure + ".");
    }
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

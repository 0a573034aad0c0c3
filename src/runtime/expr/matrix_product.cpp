#include "runtime/expr/matrix_product.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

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
// The work buffer the BLAS maps for each thread inside it (BUFFER_SIZE of its build for x86-64,
// 32 << 22 bytes), and the room beyond it that must be free too before one more is mapped: what
// other threads may allocate between that look and the mapping.
constexpr std::size_t kBufferBytes = std::size_t{128} << 20;
constexpr std::size_t kBufferMargin = std::size_t{64} << 20;
// The callers at once where the library's description names no number (builds older than that
// part of it): few enough for the table of work buffers of any build for threads.
constexpr unsigned kFewCallers = 4;

std::size_t roundedUp(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

// The library, loaded from its own file by name (QM_OPENBLAS_LIBRARY), so that neither the
// library path nor the system's alternatives can put another build in its place.
struct Library {
    using Gemm = decltype(&cblas_dgemm);
    Gemm gemm = nullptr;
    void* (*takeBuffer)(int) = nullptr;   // one of its work buffers, mapped where none is free
    void (*giveBuffer)(void*) = nullptr;  // back, mapped still
    int (*threads)() = nullptr;
    int parallel = -1;
    std::string config;
    std::string failure;  // why there is no gemm
};

// The build reads from the environment, as it is loaded, how many threads to start: one fewer
// than the CPUs unless told otherwise, each of which reserves a work buffer of 128 MiB of address
// space and spins for a tenth of a second before it sleeps for good; where the address space is
// limited, they retry their buffers for ever. Told 1, it starts none. The environment is set
// for the load alone, and only at start-up, while the program has one thread.
constexpr const char* kThreadsVariable = "OPENBLAS_NUM_THREADS";

template <class F>
F* function(void* library, const char* name) {
    return reinterpret_cast<F*>(::dlsym(library, name));
}

// The library goes into a link namespace of its own, where it sees only itself and what it
// needs (the C library, libm, libgfortran, loaded there anew). In the program's namespace, a
// BLAS that the user preloads (the single-threaded OpenBLAS, its libblas.so.3 or liblapack.so.3,
// as on clusters to keep the BLAS to one thread) or that another library brings defines the same
// names first, and this build's calls of its own functions and uses of its own variables would
// reach that one instead: its products then end in a floating-point exception. RTLD_DEEPBIND
// would keep its names its own too, but AddressSanitizer refuses it.
Library loadLibrary() {
    Library loaded;
    const char* set = std::getenv(kThreadsVariable);
    const std::optional<std::string> former =
        set != nullptr ? std::optional<std::string>(set) : std::nullopt;
    ::setenv(kThreadsVariable, "1", 1);
    void* library = ::dlmopen(LM_ID_NEWLM, QM_OPENBLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (former) {
        ::setenv(kThreadsVariable, former->c_str(), 1);
    } else {
        ::unsetenv(kThreadsVariable);
    }
    if (library == nullptr) {
        const char* error = ::dlerror();
        loaded.failure = error != nullptr ? error : "it could not be loaded";
        return loaded;
    }
    const auto gemm = function<std::remove_pointer_t<Library::Gemm>>(library, "cblas_dgemm");
    const auto takeBuffer = function<void*(int)>(library, "blas_memory_alloc");
    const auto giveBuffer = function<void(void*)>(library, "blas_memory_free");
    const auto setThreads = function<void(int)>(library, "openblas_set_num_threads");
    const auto threads = function<int()>(library, "openblas_get_num_threads");
    const auto parallel = function<int()>(library, "openblas_get_parallel");
    if (gemm == nullptr || takeBuffer == nullptr || giveBuffer == nullptr ||
        setThreads == nullptr || threads == nullptr || parallel == nullptr) {
        loaded.failure = "it lacks one of cblas_dgemm, blas_memory_alloc, blas_memory_free, "
                         "openblas_set_num_threads, openblas_get_num_threads and "
                         "openblas_get_parallel";
        return loaded;
    }
    if (const auto config = function<const char*()>(library, "openblas_get_config")) {
        loaded.config = config();
    }
    setThreads(1);
    loaded.gemm = gemm;
    loaded.takeBuffer = takeBuffer;
    loaded.giveBuffer = giveBuffer;
    loaded.threads = threads;
    loaded.parallel = parallel();
    return loaded;
}

// The build for threads holds as many callers at once as it was built for threads (its table
// has two buffers for each). Where its description names no number, a few, which any build for
// threads holds. A single-threaded build shares its buffers among callers unguarded: one at a
// time.
unsigned callersAtOnce(const Library& library) {
    if (library.parallel != 1) return 1;
    return builtForThreads(library.config).value_or(kFewCallers);
}

// The threads inside the BLAS at once.
//
// Each takes a work buffer (kBufferBytes of address space) from the library's one table, sized
// for the threads it was built for: with many more threads inside at once it warns on the
// standard error, and from some hundreds on it aborts or corrupts the heap. It maps a buffer
// where a thread finds every mapped one taken, and keeps it for later products; where it cannot
// map one (under an address-space limit) it tries again for ever.
//
// So threads go in only as many at once as the library has buffers mapped, and those are mapped
// here rather than by a product: when a thread finds them all taken, the way in closes until no
// thread is inside, buffers are taken from the library for every thread that waits (up to as
// many as it holds), each only where the process has room for it, and given back. Once the room
// has run out no more are mapped: threads take turns, looking at their watches meanwhile, and
// where there is no buffer at all, a product fails as out of memory.
class BlasCallers {
public:
    BlasCallers(const Library& library, unsigned capacity)
        : library_(library), capacity_(std::max(1u, capacity)) {}

    void enter() {
        if (tryEnter(open_.load())) return;
        std::unique_lock lock(mutex_);
        ++waiting_;
        const struct Waited {
            std::atomic<unsigned>& waiting;
            ~Waited() { --waiting; }
        } waited{waiting_};
        for (;;) {
            if (!mapping_ && tryEnter(buffers_)) return;
            if (!mapping_ && buffers_ < capacity_ && (buffers_ == 0 || !outOfRoom_)) {
                mapMoreBuffers(lock);
                if (buffers_ == 0) {
                    throw OutOfMemory("Out of memory. A matrix product needs " +
                                      std::to_string(kBufferBytes >> 20) + " MiB of address "
                                      "space for the work of the BLAS, more than this process "
                                      "may still take.");
                }
                continue;
            }
            waitAWhile(lock);
        }
    }

    void leave() {
        --inside_;
        if (waiting_.load() > 0) {
            const std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
    }

    unsigned capacity() const { return capacity_; }
    unsigned mostInside() const { return mostInside_.load(); }

private:
    // One more thread inside, where fewer than `allowed` were and the way in is still open.
    // Called with the lock held or not.
    bool tryEnter(unsigned allowed) {
        if (inside_.load() >= allowed) return false;
        const unsigned n = inside_.fetch_add(1);
        if (n >= allowed || n >= open_.load()) {  // full, or closed meanwhile for more buffers
            --inside_;
            changed_.notify_all();
            return false;
        }
        unsigned most = mostInside_.load(std::memory_order_relaxed);
        while (n + 1 > most && !mostInside_.compare_exchange_weak(most, n + 1)) {
        }
        return true;
    }

    // With the lock held: waits for a change, or a while, and looks at the thread's watch; the
    // lock is held again after, also where the watch throws.
    void waitAWhile(std::unique_lock<std::mutex>& lock) {
        changed_.wait_for(lock, kLookEvery);
        lock.unlock();
        try {
            watchPoint();
        } catch (...) {
            lock.lock();
            throw;
        }
        lock.lock();
    }

    void mapMoreBuffers(std::unique_lock<std::mutex>& lock) {
        mapping_ = true;
        open_.store(0);
        const struct Reopen {
            BlasCallers& callers;
            ~Reopen() {
                callers.mapping_ = false;
                callers.open_.store(callers.buffers_);
                callers.changed_.notify_all();
            }
        } reopen{*this};
        while (inside_.load() > 0) waitAWhile(lock);
        const unsigned wanted = std::min(capacity_, std::max(buffers_ + 1, waiting_.load()));
        std::vector<void*> taken;
        taken.reserve(wanted);
        while (taken.size() < wanted) {
            if (taken.size() >= buffers_ && !roomForOneMoreBuffer()) {
                outOfRoom_ = true;
                break;
            }
            void* buffer = library_.takeBuffer(0);
            if (buffer == nullptr) break;
            taken.push_back(buffer);
        }
        buffers_ = std::max(buffers_, static_cast<unsigned>(taken.size()));
        for (void* buffer : taken) library_.giveBuffer(buffer);
    }

    // Whether a mapping such as the library makes for a buffer, with a margin beside it for what
    // other threads allocate before the library maps, can be had now.
    static bool roomForOneMoreBuffer() {
        constexpr std::size_t bytes = kBufferBytes + kBufferMargin;
        void* p =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        ::munmap(p, bytes);
        return true;
    }

    const Library& library_;
    const unsigned capacity_;
    // Written at every call, on a cache line of its own; the others are mostly read.
    alignas(64) std::atomic<unsigned> inside_{0};
    // How many may be inside at once without the lock: the buffers mapped, 0 while more are.
    alignas(64) std::atomic<unsigned> open_{0};
    std::atomic<unsigned> waiting_{0};  // threads that took the way with the lock
    std::atomic<unsigned> mostInside_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    // Under the lock:
    unsigned buffers_ = 0;  // mapped by the library
    bool mapping_ = false;
    bool outOfRoom_ = false;
};

struct LoadedBlas {
    LoadedBlas() : library(loadLibrary()), callers(library, callersAtOnce(library)) {}
    const Library library;
    BlasCallers callers;
};

LoadedBlas& blas() {
    static LoadedBlas loaded;
    return loaded;
}

// At start-up, while the program has one thread.
[[maybe_unused]] const bool loadedAtStart = blas().library.gemm != nullptr;

// A thread inside the BLAS for as long as it lives.
class InsideBlas {
public:
    InsideBlas() { blas().callers.enter(); }
    ~InsideBlas() { blas().callers.leave(); }
    InsideBlas(const InsideBlas&) = delete;
    InsideBlas& operator=(const InsideBlas&) = delete;
};

// One call of the BLAS: c = a * b, each with its own distance between columns.
void gemm(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
          std::size_t ldc, std::size_t m, std::size_t k, std::size_t n) {
    const InsideBlas inside;
    const auto i = [](std::size_t v) { return static_cast<blasint>(v); };
    blas().library.gemm(CblasColMajor, CblasNoTrans, CblasNoTrans, i(m), i(n), i(k), 1.0, a,
                        i(lda), b, i(ldb), 0.0, c, i(ldc));
}

}  // namespace

BlasFacts blasFacts() {
    const LoadedBlas& loaded = blas();
    BlasFacts facts;
    facts.config = loaded.library.config;
    facts.parallel = loaded.library.parallel;
    facts.threads = loaded.library.threads != nullptr ? loaded.library.threads() : -1;
    facts.callersAtOnce = loaded.callers.capacity();
    facts.mostInside = loaded.callers.mostInside();
    return facts;
}

std::optional<unsigned> builtForThreads(std::string_view config) {
    constexpr std::string_view key = "MAX_THREADS=";
    for (std::size_t at = config.find(key); at != std::string_view::npos;
         at = config.find(key, at + 1)) {
        if (at > 0 && config[at - 1] != ' ') continue;  // a word of its own
        const char* first = config.data() + at + key.size();
        const char* last = config.data() + config.size();
        unsigned n = 0;
        const auto [end, error] = std::from_chars(first, last, n);
        if (error != std::errc() || end == first || n == 0) return std::nullopt;
        if (end != last && *end != ' ') return std::nullopt;
        return n;
    }
    return std::nullopt;
}

void multiply(const double* a, const double* b, double* c, std::size_t m, std::size_t k,
              std::size_t n) {
    if (blas().library.gemm == nullptr) {
        throw RuntimeError("Matrix products need OpenBLAS for threads (" QM_OPENBLAS_LIBRARY
                           "), and " + blas().library.failure + ".");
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

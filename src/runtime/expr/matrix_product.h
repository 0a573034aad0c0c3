// The arithmetic of the matrix product, through the BLAS.
//
// The BLAS is OpenBLAS's build for POSIX threads, loaded at start-up from its own file (named by
// the build), whatever library the library path or the system's alternatives name, into a link
// namespace of its own, whatever other BLAS the process holds, and told to start no threads of
// its own: each product is computed on the thread that asks for it, by the same kernels in the
// same order as the single-threaded build, so that its bits depend neither on the number of
// cores nor on what other threads compute meanwhile. That build takes its work buffers under a
// lock of its own, held for microseconds, so the products of a run's workers and of the
// window's thread run side by side, as many at once as the build holds (MAX_THREADS of its
// description) and the process has room for their work buffers; a thread beyond that waits
// for its turn.
//
// A product is computed in blocks of whole columns of the result (of whole rows where it has more
// rows than columns), with the thread's watch between them (budget.h): a stopped run ends within
// one block, and the window paints during a long product of a field's check. Each element comes
// out the same as from one call: the BLAS sums it from its row of the left operand and its column
// of the right one alone, in the same order, and the blocks start at multiples of 64, where the
// tiles of its kernels start too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::expr {

// c = a * b for an m x k matrix a and a k x n matrix b, all in column-major order; m, k and n
// are at least 1 and within kMaxArrayElements. Throws what the thread's watch throws, a
// RuntimeError where the BLAS could not be loaded, and OutOfMemory where the process has no
// room for the work buffer of one more thread inside the BLAS and no other thread is inside.
void multiply(const double* a, const double* b, double* c, std::size_t m, std::size_t k,
              std::size_t n);

// What the BLAS loaded says of itself, and how many threads go into it at once.
struct BlasFacts {
    std::string config;          // its own description, e.g. "OpenBLAS 0.3.21 ... MAX_THREADS=64"
    int parallel = -1;           // 1: the build for POSIX threads; 0: the single-threaded one
    int threads = -1;            // the threads it uses for one product
    unsigned callersAtOnce = 0;  // the most threads let into it at once
    unsigned mostInside = 0;     // the most that have been inside it at once so far
};
BlasFacts blasFacts();

// The N of "MAX_THREADS=N" in a description of the library: the threads it was built for, by
// which it sizes its table of work buffers. None where it names no such number from 1 on.
std::optional<unsigned> builtForThreads(std::string_view config);

}  // namespace qm::expr

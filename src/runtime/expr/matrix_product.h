// The arithmetic of the matrix product, through the BLAS.
//
// The BLAS is OpenBLAS's build for POSIX threads, loaded at start-up from its own file (named by
// the build), whatever library the library path or the system's alternatives name, and told to
// start no threads of its own: each product is computed on the thread that asks for it, by the
// same kernels in the same order as the single-threaded build, so that its bits depend neither
// on the number of cores nor on what other threads compute meanwhile. That build takes its work
// buffers under a lock of its own, held for microseconds, so the products of a run's workers and
// of the window's thread run side by side.
//
// A product is computed in blocks of whole columns of the result (of whole rows where it has more
// rows than columns), with the thread's watch between them (budget.h): a stopped run ends within
// one block, and the window paints during a long product of a field's check. Each element comes
// out the same as from one call: the BLAS sums it from its row of the left operand and its column
// of the right one alone, in the same order, and the blocks start at multiples of 64, where the
// tiles of its kernels start too.
#pragma once

#include <cstddef>

namespace qm::expr {

// c = a * b for an m x k matrix a and a k x n matrix b, all in column-major order; m, k and n
// are at least 1 and within kMaxArrayElements. Throws what the thread's watch throws, and a
// RuntimeError where the BLAS could not be loaded.
void multiply(const double* a, const double* b, double* c, std::size_t m, std::size_t k,
              std::size_t n);

// True when the BLAS loaded makes products on several threads at once. A file that turned out
// to hold another build may share its buffers among callers unguarded: then products take
// turns, and a thread waiting for its turn still looks at its watch.
bool productsSideBySide();

}  // namespace qm::expr

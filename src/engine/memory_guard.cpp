#include "engine/memory_guard.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "runtime/value.h"

namespace qm::engine {

namespace {

constexpr double kDouble = sizeof(double);
// A value text with its string and cell bookkeeping.
constexpr double kValueText = 96;

std::string gigabytes(double bytes) {
    char buffer[64];
    if (!std::isfinite(bytes)) return "an unlimited amount of";
    std::snprintf(buffer, sizeof buffer, "%.3g GB of", bytes / 1e9);
    return buffer;
}

}  // namespace

double bytesNeeded(const RunSize& s) {
    const double n = s.populations, N = s.points;
    // Densities and weighted populations row by row, and once more as the matrices stored in
    // the window state at the end.
    const double results = 2 * 2 * n * s.rows * N * kDouble;
    const double weighting =
        s.fullWeightings * N * N * kDouble + (n - s.fullWeightings) * N * kDouble;
    // Rates, diagonal terms, grids and the probability matrix.
    const double work = (6 * n + 4) * N * kDouble + n * n * kDouble + 2 * s.rows * kDouble;
    const double texts = s.textPath ? (n + 2) * N * kValueText : 0;
    return results + weighting + work + texts + s.storedNumbers * kDouble;
}

double physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return HUGE_VAL;
    return static_cast<double>(pages) * static_cast<double>(pageSize);
}

void ensureMemory(double bytes, double available) {
    if (std::isnan(bytes) || bytes > available) {
        throw RuntimeError("The simulation needs " + gigabytes(bytes) +
                           " memory, more than this machine has (" + gigabytes(available) +
                           " memory). Use fewer populations, size intervals or time steps.");
    }
}

void ensureMemory(const RunSize& size) {
    ensureMemory(bytesNeeded(size), physicalMemory());
}

}  // namespace qm::engine

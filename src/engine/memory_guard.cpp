#include "engine/memory_guard.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/usable_cpus.h"
#include "runtime/value.h"

namespace qm::engine {

namespace {

constexpr double kDouble = sizeof(double);
// A value text with its string and cell bookkeeping.
constexpr double kValueText = 96;
// Version 1 writes "no limit" as the largest page count it can hold, about 2^63 bytes.
constexpr double kNoLimit = 0x1p60;

std::string gigabytes(double bytes) {
    char buffer[64];
    if (!std::isfinite(bytes)) return "an unlimited amount of";
    std::snprintf(buffer, sizeof buffer, "%.3g GB of", bytes / 1e9);
    return buffer;
}

// The room left under the memory limits of the process's groups in one hierarchy: the group's
// own limit and those of the groups above it, each less what its group holds apart from the
// file pages it can give back; none when no group sets a limit.
std::optional<double> roomUnderGroupLimits(const MemorySources& sources,
                                           const GroupFolders& groups) {
    const char* limitFile = groups.version2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usageFile = groups.version2 ? "/memory.current" : "/memory.usage_in_bytes";
    // Version 1 counts a group's usage with its children's, so its file pages too.
    const char* inactiveFile = groups.version2 ? "inactive_file" : "total_inactive_file";
    std::optional<double> room;
    for (const std::string& folder : groups.folders) {
        const std::optional<double> limit = soleNumber(sources.readFile(folder + limitFile));
        if (!limit || *limit >= kNoLimit) continue;
        double held = soleNumber(sources.readFile(folder + usageFile)).value_or(0);
        held -= keyedNumber(sources.readFile(folder + "/memory.stat"), inactiveFile).value_or(0);
        const double left = std::max(0.0, *limit - std::max(0.0, held));
        room = room ? std::min(*room, left) : left;
    }
    return room;
}

}  // namespace

double bytesNeeded(const RunSize& s) {
    const double n = s.populations, N = s.points;
    // Densities and weighted populations, kept as the matrices stored in the window state; and
    // as much again for the results of the run before, which the window state holds until this
    // run's replace them.
    const double results = 2 * 2 * n * s.rows * N * kDouble;
    const double weighting =
        s.fullWeightings * N * N * kDouble + (n - s.fullWeightings) * N * kDouble;
    // Rates, diagonal terms, grids and the probability matrix.
    const double work = (6 * n + 4) * N * kDouble + n * n * kDouble + 2 * s.rows * kDouble;
    const double texts = s.textPath ? (n + 2) * N * kValueText : 0;
    return results + weighting + work + texts + s.storedNumbers * kDouble;
}

MemorySources systemMemorySources() {
    MemorySources s;
    s.readFile = systemFiles();
    s.addressSpaceLimit = []() -> std::optional<double> {
        rlimit limit{};
        if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return std::nullopt;
        }
        return static_cast<double>(limit.rlim_cur);
    };
    s.physicalMemory = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || pageSize <= 0) return HUGE_VAL;
        return static_cast<double>(pages) * static_cast<double>(pageSize);
    };
    return s;
}

double availableMemory(const MemorySources& sources) {
    std::optional<double> smallest;
    const auto consider = [&](std::optional<double> v) {
        if (v) smallest = smallest ? std::min(*smallest, *v) : *v;
    };
    consider(keyedNumber(sources.readFile("/proc/meminfo"), "MemAvailable:"));
    for (const GroupFolders& groups : controlGroups(sources.readFile, "memory")) {
        consider(roomUnderGroupLimits(sources, groups));
    }
    if (const std::optional<double> limit = sources.addressSpaceLimit()) {
        const double size =
            keyedNumber(sources.readFile("/proc/self/status"), "VmSize:").value_or(0);
        consider(std::max(0.0, *limit - size));
    }
    return smallest ? *smallest : sources.physicalMemory();
}

void allocateFromOneArena() {
    // Where the allocator refuses, it keeps its arenas: only the limits are less predictable.
    static_cast<void>(mallopt(M_ARENA_MAX, 1));
}

void ensureMemory(double bytes, double available) {
    if (std::isnan(bytes) || bytes > available) {
        throw RuntimeError("The simulation needs " + gigabytes(bytes) +
                           " memory, more than is available now (" + gigabytes(available) +
                           " memory). Use fewer populations, size intervals or time steps.");
    }
}

void ensureMemory(const RunSize& size, double available) {
    ensureMemory(bytesNeeded(size), available);
}

double workerStacks(unsigned threads) {
    if (threads <= 1) return 0;
    std::size_t stack = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }
    const double page = static_cast<double>(sysconf(_SC_PAGE_SIZE));
    return static_cast<double>(threads - 1) * (static_cast<double>(stack) + page);
}

void ensureMemory(const RunSize& size) {
    // The run's workers reserve their stacks once it has passed this check: address space that
    // the limit no longer leaves to the run's memory.
    MemorySources sources = systemMemorySources();
    const double stacks = workerStacks(usableCpus());
    sources.addressSpaceLimit = [limit = sources.addressSpaceLimit,
                                 stacks]() -> std::optional<double> {
        const std::optional<double> bytes = limit();
        if (!bytes) return bytes;
        return std::max(0.0, *bytes - stacks);
    };
    ensureMemory(size, availableMemory(sources));
}

}  // namespace qm::engine

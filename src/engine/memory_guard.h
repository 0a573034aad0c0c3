// The check that a run fits in memory, made before the run allocates its grids, weighting
// matrices and result rows: a run that would not fit fails with a clear run-time error instead
// of being killed by the system halfway.
//
// What a run may take is what the system can still give this process, not what the machine
// has: the memory the kernel reports as available, the room left under the memory limit of the
// process's control group, and the room left under its address-space limit, whichever is
// smallest. An allocation that fails all the same (the readings are estimates, and other
// programs allocate too) is still caught where it happens and becomes a run-time error.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "engine/system_files.h"

namespace qm::engine {

// What a run will hold at its largest. Counts are doubles: they come from the fields
// unchecked and may be huge or infinite.
struct RunSize {
    double populations = 0;
    double points = 0;          // N
    double rows = 0;            // rows of every u{i} and Ptotal{i} at the end
    double fullWeightings = 0;  // populations whose weighting matrix is N x N
    double storedNumbers = 0;   // numbers of stored results kept beside the run (Continue)
    bool textPath = false;      // value texts for every size point and weighted population
};

double bytesNeeded(const RunSize& size);

// Where the readings come from; tests hand in their own.
struct MemorySources {
    // The text of a file of the system (/proc/meminfo, /proc/self/status, /proc/self/cgroup,
    // /proc/self/mountinfo and the control group's files), none when it cannot be read.
    FileReader readFile;
    // The address-space limit of the process in bytes (RLIMIT_AS), none when unlimited.
    std::function<std::optional<double>()> addressSpaceLimit;
    // The machine's physical memory in bytes, the answer when nothing else can be read.
    std::function<double()> physicalMemory;
};

// The files, limits and page counts of the running system.
MemorySources systemMemorySources();

// The memory in bytes that a run may still take, read from `sources`: the smallest of
// - MemAvailable of /proc/meminfo;
// - for each control group from the process's own up to the root of its hierarchy that sets a
//   memory limit (memory.max in version 2, memory.limit_in_bytes in version 1): the limit less
//   what the group holds (memory.current or memory.usage_in_bytes) apart from the file pages
//   it can give back (inactive_file of memory.stat);
// - the address-space limit less the process's present size (VmSize of /proc/self/status).
// A reading that is missing or unreadable is left out; with none at all, the physical memory.
double availableMemory(const MemorySources& sources);

// Makes every thread of the process allocate from the one arena of the allocator. By default
// each thread that allocates gets an arena of its own, and each arena reserves 64 MiB of address
// space (128 MiB while it is made), or none where the room is lacking, when the thread first
// allocates: under an address-space limit, what a run or a load may take then depends on which
// threads came first and on the room they found, and a larger limit can fail where a smaller one
// passes. With one arena a thread reserves only its stack, and the address space a run takes is
// what it allocates. Call at the start of main(), before any thread.
void allocateFromOneArena();

// RuntimeError "The simulation needs ... GB of memory, more than is available now (... GB of
// memory). ..." when the run would need more than `available`.
void ensureMemory(const RunSize& size, double available);
void ensureMemory(double bytes, double available);
// The same with the system's own readings; under an address-space limit, less the stacks of the
// workers that a run of `usableCpus()` threads starts (workerStacks).
void ensureMemory(const RunSize& size);

// The address space in bytes that the stacks of the workers of a run of `threads` threads take
// (the calling thread is one of them), as threads are made by default.
double workerStacks(unsigned threads);

}  // namespace qm::engine

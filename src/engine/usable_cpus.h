// The number of CPUs that a run can really keep busy: not the cores of the machine, but those
// that the process may run on (its affinity mask, which a batch scheduler or `taskset` narrows)
// and, where a control group gives the process a CPU quota (a container's CPU limit), no more
// than that quota in whole CPUs. While the run goes on, the CPUs that other programs keep busy
// are left to them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/system_files.h"

namespace qm::engine {

// Where the readings come from; tests hand in their own.
struct CpuSources {
    // /proc/self/cgroup, /proc/self/mountinfo and the control groups' files.
    FileReader readFile;
    // The number of CPUs in the process's affinity mask, none when it cannot be read.
    std::function<std::optional<unsigned>()> affinityCount;
    // The machine's cores, the answer when the mask cannot be read.
    std::function<unsigned()> coreCount;
};

// The mask, the files and the core count of the running system.
CpuSources systemCpuSources();

// The smallest of
// - the CPUs in the affinity mask (else the machine's cores);
// - for each control group from the process's own up to the root of its hierarchy that sets a
//   CPU quota (cpu.max in version 2; cpu.cfs_quota_us and cpu.cfs_period_us in version 1):
//   the quota divided by its period, rounded down;
// and at least 1.
unsigned usableCpus(const CpuSources& sources);
// The same with the system's own readings.
unsigned usableCpus();

// The threads ready to run on the whole machine at this moment, the reader's own among them:
// the fourth field of /proc/loadavg ("running/total"), here given as its text. None when the
// text does not hold it.
std::optional<unsigned> runnableThreads(std::string_view loadavg);
// The same read from the running system, allocating nothing (it is read while a run steps).
std::optional<unsigned> runnableThreads();

// How many threads a run should work with while it goes on: the usable CPUs less those that
// other programs keep busy, at least 1. More threads than free CPUs only wait for one another:
// each step waits for its slowest thread, and a thread that shares its CPU is slow.
class TeamPlanner {
public:
    using Clock = std::chrono::steady_clock;
    using Reading = std::function<std::optional<unsigned>()>;
    // The load is read at most this often.
    static constexpr Clock::duration kInterval = std::chrono::milliseconds(2);

    // `runnable` reads the threads ready to run on the machine (runnableThreads of the system;
    // tests hand in their own).
    TeamPlanner(unsigned usable, Reading runnable);

    // The team from now on, when `own` threads of the run are ready to run (the caller and
    // the workers that are awake). Reads the load when kInterval has passed since the last
    // reading; without a reading, every usable CPU.
    unsigned team(Clock::time_point now, unsigned own);

private:
    unsigned usable_;
    Reading runnable_;
    Clock::time_point nextReading_{};
    // Threads of other programs ready to run, smoothed over the readings.
    std::optional<double> others_;
};

}  // namespace qm::engine

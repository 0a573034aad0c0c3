// The number of CPUs that a run can really keep busy: not the cores of the machine, but those
// that the process may run on (its affinity mask, which a batch scheduler or `taskset` narrows)
// and, where a control group gives the process a CPU quota (a container's CPU limit), no more
// than that quota in whole CPUs. While the run goes on, the CPUs that other programs take from
// it are left to them: on its own CPUs only, and under a quota only when the quota runs out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/system_files.h"

namespace qm::engine {

// The start of a file's text read into the caller's buffer, at most buffer.size() characters,
// allocating nothing (the files read while a run steps); none when it cannot be read.
using FileStartReader = std::function<std::optional<std::string_view>(const std::string& path,
                                                                      std::span<char> buffer)>;

// The files of the running system; with a root folder, those below it (as systemFiles).
FileStartReader systemFileStarts(std::string root = {});

// Where the readings come from; tests hand in their own.
struct CpuSources {
    // /proc/self/cgroup, /proc/self/mountinfo and the control groups' files, read once.
    FileReader readFile;
    // /proc/stat, /proc/loadavg and the quota's cpu.stat, read while a run steps.
    FileStartReader readStart;
    // The numbers of the CPUs in the process's affinity mask, none when it cannot be read.
    std::function<std::optional<std::vector<unsigned>>()> affinity;
    // The machine's cores, the answer when the mask cannot be read.
    std::function<unsigned()> coreCount;
    // The CPU time that all threads of the process have used so far.
    std::function<std::chrono::nanoseconds()> cpuTime;
};

// The mask, the files, the clocks and the core count of the running system.
CpuSources systemCpuSources();

// What a run may use.
struct CpuAllotment {
    // The CPUs of the affinity mask; empty when it cannot be read (every CPU, then).
    std::vector<unsigned> cpus;
    // The smallest of the mask's CPUs (else the machine's cores) and every quota, at least 1.
    unsigned usable = 1;
    // The control group whose quota is the smallest, with the file that counts how often the
    // quota ran out (cpu.stat's nr_throttled, in both versions) and the quota's period.
    struct Quota {
        double cpus = 0;  // whole CPUs
        std::string statFile;
        std::chrono::microseconds period{0};
    };
    std::optional<Quota> quota;
};

// The affinity mask and, for each control group from the process's own up to the root of its
// hierarchy that sets a CPU quota (cpu.max in version 2; cpu.cfs_quota_us and
// cpu.cfs_period_us in version 1), the quota divided by its period, rounded down.
CpuAllotment cpuAllotment(const CpuSources& sources);

// cpuAllotment(sources).usable, and the same with the system's own readings.
unsigned usableCpus(const CpuSources& sources);
unsigned usableCpus();

// The threads ready to run on the whole machine at this moment, the reader's own among them:
// the fourth field of /proc/loadavg ("running/total"), here given as its text. None when the
// text does not hold it.
std::optional<unsigned> runnableThreads(std::string_view loadavg);

// The time that CPUs have spent busy (user, nice, system, irq, softirq and steal: time that
// no other program could have) and in all since the machine started, in /proc/stat's units.
struct CpuTimes {
    double busy = 0;
    double total = 0;
    unsigned cpus = 0;
};
// The times of the CPUs of /proc/stat's text ("cpuN user nice system idle iowait irq softirq
// steal ..."), summed apart for the CPUs that `inside` marks (by number; every CPU when it is
// empty) and for the others. Lines cut short by the end of the text are left out. None when no
// CPU line can be read.
struct CpuView {
    CpuTimes inside;
    CpuTimes outside;
};
std::optional<CpuView> cpuView(std::string_view stat, const std::vector<bool>& inside);

// The number after `key` in a text of "key value" lines (cpu.stat), allocating nothing.
std::optional<double> statNumber(std::string_view text, std::string_view key);

// How many threads a run should work with while it goes on: the usable CPUs less those that
// other programs take from it, at least 1. More threads than free CPUs only wait for one
// another: each step waits for its slowest thread, and a thread that shares its CPU is slow.
//
// Where the mask sets the usable CPUs, the busy ones are those of the mask's CPUs that other
// programs kept busy over the last readings (their busy time, less the process's own), but no
// more than the machine's runnable threads of others leave over once the CPUs outside the mask
// have taken their share. Where a quota sets them, only the quota matters: its group spends its
// quota on any CPU of the host, however busy the host is; when the group ran out of quota (the
// run's threads were then stopped till the next period), the team gives up one thread, and it
// takes one back after a few periods with quota to spare.
class TeamPlanner {
public:
    using Clock = std::chrono::steady_clock;
    // The readings are taken at most this often (the per-CPU times count in steps of 10 ms)...
    static constexpr Clock::duration kInterval = std::chrono::milliseconds(10);
    // ... and the busy CPUs are judged over at most this many of them.
    static constexpr std::size_t kWindow = 4;

    explicit TeamPlanner(const CpuSources& sources);

    unsigned usable() const { return usable_; }

    // The team from now on, when `own` threads of the run are ready to run (the caller and
    // the workers that are awake). Reads the machine when kInterval has passed since the last
    // reading; until a reading tells otherwise, every usable CPU.
    unsigned team(Clock::time_point now, unsigned own);

private:
    struct Sample {
        Clock::time_point at;
        std::chrono::nanoseconds cpuTime{0};
        CpuView view;
    };

    void readCpus(Clock::time_point now, unsigned own);
    std::optional<double> othersOnOurCpus(const Sample& from, const Sample& to,
                                          std::optional<unsigned> runnableOthers) const;
    void readQuota();

    CpuSources sources_;
    unsigned usable_;
    std::optional<CpuAllotment::Quota> quota_;
    bool quotaSetsUsable_ = false;
    std::vector<bool> inside_;
    std::vector<char> buffer_;
    Clock::time_point nextReading_{};
    Clock::time_point nextQuotaReading_{};
    // The last readings, oldest first.
    std::array<Sample, kWindow + 1> samples_{};
    std::size_t sampleCount_ = 0;
    // Threads that other programs keep busy on the run's CPUs, from the latest window.
    double others_ = 0;
    // The team that the quota leaves, the quota's count of periods run out at the last
    // reading, and the readings in a row since it last ran out.
    unsigned quotaTeam_;
    std::optional<double> throttled_;
    unsigned calmReadings_ = 0;
};

}  // namespace qm::engine

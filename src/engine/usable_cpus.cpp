#include "engine/usable_cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <thread>

namespace qm::engine {

namespace {

// A quota of CPU time per period: whole CPUs, rounded down. None for "no quota" (version 2's
// "max", version 1's -1) and for anything unreadable.
std::optional<double> wholeCpus(std::optional<double> quota, std::optional<double> period) {
    if (!quota || !period || *period <= 0) return std::nullopt;
    return std::floor(*quota / *period);
}

std::optional<double> groupQuota(const FileReader& read, const GroupFolders& groups,
                                 const std::string& folder) {
    if (!groups.version2) {
        return wholeCpus(soleNumber(read(folder + "/cpu.cfs_quota_us")),
                         soleNumber(read(folder + "/cpu.cfs_period_us")));
    }
    // "QUOTA PERIOD", or "max PERIOD" without a quota.
    const std::optional<std::string> text = read(folder + "/cpu.max");
    if (!text) return std::nullopt;
    const std::vector<std::string_view> w = words(*text);
    if (w.size() != 2) return std::nullopt;
    return wholeCpus(wholeNumber(w[0]), wholeNumber(w[1]));
}

std::optional<unsigned> affinityMaskCount() {
    // The mask may be larger than cpu_set_t on machines with many CPUs: grow until it fits.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* mask = CPU_ALLOC(cpus);
        if (mask == nullptr) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, mask);
        const int status = sched_getaffinity(0, size, mask);
        const int count = CPU_COUNT_S(size, mask);
        CPU_FREE(mask);
        if (status == 0) return count > 0 ? std::optional<unsigned>(count) : std::nullopt;
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

CpuSources systemCpuSources() {
    CpuSources s;
    s.readFile = systemFiles();
    s.affinityCount = affinityMaskCount;
    s.coreCount = [] { return std::thread::hardware_concurrency(); };
    return s;
}

unsigned usableCpus(const CpuSources& sources) {
    const std::optional<unsigned> mask = sources.affinityCount();
    double usable = mask ? *mask : sources.coreCount();
    for (const GroupFolders& groups : controlGroups(sources.readFile, "cpu")) {
        for (const std::string& folder : groups.folders) {
            if (const std::optional<double> quota = groupQuota(sources.readFile, groups, folder)) {
                usable = std::min(usable, *quota);
            }
        }
    }
    return static_cast<unsigned>(std::max(1.0, usable));
}

unsigned usableCpus() { return usableCpus(systemCpuSources()); }

std::optional<unsigned> runnableThreads(std::string_view loadavg) {
    // Field by field, without words(): this runs while a run steps, and allocates nothing.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    std::string_view field;
    for (int k = 0; k < 4; ++k) {
        while (!loadavg.empty() && blank(loadavg.front())) loadavg.remove_prefix(1);
        std::size_t length = 0;
        while (length < loadavg.size() && !blank(loadavg[length])) ++length;
        field = loadavg.substr(0, length);
        loadavg.remove_prefix(length);
    }
    const std::size_t slash = field.find('/');
    if (field.empty() || slash == std::string_view::npos) return std::nullopt;
    unsigned running = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + slash, running);
    if (error != std::errc() || end != field.data() + slash) return std::nullopt;
    return running;
}

std::optional<unsigned> runnableThreads() {
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[256];
    const ssize_t length = ::read(fd, text, sizeof text);
    ::close(fd);
    if (length <= 0) return std::nullopt;
    return runnableThreads(std::string_view(text, static_cast<std::size_t>(length)));
}

TeamPlanner::TeamPlanner(unsigned usable, Reading runnable)
    : usable_(std::max(1u, usable)), runnable_(std::move(runnable)) {}

unsigned TeamPlanner::team(Clock::time_point now, unsigned own) {
    if (usable_ == 1) return 1;
    if (now >= nextReading_) {
        nextReading_ = now + kInterval;
        if (const std::optional<unsigned> runnable = runnable_()) {
            const double others = *runnable > own ? *runnable - own : 0;
            // Half the weight to the new reading: a program that starts shows within two
            // readings, a passing blip is damped.
            others_ = others_ ? (*others_ + others) / 2 : others;
        }
    }
    const double busy = others_ ? std::round(*others_) : 0;
    return static_cast<unsigned>(std::max(1.0, usable_ - std::min<double>(usable_, busy)));
}

}  // namespace qm::engine

#include "engine/usable_cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <thread>

namespace qm::engine {

namespace {

// A quota of CPU time per period: whole CPUs, rounded down. None for "no quota" (version 2's
// "max", version 1's -1) and for anything unreadable.
std::optional<double> wholeCpus(std::optional<double> quota, std::optional<double> period) {
    if (!quota || !period || *period <= 0) return std::nullopt;
    return std::floor(*quota / *period);
}

std::optional<CpuAllotment::Quota> groupQuota(const FileReader& read, const GroupFolders& groups,
                                              const std::string& folder) {
    std::optional<double> quota;
    std::optional<double> period;
    if (!groups.version2) {
        quota = soleNumber(read(folder + "/cpu.cfs_quota_us"));
        period = soleNumber(read(folder + "/cpu.cfs_period_us"));
    } else if (const std::optional<std::string> text = read(folder + "/cpu.max")) {
        // "QUOTA PERIOD", or "max PERIOD" without a quota.
        const std::vector<std::string_view> w = words(*text);
        if (w.size() == 2) {
            quota = wholeNumber(w[0]);
            period = wholeNumber(w[1]);
        }
    }
    const std::optional<double> cpus = wholeCpus(quota, period);
    if (!cpus) return std::nullopt;
    return CpuAllotment::Quota{*cpus, folder + "/cpu.stat",
                               std::chrono::microseconds(static_cast<long long>(*period))};
}

std::optional<std::vector<unsigned>> affinityMask() {
    // The mask may be larger than cpu_set_t on machines with many CPUs: grow until it fits.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* mask = CPU_ALLOC(cpus);
        if (mask == nullptr) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, mask);
        const int status = sched_getaffinity(0, size, mask);
        const int error = errno;
        std::vector<unsigned> members;
        for (int cpu = 0; status == 0 && cpu < cpus; ++cpu) {
            if (CPU_ISSET_S(cpu, size, mask)) members.push_back(static_cast<unsigned>(cpu));
        }
        CPU_FREE(mask);
        if (status == 0) {
            return members.empty() ? std::nullopt : std::optional(std::move(members));
        }
        if (error != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

std::chrono::nanoseconds processCpuTime() {
    timespec t{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The next blank-separated word of `text`, taken off its front; empty at the end.
std::string_view nextWord(std::string_view& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    std::size_t length = 0;
    while (length < text.size() && !blank(text[length])) ++length;
    const std::string_view word = text.substr(0, length);
    text.remove_prefix(length);
    return word;
}

// The next whole line of `text`, taken off its front; none at the end and for a last line
// without its newline (the text may have been cut there).
std::optional<std::string_view> nextLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
}

template <class Number>
std::optional<Number> parsed(std::string_view word) {
    Number v{};
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (word.empty() || error != std::errc() || end != word.data() + word.size()) {
        return std::nullopt;
    }
    return v;
}

// One line "cpuN user nice system idle iowait irq softirq steal [guest guest_nice]" (guest time
// is counted in user and nice already).
struct CpuLine {
    unsigned cpu;
    double busy;
    double total;
};
std::optional<CpuLine> cpuLine(std::string_view line) {
    std::string_view name = nextWord(line);
    if (!name.starts_with("cpu")) return std::nullopt;
    name.remove_prefix(3);
    const std::optional<unsigned> cpu = parsed<unsigned>(name);  // not the "cpu" of the sum
    if (!cpu) return std::nullopt;
    constexpr int kFields = 8;
    constexpr bool kBusy[kFields] = {true, true, true, false, false, true, true, true};
    CpuLine out{*cpu, 0, 0};
    for (int k = 0; k < kFields; ++k) {
        const std::optional<unsigned long long> ticks = parsed<unsigned long long>(nextWord(line));
        // Kernels before 2.6.11 had no steal field.
        if (!ticks && k == kFields - 1) break;
        if (!ticks) return std::nullopt;
        out.total += static_cast<double>(*ticks);
        if (kBusy[k]) out.busy += static_cast<double>(*ticks);
    }
    return out;
}

void add(CpuTimes& sum, const CpuLine& line) {
    sum.busy += line.busy;
    sum.total += line.total;
    ++sum.cpus;
}

// The CPUs that `from` and `to` both saw, taken as busy over the time between them: `cpus`
// times the share of their time spent busy. None when the CPUs came or went between the two,
// or when `minTicks` per CPU have not passed.
std::optional<double> busyCpus(const CpuTimes& from, const CpuTimes& to, double minTicks) {
    if (from.cpus != to.cpus || to.cpus == 0) return std::nullopt;
    const double busy = to.busy - from.busy;
    const double total = to.total - from.total;
    if (busy < 0 || total < minTicks * to.cpus) return std::nullopt;
    return to.cpus * std::min(1.0, busy / total);
}

// The per-CPU times count in steps of 1/100 s: a window shorter than this many of them per CPU
// says little.
constexpr double kMinTicks = 2;
// Readings in a row with quota to spare before the team takes back a thread.
constexpr unsigned kCalmReadings = 4;
// Room for /proc/stat's line of every CPU, and for the lines before them.
constexpr std::size_t kCpuLineBytes = 256;

}  // namespace

FileStartReader systemFileStarts(std::string root) {
    return [root = std::move(root)](const std::string& path,
                                    std::span<char> buffer) -> std::optional<std::string_view> {
        // Without a root, the path as it is: nothing is allocated.
        const int fd = ::open(root.empty() ? path.c_str() : (root + path).c_str(),
                              O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::size_t length = 0;
        while (length < buffer.size()) {
            const ssize_t got = ::read(fd, buffer.data() + length, buffer.size() - length);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                ::close(fd);
                return std::nullopt;
            }
            if (got == 0) break;
            length += static_cast<std::size_t>(got);
        }
        ::close(fd);
        return std::string_view(buffer.data(), length);
    };
}

CpuSources systemCpuSources() {
    CpuSources s;
    s.readFile = systemFiles();
    s.readStart = systemFileStarts();
    s.affinity = affinityMask;
    s.coreCount = [] { return std::thread::hardware_concurrency(); };
    s.cpuTime = processCpuTime;
    return s;
}

CpuAllotment cpuAllotment(const CpuSources& sources) {
    CpuAllotment a;
    if (std::optional<std::vector<unsigned>> mask = sources.affinity()) a.cpus = std::move(*mask);
    double usable = a.cpus.empty() ? sources.coreCount() : a.cpus.size();
    for (const GroupFolders& groups : controlGroups(sources.readFile, "cpu")) {
        for (const std::string& folder : groups.folders) {
            std::optional<CpuAllotment::Quota> quota = groupQuota(sources.readFile, groups, folder);
            if (quota && (!a.quota || quota->cpus < a.quota->cpus)) a.quota = std::move(quota);
        }
    }
    if (a.quota) usable = std::min(usable, a.quota->cpus);
    a.usable = static_cast<unsigned>(std::max(1.0, usable));
    return a;
}

unsigned usableCpus(const CpuSources& sources) { return cpuAllotment(sources).usable; }

unsigned usableCpus() { return usableCpus(systemCpuSources()); }

std::optional<unsigned> runnableThreads(std::string_view loadavg) {
    std::string_view field;
    for (int k = 0; k < 4; ++k) field = nextWord(loadavg);
    const std::size_t slash = field.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return parsed<unsigned>(field.substr(0, slash));
}

std::optional<CpuView> cpuView(std::string_view stat, const std::vector<bool>& inside) {
    CpuView view;
    while (const std::optional<std::string_view> line = nextLine(stat)) {
        if (const std::optional<CpuLine> cpu = cpuLine(*line)) {
            const bool ours = inside.empty() || (cpu->cpu < inside.size() && inside[cpu->cpu]);
            add(ours ? view.inside : view.outside, *cpu);
        }
    }
    if (view.inside.cpus + view.outside.cpus == 0) return std::nullopt;
    return view;
}

std::optional<double> statNumber(std::string_view text, std::string_view key) {
    while (const std::optional<std::string_view> found = nextLine(text)) {
        std::string_view line = *found;
        if (nextWord(line) != key) continue;
        const std::optional<unsigned long long> v = parsed<unsigned long long>(nextWord(line));
        return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    }
    return std::nullopt;
}

TeamPlanner::TeamPlanner(const CpuSources& sources) : sources_(sources) {
    const CpuAllotment allotment = cpuAllotment(sources_);
    usable_ = allotment.usable;
    quotaTeam_ = usable_;
    quota_ = allotment.quota;
    const std::size_t maskCpus = allotment.cpus.empty() ? sources_.coreCount()
                                                        : allotment.cpus.size();
    // The quota sets the usable CPUs: the host's load is no measure of what the group gets.
    quotaSetsUsable_ = quota_ && quota_->cpus <= static_cast<double>(maskCpus);
    std::size_t highest = sources_.coreCount();
    for (const unsigned cpu : allotment.cpus) {
        highest = std::max<std::size_t>(highest, cpu + 1);
        inside_.resize(highest, false);
        inside_[cpu] = true;
    }
    // Every buffer is made now: the readings allocate nothing while the run steps.
    buffer_.resize((highest + 2) * kCpuLineBytes + 4096);
}

unsigned TeamPlanner::team(Clock::time_point now, unsigned own) {
    if (usable_ == 1) return 1;
    if (quota_ && now >= nextQuotaReading_) {
        nextQuotaReading_ = now + std::max<Clock::duration>(kInterval, quota_->period);
        readQuota();
    }
    if (!quotaSetsUsable_ && now >= nextReading_) {
        nextReading_ = now + kInterval;
        readCpus(now, own);
    }
    const double busy = quotaSetsUsable_ ? 0 : std::round(others_);
    const double fromLoad = std::max(1.0, usable_ - std::min<double>(usable_, busy));
    return std::min(static_cast<unsigned>(fromLoad), quotaTeam_);
}

void TeamPlanner::readCpus(Clock::time_point now, unsigned own) {
    const std::optional<std::string_view> stat = sources_.readStart("/proc/stat", buffer_);
    const std::optional<CpuView> view = stat ? cpuView(*stat, inside_) : std::nullopt;
    if (!view) return;
    if (sampleCount_ == samples_.size()) {
        std::rotate(samples_.begin(), samples_.begin() + 1, samples_.end());
        --sampleCount_;
    }
    samples_[sampleCount_++] = Sample{now, sources_.cpuTime(), *view};
    if (sampleCount_ < 2) return;

    std::optional<unsigned> runnableOthers;
    if (const auto loadavg = sources_.readStart("/proc/loadavg", buffer_)) {
        if (const std::optional<unsigned> runnable = runnableThreads(*loadavg)) {
            runnableOthers = *runnable > own ? *runnable - own : 0;
        }
    }
    // Over the longest window that the readings give.
    const Sample& to = samples_[sampleCount_ - 1];
    for (std::size_t k = 0; k + 1 < sampleCount_; ++k) {
        if (const std::optional<double> others = othersOnOurCpus(samples_[k], to, runnableOthers)) {
            others_ = *others;
            return;
        }
    }
}

std::optional<double> TeamPlanner::othersOnOurCpus(const Sample& from, const Sample& to,
                                                   std::optional<unsigned> runnableOthers) const {
    const std::optional<double> busy = busyCpus(from.view.inside, to.view.inside, kMinTicks);
    const std::chrono::duration<double> elapsed = to.at - from.at;
    if (!busy || elapsed.count() <= 0) return std::nullopt;
    const std::chrono::duration<double> ownTime = to.cpuTime - from.cpuTime;
    double others = std::max(0.0, *busy - std::max(0.0, ownTime / elapsed));
    if (runnableOthers) {
        // What the CPUs outside the mask kept busy explains that many runnable threads of
        // others; only the rest can have taken ours.
        const double outside =
            busyCpus(from.view.outside, to.view.outside, kMinTicks).value_or(0);
        others = std::min(others, std::max(0.0, *runnableOthers - outside));
    }
    return others;
}

void TeamPlanner::readQuota() {
    const std::optional<std::string_view> stat = sources_.readStart(quota_->statFile, buffer_);
    const std::optional<double> throttled = stat ? statNumber(*stat, "nr_throttled")
                                                 : std::nullopt;
    if (!throttled) return;
    if (throttled_ && *throttled > *throttled_) {
        quotaTeam_ = std::max(1u, quotaTeam_ - 1);
        calmReadings_ = 0;
    } else if (throttled_ && ++calmReadings_ >= kCalmReadings) {
        quotaTeam_ = std::min(usable_, quotaTeam_ + 1);
        calmReadings_ = 0;
    }
    throttled_ = throttled;
}

}  // namespace qm::engine

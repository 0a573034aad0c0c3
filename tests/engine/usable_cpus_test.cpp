// The CPUs a run may use: its affinity mask and the CPU quotas of its control groups, read from
// a system made of files in a temporary folder; and the team it works with while other programs
// keep CPUs busy, on its own CPUs or elsewhere, or while its quota runs out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/usable_cpus.h"

namespace qm::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// CPUs first ... first + count - 1.
std::vector<unsigned> cpuRange(unsigned first, unsigned count) {
    std::vector<unsigned> cpus;
    for (unsigned k = 0; k < count; ++k) cpus.push_back(first + k);
    return cpus;
}

// The files of a system below a fresh folder, an affinity mask (CPUs 0-7 unless a test sets
// it), a machine of `cores` cores and the CPU time that the process has used.
class FakeCpus {
public:
    FakeCpus() {
        // The process id keeps test processes that run side by side apart, and the serial number
        // keeps the objects of one process apart.
        root_ = fs::temp_directory_path() /
                ("qm-cpus-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++));
        // A folder of the same name may be left from an earlier process with the same id; its
        // files would otherwise show up as part of this system.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~FakeCpus() { fs::remove_all(root_); }
    // Two copies would share one folder, and the first to be destroyed would delete the files of
    // the other.
    FakeCpus(const FakeCpus&) = delete;
    FakeCpus& operator=(const FakeCpus&) = delete;

    void write(const std::string& path, const std::string& text) {
        // The leading slash has to go: appending an absolute path to root_ would replace root_,
        // and the test would write to the real /proc or /sys.
        const fs::path file = root_ / path.substr(1);
        fs::create_directories(file.parent_path());
        // Opening the stream truncates the file, so a second write to a path replaces its text.
        // The tests rely on this to let counters move on.
        std::ofstream(file) << text;
    }

    // The functions handed out hold a pointer to this object, so it must outlive whatever keeps
    // them. They read mask, cores and cpuTime when called, so a test can change these afterwards.
    CpuSources sources() {
        CpuSources s;
        s.readFile = systemFiles(root_.string());
        s.readStart = [this, files = systemFileStarts(root_.string())](
                          const std::string& path, std::span<char> buffer) {
            // Counted before the read is tried, so a file that does not exist counts as well.
            // Reads through readFile are not counted.
            ++readings[path];
            return files(path, buffer);
        };
        s.affinity = [this] { return mask; };
        s.coreCount = [this] { return cores; };
        s.cpuTime = [this] { return cpuTime; };
        return s;
    }
    unsigned usable() { return usableCpus(sources()); }

    // An empty optional stands for a mask that cannot be read.
    std::optional<std::vector<unsigned>> mask = cpuRange(0, 8);
    unsigned cores = 16;
    std::chrono::nanoseconds cpuTime{0};
    // How often each file was read while a run stepped.
    std::map<std::string, int> readings;

private:
    static inline int serial_ = 0;
    fs::path root_;
};

// Version 2 mounted at /sys/fs/cgroup, the process in `path`.
void mountVersion2(FakeCpus& s, const std::string& path) {
    // The fourth field, "/", is the part of the hierarchy that is mounted and the fifth is where;
    // with the whole hierarchy mounted, a group's folder is the mount point followed by its path.
    s.write("/proc/self/mountinfo",
            "25 1 0:23 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw\n");
    s.write("/proc/self/cgroup", "0::" + path + "\n");
}

// Version 1 with the cpu controller mounted beside cpuacct, the process in `path`.
void mountVersion1(FakeCpus& s, const std::string& path) {
    // The tmpfs and memory lines must be passed over, and the cpu controller has to be found in a
    // list of names, not as a name by itself.
    s.write("/proc/self/mountinfo",
            "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
            "33 31 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
            "36 31 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n");
    // The memory controller and the version 2 entry place the process in the root group, so taking
    // the path from the wrong line would miss the quota below `path`.
    s.write("/proc/self/cgroup", "5:memory:/\n3:cpu,cpuacct:" + path + "\n0::/\n");
}

// The expected number is the smaller of the mask's size and the smallest quota divided by its
// period, rounded down but at least 1. The mask has 8 CPUs and the machine 16 cores, so the result
// tells which of the two was used.
TEST(UsableCpus, TheMaskAndEveryQuotaOnTheWayToTheRootBound) {
    struct Case {
        const char* label;
        void (*fill)(FakeCpus&);
        unsigned expected;
    };
    const Case cases[] = {
        {"the affinity mask alone", [](FakeCpus&) {}, 8},
        {"a mask of one CPU (taskset -c 0)", [](FakeCpus& s) { s.mask = cpuRange(0, 1); }, 1},
        {"a mask of CPUs 4-6 (taskset -c 4-6)", [](FakeCpus& s) { s.mask = cpuRange(4, 3); }, 3},
        {"no mask readable: the machine's cores", [](FakeCpus& s) { s.mask.reset(); }, 16},
        {"version 2 without a quota",
         [](FakeCpus& s) {
             mountVersion2(s, "/user.slice/run");
             s.write("/sys/fs/cgroup/user.slice/run/cpu.max", "max 100000\n");
         },
         8},
        {"version 2 quota of two and a half CPUs, rounded down",
         [](FakeCpus& s) {
             mountVersion2(s, "/user.slice/run");
             s.write("/sys/fs/cgroup/user.slice/run/cpu.max", "250000 100000\n");
         },
         2},
        {"version 2 quota of a group above the process's",
         [](FakeCpus& s) {
             mountVersion2(s, "/user.slice/run");
             s.write("/sys/fs/cgroup/user.slice/run/cpu.max", "max 100000\n");
             // 300000 / 100000 = 3 CPUs. The process's own group says "max", which must not end
             // the walk up to the root.
             s.write("/sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n");
         },
         3},
        {"the smallest quota on the way up",
         [](FakeCpus& s) {
             mountVersion2(s, "/a/b/c");
             s.write("/sys/fs/cgroup/a/b/c/cpu.max", "600000 100000\n");
             // 400000 / 200000 = 2 CPUs, below the 6 of the group under it. Without its own period
             // of 200000 this quota would pass for 4.
             s.write("/sys/fs/cgroup/a/b/cpu.max", "400000 200000\n");
             s.write("/sys/fs/cgroup/a/cpu.max", "max 100000\n");
         },
         2},
        {"a quota below one CPU still leaves one thread",
         [](FakeCpus& s) {
             mountVersion2(s, "/batch");
             // 50000 / 100000 is half a CPU, which rounds down to 0; a run needs one thread all
             // the same.
             s.write("/sys/fs/cgroup/batch/cpu.max", "50000 100000\n");
         },
         1},
        {"a quota above the mask leaves the mask",
         [](FakeCpus& s) {
             mountVersion2(s, "/batch");
             s.write("/sys/fs/cgroup/batch/cpu.max", "3200000 100000\n");
         },
         8},
        {"version 1 without a quota (-1)",
         [](FakeCpus& s) {
             mountVersion1(s, "/jobs/run");
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/run/cpu.cfs_quota_us", "-1\n");
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/run/cpu.cfs_period_us", "100000\n");
         },
         8},
        {"version 1 quota",
         [](FakeCpus& s) {
             mountVersion1(s, "/jobs/run");
             // 450000 / 100000 = 4.5, rounded down to 4.
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/run/cpu.cfs_quota_us", "450000\n");
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/run/cpu.cfs_period_us", "100000\n");
         },
         4},
        {"version 1 quota of the group above",
         [](FakeCpus& s) {
             mountVersion1(s, "/jobs/run");
             // The group of the process itself has no quota files here; their absence must not
             // stop the search before the group above.
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/cpu.cfs_quota_us", "200000\n");
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/cpu.cfs_period_us", "100000\n");
         },
         2},
        {"a container's mount shows its own part of the hierarchy",
         [](FakeCpus& s) {
             // The mounted part is /docker/abc, which is also the path of the process. Taking it
             // off leaves the mount point itself, so the quota is in /sys/fs/cgroup/cpu.max and
             // not in a docker/abc folder below it.
             s.write("/proc/self/mountinfo",
                     "40 30 0:32 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n");
             s.write("/proc/self/cgroup", "0::/docker/abc\n");
             s.write("/sys/fs/cgroup/cpu.max", "300000 100000\n");
         },
         3},
        {"without mountinfo the usual mount points",
         [](FakeCpus& s) {
             s.write("/proc/self/cgroup", "0::/run\n");
             s.write("/sys/fs/cgroup/run/cpu.max", "100000 100000\n");
         },
         1},
        {"unreadable quotas are left out",
         [](FakeCpus& s) {
             mountVersion2(s, "/batch");
             s.write("/sys/fs/cgroup/batch/cpu.max", "lots 100000\n");
             mountVersion1(s, "/jobs");
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/cpu.cfs_quota_us", "200000\n");
             // A period of 0 gives no ratio to the quota, so this group sets no bound and the
             // mask's 8 CPUs remain.
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/cpu.cfs_period_us", "0\n");
         },
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new system for each case, so that no file of one case is seen by the next.
        FakeCpus system;
        c.fill(system);
        EXPECT_EQ(system.usable(), c.expected);
    }
}

TEST(UsableCpus, TheRunningSystemGivesAtLeastOne) {
    // The real mask and quotas differ from machine to machine, so only the lower bound can be
    // checked.
    EXPECT_GE(usableCpus(), 1u);
}

TEST(UsableCpus, TheSmallestQuotaIsTheOneWhoseThrottlingCounts) {
    struct Case {
        const char* label;
        void (*fill)(FakeCpus&);
        std::optional<CpuAllotment::Quota> expected;
    };
    const Case cases[] = {
        {"no quota", [](FakeCpus& s) { mountVersion2(s, "/run"); }, std::nullopt},
        {"version 2: the group above the process's",
         [](FakeCpus& s) {
             mountVersion2(s, "/a/b/c");
             s.write("/sys/fs/cgroup/a/b/c/cpu.max", "600000 100000\n");
             // 400000 / 200000 = 2 is less than the 6 of the group below, so the throttling to
             // watch is in the cpu.stat of /a/b, not in that of the process's own group. The
             // period of 200000 microseconds is the 200 ms expected.
             s.write("/sys/fs/cgroup/a/b/cpu.max", "400000 200000\n");
         },
         CpuAllotment::Quota{2, "/sys/fs/cgroup/a/b/cpu.stat", milliseconds(200)}},
        {"version 1: the process's own group",
         [](FakeCpus& s) {
             mountVersion1(s, "/jobs/run");
             // 150000 / 50000 = 3 CPUs with a period of 50 ms.
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/run/cpu.cfs_quota_us", "150000\n");
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/run/cpu.cfs_period_us", "50000\n");
         },
         CpuAllotment::Quota{3, "/sys/fs/cgroup/cpu,cpuacct/jobs/run/cpu.stat", milliseconds(50)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeCpus system;
        c.fill(system);
        const CpuAllotment a = cpuAllotment(system.sources());
        // The quota does not shorten the list of CPUs: mask and quota are reported side by side,
        // and the caller has to combine them.
        EXPECT_EQ(a.cpus, cpuRange(0, 8));
        ASSERT_EQ(a.quota.has_value(), c.expected.has_value());
        // Both are empty at this point, as the assertion above has made sure, and there is nothing
        // to compare.
        if (!c.expected) continue;
        EXPECT_EQ(a.quota->cpus, c.expected->cpus);
        EXPECT_EQ(a.quota->statFile, c.expected->statFile);
        EXPECT_EQ(a.quota->period, c.expected->period);
    }
}

TEST(RunnableThreads, ComeFromTheFourthFieldOfLoadavg) {
    // The number wanted stands before the slash of the fourth field. Runs of spaces and tabs
    // separate fields like a single space, while a missing field, a missing slash or a missing
    // number gives no value instead of 0.
    const std::map<std::string, std::optional<unsigned>> cases = {
        {"0.52 0.58 0.59 3/467 12345\n", 3},
        {"16.20 12.01 9.77 17/912 4711\n", 17},
        {"0.00  0.00\t0.00 1/80 1", 1},
        {"0.52 0.58 0.59\n", std::nullopt},
        {"0.52 0.58 0.59 x/467 12345\n", std::nullopt},
        {"0.52 0.58 0.59 3 12345\n", std::nullopt},
        {"0.52 0.58 0.59 /467 12345\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(runnableThreads(text), expected);
    }
    char buffer[256];
    const std::optional<std::string_view> now = systemFileStarts()("/proc/loadavg", buffer);
    ASSERT_TRUE(now.has_value());
    const std::optional<unsigned> running = runnableThreads(*now);
    ASSERT_TRUE(running.has_value());
    EXPECT_GE(*running, 1u);  // this thread
}

TEST(CpuView, SumsTheCpusOfTheMaskApartFromTheOthers) {
    // The first line is the sum over the machine and must not be counted as a CPU. For cpu1, busy
    // is 50+10+20+5+5+10 = 100, and idle 100 and iowait 20 bring the total to 220; the 3 of guest
    // is not added again.
    const std::string stat =
        "cpu  700 0 100 900 0 0 0 0 0 0\n"
        "cpu0 100 0 0 100 0 0 0 0 0 0\n"
        "cpu1 50 10 20 100 20 5 5 10 3 0\n"
        "cpu2 200 0 50 0 0 0 0 0 0 0\n"
        "cpu3 0 0 0 300 0 0 0 0 0 0\n"
        "intr 12 0 0 1\n"
        "ctxt 99\n"
        "procs_running 3\n";
    struct Case {
        const char* label;
        std::string text;
        std::vector<bool> inside;
        CpuTimes in, out;
    };
    // In the first case the inside sums are 100+250 = 350 busy of 200+250 = 450. CPU 3 lies past
    // the end of `inside` and so counts as outside, whereas an empty `inside` puts every CPU
    // inside. A CPU in the mask without a line in the text adds nothing.
    const Case cases[] = {
        // user, nice, system, irq, softirq and steal are busy; idle and iowait are not; guest
        // is in user already.
        {"CPUs 0 and 2 of 4", stat, {true, false, true}, {350, 450, 2}, {100, 520, 2}},
        {"no mask: every CPU", stat, {}, {450, 970, 4}, {0, 0, 0}},
        {"a mask beyond the CPUs listed", stat, {false, false, false, true, true},
         {0, 300, 1}, {450, 670, 3}},
        {"a kernel without steal", "cpu0 10 0 10 80 0 0 0\n", {}, {20, 100, 1}, {}},
        {"a line cut short at the end of the text", "cpu0 10 0 10 80 0 0 0 0\ncpu1 10 0",
         {}, {20, 100, 1}, {}},
        {"unreadable lines are left out", "cpu0 10 0 10 80 0 0 0 0\ncpux 1 1 1 1 1 1 1 1\n"
         "cpu1 1 1 ten 1 1 1 1 1\ncpu2 1 2\n", {}, {20, 100, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<CpuView> view = cpuView(c.text, c.inside);
        ASSERT_TRUE(view.has_value());
        for (const auto& [got, expected] : {std::pair{view->inside, c.in},
                                            std::pair{view->outside, c.out}}) {
            EXPECT_EQ(got.busy, expected.busy);
            EXPECT_EQ(got.total, expected.total);
            EXPECT_EQ(got.cpus, expected.cpus);
        }
    }
    // No view at all, instead of one with zero CPUs, when there is no complete CPU line. The last
    // text has all its numbers but no line end, so its last number may have been cut.
    for (const char* text : {"", "cpu  1 2 3 4 5 6 7 8\nintr 1\n", "cpu0 1 2 3 4 5 6 7 8"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(cpuView(text, {}).has_value());
    }
    // The text grows with the number of CPUs, hence a buffer far larger than the one for
    // /proc/loadavg.
    std::vector<char> buffer(1 << 16);
    const std::optional<std::string_view> now = systemFileStarts()("/proc/stat", buffer);
    ASSERT_TRUE(now.has_value());
    const std::optional<CpuView> view = cpuView(*now, {});
    ASSERT_TRUE(view.has_value());
    EXPECT_GE(view->inside.cpus, 1u);
}

TEST(StatNumber, FindsTheNumberAfterItsKey) {
    const std::string stat = "nr_periods 12\nnr_throttled 3\nthrottled_usec 4500\n";
    EXPECT_EQ(statNumber(stat, "nr_throttled"), 3.0);
    EXPECT_EQ(statNumber(stat, "nr_periods"), 12.0);
    EXPECT_EQ(statNumber(stat, "nr_bursts"), std::nullopt);
    // A key that is there with something other than a number after it gives no value, just like a
    // missing key.
    EXPECT_EQ(statNumber("nr_throttled lots\n", "nr_throttled"), std::nullopt);
    // Without a line end the 3 could be the start of a longer number such as 35, so it is refused.
    EXPECT_EQ(statNumber("nr_throttled 3", "nr_throttled"), std::nullopt);  // cut short
}

// A machine of eight CPUs whose load a test sets, as /proc/stat and /proc/loadavg show it, with
// a run that plans its team on it.
class FakeMachine {
public:
    static constexpr unsigned kCpus = 8;
    using Shares = std::array<double, kCpus>;

    FakeCpus system;
    // The only clock of these tests: it moves in pass() alone, so no result depends on how fast
    // the test runs.
    TeamPlanner::Clock::time_point now{};

    FakeMachine() {
        system.cores = kCpus;
        // The files must exist before a planner takes its first reading.
        show();
    }

    // `ms` milliseconds pass with CPU k busy busy[k] of the time (the run's own threads among
    // them), `ownCpus` CPUs' worth of it the run's own; at its end `runnable` threads of the
    // machine are ready to run.
    void pass(int ms, const Shares& busy, double ownCpus, unsigned runnable) {
        // The counters add up from the start, as the kernel's do, so a reader has to take
        // differences. A tick is 10 ms: a CPU busy throughout 40 ms gains 4 busy ticks and no idle
        // ones.
        for (unsigned k = 0; k < kCpus; ++k) {
            busyTicks_[k] += std::llround(busy[k] * ms / 10);
            idleTicks_[k] += std::llround((1 - busy[k]) * ms / 10);
        }
        // CPU time adds up over threads: 4 CPUs' worth during 40 ms is 160 ms, or 160,000,000 ns.
        system.cpuTime += std::chrono::nanoseconds(std::llround(ownCpus * ms * 1e6));
        now += milliseconds(ms);
        runnable_ = runnable;
        // Written last, so that the files, the CPU time and the clock agree when the planner next
        // looks.
        show();
    }

private:
    void show() {
        // The sum line stays at zero, so a planner that used it in place of the lines per CPU
        // would see no load.
        std::string stat = "cpu  0 0 0 0 0 0 0 0 0 0\n";
        for (unsigned k = 0; k < kCpus; ++k) {
            // The busy ticks split over user, system and softirq, the idle ones over idle and
            // iowait.
            const long long b = busyTicks_[k], i = idleTicks_[k];
            // User time takes what the integer divisions leave over, so the parts add up to b
            // exactly: 4 busy ticks become 1 user, 2 system and 1 softirq. In the same way 16 idle
            // ticks become 14 idle and 2 iowait.
            stat += "cpu" + std::to_string(k) + " " + std::to_string(b - b / 2 - b / 4) + " 0 " +
                    std::to_string(b / 2) + " " + std::to_string(i - i / 8) + " " +
                    std::to_string(i / 8) + " 0 " + std::to_string(b / 4) + " 0 0 0\n";
        }
        system.write("/proc/stat", stat + "intr 0\nctxt 0\nprocs_running 1\n");
        // The load averages are constant; only the count of runnable threads before the slash
        // follows the test.
        system.write("/proc/loadavg", "1.00 1.00 1.00 " + std::to_string(runnable_) + "/300 1\n");
    }

    std::array<long long, kCpus> busyTicks_{};
    std::array<long long, kCpus> idleTicks_{};
    unsigned runnable_ = 1;
};

TEST(TeamPlanner, OnlyWhatCompetesForTheRunsOwnCpusTakesItsThreads) {
    using Shares = FakeMachine::Shares;
    const Shares allBusy{1, 1, 1, 1, 1, 1, 1, 1};
    const Shares firstHalf{1, 1, 1, 1, 0, 0, 0, 0};
    struct Case {
        const char* label;
        std::optional<std::vector<unsigned>> mask;
        Shares busy;
        double ownCpus;
        unsigned runnable, own, expected;
    };
    // The expected teams agree with taking the smaller of two counts of competitors: busy time on
    // the run's CPUs less its own, and runnable threads less its own and less the busy CPUs
    // outside. With all CPUs busy, 3 CPUs' worth its own and 9 runnable, these are 4-3 = 1 and
    // 9-4-4 = 1, so 3 of 4 threads stay. With 2 its own and 8 runnable they are 2 and 0, so all 4
    // stay.
    const Case cases[] = {
        {"the other CPUs idle", cpuRange(0, 4), firstHalf, 4, 4, 4, 4},
        {"the CPUs outside the mask busy: the team stays whole", cpuRange(0, 4), allBusy, 4, 8,
         4, 4},
        {"the same, the run's CPUs the second half", cpuRange(4, 4), allBusy, 4, 8, 4, 4},
        {"two of the run's CPUs taken by others", cpuRange(0, 4), firstHalf, 2, 6, 4, 2},
        {"others everywhere, one CPU's worth on the run's", cpuRange(0, 4), allBusy, 3, 9, 4, 3},
        {"others on the run's CPUs that the outside CPUs explain are not counted",
         cpuRange(0, 4), allBusy, 2, 8, 4, 4},
        {"no mask readable: two of the machine's CPUs taken", std::nullopt,
         {1, 1, 1, 1, 1, 1, 0, 0}, 4, 6, 4, 6},
        {"three CPUs of the mask busy before the run's threads wake", cpuRange(0, 4),
         {1, 1, 1, 0, 0, 0, 0, 0}, 0, 4, 1, 1},
        {"no mask: the machine loaded twice over", std::nullopt, allBusy, 1, 17, 1, 1},
        {"one CPU in the mask", cpuRange(0, 1), firstHalf, 1, 4, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeMachine machine;
        // Set before the planner is built, so that it starts out with the CPUs of this case.
        machine.system.mask = c.mask;
        TeamPlanner planner(machine.system.sources());
        const unsigned usable = planner.usable();
        // A load is the difference of two readings. The first call has only one, so the team is
        // every usable CPU.
        EXPECT_EQ(planner.team(machine.now, c.own), usable);  // no figure yet
        machine.pass(40, c.busy, c.ownCpus, c.runnable);
        EXPECT_EQ(planner.team(machine.now, c.own), c.expected);
    }
}

TEST(TeamPlanner, ReadsTheMachineAtMostOncePerIntervalAndFollowsIt) {
    using Shares = FakeMachine::Shares;
    FakeMachine machine;
    machine.system.mask = cpuRange(0, 4);
    TeamPlanner planner(machine.system.sources());
    // pass() takes whole milliseconds.
    const auto interval = std::chrono::duration_cast<milliseconds>(TeamPlanner::kInterval);
    // One step of a run: an interval goes by under the given load, then the planner is asked with
    // `own` threads of the run counted as runnable.
    const auto run = [&](const Shares& busy, double ownCpus, unsigned runnable, unsigned own) {
        machine.pass(static_cast<int>(interval.count()), busy, ownCpus, runnable);
        return planner.team(machine.now, own);
    };

    EXPECT_EQ(planner.team(machine.now, 4), 4u);
    // The clock stands still, so these hundred calls must all be answered from the reading already
    // taken.
    for (int k = 0; k < 100; ++k) planner.team(machine.now, 4);
    EXPECT_EQ(machine.system.readings["/proc/stat"], 1);

    // Four programs busy on the other CPUs: the team stays whole.
    const Shares allBusy{1, 1, 1, 1, 1, 1, 1, 1};
    unsigned team = 0;
    for (int k = 0; k < 8; ++k) team = run(allBusy, 4, 8, 4);
    EXPECT_EQ(team, 4u);
    // The first reading and one for each of the eight intervals.
    EXPECT_EQ(machine.system.readings["/proc/stat"], 9);

    // Three programs start on the run's CPUs: within a window the team is down to one.
    for (std::size_t k = 0; k <= TeamPlanner::kWindow; ++k) team = run(allBusy, 1, 8, 1);
    EXPECT_EQ(team, 1u);

    // They end: the team grows back.
    for (std::size_t k = 0; k <= TeamPlanner::kWindow; ++k) team = run(allBusy, 4, 8, 4);
    EXPECT_EQ(team, 4u);
}

TEST(TeamPlanner, WithoutAReadingUsesEveryUsableCpuAndDoesNotRetryAtEveryStep) {
    FakeCpus system;
    system.mask = cpuRange(0, 6);  // and no /proc/stat
    TeamPlanner planner(system.sources());
    const TeamPlanner::Clock::time_point t0{};
    // The calls share one instant, and the first finds no file. The failed attempt has to count as
    // that interval's reading, or each step would try to open the file again.
    for (int k = 0; k < 50; ++k) EXPECT_EQ(planner.team(t0 + TeamPlanner::kInterval, 1), 6u);
    EXPECT_EQ(system.readings["/proc/stat"], 1);
}

TEST(TeamPlanner, UnderAQuotaOnlyTheQuotasThrottlingCounts) {
    FakeMachine machine;
    mountVersion2(machine.system, "/batch");
    // 300000 / 100000 = 3 CPUs, below the 8 of the mask, so here the quota and not the mask is the
    // bound.
    machine.system.write("/sys/fs/cgroup/batch/cpu.max", "300000 100000\n");
    const std::string stat = "/sys/fs/cgroup/batch/cpu.stat";
    unsigned throttled = 0;
    // One quota period of 100 ms. nr_throttled is a running total, so a period that ran out shows
    // as a rise by one and a period with quota to spare as no change.
    const auto period = [&](bool ranOut) {
        throttled += ranOut;
        machine.system.write(stat, "usage_usec 1\nnr_periods 1\nnr_throttled " +
                                       std::to_string(throttled) + "\nthrottled_usec 1\n");
        // The host busy to the brim all along.
        machine.pass(100, {1, 1, 1, 1, 1, 1, 1, 1}, 3, 40);
    };
    TeamPlanner planner(machine.system.sources());
    period(false);
    EXPECT_EQ(planner.team(machine.now, 3), 3u);
    period(false);
    EXPECT_EQ(planner.team(machine.now, 3), 3u);
    EXPECT_EQ(machine.system.readings["/proc/stat"], 0);

    // The group ran out of quota (other processes of the group work too): one thread less at
    // each period that runs out, never below one.
    const unsigned shrinking[] = {2, 1, 1};
    for (const unsigned expected : shrinking) {
        period(true);
        EXPECT_EQ(planner.team(machine.now, 3), expected);
    }
    // Quota to spare for a few periods: a thread back.
    unsigned team = 1;
    // Four periods without throttling give back one thread and not two: the team shrinks after a
    // single bad period but grows more slowly.
    for (int k = 0; k < 4; ++k) {
        period(false);
        team = planner.team(machine.now, 1);
    }
    EXPECT_EQ(team, 2u);
    EXPECT_EQ(machine.system.readings["/proc/stat"], 0);
}

TEST(TeamPlanner, AQuotaAboveTheMaskLeavesTheMaskToTheRunsCpus) {
    FakeMachine machine;
    machine.system.mask = cpuRange(0, 4);
    mountVersion2(machine.system, "/batch");
    // 600000 / 100000 = 6 CPUs against 4 in the mask. The run meets the limit of its CPUs first,
    // so their load decides the team.
    machine.system.write("/sys/fs/cgroup/batch/cpu.max", "600000 100000\n");
    // The count never rises, so any thread lost below is due to the load on the CPUs and not to
    // throttling.
    machine.system.write("/sys/fs/cgroup/batch/cpu.stat", "nr_throttled 0\n");
    TeamPlanner planner(machine.system.sources());
    EXPECT_EQ(planner.team(machine.now, 4), 4u);
    // Two of the run's CPUs taken by others.
    machine.pass(40, {1, 1, 1, 1, 0, 0, 0, 0}, 2, 6);
    // 4 busy CPUs less the run's own 2 leave 2 to others, and 6 runnable threads less its own 4
    // give 2 as well, so 2 of 4 threads remain.
    EXPECT_EQ(planner.team(machine.now, 4), 2u);
}

}  // namespace
}  // namespace qm::engine

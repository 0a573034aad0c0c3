// The CPUs a run may use: its affinity mask and the CPU quotas of its control groups, read from
// a system made of files in a temporary folder; and the team it works with while other programs
// keep CPUs busy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "engine/usable_cpus.h"

namespace qm::engine {
namespace {

namespace fs = std::filesystem;

// The files of a system below a fresh folder, an affinity mask of `mask` CPUs and a machine of
// `cores` cores.
class FakeCpus {
public:
    FakeCpus() {
        root_ = fs::temp_directory_path() /
                ("qm-cpus-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~FakeCpus() { fs::remove_all(root_); }
    FakeCpus(const FakeCpus&) = delete;
    FakeCpus& operator=(const FakeCpus&) = delete;

    void write(const std::string& path, const std::string& text) {
        const fs::path file = root_ / path.substr(1);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    CpuSources sources() const {
        CpuSources s;
        s.readFile = systemFiles(root_.string());
        s.affinityCount = [this] { return mask; };
        s.coreCount = [this] { return cores; };
        return s;
    }
    unsigned usable() const { return usableCpus(sources()); }

    std::optional<unsigned> mask = 8;
    unsigned cores = 16;

private:
    static inline int serial_ = 0;
    fs::path root_;
};

// Version 2 mounted at /sys/fs/cgroup, the process in `path`.
void mountVersion2(FakeCpus& s, const std::string& path) {
    s.write("/proc/self/mountinfo",
            "25 1 0:23 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw\n");
    s.write("/proc/self/cgroup", "0::" + path + "\n");
}

// Version 1 with the cpu controller mounted beside cpuacct, the process in `path`.
void mountVersion1(FakeCpus& s, const std::string& path) {
    s.write("/proc/self/mountinfo",
            "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
            "33 31 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
            "36 31 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n");
    s.write("/proc/self/cgroup", "5:memory:/\n3:cpu,cpuacct:" + path + "\n0::/\n");
}

TEST(UsableCpus, TheMaskAndEveryQuotaOnTheWayToTheRootBound) {
    struct Case {
        const char* label;
        void (*fill)(FakeCpus&);
        unsigned expected;
    };
    const Case cases[] = {
        {"the affinity mask alone", [](FakeCpus&) {}, 8},
        {"a mask of one CPU (taskset -c 0)", [](FakeCpus& s) { s.mask = 1; }, 1},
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
             s.write("/sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n");
         },
         3},
        {"the smallest quota on the way up",
         [](FakeCpus& s) {
             mountVersion2(s, "/a/b/c");
             s.write("/sys/fs/cgroup/a/b/c/cpu.max", "600000 100000\n");
             s.write("/sys/fs/cgroup/a/b/cpu.max", "400000 200000\n");
             s.write("/sys/fs/cgroup/a/cpu.max", "max 100000\n");
         },
         2},
        {"a quota below one CPU still leaves one thread",
         [](FakeCpus& s) {
             mountVersion2(s, "/batch");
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
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/run/cpu.cfs_quota_us", "450000\n");
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/run/cpu.cfs_period_us", "100000\n");
         },
         4},
        {"version 1 quota of the group above",
         [](FakeCpus& s) {
             mountVersion1(s, "/jobs/run");
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/cpu.cfs_quota_us", "200000\n");
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/cpu.cfs_period_us", "100000\n");
         },
         2},
        {"a container's mount shows its own part of the hierarchy",
         [](FakeCpus& s) {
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
             s.write("/sys/fs/cgroup/cpu,cpuacct/jobs/cpu.cfs_period_us", "0\n");
         },
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeCpus system;
        c.fill(system);
        EXPECT_EQ(system.usable(), c.expected);
    }
}

TEST(UsableCpus, TheRunningSystemGivesAtLeastOne) {
    EXPECT_GE(usableCpus(), 1u);
}

TEST(RunnableThreads, ComeFromTheFourthFieldOfLoadavg) {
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
    const std::optional<unsigned> now = runnableThreads();
    ASSERT_TRUE(now.has_value());
    EXPECT_GE(*now, 1u);  // this thread
}

// A machine whose runnable threads a test sets, counting how often the run looks.
struct FakeLoad {
    std::optional<unsigned> runnable = 1;
    int readings = 0;
    TeamPlanner::Reading reader() {
        return [this] {
            ++readings;
            return runnable;
        };
    }
};

TEST(TeamPlanner, LeavesTheCpusThatOthersKeepBusyToThem) {
    struct Case {
        const char* label;
        unsigned usable, runnable, own, expected;
    };
    const Case cases[] = {
        {"an idle machine: every usable CPU", 8, 1, 1, 8},
        {"the run's own awake workers are not others", 8, 6, 6, 8},
        {"three busy CPUs", 8, 4, 1, 5},
        {"as many runs as cores", 8, 8, 1, 1},
        {"a machine loaded twice over", 8, 17, 1, 1},
        {"one usable CPU", 1, 1, 1, 1},
        {"more runnable threads of ours than the reading", 4, 1, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeLoad load;
        load.runnable = c.runnable;
        TeamPlanner planner(c.usable, load.reader());
        EXPECT_EQ(planner.team(TeamPlanner::Clock::now(), c.own), c.expected);
    }
}

TEST(TeamPlanner, ReadsTheLoadAtMostOncePerIntervalAndFollowsIt) {
    FakeLoad load;
    TeamPlanner planner(8, load.reader());
    const TeamPlanner::Clock::time_point t0{};
    const auto later = [&](int intervals) { return t0 + intervals * TeamPlanner::kInterval; };

    EXPECT_EQ(planner.team(later(1), 1), 8u);
    for (int k = 0; k < 100; ++k) planner.team(later(1), 1);
    EXPECT_EQ(load.readings, 1);

    // Seven other programs start: within a few readings the team is down to one.
    load.runnable = 8;
    unsigned team = 8;
    for (int k = 2; k < 8; ++k) team = planner.team(later(k), 1);
    EXPECT_EQ(team, 1u);
    EXPECT_EQ(load.readings, 7);

    // They end: the team grows back.
    load.runnable = 1;
    for (int k = 8; k < 16; ++k) team = planner.team(later(k), 1);
    EXPECT_EQ(team, 8u);
}

TEST(TeamPlanner, WithoutAReadingUsesEveryUsableCpuAndDoesNotRetryAtEveryStep) {
    FakeLoad load;
    load.runnable.reset();
    TeamPlanner planner(6, load.reader());
    const TeamPlanner::Clock::time_point t0{};
    for (int k = 0; k < 50; ++k) EXPECT_EQ(planner.team(t0 + TeamPlanner::kInterval, 1), 6u);
    EXPECT_EQ(load.readings, 1);
}

}  // namespace
}  // namespace qm::engine

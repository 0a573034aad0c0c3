// The memory guard measures what the system can still give the process: the available memory,
// the room under a control group's limit and under the address-space limit, the smallest.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "engine/memory_guard.h"
#include "engine_app.h"

namespace qm::engine {
namespace {

constexpr double kGB = 1e9;
constexpr double kKiB = 1024;

// A system made of the files a test writes; everything else cannot be read.
struct FakeSystem {
    std::map<std::string, std::string> files;
    std::optional<double> addressSpaceLimit;
    double physical = 25 * kGB;

    MemorySources sources() const {
        MemorySources s;
        s.readFile = [this](const std::string& path) -> std::optional<std::string> {
            const auto it = files.find(path);
            if (it == files.end()) return std::nullopt;
            return it->second;
        };
        s.addressSpaceLimit = [this] { return addressSpaceLimit; };
        s.physicalMemory = [this] { return physical; };
        return s;
    }
    double available() const { return availableMemory(sources()); }
};

std::string kB(double bytes) { return std::to_string(static_cast<long long>(bytes / kKiB)); }

std::string meminfo(double available) {
    return "MemTotal:       " + kB(25 * kGB) + " kB\nMemFree:        " + kB(1 * kGB) +
           " kB\nMemAvailable:   " + kB(available) + " kB\nBuffers:           12 kB\n";
}

// One memory hierarchy mounted at /sys/fs/cgroup (version 2) or /sys/fs/cgroup/memory
// (version 1), and the process in group `path`.
void mountGroups(FakeSystem& system, bool version2, const std::string& path) {
    system.files["/proc/self/mountinfo"] =
        version2 ? "25 1 0:23 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw\n"
                 : "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
                   "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                   "36 31 0:33 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n";
    system.files["/proc/self/cgroup"] =
        version2 ? "0::" + path + "\n" : "8:pids:/\n4:memory:" + path + "\n0::/\n";
}

std::string bytes(double v) { return std::to_string(static_cast<long long>(v)) + "\n"; }

TEST(MemoryGuard, AvailableMemoryIsTheSmallestReading) {
    struct Case {
        const char* label;
        void (*fill)(FakeSystem&);
        double expected;
    };
    const Case cases[] = {
        {"nothing readable: the physical memory", [](FakeSystem&) {}, 25 * kGB},
        {"the kernel's available memory",
         [](FakeSystem& s) { s.files["/proc/meminfo"] = meminfo(12 * kGB); }, 12 * kGB},
        {"meminfo without MemAvailable",
         [](FakeSystem& s) { s.files["/proc/meminfo"] = "MemTotal: 100 kB\n"; }, 25 * kGB},
        {"version 2 limit less usage less inactive file pages",
         [](FakeSystem& s) {
             s.files["/proc/meminfo"] = meminfo(12 * kGB);
             mountGroups(s, true, "/user.slice/run");
             s.files["/sys/fs/cgroup/user.slice/run/memory.max"] = bytes(8 * kGB);
             s.files["/sys/fs/cgroup/user.slice/run/memory.current"] = bytes(3 * kGB);
             s.files["/sys/fs/cgroup/user.slice/run/memory.stat"] =
                 "anon 1000\nfile 2000000000\ninactive_file 1000000000\n";
         },
         6 * kGB},
        {"version 2 without a limit ('max')",
         [](FakeSystem& s) {
             s.files["/proc/meminfo"] = meminfo(12 * kGB);
             mountGroups(s, true, "/user.slice/run");
             s.files["/sys/fs/cgroup/user.slice/run/memory.max"] = "max\n";
             s.files["/sys/fs/cgroup/user.slice/run/memory.current"] = bytes(3 * kGB);
         },
         12 * kGB},
        {"version 2 limit of a group above the process's",
         [](FakeSystem& s) {
             s.files["/proc/meminfo"] = meminfo(12 * kGB);
             mountGroups(s, true, "/user.slice/run");
             s.files["/sys/fs/cgroup/user.slice/run/memory.max"] = "max\n";
             s.files["/sys/fs/cgroup/user.slice/memory.max"] = bytes(5 * kGB);
             s.files["/sys/fs/cgroup/user.slice/memory.current"] = bytes(1 * kGB);
         },
         4 * kGB},
        {"version 1 limit",
         [](FakeSystem& s) {
             s.files["/proc/meminfo"] = meminfo(12 * kGB);
             mountGroups(s, false, "/jobs/run");
             s.files["/sys/fs/cgroup/memory/jobs/run/memory.limit_in_bytes"] = bytes(4 * kGB);
             s.files["/sys/fs/cgroup/memory/jobs/run/memory.usage_in_bytes"] = bytes(2 * kGB);
             s.files["/sys/fs/cgroup/memory/jobs/run/memory.stat"] =
                 "inactive_file 5\ntotal_inactive_file 500000000\n";
         },
         2.5 * kGB},
        {"version 1 without a limit (the largest page count)",
         [](FakeSystem& s) {
             s.files["/proc/meminfo"] = meminfo(12 * kGB);
             mountGroups(s, false, "/jobs/run");
             s.files["/sys/fs/cgroup/memory/jobs/run/memory.limit_in_bytes"] =
                 "9223372036854771712\n";
             s.files["/sys/fs/cgroup/memory/jobs/run/memory.usage_in_bytes"] = bytes(2 * kGB);
         },
         12 * kGB},
        {"a group that holds more than its limit leaves nothing",
         [](FakeSystem& s) {
             mountGroups(s, true, "/");
             s.files["/sys/fs/cgroup/memory.max"] = bytes(1 * kGB);
             s.files["/sys/fs/cgroup/memory.current"] = bytes(2 * kGB);
         },
         0},
        {"a container's mount shows its own part of the hierarchy",
         [](FakeSystem& s) {
             s.files["/proc/self/mountinfo"] =
                 "40 30 0:32 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n";
             s.files["/proc/self/cgroup"] = "4:memory:/docker/abc\n";
             s.files["/sys/fs/cgroup/memory/memory.limit_in_bytes"] = bytes(3 * kGB);
             s.files["/sys/fs/cgroup/memory/memory.usage_in_bytes"] = bytes(1 * kGB);
         },
         2 * kGB},
        {"the address-space limit less the present size",
         [](FakeSystem& s) {
             s.files["/proc/meminfo"] = meminfo(12 * kGB);
             s.files["/proc/self/status"] = "Name:\tquillmere\nVmPeak:\t  900 kB\nVmSize:\t " +
                                            kB(1 * kGB) + " kB\n";
             s.addressSpaceLimit = 4 * kGB;
         },
         4 * kGB - std::floor(1 * kGB / kKiB) * kKiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeSystem system;
        c.fill(system);
        EXPECT_DOUBLE_EQ(system.available(), c.expected);
    }
}

// A run that needs 20 GB on a 25 GB machine with less available is refused, with what it needs
// and what there is.
TEST(MemoryGuard, RefusesARunThatNeedsMoreThanIsAvailable) {
    FakeSystem system;
    system.files["/proc/meminfo"] = meminfo(15 * kGB);
    try {
        ensureMemory(20 * kGB, system.available());
        FAIL() << "accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "The simulation needs 20 GB of memory, more than is available now (15 GB of "
                     "memory). Use fewer populations, size intervals or time steps.");
    }
    EXPECT_NO_THROW(ensureMemory(14 * kGB, system.available()));
    EXPECT_THROW(ensureMemory(NAN, system.available()), RuntimeError);
}

// The system's own readings, in a child process whose address space is limited: the guard
// refuses a run the limit cannot hold, though the machine could, and the window keeps its
// state as every refused run leaves it. AddressSanitizer reserves its shadow memory up front,
// so the limit cannot be used under it.
#if !defined(__SANITIZE_ADDRESS__)
TEST(MemoryGuard, AnAddressSpaceLimitRefusesTheRun) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        testing::EngineApp app;
        // 1 population, 4001 size points, a weighting in x and y: 128 MB for the matrix alone.
        app.setRecord(1, "uo", "1");
        app.setRecord(1, "g", "1");
        app.setRecord(1, "m", "0");
        app.setRecord(1, "b", "0");
        app.setRecord(1, "c", "0");
        app.setRecord(1, "w", "x*y");
        app.setRecord(1, "gam", "1");
        app.grid("1", "10", "1", "4000");
        const double before = availableMemory(systemMemorySources());
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        const double size = [] {
            const MemorySources s = systemMemorySources();
            const std::optional<std::string> status = s.readFile("/proc/self/status");
            const std::size_t at = status ? status->find("VmSize:") : std::string::npos;
            return at == std::string::npos ? 0.0 : std::stod(status->substr(at + 7)) * 1024;
        }();
        // Room for 64 MB more than the process has now.
        const rlimit tight{static_cast<rlim_t>(size + 64e6), limit.rlim_max};
        if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(10);
        const double after = availableMemory(systemMemorySources());
        if (!(after < before && after <= 64e6 && after > 0)) _exit(11);
        try {
            app.start();
            _exit(12);
        } catch (const RuntimeError& e) {
            const std::string message = e.what();
            // What is left is a few megabytes or none, depending on the address space the
            // run's own thread takes.
            if (message.rfind("The simulation needs 0.13 GB of memory, more than is available "
                              "now (0",
                              0) != 0) {
                _exit(13);
            }
        } catch (...) {
            _exit(14);
        }
        _exit(app.runStatus() == "ACTIVE" ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace qm::engine

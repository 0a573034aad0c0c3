#include "engine/memory_guard.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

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

// The words of a text, split at blanks, tabs and line ends.
std::vector<std::string_view> words(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::optional<double> wholeNumber(std::string_view word) {
    unsigned long long v = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return static_cast<double>(v);
}

// The number after `key` in a file of "key value [unit]" lines (/proc/meminfo, memory.stat,
// /proc/self/status); a value in kB is turned into bytes.
std::optional<double> keyedNumber(const std::optional<std::string>& text, std::string_view key) {
    if (!text) return std::nullopt;
    for (const std::string_view line : lines(*text)) {
        const std::vector<std::string_view> w = words(line);
        if (w.size() < 2 || w[0] != key) continue;
        const std::optional<double> v = wholeNumber(w[1]);
        if (!v) return std::nullopt;
        return w.size() > 2 && w[2] == "kB" ? *v * 1024 : *v;
    }
    return std::nullopt;
}

// A file that holds one number; "max" (no limit in version 2) and anything else give none.
std::optional<double> soleNumber(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::vector<std::string_view> w = words(*text);
    if (w.size() != 1) return std::nullopt;
    return wholeNumber(w[0]);
}

// True when the comma-separated `list` holds `item`.
bool listHolds(std::string_view list, std::string_view item) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == item) return true;
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return false;
}

// One hierarchy of control groups that can limit memory: where it is mounted, the part of the
// hierarchy that the mount shows, and the file names of its version.
struct Hierarchy {
    std::string mountPoint;
    std::string mountRoot;
    bool version2 = false;
};

std::vector<Hierarchy> memoryHierarchies(const MemorySources& sources) {
    std::vector<Hierarchy> found;
    const std::optional<std::string> mounts = sources.readFile("/proc/self/mountinfo");
    if (!mounts) {
        found.push_back({"/sys/fs/cgroup", "/", true});
        found.push_back({"/sys/fs/cgroup/memory", "/", false});
        return found;
    }
    // id parent major:minor root mount-point options [optional fields] - type source options
    for (const std::string_view line : lines(*mounts)) {
        const std::vector<std::string_view> w = words(line);
        const auto dash = std::find(w.begin(), w.end(), "-");
        if (dash - w.begin() < 5 || w.end() - dash < 2) continue;
        const std::string_view type = *(dash + 1);
        const bool memory =
            type == "cgroup2" || (type == "cgroup" && w.end() - dash >= 4 &&
                                  listHolds(*(dash + 3), "memory"));
        if (memory) found.push_back({std::string(w[4]), std::string(w[3]), type == "cgroup2"});
    }
    return found;
}

// The path of the process's group in a hierarchy, from /proc/self/cgroup: the line "0::PATH" in
// version 2, a line whose controllers include memory in version 1.
std::optional<std::string> groupPath(const std::optional<std::string>& cgroups, bool version2) {
    if (!cgroups) return std::nullopt;
    for (const std::string_view line : lines(*cgroups)) {
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        const bool ours = version2 ? line.substr(0, first) == "0" && controllers.empty()
                                   : listHolds(controllers, "memory");
        if (ours) return std::string(path);
    }
    return std::nullopt;
}

// The room left under the memory limits of the process's groups in one hierarchy: the group's
// own limit and those of the groups above it, each less what its group holds apart from the
// file pages it can give back; none when no group sets a limit.
std::optional<double> roomUnderGroupLimits(const MemorySources& sources, const Hierarchy& h,
                                           const std::optional<std::string>& cgroups) {
    const std::optional<std::string> path = groupPath(cgroups, h.version2);
    if (!path) return std::nullopt;
    // A mount that shows only part of the hierarchy (inside a container) starts at its root.
    std::string relative = *path;
    if (h.mountRoot != "/" && relative.starts_with(h.mountRoot)) {
        relative = relative.substr(h.mountRoot.size());
    }
    std::string directory = h.mountPoint;
    if (!relative.empty() && relative != "/") {
        directory += relative.front() == '/' ? relative : "/" + relative;
    }
    const char* limitFile = h.version2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usageFile = h.version2 ? "/memory.current" : "/memory.usage_in_bytes";
    // Version 1 counts a group's usage with its children's, so its file pages too.
    const char* inactiveFile = h.version2 ? "inactive_file" : "total_inactive_file";
    std::optional<double> room;
    for (;;) {
        const std::optional<double> limit = soleNumber(sources.readFile(directory + limitFile));
        if (limit && *limit < kNoLimit) {
            double held = soleNumber(sources.readFile(directory + usageFile)).value_or(0);
            held -= keyedNumber(sources.readFile(directory + "/memory.stat"), inactiveFile)
                        .value_or(0);
            const double left = std::max(0.0, *limit - std::max(0.0, held));
            room = room ? std::min(*room, left) : left;
        }
        if (directory.size() <= h.mountPoint.size()) break;
        directory.erase(std::max(directory.rfind('/'), h.mountPoint.size()));
    }
    return room;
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

MemorySources systemMemorySources() {
    MemorySources s;
    s.readFile = [](const std::string& path) -> std::optional<std::string> {
        std::ifstream in(path);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) return std::nullopt;
        return text.str();
    };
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
    const std::optional<std::string> cgroups = sources.readFile("/proc/self/cgroup");
    for (const Hierarchy& h : memoryHierarchies(sources)) {
        consider(roomUnderGroupLimits(sources, h, cgroups));
    }
    if (const std::optional<double> limit = sources.addressSpaceLimit()) {
        const double size =
            keyedNumber(sources.readFile("/proc/self/status"), "VmSize:").value_or(0);
        consider(std::max(0.0, *limit - size));
    }
    return smallest ? *smallest : sources.physicalMemory();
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

void ensureMemory(const RunSize& size) {
    ensureMemory(size, availableMemory(systemMemorySources()));
}

}  // namespace qm::engine

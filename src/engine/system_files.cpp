/*
 * Finds the folders of the process's control groups and turns small system text files into
 * numbers. The group search reads the process's group paths once, pairs each mounted hierarchy
 * with its matching path, and walks from that folder up to the mount point. A failed read travels
 * on as an empty optional, which the number parsers accept directly. The line and word splitters
 * return views into the text they are given, so that text must outlive their results.
 */
#include "engine/system_files.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace qm::engine {

namespace {

// True when the comma-separated `list` holds `item`.
bool listHolds(std::string_view list, std::string_view item) {
    // Whole items are compared, so "cpu" is found in "cpu,cpuacct" but not in "cpuset". After the
    // last item the list becomes empty, which ends the loop.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == item) return true;
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return false;
}

// One hierarchy of control groups: where it is mounted, the part of the hierarchy that the
// mount shows, and its version.
struct Hierarchy {
    std::string mountPoint;
    std::string mountRoot;
    bool version2 = false;
};

std::vector<Hierarchy> hierarchies(const FileReader& read, std::string_view controller) {
    std::vector<Hierarchy> found;
    const std::optional<std::string> mounts = read("/proc/self/mountinfo");
    if (!mounts) {
        // Both layouts are offered as candidates; controlGroups drops one for which
        // /proc/self/cgroup has no matching line.
        found.push_back({"/sys/fs/cgroup", "/", true});
        found.push_back({"/sys/fs/cgroup/" + std::string(controller), "/", false});
        return found;
    }
    // id parent major:minor root mount-point options [optional fields] - type source options
    for (const std::string_view line : lines(*mounts)) {
        const std::vector<std::string_view> w = words(line);
        const auto dash = std::find(w.begin(), w.end(), "-");
        // The number of optional fields varies, so the type is located from the lone dash. This
        // check also covers a missing dash and makes the reads of w[3], w[4] and the type valid.
        if (dash - w.begin() < 5 || w.end() - dash < 2) continue;
        const std::string_view type = *(dash + 1);
        const bool carries =
            type == "cgroup2" || (type == "cgroup" && w.end() - dash >= 4 &&
                                  listHolds(*(dash + 3), controller));
        if (carries) found.push_back({std::string(w[4]), std::string(w[3]), type == "cgroup2"});
    }
    return found;
}

// The path of the process's group in a hierarchy, from /proc/self/cgroup: the line "0::PATH" in
// version 2, a line whose controllers include `controller` in version 1.
std::optional<std::string> groupPath(const std::optional<std::string>& cgroups, bool version2,
                                     std::string_view controller) {
    if (!cgroups) return std::nullopt;
    for (const std::string_view line : lines(*cgroups)) {
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        // Only the first two colons separate fields, so a path may contain colons itself:
        // "4:cpu,cpuacct:/a" gives "cpu,cpuacct" and "/a".
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        const bool ours = version2 ? line.substr(0, first) == "0" && controllers.empty()
                                   : listHolds(controllers, controller);
        if (ours) return std::string(path);
    }
    return std::nullopt;
}

}  // namespace

FileReader systemFiles(std::string root) {
    return [root = std::move(root)](const std::string& path) -> std::optional<std::string> {
        std::ifstream in(root + path);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) return std::nullopt;
        // An empty file gives an empty text, not none.
        return text.str();
    };
}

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
        // Needed for a last line without a newline: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::optional<double> wholeNumber(std::string_view word) {
    unsigned long long v = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), v);
    // Parsing as unsigned rejects "-1" as well as "max"; the end check rejects "12a", and a value
    // too large for the type gives an error.
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return static_cast<double>(v);
}

std::optional<double> keyedNumber(const std::optional<std::string>& text, std::string_view key) {
    if (!text) return std::nullopt;
    for (const std::string_view line : lines(*text)) {
        const std::vector<std::string_view> w = words(line);
        if (w.size() < 2 || w[0] != key) continue;
        const std::optional<double> v = wholeNumber(w[1]);
        // The first line with the key decides, even when its number is unreadable. The key must
        // match the whole first word, including a colon if the file has one.
        if (!v) return std::nullopt;
        return w.size() > 2 && w[2] == "kB" ? *v * 1024 : *v;
    }
    return std::nullopt;
}

std::optional<double> soleNumber(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::vector<std::string_view> w = words(*text);
    if (w.size() != 1) return std::nullopt;
    return wholeNumber(w[0]);
}

std::vector<GroupFolders> controlGroups(const FileReader& read, std::string_view controller) {
    std::vector<GroupFolders> groups;
    const std::optional<std::string> cgroups = read("/proc/self/cgroup");
    for (const Hierarchy& h : hierarchies(read, controller)) {
        const std::optional<std::string> path = groupPath(cgroups, h.version2, controller);
        if (!path) continue;
        // A mount that shows only part of the hierarchy (inside a container) starts at its root.
        std::string relative = *path;
        // With mount root "/box" and path "/box/job", "/job" remains to be appended to the mount
        // point.
        if (h.mountRoot != "/" && relative.starts_with(h.mountRoot)) {
            relative = relative.substr(h.mountRoot.size());
        }
        std::string folder = h.mountPoint;
        if (!relative.empty() && relative != "/") {
            folder += relative.front() == '/' ? relative : "/" + relative;
        }
        GroupFolders g{h.version2, {}};
        for (;;) {
            g.folders.push_back(folder);
            if (folder.size() <= h.mountPoint.size()) break;
            // Each round cuts the last path component: "/sys/fs/cgroup/a/b", then
            // "/sys/fs/cgroup/a", then "/sys/fs/cgroup", where the loop stops. The maximum keeps
            // the cut from going above the mount point.
            folder.erase(std::max(folder.rfind('/'), h.mountPoint.size()));
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

}  // namespace qm::engine

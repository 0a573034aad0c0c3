// Readings of the running system that bound what a run may take: the text of files under /proc
// and of the process's control groups, and the folders of those groups.
//
// Everything goes through a file reader, so that tests hand in files of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::engine {

// The text of a file of the system, none when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The files of the running system. With a root folder, the files below it instead: the path
// "/proc/self/cgroup" then reads ROOT/proc/self/cgroup.
FileReader systemFiles(std::string root = {});

// The lines of a text, and the words of a line (split at blanks and tabs).
std::vector<std::string_view> lines(std::string_view text);
std::vector<std::string_view> words(std::string_view text);
// A whole number of decimal digits and nothing else.
std::optional<double> wholeNumber(std::string_view word);
// The number after `key` in a file of "key value [unit]" lines (/proc/meminfo, memory.stat,
// /proc/self/status); a value in kB is turned into bytes.
std::optional<double> keyedNumber(const std::optional<std::string>& text, std::string_view key);
// A file that holds one number; "max" and anything else give none.
std::optional<double> soleNumber(const std::optional<std::string>& text);

// The groups of the process in one hierarchy of control groups that carries a controller: the
// folder of the process's own group first, then those of the groups above it, the last one the
// root that the hierarchy's mount shows.
struct GroupFolders {
    bool version2 = false;
    std::vector<std::string> folders;
};

// For every hierarchy that carries `controller` ("memory", "cpu"): a version 2 hierarchy
// (which carries them all) or a version 1 hierarchy mounted with that controller. Without a
// readable /proc/self/mountinfo, the usual mount points /sys/fs/cgroup (version 2) and
// /sys/fs/cgroup/CONTROLLER (version 1) are taken.
std::vector<GroupFolders> controlGroups(const FileReader& read, std::string_view controller);

}  // namespace qm::engine

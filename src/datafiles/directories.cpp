/*
 * Wraps the POSIX and std::filesystem calls for reading, changing and listing directories, turning
 * system failures into RuntimeError with the system's own reason. A listing splits its pattern
 * into folder and name part, filters the entries by kind and name, sorts them and packs them into
 * a struct array. Relative paths depend on the process-wide working directory, so a guard must be
 * constructed before the directory is changed.
 */
#include "datafiles/directories.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "datafiles/datafile_texts.h"

namespace qm::datafiles {

namespace {

namespace fs = std::filesystem;

// A path with a NUL character would reach the system cut short, naming another file.
bool holdsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool isDirectoryEntry(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);  // follows links; a broken link is none
}

// Links are followed here too, so a link to a regular file is listed; an entry whose status cannot
// be read counts as no match instead of ending the listing.
bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::string currentDirectory() {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        // Only ERANGE means the buffer is too small. It doubles from 4096 bytes up to 2 MiB, the
        // last size tried before giving up.
        if (errno != ERANGE || buffer.size() > (1u << 20)) {
            throw RuntimeError(std::string("The working directory cannot be read: ") +
                               std::strerror(errno) + ".");
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

void changeDirectory(std::string_view path) {
    const std::string target(path);
    // Stays null on success; the first test that fails sets it, so chdir never sees an empty or
    // cut path.
    const char* reason = nullptr;
    if (target.empty()) {
        reason = "the path is empty";
    } else if (holdsNul(target)) {
        reason = "the path holds a NUL character";
    } else if (::chdir(target.c_str()) != 0) {
        reason = std::strerror(errno);
    }
    if (reason != nullptr) {
        throw RuntimeError("Cannot change the working directory to '" + target + "': " + reason +
                           ".");
    }
}

bool isDirectory(std::string_view path) {
    if (path.empty() || holdsNul(path)) return false;
    return isDirectoryEntry(fs::path(std::string(path)));
}

Value dir(std::string_view pattern) {
    const std::size_t slash = pattern.rfind(texts::kSeparator);
    const std::string folder = slash == std::string_view::npos ? std::string(".")
                               : slash == 0                    ? std::string(1, texts::kSeparator)
                                                   : std::string(pattern.substr(0, slash));
    const std::string namePattern(slash == std::string_view::npos ? pattern
                                                                  : pattern.substr(slash + 1));
    const bool directories = namePattern == texts::kDirectoryPattern;

    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec || holdsNul(pattern)) {
        throw RuntimeError("Cannot list the directory '" + folder + "': " +
                           (ec ? ec.message() : std::string("the path holds a NUL character")) +
                           ".");
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const fs::path full = it->path();
        const bool kind = directories ? isDirectoryEntry(full) : isRegularFile(full);
        if (!kind) continue;
        if (directories) {
            if (name.front() != '.') names.push_back(name);
        } else if (::fnmatch(namePattern.c_str(), name.c_str(), FNM_PERIOD | FNM_CASEFOLD) == 0) {
            names.push_back(name);
        }
    }
    // A failed increment also ends the loop, so without this test a partial listing would pass as
    // complete.
    if (ec) {
        throw RuntimeError("Cannot list the directory '" + folder + "': " + ec.message() + ".");
    }
    std::sort(names.begin(), names.end());
    // Inserted after sorting, because a name such as "!a" sorts before ".". The iterator itself
    // skips both entries.
    if (directories) names.insert(names.begin(), {".", ".."});

    if (names.empty()) return Value::structArray({"name"}, 0, 1);
    Value entries = Value::structArray({"name"}, 1, names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        // Struct elements count from 1, the vector from 0.
        entries.setField(k + 1, "name", Value::text(names[k]));
    }
    return entries;
}

WorkingDirectoryGuard::WorkingDirectoryGuard() {
    // O_PATH needs no read permission on the directory, so even a directory that may only be
    // entered can be returned to.
    fd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // If this throws too, construction fails and no destructor runs.
    if (fd_ < 0) path_ = currentDirectory();
}

WorkingDirectoryGuard::~WorkingDirectoryGuard() {
    if (fd_ >= 0) {
        // A destructor must not throw, so a failed return goes unreported.
        [[maybe_unused]] const int ignored = ::fchdir(fd_);
        ::close(fd_);
    } else if (!path_.empty()) {
        [[maybe_unused]] const int ignored = ::chdir(path_.c_str());
    }
}

}  // namespace qm::datafiles

#include "runtime/matfile/matfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "runtime/files/locked_file.h"
#include "runtime/files/replace.h"
#include "runtime/matfile/chartext.h"
#include "runtime/matfile/level5.h"
#include "runtime/matfile/writer.h"

namespace qm::matfile {

// --- Contents -----------------------------------------------------------------------------------

bool Contents::has(std::string_view name) const {
    return std::any_of(variables_.begin(), variables_.end(),
                       [&](const Variable& v) { return v.first == name; });
}

const Value& Contents::get(std::string_view name) const {
    // A later variable of the same name replaces an earlier one, as loading assigns in order.
    const auto it = std::find_if(variables_.rbegin(), variables_.rend(),
                                 [&](const Variable& v) { return v.first == name; });
    if (it == variables_.rend()) {
        throw RuntimeError("Undefined function or variable '" + std::string(name) + "'.");
    }
    return it->second;
}

namespace {

bool namesFileWithoutExtension(const std::filesystem::path& file) {
    const std::filesystem::path name = file.filename();
    return !name.empty() && name != "." && name != ".." && !name.has_extension();
}

}  // namespace

std::filesystem::path withMatExtension(const std::filesystem::path& file) {
    if (!namesFileWithoutExtension(file)) return file;
    std::filesystem::path named = file;
    named += ".mat";
    return named;
}

std::filesystem::path existingMatFile(const std::filesystem::path& file) {
    if (!namesFileWithoutExtension(file)) return file;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return file;
    const std::filesystem::path named = withMatExtension(file);
    return std::filesystem::exists(named, ec) ? named : file;
}

namespace {

// --- writing ------------------------------------------------------------------------------------

// The file is read back through a descriptor of its own where the system gives one, so that
// nothing the writing descriptor holds stands in for what the file holds.
void checkWritten(const Level5Image& image, int fd) {
    const int reopened =
        ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    try {
        image.check(reopened >= 0 ? reopened : fd);
    } catch (...) {
        if (reopened >= 0) ::close(reopened);
        throw;
    }
    if (reopened >= 0) ::close(reopened);
}

void writeAll(const std::filesystem::path& file, const std::vector<Variable>& variables) {
    // Laid out first: a value that cannot be written fails before any file exists.
    const Level5Image image(variables);
    files::replaceFile(file, [&](int temporary) {
        image.writeTo(temporary);
        checkWritten(image, temporary);
    });
}

}  // namespace

void save(const std::filesystem::path& file, const std::vector<Variable>& variables) {
    const std::filesystem::path named = withMatExtension(file);
    try {
        writeAll(named, variables);
    } catch (const RuntimeError& e) {
        throw RuntimeError("Unable to write file '" + named.string() + "': " + e.what() + ".");
    } catch (const std::bad_alloc&) {
        throw RuntimeError("Unable to write file '" + named.string() + "': out of memory.");
    }
}

namespace {

// Loads under a shared lock, so that no save rewrites the file meanwhile, and from the one
// descriptor the lock holds: whatever is renamed into the file's place during the load is never
// read. A file that a save left unfinished is refused as damaged, naming the complete copy of the
// new contents it kept.
Contents loadLocked(const std::filesystem::path& file, const level5::Wanted& wanted,
                    const Screen& screen, const level5::Memory& memory = {}) {
    const files::ReadLock lock(file);
    try {
        return Contents(level5::read(lock.fd(), file, wanted, screen, memory));
    } catch (const RuntimeError&) {
        // Only a file that carries the mark of a save depends on a kept copy.
        const files::UnfinishedSave unfinished = files::unfinishedSave(file, lock.fd());
        if (!unfinished.marked) throw;
        std::string where;
        if (!unfinished.keptCopy.empty()) {
            where = "; its complete new contents are kept in '" + unfinished.keptCopy.string() +
                    "'";
        } else if (!unfinished.earlierCopies.empty()) {
            where = "; an earlier version of the program may have kept its complete new "
                    "contents in the folder '" + unfinished.earlierCopies.string() + "'";
        }
        throw RuntimeError("Unable to read file '" + file.string() + "': the file is damaged "
                           "(a save to it did not finish)" + where + ".");
    }
}

}  // namespace

Contents load(const std::filesystem::path& file) {
    return loadLocked(existingMatFile(file), level5::Wanted{{}, true}, {});
}

Contents load(const std::filesystem::path& file, const std::vector<std::string_view>& names,
              const Screen& screen, const level5::Memory& memory) {
    return loadLocked(existingMatFile(file), level5::Wanted{names, false}, screen, memory);
}

std::filesystem::path companionFile(std::string_view bareName,
                                    const std::filesystem::path& programDir) {
    const std::filesystem::path name(std::string(bareName) + ".mat");
    std::error_code ec;
    if (std::filesystem::is_regular_file(name, ec)) return name;
    const std::filesystem::path beside = programDir / name;
    if (!programDir.empty() && std::filesystem::is_regular_file(beside, ec)) return beside;
    return name;
}

}  // namespace qm::matfile

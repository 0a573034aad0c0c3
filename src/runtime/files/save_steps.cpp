/*
 * Thin wrappers over system calls that put the probe and the call in one condition: a refused step
 * leaves its error in errno just as a failed call would, so both take the same path into fail().
 * Copying and comparing go through readPart and writePart at explicit offsets, in parts of kChunk
 * bytes. The predicates at the end sort error numbers so that callers can choose between falling
 * back and giving up.
 */
#include "runtime/files/save_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qm::files {

namespace fs = std::filesystem;

fs::path procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Inode numbers are unique only within one device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

fs::path folderOf(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

void flush(int fd, const Steps& steps) {
    // An interrupted flush is tried again, and the probe is asked again each time round.
    while (!steps.allow("flush") || ::fsync(fd) != 0) {
        if (errno != EINTR) fail(errno);
    }
}

// A folder the user may write but not read cannot be opened to flush it; the file is flushed.
void flushFolder(const fs::path& folder, const Steps& steps) {
    const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return;
    // EINVAL is let pass: fsync gives it for a descriptor that cannot be synchronized.
    if ((!steps.allow("flush folder") || ::fsync(dir.get()) != 0) && errno != EINVAL) fail(errno);
}

// A file system without permission bits (FAT, or one over FUSE without chmod) refuses to set
// them; files there are as open as the file system makes them, whatever a save asks.
bool withoutModes(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

void setMode(int fd, mode_t mode, std::string_view step, const Steps& steps) {
    if ((!steps.allow(step) || ::fchmod(fd, mode) != 0) && !withoutModes(errno)) fail(errno);
}

void writePart(int fd, const char* data, std::size_t n, off_t offset, std::string_view step,
               const Steps& steps) {
    writeAt(fd, data, n, static_cast<std::uint64_t>(offset), steps.beforeWrite(step));
}

std::size_t readPart(int fd, char* out, std::size_t n, off_t offset) {
    return readAt(fd, out, n, static_cast<std::uint64_t>(offset));
}

void copyRange(int source, int target, off_t from, off_t to, std::string_view step,
               const Steps& steps) {
    std::vector<char> buffer(kChunk);
    for (off_t at = from; at < to;) {
        // Copying 150000 bytes from 0 takes parts of 65536, 65536 and 18928.
        const auto want = static_cast<std::size_t>(std::min<off_t>(to - at, kChunk));
        const std::size_t n = readPart(source, buffer.data(), want, at);
        // The source ended before `to`; without this the loop would never advance.
        if (n == 0) throw RuntimeError("the new contents could not be read back");
        writePart(target, buffer.data(), n, at, step, steps);
        at += static_cast<off_t>(n);
    }
}

off_t sizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno);
    return st.st_size;
}

bool sameContents(int a, int b, off_t size) {
    // Sizes are compared first, so a longer file that merely begins with the same bytes does not
    // pass.
    if (sizeOf(a) != size || sizeOf(b) != size) return false;
    std::vector<char> one(kChunk);
    std::vector<char> other(kChunk);
    for (off_t at = 0; at < size; at += static_cast<off_t>(kChunk)) {
        const std::size_t n = readPart(a, one.data(), kChunk, at);
        if (n == 0 || readPart(b, other.data(), kChunk, at) != n ||
            std::memcmp(one.data(), other.data(), n) != 0) {
            return false;
        }
    }
    return true;
}

// EISDIR is what open gives for O_TMPFILE on a kernel that does not know the flag;
// TemporaryFile::create then makes a named file instead.
bool unsupported(int error) {
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == EISDIR;
}

bool forbidden(int error) { return error == EACCES || error == EPERM; }

// A disk, or the user's share of it.
bool full(int error) { return error == ENOSPC || error == EDQUOT; }

int errorOf(const RuntimeError& e) {
    // The 0 for other failures matches none of the predicates above, so aboutTheFolder() is false
    // for them.
    const auto* system = dynamic_cast<const SystemError*>(&e);
    return system != nullptr ? system->error() : 0;
}

}  // namespace qm::files

#include "runtime/files/checked_io.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/value.h"

namespace qm::files {

void Descriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string reasonFor(int error) {
    // "File too large": a limit on the size of a file was met, set for the process or by the file
    // system; the disk is not full.
    if (error == EFBIG) return "the file would be larger than the file-size limit allows";
    return std::strerror(error);
}

bool stillNamed(const std::filesystem::path& path, int fd, struct stat& st) {
    struct stat named {};
    return ::fstat(fd, &st) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

void fail(int error) { throw SystemError(error); }

std::size_t readAt(int fd, char* out, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail(errno);
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void writeAt(int fd, const char* data, std::size_t n, std::uint64_t offset,
             const BeforeWrite& before) {
    while (n > 0) {
        const int refused = before ? before() : 0;
        if (refused != 0) errno = refused;
        const ssize_t r =
            refused != 0 ? -1 : ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail(errno);
        // A regular file takes at least one byte of a write or fails it; a file system that
        // takes none without saying why would be asked again for ever.
        if (r == 0) fail(EIO);
        data += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
}

}  // namespace qm::files

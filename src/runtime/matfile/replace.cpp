#include "runtime/matfile/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/value.h"

namespace qm::matfile {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error) { throw RuntimeError(std::strerror(error)); }

bool namesFileWithoutExtension(const fs::path& file) {
    const fs::path name = file.filename();
    return !name.empty() && name != "." && name != ".." && !name.has_extension();
}

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    return {};
}

[[noreturn]] void refuseKind(mode_t mode) {
    const std::string kind = kindOf(mode);
    throw RuntimeError(kind.empty() ? "it is not a regular file"
                                    : "it is " + kind + ", not a regular file");
}

// The path that symbolic links at `file` lead to at last; it need not exist. The folders on the
// way are left to the system, which follows their links itself.
fs::path finalTarget(const fs::path& file) {
    constexpr int kMaxLinks = 40;  // as the system allows in one path
    fs::path at = file;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (links == kMaxLinks) fail(ELOOP);
        std::error_code ec;
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) fail(ec.value());
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
}

// Whether `target` exists; it must then be a regular file that the user may write.
bool inspectTarget(const fs::path& target, struct stat& st) {
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        fail(errno);
    }
    if (!S_ISREG(st.st_mode)) refuseKind(st.st_mode);
    if (::access(target.c_str(), W_OK) != 0) fail(errno);
    // Write protection is how a user guards a file; root's privileges do not override it here.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) fail(EACCES);
    return true;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A new hidden file in `folder`, never "*.mat" in the file dialog's list; the descriptor, or -1
// with errno set.
int createIn(const fs::path& folder, const std::string& base, mode_t mode, fs::path& created) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
        std::string name = ".";
        name.append(base, 0, 200);
        name += '.' + std::to_string(::getpid()) + '.' + std::to_string(counter++) + ".tmp";
        created = folder / name;
        const int fd = ::open(created.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST || attempt == 100) return fd;
    }
}

// The new contents, removed when they go unless they have replaced the target or are kept.
class TemporaryFile {
public:
    TemporaryFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TemporaryFile() {
        if (!kept_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const fs::path& path() const { return path_; }
    int fd() const { return fd_.get(); }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    Descriptor fd_;
    bool kept_ = false;
};

void flush(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) fail(errno);
    }
}

// The rename is on disk only once the folder's entry is: flushed before success is reported.
void flushFolder(const fs::path& folder) {
    const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder the user may write but not read cannot be opened to flush it; the file is.
    if (dir.get() < 0) return;
    if (::fsync(dir.get()) != 0 && errno != EINVAL) {
        throw RuntimeError(std::string("the file was replaced, but its directory could not be "
                                       "flushed to disk: ") +
                           std::strerror(errno));
    }
}

// The old file's owner and group where the process may give them, and its permission bits.
void adoptOwnerAndMode(int fd, const struct stat& old) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), old.st_gid));
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) fail(errno);
}

std::size_t readAt(int fd, char* out, std::size_t n, off_t offset) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail(errno);
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void writeAt(int fd, const char* data, std::size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t r = ::pwrite(fd, data, n, offset);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail(errno);
        data += r;
        n -= static_cast<std::size_t>(r);
        offset += r;
    }
}

constexpr std::size_t kChunk = 64 * 1024;

// The target holds exactly the new contents. Where the user may not read it, its size is all
// that can be seen.
void checkCopy(const fs::path& target, int written, int source, off_t size) {
    struct stat st {};
    if (::fstat(written, &st) != 0) fail(errno);
    const Descriptor in(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    bool same = st.st_size == size;
    if (same && in.get() >= 0) {
        std::vector<char> expected(kChunk);
        std::vector<char> found(kChunk);
        for (off_t at = 0; same && at < size; at += static_cast<off_t>(kChunk)) {
            const std::size_t n = readAt(source, expected.data(), kChunk, at);
            same = n > 0 && readAt(in.get(), found.data(), kChunk, at) == n &&
                   std::memcmp(expected.data(), found.data(), n) == 0;
        }
    }
    if (!same) throw RuntimeError("it did not read back as written");
}

// Writes the new contents into the target itself, so that it stays the same file.
void copyInto(const fs::path& target, TemporaryFile& temporary) {
    const Descriptor out(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (out.get() < 0) fail(errno);
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode)) refuseKind(st.st_mode);
    if (::fstat(temporary.fd(), &st) != 0) fail(errno);
    const off_t size = st.st_size;
    // The space is taken before the first byte changes, so a full disk fails the save here and
    // not half way through the copy. Where the file system cannot reserve, the copy goes ahead.
    if (size > 0 && ::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
        fail(errno);
    }
    try {
        std::vector<char> buffer(kChunk);
        for (off_t at = 0; at < size;) {
            const std::size_t n = readAt(temporary.fd(), buffer.data(), kChunk, at);
            if (n == 0) throw RuntimeError("the new contents could not be read back");
            writeAt(out.get(), buffer.data(), n, at);
            at += static_cast<off_t>(n);
        }
        if (::ftruncate(out.get(), size) != 0) fail(errno);
        flush(out.get());
        checkCopy(target, out.get(), temporary.fd(), size);
    } catch (const RuntimeError& e) {
        temporary.keep();
        throw RuntimeError(std::string(e.what()) + "; the file may be damaged, and its complete "
                           "new contents are kept in '" + temporary.path().string() + "'");
    }
}

}  // namespace

fs::path withMatExtension(const fs::path& file) {
    if (!namesFileWithoutExtension(file)) return file;
    fs::path named = file;
    named += ".mat";
    return named;
}

fs::path existingMatFile(const fs::path& file) {
    if (!namesFileWithoutExtension(file)) return file;
    std::error_code ec;
    if (fs::exists(file, ec)) return file;
    const fs::path named = withMatExtension(file);
    return fs::exists(named, ec) ? named : file;
}

void replaceFile(const fs::path& file, const std::function<void(const fs::path&)>& write) {
    const fs::path name = file.filename();
    if (name.empty() || name == "." || name == "..") throw RuntimeError("the path names no file");
    const fs::path target = finalTarget(file);
    struct stat old {};
    const bool exists = inspectTarget(target, old);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string base = target.filename().string();

    // Until it is complete the new contents are the user's alone, whatever mode they will get.
    fs::path path;
    int fd = createIn(folder, base, exists ? 0600 : 0666, path);
    // Replaced by rename, a file with several hard links would lose the other names.
    bool inPlace = exists && old.st_nlink > 1;
    if (fd < 0) {
        if (!exists || (errno != EACCES && errno != EPERM)) fail(errno);
        // The folder may not be written, but the file may: the new contents wait elsewhere.
        std::error_code ec;
        const fs::path elsewhere = fs::temp_directory_path(ec);
        if (ec) fail(ec.value());
        fd = createIn(elsewhere, base, 0600, path);
        if (fd < 0) fail(errno);
        inPlace = true;
    }
    TemporaryFile temporary(path, fd);
    write(temporary.path());
    flush(temporary.fd());

    if (!inPlace) {
        if (exists) adoptOwnerAndMode(temporary.fd(), old);
        if (::rename(temporary.path().c_str(), target.c_str()) == 0) {
            temporary.keep();
            flushFolder(folder);
            return;
        }
        // A folder with the sticky bit lets only the owner replace a file that others may write.
        if (!exists || (errno != EACCES && errno != EPERM)) fail(errno);
    }
    copyInto(target, temporary);
}

}  // namespace qm::matfile

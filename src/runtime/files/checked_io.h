// Reading and writing at offsets, every result checked: a short transfer goes on where it ended,
// an interrupted call is made again, and any other failure is an error with its reason.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "runtime/value.h"

namespace qm::files {

// An open file descriptor, closed when it goes; -1 for none.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    void reset();
    int fd_ = -1;
};

// Whether `path` names, not through a link, the file open at `fd`; the open file's status goes
// to `st`. A file replaced by rename, or removed, since it was opened is no longer named.
bool stillNamed(const std::filesystem::path& path, int fd, struct stat& st);

// The reason a save gives for a failed system call.
std::string reasonFor(int error);

// A failed system call: its reason, and its error number, for what tells failures apart.
class SystemError : public RuntimeError {
public:
    explicit SystemError(int error) : RuntimeError(reasonFor(error)), error_(error) {}
    int error() const { return error_; }

private:
    int error_;
};

// SystemError with the reason for `error`.
[[noreturn]] void fail(int error);

// Reads up to `n` bytes at `offset` into `out`: fewer only where the file ends.
std::size_t readAt(int fd, char* out, std::size_t n, std::uint64_t offset);

// Asked before each system call that writes; 0 lets it go ahead, else the error it fails with.
using BeforeWrite = std::function<int()>;

// Writes all `n` bytes of `data` at `offset`, or throws RuntimeError with the reason.
void writeAt(int fd, const char* data, std::size_t n, std::uint64_t offset,
             const BeforeWrite& before = {});

}  // namespace qm::files

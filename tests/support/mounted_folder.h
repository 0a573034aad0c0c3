// Runs a piece of a test with mounts of its own: on a file system unlike the usual one (a fresh
// tmpfs, or an ext2 image, which reserves no space in advance), or with a file mounted over
// another, or on FAT, which keeps no owners or permission bits, in a forked child process that
// has a mount namespace of its own, so that nothing outside the child ever sees the mounts. It
// needs root's privileges, mkfs.ext2 for ext2, mkfs.vfat for FAT, and a loop device (fusefat and
// /dev/fuse for FAT over FUSE); without them it says why it did not run.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace qm::testing {

// FAT over FUSE (fusefat) refuses to set permission bits at all (ENOSYS); the kernel's vfat
// refuses those it cannot keep (EPERM).
enum class FileSystem { Tmpfs, Ext2, Vfat, FuseFat };

inline const char* nameOf(FileSystem fs) {
    switch (fs) {
        case FileSystem::Tmpfs: return "tmpfs";
        case FileSystem::Ext2: return "ext2";
        case FileSystem::Vfat: return "vfat";
        case FileSystem::FuseFat: return "FAT over FUSE";
    }
    return "";
}

struct MountedResult {
    std::string skipped;  // why it did not run; empty when it ran
    std::string answer;   // what the body returned
};

namespace detail {

constexpr const char* kSkipped = "\x01skipped: ";

// Runs `argv` (ended by a null pointer) without output; whether it exited with 0.
inline bool runsQuietly(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execvp(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Attaches `image` to a free loop device, which lets go of it when the last user does: it is
// returned open, to be closed once the file system is mounted. -1 when there is none.
inline int attachLoop(const std::string& image, std::string& device) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return -1;
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    int attached = -1;
    for (int attempt = 0; attempt < 20 && backing >= 0 && attached < 0; ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        device = "/dev/loop" + std::to_string(number);
        const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) continue;
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            attached = loop;
        } else {
            ::close(loop);  // another test took it first
        }
    }
    if (backing >= 0) ::close(backing);
    ::close(control);
    return attached;
}

// Gives the process mounts of its own, which no other process sees; empty, or why it could not.
inline std::string ownMounts() {
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace of its own (") + std::strerror(errno) + ")";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("mounts cannot be made private (") + std::strerror(errno) + ")";
    }
    return {};
}

// Mounts a new file system of `kind` and `bytes` at `folder`; empty, or why it could not.
inline std::string mountAt(FileSystem kind, std::size_t bytes,
                           const std::filesystem::path& folder) {
    if (const std::string failed = ownMounts(); !failed.empty()) return failed;
    std::filesystem::create_directories(folder);
    if (kind == FileSystem::Tmpfs) {
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return std::string("tmpfs cannot be mounted (") + std::strerror(errno) + ")";
        }
        return {};
    }
    const std::string image = folder.string() + ".img";
    {
        const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return "no image file";
        ::close(fd);
    }
    const bool fat = kind == FileSystem::Vfat || kind == FileSystem::FuseFat;
    if (!(fat ? runsQuietly({"mkfs.vfat", image.c_str()})
              : runsQuietly({"mkfs.ext2", "-q", "-F", image.c_str()}))) {
        return fat ? "mkfs.vfat is missing or failed" : "mkfs.ext2 is missing or failed";
    }
    if (kind == FileSystem::FuseFat) {
        const bool mounted = runsQuietly({"fusefat", "-o", "rw+", image.c_str(), folder.c_str()});
        ::unlink(image.c_str());  // the file system's process holds it
        return mounted ? "" : "fusefat is missing or cannot mount";
    }
    std::string device;
    const int loop = attachLoop(image, device);
    ::unlink(image.c_str());  // the loop device holds it while it is in use
    if (loop < 0) return "no loop device";
    const bool mounted = ::mount(device.c_str(), folder.c_str(), nameOf(kind), 0, nullptr) == 0;
    const int error = errno;
    ::close(loop);
    if (!mounted) {
        return std::string(nameOf(kind)) + " cannot be mounted (" + std::strerror(error) + ")";
    }
    return {};
}

inline MountedResult resultOf(const ChildResult& child) {
    if (!child.started) return {"no child process", {}};
    if (child.answer.rfind(kSkipped, 0) == 0) {
        return {child.answer.substr(std::strlen(kSkipped)), {}};
    }
    if (child.signal != 0) {
        return {{}, child.answer + "the child process died of signal " +
                        std::to_string(child.signal)};
    }
    return {{}, child.answer};
}

}  // namespace detail

// What `body` returns, run in a child process whose mounts (`body` may make its own) no other
// process sees.
inline MountedResult withOwnMounts(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return {"mounting needs root's privileges", {}};
    return detail::resultOf(inChildProcess([&]() -> std::string {
        const std::string failed = detail::ownMounts();
        return failed.empty() ? body() : detail::kSkipped + failed;
    }));
}

// Makes `file` with `make` until it takes the inode `inode`, which a file removed in its folder
// had, on an ext2 image; returns the inode it took in the end. ext2 gives a new file the lowest
// free inode of its group, and gives a removed file's inode again only once the system has let
// go of it: a file that takes a lower inode is kept aside (`file` with ".held<N>" added) so that
// the next one takes the next free inode, and one that takes a higher inode is removed again and
// made anew a moment later, for five seconds at most. Now and then, on a busy machine, the system
// keeps a removed file's inode far longer, held by nothing a process has open: a test then tries
// its whole scene again with new files, kInodeTries times in all.
inline constexpr int kInodeTries = 3;
inline ino_t makeOnInode(const std::filesystem::path& file, ino_t inode,
                         const std::function<void(const std::filesystem::path&)>& make) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    struct stat st {};
    for (int held = 0;; ) {
        make(file);
        if (::stat(file.c_str(), &st) != 0) return 0;
        if (st.st_ino == inode || std::chrono::steady_clock::now() > until) return st.st_ino;
        if (st.st_ino < inode) {
            std::filesystem::rename(file, file.string() + ".held" + std::to_string(++held));
        } else {
            std::filesystem::remove(file);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// Runs `body` in a child process with a new file system of `kind` and `bytes` mounted at
// `folder`, which must not exist yet.
inline MountedResult onMountedFolder(FileSystem kind, std::size_t bytes,
                                     const std::filesystem::path& folder,
                                     const std::function<std::string()>& body) {
    if (::geteuid() != 0) return {"mounting needs root's privileges", {}};
    const ChildResult child = inChildProcess([&]() -> std::string {
        const std::string failed = detail::mountAt(kind, bytes, folder);
        if (!failed.empty()) return detail::kSkipped + failed;
        const std::string answer = body();
        ::umount2(folder.c_str(), MNT_DETACH);
        return answer;
    });
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return detail::resultOf(child);
}

}  // namespace qm::testing

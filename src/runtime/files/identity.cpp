/*
 * Reads an open file's identity from the system, and compares or names it without the device,
 * which CopyRecord weighs separately.
 */
#include "runtime/files/identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace qm::files {

// As the kinds must match, a birth known here is known in `other` too.
bool FileIdentity::sameBirth(const FileIdentity& other) const {
    return birthKnown() && inode == other.inode && kind == other.kind && birth == other.birth;
}

// Inode 12 born at 5 ns gives "12-b5", without the dots at which parseRecordName splits.
std::string FileIdentity::key() const {
    return std::to_string(inode) + '-' + static_cast<char>(kind) + std::to_string(birth);
}

FileIdentity identityOf(int fd) {
    FileIdentity identity;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    struct statx born {};
    // Read as an int by the file systems that keep one, whatever the request's type says.
    unsigned long generation = 0;
    // statx may succeed yet give no birth time; the mask tells.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &born) == 0 &&
        (born.stx_mask & STATX_BTIME) != 0) {
        identity.kind = FileIdentity::Birth::Time;
        identity.birth = static_cast<std::uint64_t>(born.stx_btime.tv_sec) * 1'000'000'000u +
                         born.stx_btime.tv_nsec;
    } else if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        identity.kind = FileIdentity::Birth::Generation;
        identity.birth = static_cast<std::uint32_t>(generation);
    }
    // With neither, device and inode are still set, but sameBirth is false even against itself.
    return identity;
}

}  // namespace qm::files

// What tells one file from every other, even from a file that has its inode number after it was
// removed, or a copy of it (cp): which a kept copy records of the file it was kept for, and a
// save's journal of the temporary files it made.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qm::files {

struct FileIdentity {
    // How the file's birth in its inode is told, so that a later file in the same inode differs:
    // its birth time, where the file system keeps one (statx); else the inode's generation, which
    // the file system draws afresh for each file it puts in an inode (FS_IOC_GETVERSION); else
    // not at all (some FUSE and network file systems): two files that had one inode number in
    // turn then look alike, and nothing is ever removed on the strength of their likeness.
    enum class Birth : char { Unknown = 'n', Time = 'b', Generation = 'g' };

    dev_t device = 0;
    ino_t inode = 0;
    Birth kind = Birth::Unknown;
    std::uint64_t birth = 0;  // nanoseconds since the epoch, or the generation

    bool birthKnown() const { return kind != Birth::Unknown; }
    // The same inode, born at the same moment (or of the same generation): the same file, on the
    // same device or on that device under another number. False where the birth is unknown.
    bool sameBirth(const FileIdentity& other) const;
    // The inode and the birth as a name ("<inode>-<kind><birth>"): the same for the same file on
    // whatever device number.
    std::string key() const;
};

// The identity of the file open at `fd`; {} where the system does not tell.
FileIdentity identityOf(int fd);

}  // namespace qm::files

#include "runtime/files/in_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::files {

namespace fs = std::filesystem;

namespace {

constexpr off_t kHeaderBytes = kMarkSize;

// Gives blocks to the holes of the old file's first `length` bytes by writing zeros where it
// reads zeros, which changes nothing of its contents: a sparse file takes more space when it is
// rewritten. Where the user may not read it, the free space must hold them.
void fillHoles(const OldFile& old, off_t length, const Steps& steps) {
    const off_t block = std::max<off_t>(old.st.st_blksize, 512);
    const off_t needed = (length + block - 1) / block * block;
    const off_t allocated = static_cast<off_t>(old.st.st_blocks) * 512;
    if (allocated >= needed) return;
    const int fd = old.fd.get();
    if (!old.readable) {
        struct statvfs disk {};
        if (::fstatvfs(fd, &disk) != 0) fail(errno);
        const auto free = (::geteuid() == 0 ? disk.f_bfree : disk.f_bavail) * disk.f_frsize;
        if (free < static_cast<std::uint64_t>(needed - allocated)) fail(ENOSPC);
        return;
    }
    std::vector<char> buffer(kChunk);
    const std::vector<char> zeros(kChunk);
    for (off_t at = 0; at < length;) {
        const std::size_t n = readPart(fd, buffer.data(), kChunk, at);
        if (n == 0) break;
        for (std::size_t from = 0; from < n;) {
            std::size_t to = from;
            while (to < n && std::memcmp(buffer.data() + to, zeros.data(),
                                         std::min<std::size_t>(block, n - to)) == 0) {
                to += std::min<std::size_t>(block, n - to);
            }
            if (to > from) writePart(fd, zeros.data(), to - from, at + from, "fill hole", steps);
            from = to == from ? from + std::min<std::size_t>(block, n - from) : to;
        }
        at += static_cast<off_t>(n);
    }
    flush(fd, steps);
}

// The mark of a target rewritten in place (saveMark), which carries the token of its copy:
// written once, just before the first byte of the target changes, the journal told first; taken
// back where the target is as it was again.
class TargetMark {
public:
    TargetMark(const OldFile& old, std::string token, const Steps& steps)
        : fd_(old.fd.get()), token_(std::move(token)), steps_(steps) {
        if (old.readable) {
            before_.resize(kHeaderBytes);
            before_.resize(readPart(fd_, before_.data(), before_.size(), 0));
            undoable_ = true;
        }
    }

    void write() {
        if (!written_) put("mark");
    }
    // Before the target grows beyond its old end, which leaves it unreadable until it is cut
    // back: marked where the mark can be taken back, so that a file whose save was killed
    // meanwhile names its copy.
    void writeBeforeGrowing() {
        if (undoable_) write();
    }
    // The old first bytes written back, once the target is as it was after them.
    void undo() {
        if (!written_ || !undoable_) return;
        try {
            writePart(fd_, before_.data(), before_.size(), 0, "unmark", steps_);
            flush(fd_, steps_);
            written_ = false;
        } catch (const RuntimeError&) {
            // It stays marked, and names its copy.
        }
    }
    // Once the save has failed with the target touched, whatever it holds by then: marked again,
    // so that loading refuses it and names its copy, and the next save finds that copy.
    void again() {
        if (!written_) return;
        try {
            put("mark");
        } catch (const RuntimeError&) {
        }
    }
    bool written() const { return written_; }

private:
    void put(std::string_view step) {
        const SaveMark mark = saveMark(token_);
        writeAt(fd_, mark.data(), mark.size(), 0, [&] {
            if (!steps_.allow(step)) return errno;
            if (const int error = written_ ? 0 : steps_.journal().marking(token_)) return error;
            written_ = true;
            return 0;
        });
        flush(fd_, steps_);
    }

    int fd_;
    std::string token_;
    const Steps& steps_;
    std::string before_;
    bool undoable_ = false;
    bool written_ = false;
};

// Takes the space for `size` bytes in the target before a single old byte changes, so that a
// full disk or a limit fails the save with the old contents whole. Where the file system cannot
// reserve space, the holes of the old file are given blocks, and the part beyond the old end is
// written and flushed, the target marked meanwhile; if that fails, the file is cut back to its
// old length and its mark taken back.
void secureSpace(const OldFile& old, off_t size, TargetMark& mark, const Steps& steps) {
    const int fd = old.fd.get();
    const off_t oldSize = old.st.st_size;
    // The file must become shorter: a file system that cannot cut files says so now, while the
    // file is whole.
    if (size < oldSize && ::ftruncate(fd, oldSize) != 0) {
        throw RuntimeError("it cannot be made shorter (" + reasonFor(errno) + ")");
    }
    if (steps.allow("allocate") && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return;
    if (!unsupported(errno)) fail(errno);
    fillHoles(old, std::min(oldSize, size), steps);
    if (size <= oldSize) return;
    mark.writeBeforeGrowing();
    try {
        const std::vector<char> zeros(kChunk);
        for (off_t at = oldSize; at < size; at += static_cast<off_t>(kChunk)) {
            const auto n = static_cast<std::size_t>(std::min<off_t>(size - at, kChunk));
            writePart(fd, zeros.data(), n, at, "extend", steps);
        }
        flush(fd, steps);
    } catch (const RuntimeError&) {
        if (steps.allow("cut back") && ::ftruncate(fd, oldSize) == 0 && ::fsync(fd) == 0) {
            mark.undo();
        }
        throw;
    }
}

// Rewrites the target: marked invalid, copied and cut to length, and made valid last, with a flush
// between each, so that no mix of old and new contents ever reads as a file.
void overwrite(int target, int source, off_t size, TargetMark& mark, const Steps& steps) {
    mark.write();
    copyRange(source, target, kHeaderBytes, size, "copy", steps);
    // A file system that cannot cut files (FAT over FUSE) refuses even a cut to the length the
    // file has; a file that has its length needs none.
    if (!steps.allow("truncate") || ::ftruncate(target, size) != 0) {
        const int error = errno;
        if (sizeOf(target) != size) fail(error);
    }
    flush(target, steps);
    copyRange(source, target, 0, std::min(size, kHeaderBytes), "header", steps);
    flush(target, steps);
}

// The target holds exactly the new contents, read through a descriptor of its own where the
// system gives one, so that nothing the writing descriptor holds stands in for the file. Where
// the user may not read it, its size is all that can be seen.
void checkCopy(const OldFile& old, int source, off_t size) {
    const Descriptor reopened(::open(procPath(old.fd.get()).c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = reopened.get() >= 0 ? reopened.get() : old.readable ? old.fd.get() : -1;
    const bool same = fd >= 0 ? sameContents(fd, source, size) : sizeOf(old.fd.get()) == size;
    if (!same) throw RuntimeError("it did not read back as written");
}

// A copy of the new contents in `folder`, made, flushed and compared there, for a temporary file
// on another file system.
TemporaryFile copyInto(const fs::path& folder, const std::string& base, int source, off_t size,
                       const Steps& steps) {
    std::optional<TemporaryFile> copy = TemporaryFile::create(folder, base, false, steps);
    copyRange(source, copy->fd(), 0, size, "copy aside", steps);
    flush(copy->fd(), steps);
    if (!sameContents(copy->fd(), source, size)) {
        throw RuntimeError("the copy did not read back as written");
    }
    return std::move(*copy);
}

}  // namespace

void rewriteInPlace(const fs::path& target, const OldFile& old, const MarkRead& before,
                    TemporaryFile& temporary, const Steps& steps) {
    const off_t size = sizeOf(temporary.fd());
    const std::string base = baseOf(target);
    const fs::path folder = openKeptCopiesFolder();
    // A target that an earlier save left marked depends on the copy of its token: the new copy
    // takes that one's name, in one step, and the mark stays the same, so that the target names a
    // complete copy whatever happens.
    const std::string token = before.token.empty() ? randomToken() : before.token;
    const fs::path earlier = keptCopyFor(before.token, base);
    const fs::path kept = earlier.empty() ? keptCopyPath(folder, base, token) : earlier;
    const bool replacesCopy = !earlier.empty();
    steps.journal().copy({token, kept, target, !before.token.empty()});
    std::optional<TemporaryFile> aside;
    TemporaryFile* copy = &temporary;
    try {
        if (!temporary.linkableInto(folder)) {
            aside.emplace(copyInto(folder, base, temporary.fd(), size, steps));
            copy = &*aside;
        }
        copy->keepAs(kept, replacesCopy, steps);
    } catch (const RuntimeError& e) {
        throw notKept(e, folder, kept);
    }
    TargetMark mark(old, token, steps);
    try {
        secureSpace(old, std::max(size, kHeaderBytes), mark, steps);
        overwrite(old.fd.get(), copy->fd(), size, mark, steps);
        checkCopy(old, copy->fd(), size);
    } catch (const RuntimeError& e) {
        // The target is as it was: its copy goes, unless it took the place of one that the
        // target depends on.
        if (!mark.written() && !replacesCopy) throw;
        copy->keep();
        mark.again();
        throw RuntimeError(std::string(e.what()) +
                           (mark.written() ? "; the file may be damaged, and its complete new "
                                             "contents are kept in '"
                                           : "; its complete new contents are kept in '") +
                           kept.string() + "'");
    }
    copy->remove(steps);
}

// What saves whose process has gone left, as their journals say: their temporary files, where
// they are still regular files of the user's own with the names that saves give, in the folders
// they were made in; and the copies that no file depends on. A copy is left behind where its
// token never went into a file, or where its file holds exactly its contents, on disk; a copy
// that its file's mark names, or whose file is gone, was replaced or holds other contents, stays

}  // namespace qm::files

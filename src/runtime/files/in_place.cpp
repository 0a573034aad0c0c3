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
// written once, just before the first byte of the target changes, once all it refers to is on
// disk; taken back where the target is as it was again.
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

// The record of the copy that is to be kept (kept_copies.h), made before it: its name says whose
// copy it is, and its contents, the file's path, help find that file; a record whose contents a
// crash took still says whose copy it is.
void writeRecord(const fs::path& record, const fs::path& target, const Steps& steps) {
    if (!steps.allow("record copy")) fail(errno);
    const Descriptor fd(
        ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail(errno);
    try {
        writeAt(fd.get(), target.c_str(), target.native().size(), 0);
    } catch (const RuntimeError&) {
        // Its name says what it must.
    }
}

// Once the file does not refer to it: the copy, and then its record, which stays while the copy
// does.
void removeCopy(TemporaryFile& copy, const fs::path& record, const Steps& steps) {
    if (copy.remove(steps) && steps.allow("remove record")) ::unlink(record.c_str());
}

}  // namespace

void rewriteInPlace(const fs::path& target, const OldFile& old, const FileIdentity& identity,
                    TemporaryFile& temporary, const Steps& steps) {
    const off_t size = sizeOf(temporary.fd());
    const std::string base = baseOf(target);
    const fs::path folder = openKeptCopiesFolder();
    // A token of this save's own, never the one that an earlier save left in the mark: the copy
    // that one names stays until the file is whole again, and no other file's copy is touched.
    const std::string token = randomToken();
    const fs::path kept = keptCopyPath(folder, base, token);
    const fs::path record = folder / recordFor(token, identity, target).name();
    steps.journal().copy(token, kept);
    std::optional<TemporaryFile> aside;
    TemporaryFile* copy = &temporary;
    try {
        writeRecord(record, target, steps);
        if (!temporary.linkableInto(folder)) {
            aside.emplace(copyInto(folder, base, temporary.fd(), size, steps));
            copy = &*aside;
        }
        copy->keepAs(kept, steps);
    } catch (const RuntimeError& e) {
        ::unlink(record.c_str());
        throw notKept(e, folder, kept);
    }
    // On disk by now: the record, the copy, and the names of both in the folder. The file may
    // refer to them.
    TargetMark mark(old, token, steps);
    try {
        secureSpace(old, std::max(size, kHeaderBytes), mark, steps);
        overwrite(old.fd.get(), copy->fd(), size, mark, steps);
        checkCopy(old, copy->fd(), size);
    } catch (const RuntimeError& e) {
        if (!mark.written()) {
            // The file is as it was, and refers to none of it.
            removeCopy(*copy, record, steps);
            throw;
        }
        copy->keep();
        mark.again();
        throw RuntimeError(std::string(e.what()) + "; the file may be damaged, and its complete " +
                           "new contents are kept in '" + kept.string() + "'");
    }
    removeCopy(*copy, record, steps);
}

}  // namespace qm::files

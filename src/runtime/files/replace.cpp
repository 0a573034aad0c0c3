#include "runtime/files/replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <string>

#include "runtime/files/by_rename.h"
#include "runtime/files/checked_io.h"
#include "runtime/files/clean_up.h"
#include "runtime/files/follow.h"
#include "runtime/files/identity.h"
#include "runtime/files/in_place.h"
#include "runtime/files/kept_copies.h"
#include "runtime/files/locked_file.h"
#include "runtime/files/save_journal.h"
#include "runtime/files/save_steps.h"
#include "runtime/files/temporary_file.h"
#include "runtime/value.h"

namespace qm::files {

namespace fs = std::filesystem;

namespace {

// Writing beyond the file-size limit raises SIGXFSZ, which ends the program unless it is ignored.
// While a save runs the signal is held back in its thread, so that the write fails with EFBIG and
// the save says so; the signal raised meanwhile is taken back before the save returns.
class FileSizeSignalHeld {
public:
    FileSizeSignalHeld() {
        sigemptyset(&signal_);
        sigaddset(&signal_, SIGXFSZ);
        held_ = ::pthread_sigmask(SIG_BLOCK, &signal_, &previous_) == 0;
        sigset_t pending;
        wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    }
    ~FileSizeSignalHeld() {
        if (!held_) return;
        const timespec none{0, 0};
        while (!wasPending_ && ::sigtimedwait(&signal_, nullptr, &none) == SIGXFSZ) {
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
    FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

private:
    sigset_t signal_;
    sigset_t previous_;
    bool held_ = false;
    bool wasPending_ = false;
};

}  // namespace

void replaceFile(const fs::path& file, const std::function<void(int)>& write,
                 const SaveProbe& probe) {
    SaveJournal journal;
    const Steps steps(probe, journal);
    const FileSizeSignalHeld fileSizeSignal;
    const fs::path name = file.filename();
    if (name.empty() || name == "." || name == "..") throw RuntimeError("the path names no file");
    std::error_code ec;
    const fs::path target = fs::absolute(finalTarget(file), ec);
    if (ec) fail(ec.value());
    const std::optional<OldFile> old = lockTarget(target);
    // What the target is: the file that copies kept for it belong to, and the token that its mark
    // carries where a save did not finish.
    const FileIdentity identity = old ? identityOf(old->fd.get()) : FileIdentity{};
    const MarkRead mark = old && old->readable ? readMark(old->fd.get()) : MarkRead{};
    const KeptCopiesListing kept = KeptCopiesListing::read();
    removeWhatEndedSavesLeft(kept, steps);
    const fs::path folder = folderOf(target);
    const std::string base = baseOf(target);

    // Replaced by rename, a file with several hard links would lose the other names.
    bool inPlace = old && old->st.st_nlink > 1;
    TemporaryFile temporary = newTemporary(folder, base, old.has_value(), steps, inPlace);
    try {
        writeContents(temporary, write);
        if (!inPlace && old) inPlace = !carryOver(*old, temporary, steps);
        if (!old) setMode(temporary.fd(), temporary.createdMode(), "set mode", steps);
        flush(temporary.fd(), steps);
    } catch (const RuntimeError& e) {
        // Written in the folder for kept copies, the new contents are kept there while the file
        // is rewritten: a folder that is full, or that may not be written, is named.
        if (temporary.folder() != folder && aboutTheFolder(e)) {
            throw notKept(e, temporary.folder());
        }
        throw;
    }

    if (!inPlace) {
        if (replaceByRename(target, temporary, steps)) {
            if (old) removeCopiesOf(kept, identity, target, mark, steps);
            return;
        }
        // A folder with the sticky bit lets only the owner replace a file that others may write;
        // a file that is a mount point cannot be renamed over at all.
        if (!old || (errno != EACCES && errno != EPERM && errno != EBUSY)) fail(errno);
    }
    rewriteInPlace(target, *old, identity, temporary, steps);
    removeCopiesOf(kept, identity, target, mark, steps);
}

UnfinishedSave unfinishedSave(const fs::path& file, int opened) {
    UnfinishedSave found;
    try {
        const fs::path target = finalTarget(file);
        const Descriptor own(
            opened >= 0 ? -1 : ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        const int fd = opened >= 0 ? opened : own.get();
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return found;
        const MarkRead mark = readMark(fd);
        found.marked = mark.marked;
        found.keptCopy = keptCopyFor(mark.token, baseOf(target));
        // An earlier version named its copies by the file's device and inode numbers, which
        // another file may have by now: none of them is named as this file's.
        if (mark.marked && mark.token.empty()) found.earlierCopies = keptCopiesFolder();
    } catch (const RuntimeError&) {
        // A path that cannot be followed or read: nothing to say of it beyond the load's error.
    }
    return found;
}

}  // namespace qm::files

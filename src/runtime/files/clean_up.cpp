#include "runtime/files/clean_up.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "runtime/files/bounded_lock.h"
#include "runtime/files/save_journal.h"
#include "runtime/files/temporary_file.h"

namespace qm::files {

namespace fs = std::filesystem;

namespace {

constexpr int kReadOnly = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Whether a file of status `file` in the folder of status `folder` is, by name alone, the
// temporary file that a save made there and was killed before it recorded the file's identity:
// the save records that just after it makes the file under its name, before it writes a byte,
// so such a file is empty. Nobody but the user can have put a file at its random name since,
// where nobody else may change the folder: the user's own, which no group or other user may
// write (an access control list that lets them counts among the group's bits).
bool unidentifiedButProven(const struct stat& folder, const struct stat& file) {
    return folder.st_uid == ::geteuid() && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           file.st_size == 0;
}

// The temporary file that `temporary` records, where it is still the file the save made.
void removeTemporary(const JournalTemporary& temporary, const Steps& steps) {
    const Descriptor folder(
        ::open(temporary.path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = temporary.path.filename().string();
    struct stat in {};
    if (folder.get() < 0 || ::fstat(folder.get(), &in) != 0 ||
        in.st_dev != temporary.folderDevice || in.st_ino != temporary.folderInode ||
        !temporaryName(name)) {
        return;
    }
    const Descriptor file(::openat(folder.get(), name.c_str(), kReadOnly));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        return;
    }
    if (temporary.identity.birthKnown()) {
        const FileIdentity identity = identityOf(file.get());
        if (identity.device != temporary.identity.device ||
            !identity.sameBirth(temporary.identity)) {
            return;
        }
    } else if (!unidentifiedButProven(in, st)) {
        return;
    }
    if (steps.allow("remove temporary")) ::unlinkat(folder.get(), name.c_str(), 0);
}

// The copies of `token` in the folder, and then their records, which stay while a copy does.
void removeCopiesOfToken(const KeptCopiesListing& listing, const std::string& token,
                         const Steps& steps) {
    for (const std::string& name : listing.copiesOf(token)) {
        const fs::path copy = listing.folder() / name;
        if (usersOwnFile(copy) && (!steps.allow("remove copy") || ::unlink(copy.c_str()) != 0)) {
            return;
        }
    }
    for (const CopyRecord& record : listing.recordsOf(token)) {
        if (steps.allow("remove record")) ::unlink((listing.folder() / record.name()).c_str());
    }
}

// The path of the file a record was kept for, as its contents say, where they are whole.
fs::path ownerPath(const fs::path& folder, const CopyRecord& record) {
    const Descriptor fd(::open((folder / record.name()).c_str(), kReadOnly));
    std::string path(PATH_MAX, '\0');
    try {
        path.resize(fd.get() < 0 ? 0 : readAt(fd.get(), path.data(), path.size(), 0));
    } catch (const RuntimeError&) {
        return {};
    }
    if (path.empty() || path.front() != '/' || digestOf(path) != record.pathDigest) return {};
    return path;
}

// Whether the file that a copy was kept for, as `record` says, is found whole: its path leads, not
// through a link, to a regular file of its identity, which no save holds, whose first bytes are
// no save's mark, and which is flushed to disk.
bool ownFileWhole(const fs::path& folder, const CopyRecord& record) {
    const fs::path path = ownerPath(folder, record);
    if (path.empty()) return false;
    const Descriptor file(::open(path.c_str(), kReadOnly));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !record.keptFor(identityOf(file.get()), path) || !lockNow(file.get(), LOCK_SH)) {
        return false;
    }
    SaveMark header{};
    try {
        const std::size_t n = readAt(file.get(), header.data(), header.size(), 0);
        if (n == header.size() && readMark(header).marked) return false;
    } catch (const RuntimeError&) {
        return false;
    }
    return ::fsync(file.get()) == 0;
}

}  // namespace

void removeWhatEndedSavesLeft(const KeptCopiesListing& listing, const Steps& steps) {
    for (const std::string& journal : listing.journals()) {
        takeOverEndedSave(listing.folder() / journal, [&](const JournalRecords& records) {
            for (const JournalTemporary& temporary : records.temporaries) {
                removeTemporary(temporary, steps);
            }
            for (const std::string& token : records.copies) {
                const std::vector<std::string> copies = listing.copiesOf(token);
                const std::vector<CopyRecord> kept = listing.recordsOf(token);
                const bool made = std::any_of(copies.begin(), copies.end(), [&](const auto& name) {
                    return usersOwnFile(listing.folder() / name);
                });
                const bool needless =
                    !made || std::any_of(kept.begin(), kept.end(), [&](const auto& record) {
                        return ownFileWhole(listing.folder(), record);
                    });
                if (needless) removeCopiesOfToken(listing, token, steps);
            }
        });
    }
}

void removeCopiesOf(const KeptCopiesListing& listing, const FileIdentity& identity,
                    const fs::path& target, const MarkRead& mark, const Steps& steps) {
    for (const CopyRecord& record : listing.recordsFor(identity)) {
        const bool keptForIt =
            identity.birthKnown()
                ? record.keptFor(identity, target)
                : !mark.token.empty() && record.token == mark.token &&
                      record.owner.device == identity.device &&
                      record.pathDigest == digestOf(target);
        if (keptForIt) removeCopiesOfToken(listing, record.token, steps);
    }
}

}  // namespace qm::files

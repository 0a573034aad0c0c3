#include "runtime/files/clean_up.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/files/save_journal.h"
#include "runtime/files/temporary_file.h"

namespace qm::files {

namespace fs = std::filesystem;

void removeWhatEndedSavesLeft(const Steps& steps) {
    takeOverEndedSaves([&](const JournalRecords& records) {
        for (const JournalTemporary& temporary : records.temporaries) {
            const Descriptor folder(::open(temporary.path.parent_path().c_str(),
                                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const std::string name = temporary.path.filename().string();
            struct stat st {};
            if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 ||
                st.st_dev != temporary.folderDevice || st.st_ino != temporary.folderInode ||
                !temporaryName(name) ||
                ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                (temporary.inode != 0 && st.st_ino != temporary.inode)) {
                continue;
            }
            if (steps.allow("remove temporary")) ::unlinkat(folder.get(), name.c_str(), 0);
        }
        for (const JournalCopy& kept : records.copies) {
            if (!usersOwnFile(kept.copy)) continue;
            const Descriptor file(
                ::open(kept.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            const bool regular =
                file.get() >= 0 && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
            if (regular && readMark(file.get()).token == kept.token) continue;
            bool leftBehind = !kept.marked;
            if (!leftBehind && regular) {
                const Descriptor copy(
                    ::open(kept.copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                try {
                    leftBehind = copy.get() >= 0 &&
                                 sameContents(file.get(), copy.get(), sizeOf(copy.get())) &&
                                 ::fsync(file.get()) == 0;
                } catch (const RuntimeError&) {
                }
            }
            if (leftBehind && steps.allow("remove copy")) ::unlink(kept.copy.c_str());
        }
    });
}

void removeLeftovers(const fs::path& target, const MarkRead& mark, const Steps& steps) {
    if (const fs::path copy = keptCopyFor(mark.token, baseOf(target));
        !copy.empty() && steps.allow("remove copy")) {
        ::unlink(copy.c_str());
    }
}

}  // namespace qm::files

// What every stage of a save uses: the probe that sees each step that changes a file, the journal
// where the save records the names it gives, flushing, and checked copying between files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "runtime/files/checked_io.h"
#include "runtime/files/replace.h"
#include "runtime/files/save_journal.h"
#include "runtime/value.h"

namespace qm::files {

// The probe of a save, asked before each system call that changes the file, its folder or a copy,
// and the journal where the save records the names it gives (save_journal.h).
class Steps {
public:
    Steps(const SaveProbe& probe, SaveJournal& journal) : probe_(probe), journal_(journal) {}

    // Whether the call `step` may be made; if not, errno holds the error it fails with.
    bool allow(std::string_view step) const {
        if (!probe_) return true;
        const int error = probe_(step);
        if (error == 0) return true;
        errno = error;
        return false;
    }

    // For writeAt: 0, or the error that the write `step` fails with.
    BeforeWrite beforeWrite(std::string_view step) const {
        if (!probe_) return {};
        return [this, step] { return allow(step) ? 0 : errno; };
    }

    SaveJournal& journal() const { return journal_; }

private:
    const SaveProbe& probe_;
    SaveJournal& journal_;
};

// The name of the open file `fd` in /proc, through which it can be opened again or linked.
std::filesystem::path procPath(int fd);

bool sameFile(const struct stat& a, const struct stat& b);

// The folder of `file`: "." for a bare name.
std::filesystem::path folderOf(const std::filesystem::path& file);

void flush(int fd, const Steps& steps);
// A new name, or a name gone, is on disk only once the folder's entry is.
void flushFolder(const std::filesystem::path& folder, const Steps& steps);

// Gives the file at `fd` the bits `mode`, where its file system keeps bits.
void setMode(int fd, mode_t mode, std::string_view step, const Steps& steps);
// Whether `error` says that the file system keeps no permission bits.
bool withoutModes(int error);

// The size of the parts in which files are copied and compared.
inline constexpr std::size_t kChunk = 64 * 1024;

void writePart(int fd, const char* data, std::size_t n, off_t offset, std::string_view step,
               const Steps& steps);
std::size_t readPart(int fd, char* out, std::size_t n, off_t offset);
// Copies bytes [from, to) of `source` to the same place in `target`.
void copyRange(int source, int target, off_t from, off_t to, std::string_view step,
               const Steps& steps);
off_t sizeOf(int fd);
// Whether the files at `a` and `b` hold the same `size` bytes, and no more.
bool sameContents(int a, int b, off_t size);

// What errors say of the file system: it cannot do what was asked (a file without a name, space
// reserved in advance); the user may not; it is full.
bool unsupported(int error);
bool forbidden(int error);
bool full(int error);
// The error number of the failed system call that `e` reports; 0 for any other failure.
int errorOf(const RuntimeError& e);

}  // namespace qm::files

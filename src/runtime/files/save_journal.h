// The journal of a save: what a save records, in the folder for kept copies, of the names it is
// about to give files, so that what a save that was killed leaves can be found by those names and
// removed later, without looking through any folder of the user's.
//
// Each save that gives a file a name keeps a journal of its own there, ".save.<token>.journal",
// under an exclusive lock on the file (flock) that the system lets go of when the process ends,
// however it ends. A journal whose lock is free is that of a save whose process has gone, and
// the next save takes it over; whether a process is gone is never judged by its number, which
// the system gives again. A save that ends in its own process removes its journal itself, unless
// a copy it kept is still there: then it lets go of the journal, and a later save decides.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/files/checked_io.h"

namespace qm::files {

// A temporary file that a save was about to give the name `path`.
struct JournalTemporary {
    std::filesystem::path path;  // absolute
    dev_t folderDevice = 0;      // the folder's identity, when the name was recorded
    ino_t folderInode = 0;
    ino_t inode = 0;  // the file's number where it existed before it had the name; else 0
};

// A complete copy that a save kept, or was about to keep, for a file it rewrote in place.
struct JournalCopy {
    std::string token;           // the token of the copy and of the file's mark
    std::filesystem::path copy;  // its name in the folder for kept copies
    std::filesystem::path file;  // the file, absolute, by the name the save used
    bool marked = false;         // the file carried the token's mark, or was about to
};

struct JournalRecords {
    std::vector<JournalTemporary> temporaries;
    std::vector<JournalCopy> copies;
};

// The journal of one save, made on its first record. Recording never fails a save: a journal
// that cannot be written is removed, so that nothing the save did is taken for a leftover, and
// what the save leaves if it is killed then stays.
class SaveJournal {
public:
    SaveJournal() = default;
    // The save has ended in its own process: its temporary files are gone. Its journal goes,
    // or is let go of where a copy it kept is still there.
    ~SaveJournal();
    SaveJournal(const SaveJournal&) = delete;
    SaveJournal& operator=(const SaveJournal&) = delete;

    // Before a temporary file is given the name `path`; `inode` where it exists without a name.
    void temporary(const std::filesystem::path& path, ino_t inode = 0);
    // Before the copy `copy` is kept.
    void copy(const JournalCopy& copy);
    // Just before the file is marked with `token`, which then depends on the copy of that token.
    // 0, or the error that keeps it from being recorded while the journal cannot be removed
    // either: the file must not be marked then, lest a later save take its copy for a leftover.
    int marking(const std::string& token);

private:
    enum class State { Unopened, Open, Off, Stuck };
    bool open();
    void append(const std::string& record);
    void abandon();

    State state_ = State::Unopened;
    Descriptor fd_;
    std::filesystem::path path_;
    std::vector<std::filesystem::path> copies_;
};

// Takes over the journals of saves whose process has gone, one at a time: `handle` gets what
// each recorded while its journal is held, and the journal is removed after. The journals of
// saves that run are left alone.
void takeOverEndedSaves(const std::function<void(const JournalRecords&)>& handle);

}  // namespace qm::files

// The journal of a save: what a save records, in the folder for kept copies, of the names it is
// about to give files and of the copies it is about to keep, so that what a save that was killed
// leaves can be found by those names and removed later, without looking through any folder of the
// user's.
//
// Each save that gives a file a name keeps a journal of its own there, ".save.<token>.journal",
// under an exclusive lock on the file (flock) that the system lets go of when the process ends,
// however it ends. A journal whose lock is free is that of a save whose process has gone, and
// the next save takes it over; whether a process is gone is never judged by its number, which
// the system gives again. A save that ends in its own process removes its journal itself, unless
// a copy it kept is still there: then it lets go of the journal, and a later save decides.
//
// A record is written before the step it describes, and a journal is never flushed: a crash may
// take its last records with it, so that it claims less than the save did, and nothing is ever
// removed because a record is missing. What a record names is removed only where the file found
// is provably the one the save made (its identity, identity.h; a file the save was killed
// before it recorded as made, only where it is empty in a folder that nobody else may write), or
// a copy only where its own file is found whole (clean_up.h).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/files/checked_io.h"
#include "runtime/files/identity.h"

namespace qm::files {

// A temporary file that a save gave the name `path`, once it was made.
struct JournalTemporary {
    std::filesystem::path path;  // absolute
    dev_t folderDevice = 0;      // the folder's identity, when the name was recorded
    ino_t folderInode = 0;
    FileIdentity identity;  // the file's, where it was recorded; else nothing is proven of it
};

struct JournalRecords {
    std::vector<JournalTemporary> temporaries;
    std::vector<std::string> copies;  // the tokens of the copies the save was about to keep
};

// Whether `name` is a journal's: ".save.<token>.journal".
bool journalName(std::string_view name);

// The journal of one save, made on its first record. Recording never fails a save: a journal
// that cannot be written is removed, and what the save leaves if it is killed then stays.
class SaveJournal {
public:
    SaveJournal() = default;
    // The save has ended in its own process: its temporary files are gone. Its journal goes,
    // or is let go of where a copy it kept is still there.
    ~SaveJournal();
    SaveJournal(const SaveJournal&) = delete;
    SaveJournal& operator=(const SaveJournal&) = delete;

    // Before a temporary file is given the name `path`: its identity where it exists already,
    // without a name; else identified(), once it has been made under that name.
    void temporary(const std::filesystem::path& path, const FileIdentity& identity = {});
    void identified(const std::filesystem::path& path, const FileIdentity& identity);
    // Before the copy of `token` is recorded and kept, as `copy`.
    void copy(const std::string& token, const std::filesystem::path& copy);

private:
    enum class State { Unopened, Open, Off };
    bool open();
    void append(const std::string& record);
    void abandon();

    State state_ = State::Unopened;
    Descriptor fd_;
    std::filesystem::path path_;
    std::vector<std::filesystem::path> copies_;
};

// Takes over the journal at `journal` where its save has ended: `handle` gets what it recorded
// while it is held, and it is removed after. The journal of a save that runs is left alone.
void takeOverEndedSave(const std::filesystem::path& journal,
                       const std::function<void(const JournalRecords&)>& handle);

}  // namespace qm::files

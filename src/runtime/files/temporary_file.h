// The fourth stage of a save: the new contents, written, flushed and checked in a temporary file
// before anything of the target changes; and, where the target is rewritten in place, kept as its
// complete copy in the folder for kept copies (kept_copies.h).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/files/checked_io.h"
#include "runtime/files/save_steps.h"
#include "runtime/value.h"

namespace qm::files {

// The part of a file name that the names of its temporary files and kept copies repeat: short
// enough that they stay within the longest name a folder takes.
std::string baseOf(const std::filesystem::path& file);

// Whether `name` has the form of the names temporary files get: ".<name>.<token>.tmp".
bool temporaryName(std::string_view name);

// The new contents while they are written: a file without a name where the file system allows,
// which nothing can reach and which vanishes with the process, else a hidden file that is removed
// unless it is kept. Either way the user's alone (0600), where the file system keeps modes,
// until it takes the target's place. A name it takes is random (".<base>.<token>.tmp"), made
// where nothing is, and recorded in the save's journal first.
class TemporaryFile {
public:
    // A new temporary file in `folder`. `newFile`: it becomes a new file, with the permissions
    // (umask, a default access control list of the folder) that the system gives a file created
    // there. Where none can be made there, RuntimeError, or nullopt with errno set for an error
    // that `fallible` names.
    static std::optional<TemporaryFile> create(const std::filesystem::path& folder,
                                               const std::string& base, bool newFile,
                                               const Steps& steps,
                                               bool (*fallible)(int) = nullptr);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile();

    int fd() const { return fd_.get(); }
    const std::filesystem::path& folder() const { return folder_; }
    // The permission bits the system gave it when it was made.
    mode_t createdMode() const { return createdMode_; }

    // Moves it to `target` (no folder of its own): false with errno set when it cannot be.
    bool renameTo(const std::filesystem::path& target, const Steps& steps);

    // Whether it can be given a name in `folder` without being copied.
    bool linkableInto(const std::filesystem::path& folder) const;

    // Names it `kept`, a name in the folder for kept copies, as the complete copy that a message
    // may point the user to: theirs alone whatever the old file allowed. The folder is flushed
    // then, so that its name is on disk, with the names made there before it.
    void keepAs(const std::filesystem::path& kept, const Steps& steps);

    // Leaves its name behind when it goes.
    void keep() { kept_ = true; }

    // Removes its name; false where it stays.
    bool remove(const Steps& steps);

private:
    TemporaryFile(Descriptor fd, std::filesystem::path folder, std::string base,
                  std::filesystem::path name);

    // Gives it a hidden name in `folder`, unless it has one.
    void link(const std::filesystem::path& folder, const Steps& steps);

    Descriptor fd_;
    std::filesystem::path folder_;
    std::string base_;
    std::filesystem::path name_;  // empty while it has none
    mode_t createdMode_ = 0600;
    bool kept_ = false;
};

// The file for the new contents: beside the target, in `folder`; or, where the target is to be
// rewritten in place from the start (`inPlace`) or its folder may not be written, in the folder
// for kept copies, where it becomes the kept copy without being copied, and the target is then
// rewritten in place (`inPlace` is set).
TemporaryFile newTemporary(const std::filesystem::path& folder, const std::string& base,
                           bool exists, const Steps& steps, bool& inPlace);

// The new contents written into `temporary` by `write`; a file that the system cut short says
// which limit it met, when one is plain to see.
void writeContents(TemporaryFile& temporary, const std::function<void(int)>& write);

// Whether `e`, a failure in the folder for kept copies, says something of the folder itself: it
// is full, or the user may not write it.
bool aboutTheFolder(const RuntimeError& e);

// The failure `e` of keeping the new contents in the folder for kept copies `folder`, as `kept`
// where that name is known. A folder that is full, or that the user may not write, is named: the
// disk of the file may have room, and the file may be the user's to write.
RuntimeError notKept(const RuntimeError& e, const std::filesystem::path& folder,
                     const std::filesystem::path& kept = {});

}  // namespace qm::files

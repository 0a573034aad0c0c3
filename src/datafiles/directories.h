// The platform's directory operations that the file dialog uses: cd, dir and exist.
//
// The working directory is the process's: the dialog enters a directory only for the moment of
// its listing, and WorkingDirectoryGuard returns to where the command started, also when the
// command fails half-way.
#pragma once

#include <string>
#include <string_view>

#include "runtime/value.h"

namespace qm::datafiles {

// cd: the working directory as an absolute path; "/" at the root, no trailing "/" elsewhere.
std::string currentDirectory();

// cd(path): a relative path is taken against the working directory. RuntimeError when the path
// cannot be entered; the working directory then stays as it was.
void changeDirectory(std::string_view path);

// exist(path, 'dir') != 0: the path names a directory (a relative one against the working
// directory).
bool isDirectory(std::string_view path);

// dir(pattern): a 1-by-n struct array with the text field `name`, one element per entry of the
// pattern's directory that the pattern's last part matches, in byte order of the names ("." and
// ".." first). "*." matches the subdirectories, with "." and ".."; any other pattern matches the
// regular files by fnmatch, letter case ignored. A name beginning with "." matches only a
// pattern that begins with "." too, so hidden entries and the temporary files of a save never
// show. No match gives a 0-by-1 struct array. RuntimeError when the directory cannot be read.
Value dir(std::string_view pattern);

// Remembers the working directory and returns to it when it ends, even if that directory has
// been renamed in between.
class WorkingDirectoryGuard {
public:
    WorkingDirectoryGuard();
    ~WorkingDirectoryGuard();
    WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
    WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

private:
    int fd_ = -1;
    std::string path_;  // used only when the directory could not be opened
};

}  // namespace qm::datafiles

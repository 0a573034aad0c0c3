// The program's companion window-data files ("quillmere" for the main window, "SaveLoad_Fig"
// for the file dialog): read by their bare names from the working directory, with the program's
// own beside it to fall back on; and never written over by a save.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "runtime/matfile/matfile.h"
#include "runtime/world.h"

namespace qm::shell {

// load of the named variables of the companion file `bareName`: "<bareName>.mat" in the working
// directory, as the program has always read it, else the one beside the program. A file in the
// working directory that holds none of the variables (a parameter set saved under the program's
// name, a file that cannot be read) is passed over for the program's own; one that holds some
// of them is the user's companion file and is read as it is.
matfile::Contents loadCompanion(const World& world, std::string_view bareName,
                                const std::vector<std::string_view>& variables);

// RuntimeError in the form of a failed save when `file`, the path a save was given (".mat" is
// added to a name without an extension), is one of the program's own companion files beside
// the program: the program needs them to start and to open the file dialog.
void refuseOwnCompanionFile(const World& world, const std::filesystem::path& file);

}  // namespace qm::shell

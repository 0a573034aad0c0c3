// The program assembled: the function table of every layer, and the start-up that builds the
// main window, settles the exit status and waits for the windows to close.
#pragma once

#include <string>
#include <vector>

#include "runtime/world.h"

namespace qm::app {

// Registers the program's 22 entries in their order into world.program, and the platform's
// functions (set, get, findobj, ...) into world.platform.
void registerFunctionTable(World& world);

// Calls `quillmere` through its entry point with one requested output and each word as one
// input, settles the exit status (the output truncated toward zero; 0 when there is none; 1
// after a failure, which is reported on world.out), then waits until every window is closed.
// Returns the exit status.
int runProgram(World& world, const std::vector<std::string>& words);

}  // namespace qm::app

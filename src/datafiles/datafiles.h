// Population data files and the file dialog.
//
// A population data file is a MAT-file of six variables: the main window state `param`, the
// texts of the four grid fields (`tmax`, `tsteps`, `xmax`, `xintv`) and the Continuous switch
// (`CONT`). The "&Save" and "&Load" menus open a file dialog ("Fig_saveload") that browses
// directories and names the file; its OK button saves or loads and closes it.
//
// The C++ functions are the direct calls between the program's functions: no arity tests, and
// a failure passes unchanged to the caller. The entries go through the entry-point rules.
//
// Paths are joined with "/"; the root "/" is stored as the empty browse directory, so that the
// join gives "/name". Several dialogs may be open at once: each action acts on its own dialog
// only (the one holding the control whose callback runs, else the current figure when it is a
// file dialog, else the only open one).
#pragma once

#include <vector>

#include "runtime/functions.h"
#include "runtime/graphics/graphics.h"
#include "runtime/value.h"
#include "runtime/world.h"

namespace qm::datafiles {

// Save_Population_Data: writes the six variables to `file` (a text, the full path). The file is
// written beside the target and renamed over it only when complete, so a failed save leaves
// the previous file as it was. The windows are only read.
void savePopulationData(World& world, const Value& file);

// Load_Population_Data: puts the six variables of `file` back into the main window, in the
// order param, the four grid texts, CONT, then the number of records into the number field, and
// calls Change_Number_of_Populations and Switch_Populations. A file that lacks a variable, whose
// `param` is no window state (four elements, status "IDLE" or "ACTIVE", a row of records, results
// that fit together), holds more records than the number field takes, or that the window cannot
// show (no population, results of population 1 that its plots cannot draw) is refused before
// anything is written; whatever fails after the first write puts back all that the load wrote.
void loadPopulationData(World& world, const Value& file);

// SaveLoad_Fig: a new file dialog built from the companion window-data file "SaveLoad_Fig";
// it is the current figure on return.
graphics::Handle saveLoadFig(World& world);

// SaveLoad: the dialog command. `args` are its inputs in call order; `dialog` names the dialog
// to act on (0: the one the rules above find).
void saveLoad(World& world, const std::vector<Value>& args, graphics::Handle dialog = 0);

// ConvertToString: the `name` fields of a struct array of directory entries as a 1-by-n cell
// row, in order; the empty cell when there are none.
Value convertToString(const Value& field);

// The function-table entries 4 to 8.
FunctionEntry callSaveLoadFigEntry(World& world);     // 1 input, 0 outputs
FunctionEntry saveLoadFigEntry(World& world);         // 0 inputs, 1 output
FunctionEntry saveLoadEntry(World& world);            // any inputs, 0 outputs; ConvertToString
FunctionEntry loadPopulationDataEntry(World& world);  // 1 input, 0 outputs
FunctionEntry savePopulationDataEntry(World& world);  // 1 input, 0 outputs

}  // namespace qm::datafiles

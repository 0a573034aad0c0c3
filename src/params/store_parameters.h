// Store_Parameters: the command behind the eleven parameter edit fields of the main window (the
// four grid fields, the six formula fields and the probability field).
//
// It checks the text just committed in the edited field (the callback object). An accepted text
// is stored in the window state `param`; a rejected one is announced in exactly one red error
// dialog and marked in the field and in the status bar. The state is written back in every case
// that no run-time error ends first.
//
// Texts typed into a field are only ever evaluated in the formula context: a field can compute,
// never act. Only the failure commands and the dialogs reach the graphics.
#pragma once

#include "runtime/functions.h"
#include "runtime/world.h"

namespace qm::params {

// The function-table entry "Store_Parameters": 0 inputs, 0 outputs, reached from the command
// context. Its fixed texts are built here, once, and live as long as the entry.
FunctionEntry storeParametersEntry(World& world);

}  // namespace qm::params

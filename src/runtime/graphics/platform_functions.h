// The platform's graphics functions reachable by name from callback command texts and eval,
// as thin adapters from argument Values to the object model.
//
// Handles arrive as doubles (a vector of handles where the platform takes several), property
// names as character rows in any case, and property values as Values.
#pragma once

#include <vector>

#include "runtime/functions.h"
#include "runtime/graphics/graphics.h"

namespace qm::graphics {

// set, get, findobj, figure, uimenu, uicontrol, axes, text, gcf, gcbo, close, errordlg, drawnow
// and plot: all in the command context, any number of inputs; one output for those that give
// a handle or a value, none for set, close and drawnow.
void registerPlatformFunctions(FunctionTable& platform, Graphics& g);

// The program table's entries 17 to 22, in this order: cla (-1, 1), mesh (-1, 1),
// title (-2, 1), xlabel (-2, 1), ylabel (-2, 1), parseparams (1, 2).
std::vector<FunctionEntry> plottingEntries(Graphics& g);

}  // namespace qm::graphics

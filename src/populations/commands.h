// Finding the main window and its objects again by Tag, as each command does on every call.
#pragma once

#include <string_view>

#include "runtime/graphics/graphics.h"
#include "runtime/value.h"
#include "runtime/world.h"

namespace qm::populations {

// The one open window tagged "Fig_multiple_population". RuntimeError when there is none or
// more than one: a command cannot tell which window the user meant.
graphics::Handle findMainWindow(World& world);

// The one object with this Tag inside the main window. RuntimeError when there is none or more
// than one.
graphics::Handle findInside(World& world, graphics::Handle window, std::string_view tag);

// Element k (1-based) of the window state, with the platform's index error when the state is
// no cell or has fewer elements.
const Value& stateElement(const Value& state, std::size_t k);

}  // namespace qm::populations

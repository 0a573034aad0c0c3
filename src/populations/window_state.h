// Reading the elements of the main window state `param`.
#pragma once

#include <cstddef>

#include "runtime/value.h"

namespace qm::populations {

// Element k (1-based) of the window state, with the platform's index error when the state is
// no cell or has fewer elements.
const Value& stateElement(const Value& state, std::size_t k);

}  // namespace qm::populations

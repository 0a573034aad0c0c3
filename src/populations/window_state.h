// Reading the main window state `param`: its elements and the lengths of the rows it holds.
#pragma once

#include <cstddef>

#include "runtime/value.h"

namespace qm::populations {

// Element k (1-based) of the window state, with the platform's index error when the state is
// no cell or has fewer elements.
const Value& stateElement(const Value& state, std::size_t k);

// length(v): the number of elements along the longest side, 0 for an empty array; the number
// of records of pop_param and of populations in the stored results.
std::size_t lengthOf(const Value& v);

}  // namespace qm::populations

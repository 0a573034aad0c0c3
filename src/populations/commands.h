// What both population commands share: their function-table entries and the reading of the
// window state's elements.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "runtime/functions.h"
#include "runtime/value.h"

namespace qm::populations {

// A command's entry: 0 inputs, 0 outputs, reached from the command context; `run` is the
// direct call.
FunctionEntry commandEntry(std::string_view name, std::function<void()> run);

// Element k (1-based) of the window state, with the platform's index error when the state is
// no cell or has fewer elements.
const Value& stateElement(const Value& state, std::size_t k);

}  // namespace qm::populations

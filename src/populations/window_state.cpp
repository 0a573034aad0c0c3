#include "populations/window_state.h"

#include <string>

namespace qm::populations {

const Value& stateElement(const Value& state, std::size_t k) {
    if (!state.isCell()) {
        throw RuntimeError("Cell contents reference from a non-cell array object: the main "
                           "window state is a " + describeShape(state) + " array.");
    }
    if (k > state.numel()) {
        throw RuntimeError("Index exceeds matrix dimensions: the main window state has " +
                           std::to_string(state.numel()) + " elements, so element " +
                           std::to_string(k) + " does not exist.");
    }
    return state.cellAt(k);
}

}  // namespace qm::populations

#include "populations/window_state.h"

#include <algorithm>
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

std::size_t lengthOf(const Value& v) { return v.isEmpty() ? 0 : std::max(v.rows(), v.cols()); }

}  // namespace qm::populations

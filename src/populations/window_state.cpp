/*
 * Gives checked access to window state elements and measures arrays by their longest side.
 */
#include "populations/window_state.h"

#include <algorithm>
#include <string>

#include "shell/labels.h"

namespace qm::populations {

const Value& stateElement(const Value& state, std::size_t k) {
    if (!state.isCell()) {
        throw RuntimeError("Cell contents reference from a non-cell array object: the " +
                           std::string(shell::labels::kWindowState) + " is a " +
                           describeShape(state) + " array.");
    }
    if (k > state.numel()) {
        throw RuntimeError("Index exceeds matrix dimensions: element " + std::to_string(k) +
                           " of the " + std::string(shell::labels::kWindowState) +
                           " is needed, and there are " + std::to_string(state.numel()) + ".");
    }
    // The result refers into `state`, so it must not be used after `state` is gone.
    return state.cellAt(k);
}

// Emptiness is tested first because a 0x5 array would otherwise count as 5; a 2x3 array gives 3.
std::size_t lengthOf(const Value& v) { return v.isEmpty() ? 0 : std::max(v.rows(), v.cols()); }

}  // namespace qm::populations

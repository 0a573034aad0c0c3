/*
 * Resolves Tags to graphics handles and reads elements of the window state, throwing a
 * RuntimeError when there is no single match or no such element. Both finders hand what findobj
 * returns to one shared check, along with a phrase saying where they searched.
 */
#include "populations/window_lookup.h"

#include <string>
#include <vector>

#include "populations/population_texts.h"

namespace qm::populations {

namespace {

// `where` ends the message, so two matches inside the window read "There is more than one object
// with the Tag "..." in the main window."
graphics::Handle exactlyOne(const std::vector<graphics::Handle>& found, std::string_view tag,
                            std::string_view where) {
    if (found.size() == 1) return found.front();
    std::string message = found.empty() ? "There is no object with the Tag \""
                                        : "There is more than one object with the Tag \"";
    message += tag;
    message += "\" ";
    message += where;
    message += ".";
    throw RuntimeError(message);
}

}  // namespace

graphics::Handle findMainWindow(World& world) {
    // Handle 0 is the graphics root, so the search covers the open windows.
    return exactlyOne(world.graphics.findobj(0, texts::kTag, Value::text(texts::kMainWindow)),
                      texts::kMainWindow, "among the open windows");
}

graphics::Handle findInside(World& world, graphics::Handle window, std::string_view tag) {
    return exactlyOne(world.graphics.findobj(window, texts::kTag, Value::text(tag)), tag,
                      "in the main window");
}

const Value& stateElement(const Value& state, std::size_t k) {
    if (!state.isCell()) {
        throw RuntimeError("Cell contents reference from a non-cell array object: the main "
                           "window state is a " + describeShape(state) + " array.");
    }
    // k counts from 1, so with 4 elements k = 4 passes and k = 5 throws.
    if (k > state.numel()) {
        throw RuntimeError("Index exceeds matrix dimensions: the main window state has " +
                           std::to_string(state.numel()) + " elements, so element " +
                           std::to_string(k) + " does not exist.");
    }
    return state.cellAt(k);
}

}  // namespace qm::populations

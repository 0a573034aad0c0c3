#include "shell/command_entry.h"
#include "shell/labels.h"
#include "shell/window.h"

#include <string>

namespace qm::shell {

graphics::Handle mainWindow(World& world) {
    return labels::onlyWindow(world.graphics.findobj(0, "Tag", Value::text(kMainWindowTag)),
                              kMainWindowTag);
}

graphics::Handle control(World& world, graphics::Handle window, std::string_view tag) {
    return labels::onlyControl(world.graphics.findobj(window, "Tag", Value::text(tag)),
                               kMainWindowTag, tag);
}

Value readState(World& world, graphics::Handle window) {
    return world.graphics.get(window, "UserData");
}

void writeState(World& world, graphics::Handle window, const Value& state) {
    world.graphics.set(window, "UserData", state);
}

FunctionEntry stopSimulationEntry(World& world) {
    // Stop never looks at the run status: writing "IDLE" is the whole signal, and the engine
    // notices it at its next check after the pause in which this ran.
    return commandEntry("Stop_Simulation", 0, 0, [&world](const Args&, int) {
        const graphics::Handle window = mainWindow(world);
        Value data = readState(world, window);
        if (data.isEmpty() && !data.isCell()) {
            // A state that was never a cell (an empty UserData) becomes one, as an assignment
            // to element 1 of an empty array does.
            data = Value::cell(1, 1);
        } else if (!data.isCell()) {
            throw RuntimeError("Cell contents assignment to a non-cell array object.");
        } else if (data.isEmpty()) {
            data.resizeRow(1);
        }
        data.setCell(1, Value::text("IDLE"));
        writeState(world, window, data);
        return Outputs{};
    });
}

}  // namespace qm::shell

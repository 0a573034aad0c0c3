#include "runtime/graphics/graphics.h"

namespace qm::graphics {

void HeadlessFrontEnd::processEvents() {
    // Each action leaves the queue before it runs, so an action that queues another or calls
    // drawnow again never sees itself twice and never invalidates what this loop holds.
    while (!queued_.empty()) {
        std::function<void()> action = std::move(queued_.front());
        queued_.pop_front();
        action();
    }
}

}  // namespace qm::graphics

// Kept apart from the model so that programs which run callbacks through another runner (the
// model's own tests) do not need the evaluator linked in.
#include "runtime/expr/evaluator.h"
#include "runtime/graphics/graphics.h"

namespace qm::graphics {

void Graphics::attachEvaluator(const Evaluator* evaluator) {
    if (evaluator == nullptr) {
        runner_ = nullptr;
        return;
    }
    runner_ = [evaluator](std::string_view command) {
        evaluator->execute(command, Reach::Command);
    };
}

}  // namespace qm::graphics

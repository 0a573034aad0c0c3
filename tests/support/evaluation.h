// What a text's evaluation in the formula context fails with.
#pragma once

#include <string>
#include <string_view>

#include "runtime/expr/evaluator.h"

namespace qm::testing {

// The message of the evaluation's failure, or "" when the text gives a value.
inline std::string failureOf(const Evaluator& evaluator, std::string_view text) {
    try {
        evaluator.evaluate(text, Reach::Formula);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "";
}

}  // namespace qm::testing

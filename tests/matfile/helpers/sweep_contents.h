// The contents that the save of the system-call sweep writes, known to the test and to the
// program it watches.
#pragma once

#include <string>
#include <vector>

#include "runtime/matfile/matfile.h"
#include "runtime/value.h"

namespace qm::matfile::sweep {

// "old": 80 KB; "new": 350 KB, whose largest matrix is written on its own and whose in-place
// copy takes several parts.
inline std::vector<Variable> contents(const std::string& kind) {
    const bool fresh = kind == "new";
    std::vector<double> numbers(fresh ? 100 * 400 : 100 * 100);
    for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = fresh ? 0.5 + i : 2.0 * i;
    const std::size_t cols = numbers.size() / 100;
    return {{"param", Value::cellRow({Value::text(kind), Value::matrix(100, cols, numbers),
                                      Value::row({1.5, 150, 1, 100})})},
            {"tmax", Value::text(fresh ? "2.5" : "1.5")},
            {"CONT", Value::scalar(fresh ? 1 : 0)}};
}

}  // namespace qm::matfile::sweep

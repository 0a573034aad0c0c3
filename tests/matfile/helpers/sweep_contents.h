// The contents that the save of the system-call sweep writes, known to the test and to the
// program it watches.
#pragma once

#include <string>
#include <vector>

#include "runtime/matfile/matfile.h"
#include "runtime/value.h"

namespace qm::matfile::sweep {

// A population data file of three populations with their results: "old" 80 KB, "new" 400 KB,
// whose largest matrices are written on their own and whose in-place copy takes several parts.
inline std::vector<Variable> contents(const std::string& kind) {
    const bool fresh = kind == "new";
    const std::size_t times = fresh ? 160 : 30;
    Value records = Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 3);
    std::vector<Value> u;
    for (int p = 0; p < 3; ++p) {
        records.setField(p + 1, "g", Value::text(fresh ? "1-x" : "2-x"));
        records.setField(p + 1, "gam", Value::row({1, 0, 0}));
        std::vector<double> numbers(times * 101);
        for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = p + 0.5 * i;
        u.push_back(Value::matrix(times, 101, numbers));
    }
    const Value results = Value::cellRow({Value::zeros(1, 101), Value::zeros(1, times),
                                          Value::cellRow(u), Value::cellRow(u)});
    return {{"param", Value::cellRow({Value::text(kind), Value::row({1.5, 150, 1, 100}),
                                      records, results})},
            {"tmax", Value::text(fresh ? "2.5" : "1.5")},
            {"tsteps", Value::text("150")},
            {"xmax", Value::text("1")},
            {"xintv", Value::text("100")},
            {"CONT", Value::scalar(fresh ? 1 : 0)}};
}

}  // namespace qm::matfile::sweep

// The built-in functions and constants of the evaluator, callable by name from outside too, so
// that another evaluator gives exactly the same numbers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/functions.h"
#include "runtime/value.h"

namespace qm {
class Evaluator;
}

namespace qm::expr {

// A built-in function or constant; they live as long as the program.
struct Builtin;

// The built-in of a name, or null.
const Builtin* findBuiltin(std::string_view name);

// True for the names of the built-ins (exp, ones, pi, Inf, str2num, ...).
bool isBuiltin(std::string_view name);

// Every built-in name, sorted.
std::vector<std::string> builtinNames();

// The tests of the numbers of inputs and outputs that callBuiltin makes first, for a caller
// that knows them before it has the inputs: RuntimeError for counts the built-in does not take.
void checkBuiltinCall(const Builtin& builtin, std::size_t inputs, int nargout);

// Calls the built-in `name` with `nargout` requested outputs (0 and 1 both give the one value,
// which a statement then discards). RuntimeError for an unknown name, a wrong number of inputs
// or outputs, or inputs it cannot take. `evaluator` serves str2num, which evaluates its text in
// the formula context; without one, str2num reaches the built-ins only.
Outputs callBuiltin(std::string_view name, std::span<const Value> args, int nargout,
                    const Evaluator* evaluator = nullptr);
Outputs callBuiltin(const Builtin& builtin, std::span<const Value> args, int nargout,
                    const Evaluator* evaluator = nullptr);

// The scalar kernel that an element-wise built-in applies to each element: of one input (exp,
// abs, floor, ...) or of two inputs (atan2, mod, rem, and min and max of two inputs). Null for
// every other name. Another evaluator calling these gives exactly the numbers callBuiltin gives.
using UnaryKernel = double (*)(double);
using BinaryKernel = double (*)(double, double);
UnaryKernel unaryKernel(std::string_view name);
BinaryKernel binaryKernel(std::string_view name);

}  // namespace qm::expr

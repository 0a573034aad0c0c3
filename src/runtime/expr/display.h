// The text of a displayed value, as written to standard output for a statement that yields a
// value under a name (the plot handles shown under "ans").
#pragma once

#include <string>
#include <string_view>

#include "runtime/value.h"

namespace qm {

// "NAME =", a blank line, the value in the short format, a blank line:
//   ans =
//
//     101.0001
//
// Whole numbers are right-aligned plain digits, other numbers have 4 decimals (or 4 decimals
// and an exponent when they are very large or small), texts are shown as they are.
std::string displayValue(std::string_view name, const Value& value);

}  // namespace qm

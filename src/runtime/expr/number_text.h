// Numbers as texts and back: num2str in its two forms, and the 15-digit rounding that value
// texts imply.
#pragma once

#include <string>

namespace qm {

// num2str in the default form: whole numbers as plain decimal digits ("0", "150", "-3");
// other numbers with 4 digits after the leading digits, without trailing zeros ("3.1416",
// "0.5"); "NaN", "Inf", "-Inf".
std::string num2str(double v);

// num2str with a precision: the number rounded to `precision` significant digits, without
// blanks, in plain or exponent notation ("0.333333333333333", "1e-20"), which reads back as the
// double nearest to that rounding; a negative number's text begins with '-'; "NaN", "Inf",
// "-Inf". RuntimeError for a precision outside 1..100.
std::string num2str(double v, int precision);

// The value a value text stands for: exactly the number that num2str(v, 15) reads back as,
// bit for bit (-0, subnormals, Inf and the NaN of the text "NaN" included), computed without
// making the text for all but about one number in 2^64.
double roundTo15(double v);

}  // namespace qm

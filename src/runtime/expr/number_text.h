// Numbers as texts and back: num2str in its two forms, and the 15-digit rounding that value
// texts imply.
#pragma once

#include <cstddef>
#include <span>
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

// num2str of a real array, in the default form (precision 0) or with a precision: the rows of a
// character matrix, one per row of the array, all of one length, in column-major order. Every
// element is written as num2str writes one number: with the precision given, or in the default
// form with one number of digits for the whole array, as many as num2str gives its largest
// finite magnitude (whole numbers as plain digits when every finite element is whole). The texts
// stand right-aligned in columns of one width, two blanks wider than the widest text, and the
// blanks that every row has at its left are taken off: [1 2 3] gives "1  2  3", [pi; -0.5]
// gives "3.1416" over "  -0.5", [10 -1] gives "10  -1". A 1x1 array gives num2str's text.
// RuntimeError beyond kMaxNum2strElements elements or kMaxNum2strCharacters characters (the
// blanks included), and for a precision outside 1..100.
struct TextMatrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::string columnMajor;
};
TextMatrix num2strArray(std::span<const double> columnMajor, std::size_t rows, std::size_t cols,
                        int precision = 0);

// What num2str writes in one call at most: a larger array is refused before any of it is
// written, a longer text as soon as it grows past the bound. The time goes with both the numbers
// and the characters: here 2^21 (2.1 million) numbers of 5 significant digits take 0.2 to 0.4 s,
// and 2^25 characters of the longest texts (whole numbers near 1e300, 301 digits each) 0.25 to
// 0.6 s.
constexpr std::size_t kMaxNum2strElements = std::size_t{1} << 21;
constexpr std::size_t kMaxNum2strCharacters = std::size_t{1} << 25;

// The value a value text stands for: exactly the number that num2str(v, 15) reads back as,
// bit for bit (-0, subnormals, Inf and the NaN of the text "NaN" included), computed without
// making the text for all but about one number in 2^64.
double roundTo15(double v);

}  // namespace qm

#include "runtime/expr/number_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "runtime/expr/builtins.h"
#include "runtime/expr/lexer.h"
#include "runtime/value.h"

namespace qm {

namespace {

// Every power of ten up to 1e22 is exactly a double.
constexpr std::array<double, 23> kPowersOfTen = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

const char* nonFinite(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    return nullptr;
}

std::string formatted(double v, std::chars_format format, int precision) {
    // A double has at most 309 integer digits; 100 significant digits at most are asked for.
    std::array<char, 512> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, format,
                                      precision);
    return std::string(buffer.data(), result.ptr);
}

// The value that the text "NaN" gives.
double textNaN() {
    static const double nan = expr::callBuiltin("NaN", {}, 1).front().number(1);
    return nan;
}

// The reference: the value text read back.
double roundTo15ByText(double v) {
    const std::string text = num2str(v, 15);
    const bool negative = text.front() == '-';
    double magnitude = 0;
    expr::readNumber(std::string_view(text).substr(negative ? 1 : 0), magnitude);
    return negative ? -magnitude : magnitude;
}

}  // namespace

std::string num2str(double v) {
    if (const char* special = nonFinite(v)) return special;
    if (v == 0) return "0";  // also for -0
    if (v == std::floor(v)) return formatted(v, std::chars_format::fixed, 0);
    // Four digits after the integer digits: pi gives 3.1416, 0.001234567 gives 0.0012346.
    const int integerDigits = static_cast<int>(std::floor(std::log10(std::fabs(v)))) + 1;
    const int digits = std::min(std::max(1, integerDigits) + 4, 16);
    return formatted(v, std::chars_format::general, digits);
}

std::string num2str(double v, int precision) {
    if (precision < 1 || precision > 100) {
        throw RuntimeError("The precision of num2str must be a whole number from 1 to 100, not " +
                           std::to_string(precision) + ".");
    }
    if (const char* special = nonFinite(v)) return special;
    return formatted(v, std::chars_format::general, precision);
}

// v * 10^k for the k that puts the 15th significant digit at the units, rounded to an integer,
// then divided by 10^k. With 10^k exact (k <= 22) and the integer below 2^53, the division
// rounds once, as reading the value text does. The product s carries an error of at most half
// its ulp, and s - round(s) is a multiple of that ulp, so round(s) is the correct rounding of
// the exact product unless s lies on a half; there the exact error (an fma) decides, and a true
// tie takes the text path. Any k with s in [1e14, 1e15) gives the right number, so k is found
// from the binary exponent: log10 is too slow for a function called for every weighted
// population at every step.
double roundTo15(double v) {
    // "NaN" reads back as one NaN, whatever the sign and payload of the number written.
    if (std::isnan(v)) return textNaN();
    if (v == 0 || std::isinf(v)) return v;
    const double m = std::fabs(v);
    // m lies in [2^e, 2^(e+1)) (subnormals give e = -1023, far outside the fast range), so its
    // decimal exponent is floor(e*log10(2)) or one more; (e*78913) >> 18 is that floor exactly
    // for every exponent of a double.
    const int e = static_cast<int>((std::bit_cast<std::uint64_t>(m) >> 52) & 0x7ff) - 1023;
    // m * 10^k then lies in [1e14, 1e16); beyond 10^22 the powers are not exact, and a number
    // that needs more than 10^22 is left to the text.
    int k = std::min(14 - ((e * 78913) >> 18), 22);
    if (k < 0) return roundTo15ByText(v);
    double s = m * kPowersOfTen[static_cast<std::size_t>(k)];
    if (s >= 1e15) {
        if (k == 0) return roundTo15ByText(v);
        --k;
        s = m * kPowersOfTen[static_cast<std::size_t>(k)];
    }
    if (s < 1e14 || s >= 1e15) return roundTo15ByText(v);
    const double scale = kPowersOfTen[static_cast<std::size_t>(k)];
    // Below 2^52, adding and taking away 2^52 rounds s to an integer, halves to even, as
    // nearbyint does in the default rounding mode, without a call.
    constexpr double kTwoTo52 = 4503599627370496.0;
    double r = (s + kTwoTo52) - kTwoTo52;
    const double d = s - r;  // exact: s and r are close
    if (std::fabs(d) == 0.5) {
        const double error = std::fma(m, scale, -s);  // exactly m * 10^k - s
        if (error == 0) return roundTo15ByText(v);
        if ((error > 0) == (d > 0)) r += d > 0 ? 1 : -1;
    }
    const double result = r / scale;
    return v < 0 ? -result : result;
}

}  // namespace qm

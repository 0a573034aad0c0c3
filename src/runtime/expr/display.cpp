/*
 * Builds the text shown for a value under a name. The function at the end writes the heading and
 * chooses a form by type and emptiness. Numeric arrays take two passes: the first settles one
 * notation for all elements, the second renders them and finds a common column width. Elements are
 * stored column by column but printed row by row.
 */
#include "runtime/expr/display.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace qm {

namespace {

std::string formatted(double v, std::chars_format format, int precision) {
    // The longest text asked for is a sign, 309 digits, a point and 4 decimals, 315 characters, so
    // the buffer suffices.
    std::array<char, 400> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, format, precision);
    return std::string(buffer.data(), result.ptr);
}

std::string elementText(double v, bool whole, bool exponent) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    // Negative zero compares equal to 0 and is replaced, since to_chars would print "-0".
    if (whole) return formatted(v == 0 ? 0.0 : v, std::chars_format::fixed, 0);
    return formatted(v, exponent ? std::chars_format::scientific : std::chars_format::fixed, 4);
}

std::string numberLines(const Value& value) {
    const auto numbers = value.numbers();
    bool whole = true;
    double largest = 0;
    double smallest = INFINITY;
    for (double v : numbers) {
        // A NaN would make whole false and an Inf would force the exponent form on the finite
        // elements.
        if (!std::isfinite(v)) continue;
        whole = whole && v == std::floor(v);
        if (v != 0) {
            largest = std::max(largest, std::fabs(v));
            smallest = std::min(smallest, std::fabs(v));
        }
    }
    // One element decides for all: 1 beside 0.0005 prints as 1.0000e+00 and 5.0000e-04.
    const bool exponent = !whole && (largest >= 1e5 || smallest < 1e-3);
    std::vector<std::string> texts;
    texts.reserve(numbers.size());
    std::size_t widest = 0;
    for (double v : numbers) {
        texts.push_back(elementText(v, whole, exponent));
        widest = std::max(widest, texts.back().size());
    }
    // With 101.0001 the widest text has 8 characters, so the column takes 10.
    const std::size_t width = whole ? std::max<std::size_t>(widest + 3, 6) : std::max<std::size_t>(widest + 2, 10);
    std::string lines;
    for (std::size_t r = 0; r < value.rows(); ++r) {
        for (std::size_t c = 0; c < value.cols(); ++c) {
            const std::string& t = texts[r + c * value.rows()];
            lines.append(width - t.size(), ' ');
            lines += t;
        }
        lines += '\n';
    }
    return lines;
}

std::string charLines(const Value& value) {
    const auto chars = value.chars();
    std::string lines;
    for (std::size_t r = 0; r < value.rows(); ++r) {
        for (std::size_t c = 0; c < value.cols(); ++c) lines += chars[r + c * value.rows()];
        lines += '\n';
    }
    return lines;
}

}  // namespace

std::string displayValue(std::string_view name, const Value& value) {
    std::string text = std::string(name) + " =\n\n";
    if (value.isEmpty() && (value.isDouble() || value.isChar() || value.isUndefined())) {
        text += value.isChar() ? "     ''\n" : "     []\n";
    } else if (value.isDouble()) {
        text += numberLines(value);
    } else if (value.isChar()) {
        text += charLines(value);
    } else {
        text += "    [" + describeShape(value) + "]\n";
    }
    return text + "\n";
}

}  // namespace qm

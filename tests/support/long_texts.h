// Formula texts made long or deep on purpose, to meet the evaluator's limits of length and
// nesting: "x+x+...+x", "(((x)))", "---t".
#pragma once

#include <string>

namespace qm::testing {

// `piece` written `times` times in a row.
inline std::string repeated(const std::string& piece, int times) {
    std::string s;
    for (int k = 0; k < times; ++k) s += piece;
    return s;
}

// `term` written `times` times, `separator` between them.
inline std::string joined(const std::string& term, int times, const std::string& separator) {
    std::string s = term;
    for (int k = 1; k < times; ++k) {
        s += separator;
        s += term;
    }
    return s;
}

// `inside` within `brackets` pairs of parentheses.
inline std::string bracketed(const std::string& inside, int brackets) {
    return repeated("(", brackets) + inside + repeated(")", brackets);
}

}  // namespace qm::testing

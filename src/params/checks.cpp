#include "params/checks.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "runtime/expr/budget.h"
#include "runtime/expr/evaluator.h"
#include "shell/labels.h"

namespace qm::params {

namespace {

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The digits of a population number as num2str writes it: no sign, no leading zero.
bool isPopulationNumber(std::string_view digits) {
    return !digits.empty() && digits.front() != '0' &&
           std::all_of(digits.begin(), digits.end(), isDigit);
}

// Orders decimal texts without leading zeros by their numeric value, exactly, however long.
bool numericallyLess(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The elements of a value as the comparison operators see them, characters by their codes,
// read where the value holds them: a converted value may be as large as an evaluation may make,
// and a copy of it would take as long and as much memory again.
class Comparable {
public:
    explicit Comparable(const Value& v) : value_(v) {
        if (v.isCell() || v.isStruct()) {
            throw RuntimeError(std::string("Comparison is not defined for a value of class ") +
                               v.className() + ".");
        }
    }

    std::size_t size() const { return value_.isUndefined() ? 0 : value_.numel(); }
    double at(std::size_t i) const {
        return value_.isChar() ? static_cast<unsigned char>(value_.chars()[i])
                               : value_.numbers()[i];
    }

    // A condition on an element-wise result: not empty, and true for every element. Each test
    // is a pass over the elements, work of the evaluation whose budget is open (the check's).
    template <typename Predicate>
    bool holdsForAll(Predicate p) const {
        const std::size_t n = size();
        expr::chargeElements(n);
        if (n == 0) return false;
        if (value_.isChar()) {
            const auto chars = value_.chars();
            return std::all_of(chars.begin(), chars.end(), [&](char c) {
                return p(static_cast<double>(static_cast<unsigned char>(c)));
            });
        }
        const auto numbers = value_.numbers();
        return std::all_of(numbers.begin(), numbers.end(), p);
    }

private:
    const Value& value_;
};

}  // namespace

PopulationNames::PopulationNames(const Value& count, std::string prefix)
    : prefix_(std::move(prefix)) {
    if (!count.isDouble() || count.isEmpty()) return;
    // A range 1:count takes the first element of a non-scalar count, and only its whole part.
    const double first = count.number(1);
    if (std::isnan(first) || first < 1) return;
    last_ = std::floor(first);
}

bool PopulationNames::contains(std::string_view name) const {
    if (!last_ || name.size() <= prefix_.size() || name.substr(0, prefix_.size()) != prefix_) {
        return false;
    }
    const std::string digits(name.substr(prefix_.size()));
    return isPopulationNumber(digits) && std::strtod(digits.c_str(), nullptr) <= *last_;
}

std::vector<std::string> PopulationNames::occurringIn(std::string_view text) const {
    std::vector<std::string> numbers;
    if (!last_ || prefix_.empty()) return {};
    for (std::size_t at = text.find(prefix_); at != std::string_view::npos;
         at = text.find(prefix_, at + 1)) {
        std::size_t end = at + prefix_.size();
        while (end < text.size() && isDigit(text[end])) ++end;
        const std::string_view digits = text.substr(at + prefix_.size(), end - at - prefix_.size());
        // Every leading part of the digits names a population of its own: P1 stands in P12.
        for (std::size_t k = 1; k <= digits.size(); ++k) {
            const std::string candidate(digits.substr(0, k));
            if (!isPopulationNumber(candidate)) break;
            if (std::strtod(candidate.c_str(), nullptr) > *last_) break;
            numbers.push_back(candidate);
        }
    }
    std::sort(numbers.begin(), numbers.end(), numericallyLess);
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<std::string> names;
    names.reserve(numbers.size());
    for (const std::string& n : numbers) names.push_back(prefix_ + n);
    return names;
}

bool rateNameAdmissible(std::string_view name, const PopulationRead& readPvar) {
    if (name == "x") return true;
    if (name.size() <= 2) return readPvar().contains(name);
    // A chain of pieces: "x" alone, or a two-character population name. Only the last
    // character may stand alone, and then it must be "x".
    std::size_t j = 0;
    while (j + 1 < name.size()) {
        if (name[j] == 'x') {
            j += 1;
            continue;
        }
        const PopulationNames& pvar = readPvar();
        // The read for the first piece also takes a whole name beyond P9 (P10 with twelve
        // populations), which no chain of two-character pieces spells.
        if (j == 0 && pvar.contains(name)) return true;
        if (!pvar.contains(name.substr(j, 2))) return false;
        j += 2;
    }
    return j == name.size() || name[j] == 'x';
}

bool rateNamesAdmissible(const std::vector<std::string>& names, const PopulationRead& readPvar) {
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& n) { return rateNameAdmissible(n, readPvar); });
}

bool plainNamesAdmissible(const std::vector<std::string>& names,
                          const std::vector<std::string>& admissible) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
        return std::find(admissible.begin(), admissible.end(), n) != admissible.end();
    });
}

bool numberRejected(NumberRule rule, const Value& number) {
    const Comparable v(number);
    if (v.size() == 0) return true;
    switch (rule) {
    case NumberRule::Probability:
        return !v.holdsForAll([](double p) { return p <= 1 && p >= 0; });
    case NumberRule::Positive:
        return v.holdsForAll([](double p) { return p <= 0; });
    case NumberRule::PositiveInteger:
        if (v.holdsForAll([](double p) { return p <= 0; })) return true;
        // mod(p, 1) is the fractional part for the positive numbers that reach this test; it
        // is NaN, and so not above 0, for NaN and infinities.
        return v.holdsForAll(
            [](double p) { return p <= 0 || (std::isfinite(p) && p - std::floor(p) > 0); });
    }
    return true;
}

bool allNegative(const Value& v) {
    return Comparable(v).holdsForAll([](double e) { return e < 0; });
}

bool allEqual(const Value& v, double n) {
    return Comparable(v).holdsForAll([n](double e) { return e == n; });
}

std::string countText(const Value& count) {
    if (count.isChar()) return count.isEmpty() ? std::string() : count.text();
    if (!count.isDouble()) return {};
    // num2str of a row separates its numbers with two blanks. A count field that holds a long
    // vector (its own check refused it, and the text stays) would make a message of hundreds of
    // megabytes that takes seconds to build and that no dialog can show: the first numbers stand
    // for the rest.
    constexpr std::size_t kShownNumbers = 20;
    const auto numbers = count.numbers();
    std::string text;
    for (std::size_t k = 0; k < numbers.size() && k < kShownNumbers; ++k) {
        if (!text.empty()) text += "  ";
        text += num2str(numbers[k]);
    }
    if (numbers.size() > kShownNumbers) text += "  ...";
    return text;
}

void storeGridPosition(Value& grid, std::size_t position, const Value& number,
                       std::string_view field) {
    const Comparable elements(number);
    if (elements.size() != 1) {
        throw RuntimeError(
            "In an assignment A(I) = B, the number of elements in B and I must be the same: "
            "the " + shell::labels::control(field) + " takes one number, not " +
            std::to_string(elements.size()) + ".");
    }
    if (!grid.isDouble()) {
        if (!grid.isEmpty() || grid.isCell() || grid.isStruct()) {
            throw RuntimeError("The " + std::string(shell::labels::kWindowState) + " holds a " +
                               grid.className() + " value where the numbers of " +
                               shell::labels::gridFields() + " belong.");
        }
        grid = Value::empty();
    }
    if (position > grid.numel()) {
        if (grid.rows() > 1 && grid.cols() > 1) {
            throw RuntimeError("In an assignment A(I) = B, a matrix A cannot be resized: the " +
                               std::string(shell::labels::kWindowState) + " holds the numbers of " +
                               shell::labels::gridFields() + " as a " + describeShape(grid) +
                               " array, not as a row.");
        }
        std::vector<double> grown(grid.numbers().begin(), grid.numbers().end());
        grown.resize(position, 0.0);
        if (grid.cols() == 1 && grid.rows() > 1) {
            grid = Value::column(std::move(grown));
        } else {
            grid = Value::row(std::move(grown));
        }
    }
    grid.setNumber(position, elements.at(0));
}

}  // namespace qm::params

// Find_Var, the splice shared by MyInline and My_Eval, and isnumber: the parts of the toolkit
// that work on texts alone.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

#include "formula/toolkit.h"
#include "formula/value_texts.h"
#include "runtime/expr/budget.h"
#include "runtime/expr/lexer.h"
#include "runtime/expr/operations.h"
#include "runtime/expr/parser.h"
#include "runtime/matfile/chartext.h"

namespace qm::formula {

namespace {

// The platform's letter test: ASCII letters only.
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What may follow a name without making it part of a longer identifier. A digit or an underscore
// after a name continues the identifier (P10, x_1), so the name does not occur there.
bool continuesIdentifier(char c) { return isLetter(c) || isDigit(c) || c == '_'; }

// A position read back from `pos`: a whole number of at least 1 that fits a text.
std::size_t positionOf(double v) {
    // No text is anywhere near 2^53 characters; anything beyond is garbage, not a position.
    constexpr double kLargest = 9007199254740992.0;
    if (!(v >= 1 && v <= kLargest) || std::floor(v) != v) {
        throw RuntimeError("The occurrence positions must be whole numbers of at least 1.");
    }
    return static_cast<std::size_t>(v);
}

}  // namespace

std::string textOf(const Value& v, const char* function, const char* what) {
    if (v.isEmpty()) return {};
    if (!v.isChar() || v.rows() != 1) {
        throw RuntimeError(std::string(function) + ": " + what + " must be a text, not a " +
                           describeShape(v) + " array.");
    }
    return v.text();
}

std::vector<std::string> textList(const Value& v, const char* function, const char* what) {
    std::vector<std::string> texts;
    if (v.isEmpty()) return texts;
    if (!v.isCell()) {
        throw RuntimeError(std::string(function) + ": " + what +
                           " must be a cell of texts, not a " + describeShape(v) + " array.");
    }
    texts.reserve(v.numel());
    for (const Value& element : v.cells()) texts.push_back(textOf(element, function, what));
    return texts;
}

Value Occurrences::varOrder() const {
    if (empty()) return Value::empty();
    return Value::textCell(names);
}

Value Occurrences::pos() const {
    if (empty()) return Value::empty();
    std::vector<double> columnMajor;
    columnMajor.reserve(2 * spans.size());
    for (const auto& [first, last] : spans) {
        columnMajor.push_back(static_cast<double>(first));
        columnMajor.push_back(static_cast<double>(last));
    }
    return Value::matrix(2, spans.size(), std::move(columnMajor));
}

Occurrences Occurrences::fromValues(const Value& varOrder, const Value& pos) {
    Occurrences found;
    if (varOrder.isEmpty()) return found;
    if (!varOrder.isCell()) {
        throw RuntimeError("The names of the occurrences must be a cell of texts, not a " +
                           describeShape(varOrder) + " array.");
    }
    for (const Value& name : varOrder.cells()) {
        if (!name.isEmpty() && !name.isChar()) {
            throw RuntimeError("The names of the occurrences must be texts, not " +
                               describeShape(name) + " arrays.");
        }
        found.names.push_back(name.text());
    }
    if (!pos.isDouble() || pos.rows() != 2 || pos.cols() != found.names.size()) {
        throw RuntimeError("The occurrence positions must be a 2x" +
                           std::to_string(found.names.size()) + " matrix, not a " +
                           describeShape(pos) + " array.");
    }
    std::size_t previousLast = 0;
    for (std::size_t k = 1; k <= pos.cols(); ++k) {
        const std::size_t first = positionOf(pos.number(1, k));
        const std::size_t last = positionOf(pos.number(2, k));
        if (last < first || first <= previousLast) {
            throw RuntimeError("The occurrence positions must increase and must not overlap.");
        }
        found.spans.emplace_back(first, last);
        previousLast = last;
    }
    return found;
}

namespace {

// The names of a list looked up by their text: at a position, only the stretches of the lengths
// that names have can be names, and of the names with one text the first in the list is the one
// that would be tried first. So the name that list order finds at a position is, of the
// stretches there that are names and that no identifier character continues, the one whose
// name comes first in the list: one lookup per distinct length instead of one comparison per
// name, which matters for the rates' lists of a thousand names and more.
class NameIndex {
public:
    explicit NameIndex(const std::vector<std::string>& names) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            const std::string& name = names[k];
            if (name.empty()) continue;  // an empty name never occurs
            if (!first_.emplace(name, k).second) continue;
            starts_[static_cast<unsigned char>(name.front())] = true;
            lengths_.push_back(name.size());
        }
        std::sort(lengths_.begin(), lengths_.end());
        lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
    }

    // The index in the list of the name that occurs at `i`, and its length; none when no name
    // stands there or every name that does is continued by the next character.
    std::optional<std::pair<std::size_t, std::size_t>> at(std::string_view text,
                                                          std::size_t i) const {
        if (!starts_[static_cast<unsigned char>(text[i])]) return std::nullopt;
        std::optional<std::pair<std::size_t, std::size_t>> best;
        for (const std::size_t length : lengths_) {
            if (length > text.size() - i) break;
            const auto found = first_.find(text.substr(i, length));
            if (found == first_.end()) continue;
            const std::size_t end = i + length;  // one past the name
            if (end < text.size() && continuesIdentifier(text[end])) continue;
            if (!best || found->second < best->first) best.emplace(found->second, length);
        }
        return best;
    }

private:
    std::unordered_map<std::string_view, std::size_t> first_;  // views into the caller's list
    std::vector<std::size_t> lengths_;                          // distinct, increasing
    std::array<bool, 256> starts_{};                            // first characters of names
};

}  // namespace

// The scan visits every position once, left to right. At a position that no letter precedes,
// the first name of the list that stands there and is not continued by the next character is
// taken, and the scan resumes after it.
Occurrences findVar(std::string_view text, const std::vector<std::string>& names) {
    Occurrences found;
    if (text.empty() || names.empty()) return found;
    const NameIndex index(names);
    std::size_t i = 0;
    while (i < text.size()) {
        if (i == 0 || !isLetter(text[i - 1])) {
            if (const auto match = index.at(text, i)) {
                const auto [k, length] = *match;
                found.names.push_back(names[k]);
                found.spans.emplace_back(i + 1, i + length);
                i += length;
                continue;
            }
        }
        ++i;
    }
    return found;
}

// The text is read first, then the names.
Occurrences findVar(const Value& expr, const Value& var) {
    const std::string text = textOf(expr, "Find_Var", "the formula");
    return findVar(text, textList(var, "Find_Var", "the names"));
}

// Building the text front to back gives the same text as replacing the occurrences from the
// last to the first, since the spans increase and never overlap.
std::string spliceText(std::string_view text, const Occurrences& occurrences,
                       const std::vector<std::string>& substitutes) {
    if (substitutes.size() != occurrences.size() ||
        occurrences.spans.size() != occurrences.size()) {
        throw RuntimeError("Every occurrence needs one substitute.");
    }
    std::size_t length = text.size();
    std::size_t copied = 0;  // characters of `text` before the end of the previous span
    for (std::size_t k = 0; k < occurrences.size(); ++k) {
        const auto [first, last] = occurrences.spans[k];
        if (first < 1 || last < first || last > text.size() || first - 1 < copied) {
            throw RuntimeError("The occurrence at positions " + std::to_string(first) + " to " +
                               std::to_string(last) + " does not lie in the formula text of " +
                               std::to_string(text.size()) + " characters.");
        }
        length = length - (last - first + 1) + substitutes[k].size() + 2;
        copied = last;
    }
    // The text is made only once it is known to be within the budget of the evaluation that
    // splices it: a formula could splice a long value text at each of many places.
    expr::chargeElements(length);
    std::string out;
    out.reserve(length);
    copied = 0;
    for (std::size_t k = 0; k < occurrences.size(); ++k) {
        const auto [first, last] = occurrences.spans[k];
        out.append(text.substr(copied, first - 1 - copied));
        out += '(';
        out += substitutes[k];
        out += ')';
        copied = last;
    }
    out.append(text.substr(copied));
    return out;
}

std::string splicedAtWorst(std::string_view text, const Occurrences& occurrences) {
    return spliceText(text, occurrences,
                      std::vector<std::string>(occurrences.size(), std::string(kLongestValueText)));
}

std::optional<std::string> spliceLimitFault(std::string_view text,
                                            const Occurrences& occurrences) {
    try {
        expr::parse(splicedAtWorst(text, occurrences));
    } catch (const expr::LimitError& e) {
        return e.what();
    } catch (const RuntimeError&) {
    }
    return std::nullopt;
}

std::vector<std::string> substitutesFor(const Occurrences& occurrences,
                                        const std::vector<std::string>& var,
                                        const std::vector<std::string>& value) {
    std::vector<std::string> substitutes;
    substitutes.reserve(occurrences.size());
    for (const std::string& name : occurrences.names) {
        std::size_t p = 0;
        while (p < var.size() && var[p] != name) ++p;
        if (p == var.size()) {
            throw RuntimeError("The variable '" + name + "' is not in the list of names.");
        }
        if (p >= value.size()) {
            throw RuntimeError("The variable '" + name + "' has no value text.");
        }
        substitutes.push_back(value[p]);
    }
    return substitutes;
}

namespace {

// The characters of a row of UTF-8 text, as matfile::decodeUtf8 reads them.
std::size_t characterCount(std::string_view row) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < row.size(); i += matfile::characterLength(row, i)) ++count;
    return count;
}

}  // namespace

// The rows are read as UTF-8 and padded with blanks to the widest; the result holds the first
// max(rows, width) characters of that array in storage order. Only a character of one byte can be
// a digit, so each row is walked once to count its characters and once, as far as the result
// reaches into it, to find its digits: no row is decoded into an object of its own.
std::vector<double> isNumber(const Value& chars) {
    const std::span<const char> bytes = chars.chars();
    if (bytes.empty()) return {};
    const std::size_t rows = chars.rows();
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) == 0; })) {
        const std::size_t length = std::max(rows, chars.cols());
        expr::chargeElements(length);
        std::vector<double> value(length);
        for (std::size_t i = 0; i < length; ++i) value[i] = isDigit(bytes[i]) ? 1.0 : 0.0;
        return value;
    }
    // Column r of the transpose is row r, in one piece.
    const Value byRow = expr::unaryOp(expr::UnaryOp::Transpose, chars);
    const std::size_t cols = chars.cols();
    const auto row = [&](std::size_t r) {
        return std::string_view(byRow.chars().data() + r * cols, cols);
    };
    std::size_t width = 0;
    for (std::size_t r = 0; r < rows; ++r) width = std::max(width, characterCount(row(r)));
    const std::size_t length = std::max(rows, width);
    expr::chargeElements(length);
    std::vector<double> value(length, 0.0);
    const std::size_t reached = (length + rows - 1) / rows;  // columns the result reaches
    for (std::size_t r = 0; r < rows; ++r) {
        const std::string_view text = row(r);
        for (std::size_t i = 0, c = 0; i < text.size() && c < reached; ++c) {
            const std::size_t n = matfile::characterLength(text, i);
            const std::size_t at = r + c * rows;
            if (n == 1 && at < length && isDigit(text[i])) value[at] = 1.0;
            i += n;
        }
    }
    return value;
}

std::vector<double> isNumber(std::string_view text) { return isNumber(Value::text(text)); }

}  // namespace qm::formula

// The formula toolkit: Find_Var, MyInline, My_Eval and isnumber.
//
// Formula texts are evaluated by splicing value texts in place of their admissible variables.
// Find_Var locates the variables once; MyInline and My_Eval splice at those places and evaluate.
// Two rules keep the splice honest: a name directly followed by a digit or an underscore is part
// of a longer identifier and no occurrence (P1 is not found inside P10), and every substitute
// enters in parentheses, so that -0.5 in P1^2 is squared as a whole and a value never merges
// with a neighbouring digit.
//
// The C++ functions are the direct calls (no arity tests); toolkitEntries() gives the
// function-table entries, whose bodies take Values and go through the entry-point rules.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/expr/evaluator.h"
#include "runtime/functions.h"
#include "runtime/value.h"

namespace qm::formula {

// Where the admissible variables of a text occur: the name at each occurrence, in text order,
// and its first and last character position (1-based, inclusive). Spans increase and never
// overlap.
struct Occurrences {
    std::vector<std::string> names;
    std::vector<std::pair<std::size_t, std::size_t>> spans;

    bool empty() const { return names.empty(); }
    std::size_t size() const { return names.size(); }

    // `var_order`: 1xK cell row of the names, or [] (0x0 double) when there is none.
    Value varOrder() const;
    // `pos`: 2xK double matrix of the spans, or [] when there is none.
    Value pos() const;
    // The occurrences a caller hands back. An empty `var_order` means none, whatever `pos` is;
    // otherwise both must describe the same K occurrences with whole, increasing,
    // non-overlapping spans (their fit to a text is checked where they are spliced).
    static Occurrences fromValues(const Value& varOrder, const Value& pos);
};

// Find_Var: the occurrences of `names` in `text`. A name occurs where no letter precedes it and
// no letter, digit or underscore follows it; at each position the first name of the list that
// occurs there wins, and the scan resumes after it. Empty names never occur.
Occurrences findVar(std::string_view text, const std::vector<std::string>& names);
// The direct call with Values: a text (or any empty array) and a cell row of names (or any
// empty array). RuntimeError for anything else.
Occurrences findVar(const Value& expr, const Value& var);

// The text with occurrence k replaced by "(" + substitute(k) + ")". RuntimeError when a span
// does not lie inside the text.
std::string spliceText(std::string_view text, const Occurrences& occurrences,
                       const std::vector<std::string>& substitutes);

// The longest text a value text can be: a sign, 15 significant digits with their point, and an
// exponent of three digits with its sign. A negative value text also nests deeper than any
// other, its sign standing inside the parentheses of the splice.
inline constexpr std::string_view kLongestValueText = "-1.23456789012346e-308";

// The text as a run splices it at its worst: kLongestValueText at every occurrence. When this
// text lies within the evaluator's limits of length and nesting, so does the text spliced with
// any value texts at all, since the rest of the two texts is the same.
std::string splicedAtWorst(std::string_view text, const Occurrences& occurrences);

// The message of the evaluator's limit that a run may meet with `text`: its splice at its worst
// is too long or nested too deeply. Nothing when that splice lies within the limits, or when it
// does not parse for a fault of the text's own, which the test evaluation reports.
std::optional<std::string> spliceLimitFault(std::string_view text,
                                            const Occurrences& occurrences);

// The substitute of every occurrence: the value text paired with its name in `var`.
// RuntimeError when a name is not in `var` or has no value text.
std::vector<std::string> substitutesFor(const Occurrences& occurrences,
                                        const std::vector<std::string>& var,
                                        const std::vector<std::string>& value);

// MyInline: the value of `expr` with the value texts spliced in, evaluated in the formula
// context. Evaluation errors propagate.
Value myInline(const Evaluator& evaluator, std::string_view expr,
               const std::vector<std::string>& var, const std::vector<std::string>& value,
               const Occurrences& occurrences);

// The work a test evaluation of My_Eval is measured by: its own, with "0" read in place of
// every variable, or that of a run, which reads a value text there as long as
// kLongestValueText, with its sign: so that a formula the test passes within the evaluation's
// budget is evaluated by a run within it too, whatever its value texts.
enum class TestWork { Own, AsRun };

// My_Eval: 0 when `expr` with every occurrence replaced by 0 evaluates as a statement in the
// formula context; otherwise runs `failureCommand` as a statement in the command context and
// returns 4. An error of the failure command itself propagates.
int myEval(const Evaluator& evaluator, std::string_view expr, std::string_view failureCommand,
           const std::vector<std::string>& var, const Occurrences& occurrences);
// The direct call with Values, as the parameter entry passes them. Unreadable occurrences or
// formula text count as a failed test (4); an unreadable failure command propagates.
int myEval(const Evaluator& evaluator, const Value& expr, const Value& failureCommand,
           const Value& var, const Value& varOrder, const Value& pos,
           TestWork work = TestWork::Own);

// isnumber: 1 for every character that is a decimal digit, 0 for the others, in time linear in
// the characters. A text counts its characters as UTF-8, a byte that is not valid UTF-8 as one
// character. Of a character matrix, whose rows may hold different numbers of characters, the
// first max(rows, widest row) characters in storage order, the shorter rows padded with blanks.
std::vector<double> isNumber(const Value& chars);
std::vector<double> isNumber(std::string_view text);

// The function-table entries 10 MyInline, 11 My_Eval, 12 isnumber and 13 Find_Var, in this
// order. Their bodies use `evaluator`, which must outlive the table they are added to.
std::vector<FunctionEntry> toolkitEntries(const Evaluator& evaluator);

}  // namespace qm::formula

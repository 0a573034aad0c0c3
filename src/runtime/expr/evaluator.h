// The evaluator of texts in the array language: eval, str2num, num2str and symvar.
//
// A text is scanned, parsed into a tree and evaluated. Names resolve, in this order, to the
// built-in functions and constants (exp, ones, pi, ...), then to the entries of the function
// tables, searched in order, that the evaluation context reaches (see Reach). Calls of table
// entries go through their entry points. There are no variables.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/functions.h"
#include "runtime/value.h"

namespace qm {

class Evaluator {
public:
    // `out` is standard output: warnings and displayed values go there.
    Evaluator(std::vector<const FunctionTable*> tables, std::ostream& out);

    // eval with one requested output: the value of the text. RuntimeError when the text does not
    // parse, fails while it is evaluated, or yields no value.
    Value evaluate(std::string_view text, Reach context) const;

    // eval as a statement: no output requested, any value discarded and not displayed.
    void execute(std::string_view text, Reach context) const;

    // str2num: the value of the text evaluated in the formula context, or [] when the text does
    // not convert. Never raises.
    Value str2num(std::string_view text) const;

    std::ostream& out() const { return out_; }
    // The table entry a name reaches from a context, or null.
    const FunctionEntry* lookup(std::string_view name, Reach context) const;

private:
    std::vector<const FunctionTable*> tables_;
    std::ostream& out_;
};

// num2str in the default form: whole numbers as plain decimal digits ("0", "150", "-3");
// other numbers with up to 4 decimals in the shortest form (as the platform's default does).
std::string num2str(double v);
// num2str with a precision: a text without blanks that reads back as v rounded to `precision`
// significant digits; a negative number's text begins with '-'.
std::string num2str(double v, int precision);

// symvar: the identifiers of a text that are not built-in functions or constants, in sorted
// order without repeats.
std::vector<std::string> symvar(std::string_view text);

// True for the names of the built-in functions and constants (exp, ones, pi, Inf, ...).
bool isBuiltinName(std::string_view name);

}  // namespace qm

// The evaluator of texts in the array language: eval, str2num, num2str and symvar.
//
// A text is scanned, parsed into a tree and evaluated. Names resolve, in this order, to the
// built-in functions and constants (exp, ones, pi, ...), then to the entries of the function
// tables, searched in order, that the evaluation context reaches (see Reach). Calls of table
// entries go through their entry points: a call that is an operand or an argument requests one
// output, and so does the whole text given to evaluate; a call that is the whole statement given
// to execute requests none. There are no variables.
//
// Limits (lexer.h, parser.h): texts of more than kMaxTextLength (100,000) characters, nesting
// deeper than kMaxNesting (200) open constructs and trees nested more than kMaxTreeHeight
// (1,000) levels deep are RuntimeErrors, as is running out of memory (OutOfMemory). Every
// evaluation in the formula context draws on a budget of work (budget.h), and every level of
// recursion, texts evaluated inside others included, on the stack of its thread
// (stack_room.h). A chain of operators of one priority is one level, however long: a sum of any
// length within the text limit evaluates.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expr/ast.h"
#include "runtime/expr/number_text.h"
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

    // eval as a statement: no output requested, any value discarded and not displayed. A text
    // without an expression does nothing.
    void execute(std::string_view text, Reach context) const;

    // str2num: the text read as the inside of a matrix literal [text] and evaluated in the
    // formula context ("1 2 3" is a row, "2*50" is 100); [] when the text does not convert.
    // Raises only OutOfMemory, and FormulaTooLarge or NestedTooDeeply when a formula evaluating
    // str2num passes its bound (budget.h) or its thread's stack (stack_room.h).
    Value str2num(std::string_view text) const;

    // The value of a tree that parse() made, as evaluate gives it.
    Value evaluateTree(const expr::Node& tree, Reach context) const;
    // The value of the first `operands` operands of a chain (a Binary node) with the operators
    // between them, as evaluateTree gives the chain cut there.
    Value evaluateChainStart(const expr::Node& chain, std::size_t operands, Reach context) const;

    // A call by name as the evaluator makes it: a built-in, or the table entry the context
    // reaches, through its entry point. "Undefined function or variable 'NAME'." otherwise.
    Outputs callFunction(std::string_view name, std::vector<Value> inputs, int nargout,
                         Reach context) const;

    std::ostream& out() const { return out_; }
    // The table entry a name reaches from a context, or null.
    const FunctionEntry* lookup(std::string_view name, Reach context) const;
    // The same; "Undefined function or variable 'NAME'." when there is none.
    const FunctionEntry& entry(std::string_view name, Reach context) const;

private:
    std::vector<const FunctionTable*> tables_;
    std::ostream& out_;
};

// symvar: the identifiers of a text that are not built-in functions or constants, in sorted
// order without repeats (symvar("exp(-x)+P1*y") is {"P1", "x", "y"}). Texts in quotes hold no
// identifiers. Reads any text; RuntimeError only for a text beyond the length limit.
std::vector<std::string> symvar(std::string_view text);

// True for the names of the built-in functions and constants (exp, ones, pi, Inf, ...).
bool isBuiltinName(std::string_view name);

}  // namespace qm

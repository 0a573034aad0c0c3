// The parser of the array language: texts to syntax trees (see ast.h).
//
// Precedence, lowest to highest: || ; && ; | ; & ; < <= > >= == ~= ; : ; binary + - ;
// * / \ .* ./ .\ ; unary + - ~ ; ^ .^ ; postfix ' .'. Binary operators are left-associative
// (2^3^2 is 64). The operand after ^ may carry its own signs (2^-1), which bind only to the
// primary after them, so -2^2 is -4 and 2^-1^2 is (2^-1)^2. A run of operators of one priority
// (1+2-3+4, a.*b./c, x<y<z) is one Binary node whose operands are applied left to right, so that
// the sum of a thousand terms is as shallow as the sum of two.
#pragma once

#include <string_view>

#include "runtime/expr/ast.h"

namespace qm::expr {

// Nesting beyond these limits is refused with a RuntimeError, so that no text can exhaust the
// stack of the parser or of an evaluator that walks the tree recursively. Both count nesting
// only: a long chain of one priority is one level, and a text's length is bounded by the
// lexer's kMaxTextLength alone. Within them, a text nested deeper than its thread's stack
// allows, with what the evaluations around it have taken, is refused too (stack_room.h).
constexpr int kMaxNesting = 200;      // open parentheses, brackets, signs and calls at once
constexpr int kMaxTreeHeight = 1000;  // longest path from the root to a leaf

// One statement: an expression, optionally followed by ',' or ';'. A text without an
// expression (blank, or only separators) gives a node of kind Empty. RuntimeError, saying what
// was expected and at which column, for anything else.
NodePtr parse(std::string_view text);

// The text as the inside of a matrix literal "[text]" (str2num): a Matrix node.
NodePtr parseMatrixBody(std::string_view text);

}  // namespace qm::expr

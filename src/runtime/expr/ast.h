// The syntax tree of one text in the array language.
//
// The tree is plain data so that other evaluators (the engine's prepared formulas) can walk or
// compile it: every node carries its kind, its operator, its children in source order, and the
// 1-based column where it begins in the text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::expr {

enum class NodeKind {
    Empty,    // a statement without an expression: blank text, or only separators
    Number,   // `number`
    Text,     // a quoted text; `name` holds its characters with '' already made one quote
    Call,     // `name` with `children` as inputs; a name alone is a call with no inputs
    Unary,    // `unary` applied to children[0] (prefix signs, not, postfix transposes)
    Binary,   // a chain of operators of one priority, applied left to right: children[0]
              // operators[0] children[1] operators[1] children[2] ...; a + b - c is one node
              // with three operands, the same value as (a + b) - c
    Range,    // a:b (2 children) or a:step:b (3 children, in that order)
    Matrix,   // [ ... ]: children are the rows, each a MatrixRow
    MatrixRow,  // the elements of one row, left to right
};

enum class BinaryOp {
    Add, Sub,                                   // + -
    MatMul, Div, LeftDiv,                       // * / \ (scalar divisor only)
    ElemMul, ElemDiv, ElemLeftDiv,              // .* ./ .\ element-wise
    Pow, ElemPow,                               // ^ .^
    Less, LessEqual, Greater, GreaterEqual, Equal, NotEqual,
    And, Or,                                    // & |  element-wise
    AndAnd, OrOr,                               // && || short-circuit, scalars only
};

enum class UnaryOp {
    Plus, Minus, Not,           // prefix + - ~
    Transpose, DotTranspose,    // postfix ' and .' (the same for real arrays)
};

// The operator as written ("+", ".^", "~=", ...), for messages.
std::string_view spelling(BinaryOp op);
std::string_view spelling(UnaryOp op);

struct Node {
    NodeKind kind = NodeKind::Empty;
    std::vector<BinaryOp> operators;  // Binary: operators[k] joins children[k + 1]
    UnaryOp unary = UnaryOp::Plus;    // meaningful for Unary
    double number = 0;                // meaningful for Number
    std::string name;                 // Call: the function name; Text: the characters
    // Call: written with an argument list, as in f() or f(1), rather than as a bare name.
    bool hasArgumentList = false;
    std::vector<std::unique_ptr<Node>> children;
    int column = 1;  // 1-based column of the node's first character in the text
    // 1 for a leaf; 1 + the largest height of the children otherwise. A chain counts as one
    // level however many operands it has, so the height measures nesting, not length.
    int height = 1;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // A tree as tall as the parser allows is freed without recursing, on whatever stack the
    // evaluation that made it has left; a short one the plain way, one frame a level.
    ~Node() {
        if (height > kFreedByRecursion) freeTallTree();
    }

private:
    static constexpr int kFreedByRecursion = 32;
    void freeTallTree() noexcept;
};

using NodePtr = std::unique_ptr<Node>;

}  // namespace qm::expr

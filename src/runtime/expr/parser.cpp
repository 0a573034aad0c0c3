#include "runtime/expr/parser.h"

#include <algorithm>
#include <optional>

#include "runtime/expr/lexer.h"
#include "runtime/expr/stack_room.h"
#include "runtime/value.h"

namespace qm::expr {

std::string_view spelling(BinaryOp op) {
    switch (op) {
        case BinaryOp::Add: return "+";
        case BinaryOp::Sub: return "-";
        case BinaryOp::MatMul: return "*";
        case BinaryOp::Div: return "/";
        case BinaryOp::LeftDiv: return "\\";
        case BinaryOp::ElemMul: return ".*";
        case BinaryOp::ElemDiv: return "./";
        case BinaryOp::ElemLeftDiv: return ".\\";
        case BinaryOp::Pow: return "^";
        case BinaryOp::ElemPow: return ".^";
        case BinaryOp::Less: return "<";
        case BinaryOp::LessEqual: return "<=";
        case BinaryOp::Greater: return ">";
        case BinaryOp::GreaterEqual: return ">=";
        case BinaryOp::Equal: return "==";
        case BinaryOp::NotEqual: return "~=";
        case BinaryOp::And: return "&";
        case BinaryOp::Or: return "|";
        case BinaryOp::AndAnd: return "&&";
        case BinaryOp::OrOr: return "||";
    }
    return "?";
}

std::string_view spelling(UnaryOp op) {
    switch (op) {
        case UnaryOp::Plus: return "+";
        case UnaryOp::Minus: return "-";
        case UnaryOp::Not: return "~";
        case UnaryOp::Transpose: return "'";
        case UnaryOp::DotTranspose: return ".'";
    }
    return "?";
}

namespace {

// One row per binary operator token: the operator and its priority. All are left-associative,
// so a right operand takes only operators of a higher priority. Priorities 1-5 are the logical
// and relational layer (whose operands are ranges), 6-7 the arithmetic layer (whose operands
// are unary expressions); the colon sits between the two layers.
struct BinaryRow {
    TokenKind token;
    BinaryOp op;
    int priority;
};

constexpr BinaryRow kBinaryTable[] = {
    {TokenKind::BarBar, BinaryOp::OrOr, 1},
    {TokenKind::AmpAmp, BinaryOp::AndAnd, 2},
    {TokenKind::Bar, BinaryOp::Or, 3},
    {TokenKind::Amp, BinaryOp::And, 4},
    {TokenKind::Less, BinaryOp::Less, 5},
    {TokenKind::LessEqual, BinaryOp::LessEqual, 5},
    {TokenKind::Greater, BinaryOp::Greater, 5},
    {TokenKind::GreaterEqual, BinaryOp::GreaterEqual, 5},
    {TokenKind::EqualEqual, BinaryOp::Equal, 5},
    {TokenKind::NotEqual, BinaryOp::NotEqual, 5},
    {TokenKind::Plus, BinaryOp::Add, 6},
    {TokenKind::Minus, BinaryOp::Sub, 6},
    {TokenKind::Star, BinaryOp::MatMul, 7},
    {TokenKind::Slash, BinaryOp::Div, 7},
    {TokenKind::Backslash, BinaryOp::LeftDiv, 7},
    {TokenKind::DotStar, BinaryOp::ElemMul, 7},
    {TokenKind::DotSlash, BinaryOp::ElemDiv, 7},
    {TokenKind::DotBackslash, BinaryOp::ElemLeftDiv, 7},
};

// ^ and .^ bind tighter than every row above; their operands are parsed by power().
constexpr BinaryRow kPowerRows[] = {
    {TokenKind::Caret, BinaryOp::Pow, 8},
    {TokenKind::DotCaret, BinaryOp::ElemPow, 8},
};

constexpr int kLowestArithmetic = 6;
constexpr int kHighestLogical = 5;

const BinaryRow* binaryRow(TokenKind kind) {
    const auto* it = std::find_if(std::begin(kBinaryTable), std::end(kBinaryTable),
                                  [&](const BinaryRow& r) { return r.token == kind; });
    return it == std::end(kBinaryTable) ? nullptr : it;
}

std::optional<UnaryOp> prefixOp(TokenKind kind) {
    switch (kind) {
        case TokenKind::Plus: return UnaryOp::Plus;
        case TokenKind::Minus: return UnaryOp::Minus;
        case TokenKind::Tilde: return UnaryOp::Not;
        default: return std::nullopt;
    }
}

std::string at(int column) { return "column " + std::to_string(column); }

std::string describe(const Token& t) {
    switch (t.kind) {
        case TokenKind::End: return "the end of the text";
        case TokenKind::Text: return "the text '" + t.text + "'";
        case TokenKind::Semicolon: return t.text == "\n" ? "a line break" : "';'";
        case TokenKind::Comma: return t.implied ? "a blank between elements" : "','";
        default: return "'" + t.text + "'";
    }
}

class Parser {
public:
    Parser(std::string_view text, bool insideBrackets) : lexer_(text, insideBrackets) {
        advance();
    }

    // statement -> [expression] {',' | ';'} End
    NodePtr statement() {
        skipSeparators();
        if (token_.kind == TokenKind::End) return leaf(NodeKind::Empty, 1);
        NodePtr e = expression();
        skipSeparators();
        if (token_.kind != TokenKind::End) unexpected("an operator or the end of the text");
        return e;
    }

    // body -> rows End   (the inside of "[ ]" without the brackets)
    NodePtr matrixBody() { return rows(1, TokenKind::End); }

private:
    // Bounds the recursion of the rules that call themselves, one level per open construct:
    // by the count of the text's own nesting, and by the stack that the thread has left, which
    // the texts that evaluate this one (str2num, MyInline) have taken part of already.
    class DepthGuard {
    public:
        DepthGuard(Parser& p, int column) : p_(entered(p, column)) {}
        ~DepthGuard() { --p_.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        static Parser& entered(Parser& p, int column) {
            if (p.depth_ >= kMaxNesting) {
                throw LimitError("The text is nested too deeply at " + at(column) +
                                 ": at most " + std::to_string(kMaxNesting) +
                                 " levels of parentheses, brackets, signs and calls.");
            }
            ++p.depth_;
            return p;
        }

        Parser& p_;
        StackLevel level_;  // after the count, whose message names the column
    };

    void advance() { token_ = lexer_.next(); }

    void skipSeparators() {
        while (token_.kind == TokenKind::Comma || token_.kind == TokenKind::Semicolon) advance();
    }

    [[noreturn]] void unexpected(std::string_view expected) const {
        std::string m = "Unexpected " + describe(token_) + " at " + at(token_.column) + ": " +
                        std::string(expected) + " expected.";
        if (token_.kind == TokenKind::Assign) m += " Assignments are not supported ('==' compares).";
        throw RuntimeError(m);
    }

    // closing ')' or ']' of a construct opened at `openColumn`
    void expectClose(TokenKind close, char closeChar, char openChar, int openColumn) {
        if (token_.kind != close) {
            throw RuntimeError(std::string("'") + closeChar + "' expected (to close '" + openChar +
                               "' at " + at(openColumn) + ") at " + at(token_.column) +
                               ", found " + describe(token_) + ".");
        }
        advance();
    }

    static NodePtr leaf(NodeKind kind, int column) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->column = column;
        return n;
    }

    // Adopts a child and keeps the height within bounds. Only nesting grows the height: the
    // operands of a chain are all one level below it. What the depth guard does not see
    // (postfix transposes, ranges of ranges, priorities stacked inside one bracket) is bounded
    // here.
    static void adopt(Node& parent, NodePtr child) {
        parent.height = std::max(parent.height, child->height + 1);
        if (parent.height > kMaxTreeHeight) {
            throw LimitError("The text is nested too deeply at " + at(child->column) +
                             ": its operations nest more than " +
                             std::to_string(kMaxTreeHeight) + " levels deep.");
        }
        parent.children.push_back(std::move(child));
    }

    // lhs op rhs, where `chain` is the priority of the chain that lhs is and that this rule is
    // building (0: lhs is an operand). An operator of that priority adds one more link to it,
    // any other starts a chain with lhs as its first operand.
    static void join(NodePtr& lhs, int& chain, const BinaryRow& row, NodePtr rhs) {
        if (row.priority != chain) {
            NodePtr n = leaf(NodeKind::Binary, lhs->column);
            adopt(*n, std::move(lhs));
            lhs = std::move(n);
            chain = row.priority;
        }
        lhs->operators.push_back(row.op);
        adopt(*lhs, std::move(rhs));
    }

    static NodePtr unary(UnaryOp op, NodePtr operand, int column) {
        NodePtr n = leaf(NodeKind::Unary, column);
        n->unary = op;
        adopt(*n, std::move(operand));
        return n;
    }

    // expression -> logical(0)
    NodePtr expression() { return logical(0); }

    // logical(limit) -> range { op logical(priority(op)) }   for ops of priority > limit, <= 5
    NodePtr logical(int limit) {
        NodePtr lhs = range();
        int chain = 0;
        for (;;) {
            const BinaryRow* row = binaryRow(token_.kind);
            if (row == nullptr || row->priority > kHighestLogical || row->priority <= limit) break;
            advance();
            join(lhs, chain, *row, logical(row->priority));
        }
        return lhs;
    }

    // range -> arithmetic(0) [':' arithmetic(0) [':' arithmetic(0)]] { ':' ... }
    // a:b:c:d reads as (a:b:c):d.
    NodePtr range() {
        NodePtr start = arithmetic(kLowestArithmetic - 1);
        while (token_.kind == TokenKind::Colon) {
            NodePtr n = leaf(NodeKind::Range, start->column);
            adopt(*n, std::move(start));
            advance();
            adopt(*n, arithmetic(kLowestArithmetic - 1));
            if (token_.kind == TokenKind::Colon) {
                advance();
                adopt(*n, arithmetic(kLowestArithmetic - 1));
            }
            start = std::move(n);
        }
        return start;
    }

    // arithmetic(limit) -> unary { op arithmetic(priority(op)) }   for ops of priority > limit
    NodePtr arithmetic(int limit) {
        NodePtr lhs = prefixed();
        int chain = 0;
        for (;;) {
            const BinaryRow* row = binaryRow(token_.kind);
            if (row == nullptr || row->priority < kLowestArithmetic || row->priority <= limit) break;
            advance();
            join(lhs, chain, *row, arithmetic(row->priority));
        }
        return lhs;
    }

    // unary -> ('+' | '-' | '~') unary | power
    NodePtr prefixed() { return signedOperand(false); }

    // power -> postfix { ('^' | '.^') powerOperand }
    NodePtr power() {
        NodePtr lhs = postfix();
        int chain = 0;
        while (token_.kind == TokenKind::Caret || token_.kind == TokenKind::DotCaret) {
            const BinaryRow& row = token_.kind == TokenKind::Caret ? kPowerRows[0] : kPowerRows[1];
            advance();
            join(lhs, chain, row, signedOperand(true));
        }
        return lhs;
    }

    // The signs of a unary expression apply to a whole power (-2^2 is -4); after '^' they apply
    // to the next postfix expression only:
    // powerOperand -> ('+' | '-' | '~') powerOperand | postfix
    NodePtr signedOperand(bool exponent) {
        if (const auto op = prefixOp(token_.kind)) {
            const int column = token_.column;
            DepthGuard guard(*this, column);
            advance();
            return unary(*op, signedOperand(exponent), column);
        }
        return exponent ? postfix() : power();
    }

    // postfix -> primary { ''' | '.'' }
    NodePtr postfix() {
        NodePtr e = primary();
        while (token_.kind == TokenKind::Quote || token_.kind == TokenKind::DotQuote) {
            const UnaryOp op =
                token_.kind == TokenKind::Quote ? UnaryOp::Transpose : UnaryOp::DotTranspose;
            const int column = token_.column;
            advance();
            e = unary(op, std::move(e), column);
        }
        return e;
    }

    // primary -> Number | Text | Identifier ['(' [expression {',' expression}] ')']
    //          | '(' expression ')' | '[' rows ']'
    NodePtr primary() {
        const int column = token_.column;
        switch (token_.kind) {
            case TokenKind::Number: {
                NodePtr n = leaf(NodeKind::Number, column);
                n->number = token_.number;
                advance();
                return n;
            }
            case TokenKind::Text: {
                NodePtr n = leaf(NodeKind::Text, column);
                n->name = std::move(token_.text);
                advance();
                return n;
            }
            case TokenKind::Identifier: return call();
            case TokenKind::LParen: {
                DepthGuard guard(*this, column);
                advance();
                NodePtr e = expression();
                expectClose(TokenKind::RParen, ')', '(', column);
                return e;
            }
            case TokenKind::LBracket: {
                DepthGuard guard(*this, column);
                advance();
                return rows(column, TokenKind::RBracket);
            }
            default: unexpected("an operand");
        }
    }

    // call -> Identifier ['(' [expression {',' expression}] ')']
    NodePtr call() {
        NodePtr n = leaf(NodeKind::Call, token_.column);
        n->name = std::move(token_.text);
        advance();
        if (token_.kind != TokenKind::LParen) return n;
        const int open = token_.column;
        DepthGuard guard(*this, open);
        n->hasArgumentList = true;
        advance();
        if (token_.kind != TokenKind::RParen) {
            adopt(*n, expression());
            while (token_.kind == TokenKind::Comma) {
                advance();
                adopt(*n, expression());
            }
        }
        expectClose(TokenKind::RParen, ')', '(', open);
        return n;
    }

    // rows -> { [row] ';' } [row] close;  row -> expression { ',' expression } [',']
    // Empty rows are dropped, as [1;;2] and [1,2;] are accepted.
    NodePtr rows(int openColumn, TokenKind close) {
        NodePtr m = leaf(NodeKind::Matrix, openColumn);
        NodePtr row = leaf(NodeKind::MatrixRow, token_.column);
        auto endRow = [&] {
            if (!row->children.empty()) adopt(*m, std::move(row));
            row = leaf(NodeKind::MatrixRow, token_.column);
        };
        for (;;) {
            if (token_.kind == close) break;
            if (token_.kind == TokenKind::Semicolon) {
                advance();
                endRow();
                continue;
            }
            if (token_.kind == TokenKind::End) {
                expectClose(TokenKind::RBracket, ']', '[', openColumn);
            }
            adopt(*row, expression());
            if (token_.kind == TokenKind::Comma) {
                advance();
            } else if (token_.kind != TokenKind::Semicolon && token_.kind != close) {
                if (close == TokenKind::RBracket && token_.kind == TokenKind::End) {
                    expectClose(TokenKind::RBracket, ']', '[', openColumn);
                }
                unexpected(close == TokenKind::RBracket ? "',', ';' or ']'" : "',' or ';'");
            }
        }
        endRow();
        if (close == TokenKind::RBracket) advance();
        return m;
    }

    Lexer lexer_;
    Token token_;
    int depth_ = 0;
};

}  // namespace

NodePtr parse(std::string_view text) { return Parser(text, false).statement(); }

NodePtr parseMatrixBody(std::string_view text) { return Parser(text, true).matrixBody(); }

}  // namespace qm::expr

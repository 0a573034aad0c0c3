/*
 * Checks the parser through the trees it builds: show turns a tree back into text, and expectTrees
 * compares that with the expected spelling for tables of expressions. Other tests read nodes
 * directly for values, columns, heights and chain lengths, look for fragments in error messages,
 * and push nesting and length past their limits. The last test runs the lexer alone to see where
 * it inserts separators between matrix elements.
 */
#include "runtime/expr/parser.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "runtime/expr/lexer.h"
#include "runtime/value.h"

namespace qm::expr {
namespace {

// The tree written back fully parenthesised, so that a table can state the grouping.
std::string show(const Node& n) {
    // Recurses into show, so the stack used grows with the tree's height; the tests of deep
    // nesting therefore look at the parse result without calling show.
    auto child = [&](std::size_t i) { return show(*n.children[i]); };
    switch (n.kind) {
        case NodeKind::Empty: return "<empty>";
        case NodeKind::Number: {
            char buffer[64];
            // Without a format, to_chars writes the shortest text that reads back as the same
            // double, so .5 shows as 0.5. It adds no terminating zero, hence the end taken from
            // r.ptr.
            const auto r = std::to_chars(buffer, buffer + sizeof buffer, n.number);
            return std::string(buffer, r.ptr);
        }
        case NodeKind::Text: return "'" + n.name + "'";
        case NodeKind::Call: {
            // A bare name and a call with empty parentheses both have no children; this flag alone
            // tells pi from f().
            if (!n.hasArgumentList) return n.name;
            std::string s = n.name + "(";
            for (std::size_t i = 0; i < n.children.size(); ++i) s += (i ? "," : "") + child(i);
            return s + ")";
        }
        case NodeKind::Unary:
            // The two transposes are postfix and follow their operand; the other unary operators
            // precede it.
            if (n.unary == UnaryOp::Transpose || n.unary == UnaryOp::DotTranspose) {
                return "(" + child(0) + std::string(spelling(n.unary)) + ")";
            }
            return "(" + std::string(spelling(n.unary)) + child(0) + ")";
        case NodeKind::Binary: {  // a chain, grouped as it is applied: from the left
            std::string s = child(0);
            // Operator k - 1 stands between operands k - 1 and k. For 1-2-3, s grows from "1" to
            // "(1 - 2)" to "((1 - 2) - 3)".
            for (std::size_t k = 1; k < n.children.size(); ++k) {
                s = "(" + s + " " + std::string(spelling(n.operators[k - 1])) + " " + child(k) + ")";
            }
            return s;
        }
        case NodeKind::Range:
            return n.children.size() == 2 ? "(" + child(0) + ":" + child(1) + ")"
                                          : "(" + child(0) + ":" + child(1) + ":" + child(2) + ")";
        case NodeKind::Matrix: {
            std::string s = "[";
            for (std::size_t i = 0; i < n.children.size(); ++i) s += (i ? ";" : "") + child(i);
            return s + "]";
        }
        // A row adds no brackets of its own; the Matrix case puts them around all rows and joins
        // the rows with semicolons.
        case NodeKind::MatrixRow: {
            std::string s;
            for (std::size_t i = 0; i < n.children.size(); ++i) s += (i ? "," : "") + child(i);
            return s;
        }
    }
    return "?";
}

std::string shown(std::string_view text) { return show(*parse(text)); }

struct Grouping {
    const char* text;
    const char* tree;
};

void expectTrees(std::initializer_list<Grouping> cases) {
    for (const Grouping& c : cases) {
        // Names the expression in a failure message, since all tables share the one comparison
        // below.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shown(c.text), c.tree);
    }
}

TEST(Parser, PrecedenceAndAssociativity) {
    // The table fixes the priorities, from tightest: transposes and powers, signs and ~, products,
    // sums, ranges, comparisons, &, |, && and ||. A sign directly after ^ belongs to the exponent,
    // so 2^-1^2 groups as (2^(-1))^2. A fourth part of a range starts a new range around the first
    // three, and in 1.*2 the dot belongs to the operator, not the number.
    expectTrees({
        {"-2^2", "(-(2 ^ 2))"},
        {"2^3^2", "((2 ^ 3) ^ 2)"},
        {"2^-1", "(2 ^ (-1))"},
        {"2^-1^2", "((2 ^ (-1)) ^ 2)"},
        {"2^+x'", "(2 ^ (+(x')))"},
        {"1-2-3", "((1 - 2) - 3)"},
        {"2/4*2", "((2 / 4) * 2)"},
        {"1:3+1", "(1:(3 + 1))"},
        {"1:2:10", "(1:2:10)"},
        {"1:2:3:4", "((1:2:3):4)"},
        {"~0==1", "((~0) == 1)"},
        {"1<2<3", "((1 < 2) < 3)"},
        {"-a*b", "((-a) * b)"},
        {"a+b*c", "(a + (b * c))"},
        {"a.*b./c.\\d", "(((a .* b) ./ c) .\\ d)"},
        {"a\\b", "(a \\ b)"},
        {"a|b&c", "(a | (b & c))"},
        {"a||b&&c", "(a || (b && c))"},
        {"a&&b|c", "(a && (b | c))"},
        {"a==b&c<d", "((a == b) & (c < d))"},
        {"1:n==2", "((1:n) == 2)"},
        {"a<=b", "(a <= b)"},
        {"a>=b", "(a >= b)"},
        {"a~=b", "(a ~= b)"},
        {"-x'", "(-(x'))"},
        {"x.'", "(x.')"},
        {"x''", "((x')')"},
        {"(1+2)*3", "((1 + 2) * 3)"},
        {"2*-3", "(2 * (-3))"},
        {"1 - -1", "(1 - (-1))"},
        {"~~x", "(~(~x))"},
        {"a.^b.^c", "((a .^ b) .^ c)"},
        {"f(a, b)", "f(a,b)"},
        {"f()", "f()"},
        {"pi", "pi"},
        {"f (1)", "f(1)"},
        {"exp(-x)+P1*y", "(exp((-x)) + (P1 * y))"},
        {"1.*2", "(1 .* 2)"},
        {"1./x", "(1 ./ x)"},
        {"2.^x", "(2 .^ x)"},
        {"1.'", "(1.')"},
        {"  3  ;", "3"},
        {"3,", "3"},
        {"", "<empty>"},
        {" ; ", "<empty>"},
    });
}

TEST(Parser, MatrixLiteralsAndSeparators) {
    // Inside brackets a blank before a sign separates elements unless a blank follows the sign
    // too: [1 -2] has two elements, [1 - 2] one. Parentheses suspend this, so f(1 -2) subtracts. A
    // newline ends a row like a semicolon, and rows without elements vanish: [1;;2] has two rows,
    // [;] none.
    expectTrees({
        {"[1 -2]", "[1,(-2)]"},
        {"[1 - 2]", "[(1 - 2)]"},
        {"[1 -2 + 3]", "[1,((-2) + 3)]"},
        {"[1 - -2]", "[(1 - (-2))]"},
        {"[1 +2]", "[1,(+2)]"},
        {"[a' b']", "[(a'),(b')]"},
        {"[a 'b']", "[a,'b']"},
        {"[x (1)]", "[x,1]"},
        {"[x(1)]", "[x(1)]"},
        {"[f(1 -2)]", "[f((1 - 2))]"},
        {"[1, 2; 3 4]", "[1,2;3,4]"},
        {"[1 2\n3 4]", "[1,2;3,4]"},
        {"[ 1  2 ]", "[1,2]"},
        {"[]", "[]"},
        {"[;]", "[]"},
        {"[1;;2]", "[1;2]"},
        {"[1,2,]", "[1,2]"},
        {"[1 ~0]", "[1,(~0)]"},
        {"[1 ~= 0]", "[(1 ~= 0)]"},
        {"[1 .5]", "[1,0.5]"},
        {"[1 .* 2]", "[(1 .* 2)]"},
        {"[[1 2] [3]]", "[[1,2],[3]]"},
        {"['a' 'b']", "['a','b']"},
        {"['it''s']", "['it's']"},
        {"[1 2]'", "([1,2]')"},
    });
}

TEST(Parser, QuotesAreTextsOrTransposes) {
    // A quote right after an operand, be it a name, a number or a closing bracket, is a transpose;
    // where an operand is expected it opens a text. A doubled quote within a text stands for one.
    expectTrees({
        {"'abc'", "'abc'"},
        {"''", "''"},
        {"'it''s'", "'it's'"},
        {"a'", "(a')"},
        {"a '", "(a')"},  // outside brackets a blank does not open a text
        {"(a)'", "(a')"},
        {"[1]'", "([1]')"},
        {"2'", "(2')"},
        {"f('x', 'y')", "f('x','y')"},
        {"set(errordlg('m'),'Color','Red')", "set(errordlg('m'),'Color','Red')"},
        {"'a'+'b'", "('a' + 'b')"},
    });
}

TEST(Parser, NumbersAndColumns) {
    // Numbers too large become infinity and those too small zero, without an error. 5e-324 is the
    // smallest positive double, and the 18-digit number must round as the compiler rounds the same
    // literal.
    const std::pair<const char*, double> numbers[] = {
        {"1e3", 1000},   {".5", 0.5},          {"1e-3", 1e-3}, {"1.5E+2", 150},
        {"1.", 1},       {"0.1", 0.1},         {"1e400", INFINITY}, {"1e-400", 0},
        {"5e-324", 5e-324}, {"0000.25", 0.25}, {"123456789012345678", 123456789012345678.0},
    };
    for (const auto& [text, value] : numbers) {
        SCOPED_TRACE(text);
        const NodePtr n = parse(text);
        ASSERT_EQ(n->kind, NodeKind::Number);
        EXPECT_EQ(n->number, value);
    }
    const NodePtr t = parse("1 + foo(2)");
    // Columns count from 1, and a chain takes the column of its first operand, not of its
    // operator, which is at 3.
    EXPECT_EQ(t->column, 1);
    EXPECT_EQ(t->children[1]->column, 5);
    EXPECT_EQ(t->children[1]->children[0]->column, 9);
    // A leaf has height 1, so the argument 2 makes the call 2 high and the sum 3.
    EXPECT_EQ(t->height, 3);
}

// The message need only occur somewhere in the error's text, so entries may stop before its end.
struct Failure {
    const char* text;
    const char* message;
};

TEST(Parser, ErrorsSayWhatWasExpectedAndWhere) {
    // An unclosed bracket is reported at the column after the last character, together with the
    // column of its opener. In 2*(3+(4) the inner pair is closed, so the one named is at column 3,
    // not 6.
    const Failure cases[] = {
        {"(1+2", "')' expected (to close '(' at column 1) at column 5, found the end of the text."},
        {"2*(3+(4)", "')' expected (to close '(' at column 3) at column 9"},
        {"[1 2", "']' expected (to close '[' at column 1) at column 5"},
        {"f(1, 2", "')' expected (to close '(' at column 2)"},
        {"1+", "Unexpected the end of the text at column 3: an operand expected."},
        {"1)", "Unexpected ')' at column 2"},
        {"1]", "Unexpected ']' at column 2"},
        {"1 2", "Unexpected '2' at column 3: an operator or the end of the text expected."},
        {"*2", "Unexpected '*' at column 1: an operand expected."},
        {"x = 1", "Assignments are not supported"},
        {"'abc", "Unterminated text: ''' expected to close the text opened at column 1."},
        {"2x", "Malformed number '2x' at column 1."},
        {"1e", "Malformed number '1e' at column 1."},
        {"1.2.3", "Malformed number"},
        {"a # b", "Unexpected character '#' at column 3."},
        {"\"x\"", "Unexpected character '\"' at column 1."},
        {"f(,1)", "Unexpected ',' at column 3: an operand expected."},
        {"[,1]", "Unexpected ',' at column 2"},
        {"1:", "an operand expected"},
        {"a..b", "Unexpected character '.'"},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse(c.text);
            // Reached only if parse returned, which none of these texts may allow.
            ADD_FAILURE() << "parsed";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Parser, MatrixBodyReadsTheInsideOfBrackets) {
    // The text is read as if it stood between brackets, so "1 -1" gives two elements, where parse
    // would subtract. Blank text gives an empty matrix rather than the Empty node.
    EXPECT_EQ(show(*parseMatrixBody("1 2 3")), "[1,2,3]");
    EXPECT_EQ(show(*parseMatrixBody("1 -1")), "[1,(-1)]");
    EXPECT_EQ(show(*parseMatrixBody("1;2")), "[1;2]");
    EXPECT_EQ(show(*parseMatrixBody("   ")), "[]");
    EXPECT_EQ(show(*parseMatrixBody("")), "[]");
    // A closing bracket in the text cannot end the literal early.
    EXPECT_THROW(parseMatrixBody("1] + [2"), RuntimeError);
}

// Absurd nesting and length are refused with an error, not a stack overflow; the length of a
// chain is bounded by the length of the text alone.
TEST(Parser, NestingAndLengthLimits) {
    const std::size_t deep = 10'000;
    // Each of the first cases deepens the tree by another construct, as a limit kept for brackets
    // alone would miss signs, transposes and ranges. The last three pass a limit by a single
    // bracket or character, or hold a mebibyte of blanks, which has no tokens and can be refused
    // only for its length.
    const std::string cases[] = {
        std::string(deep, '(') + "1" + std::string(deep, ')'),
        std::string(deep, '[') + "1" + std::string(deep, ']'),
        std::string(deep, '-') + "1",
        std::string(deep, '~') + "1",
        "2^" + std::string(deep, '-') + "1",
        [&] {
            std::string s;
            for (std::size_t i = 0; i < deep; ++i) s += "f(";
            return s + "1" + std::string(deep, ')');
        }(),
        "1" + std::string(deep, '\''),  // postfix operators nest without brackets
        [&] {  // so do ranges of ranges
            // A range takes up to three parts and then becomes the start of the next, so each two
            // of these parts add a level: about 5000 levels in all.
            std::string s = "1";
            for (std::size_t i = 0; i < deep; ++i) s += ":1";
            return s;
        }(),
        std::string(kMaxNesting + 1, '(') + "1" + std::string(kMaxNesting + 1, ')'),
        std::string(kMaxTextLength + 1, '1'),
        std::string(1 << 20, ' '),
    };
    for (const std::string& text : cases) {
        // Cut short because the texts run up to a million characters.
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_THROW(parse(text), RuntimeError);
    }
    // Reasonable nesting stays accepted, and a chain is one level however long it is (the
    // evaluator's tests run one to the length limit).
    EXPECT_NO_THROW(parse(std::string(kMaxNesting - 1, '(') + "1" +
                          std::string(kMaxNesting - 1, ')')));
    for (const char* op : {"+", "-", "*", "/", ".*", "./", "^", "<", "==", "&", "|", "&&", "||"}) {
        SCOPED_TRACE(op);
        std::string chain = "x";
        // The 5000 operators join 5001 operands in a single node, so the height is 2: the chain
        // and its leaves. Nested from the left it would be 5001.
        for (int i = 0; i < 5000; ++i) chain += std::string(op) + "x";
        const NodePtr tree = parse(chain);
        EXPECT_EQ(tree->kind, NodeKind::Binary);
        EXPECT_EQ(tree->height, 2);
        EXPECT_EQ(tree->children.size(), tree->operators.size() + 1);
    }
}

// Operators of one priority form one chain, whichever of them follow each other; a higher
// priority inside it is an operand, a lower one around it a new chain.
TEST(Parser, ChainsOfOnePriority) {
    // The operands are those of the root alone, while the height is that of the whole tree.
    struct Case {
        const char* text;
        std::size_t operands;
        int height;
    };
    // In 1+2*3+4 the product is one of three operands and adds a level. Parentheses keep a chain
    // of its own, so (1+2)+3 has two operands, not three. & and | differ in priority, so a&b&c|d
    // is a chain of two whose first operand is the & chain.
    const Case cases[] = {
        {"1+2-3+4", 4, 2},     {"a*b/c.*d./e\\f", 6, 2}, {"1<2<=3==4", 4, 2},
        {"1+2*3+4", 3, 3},     {"2^3^2", 3, 2},            {"2^-1^2", 3, 3},
        {"(1+2)+3", 2, 3},     {"1+(2+3)", 2, 3},          {"a&b&c|d", 2, 3},
        {"-1-1-1", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const NodePtr tree = parse(c.text);
        ASSERT_EQ(tree->kind, NodeKind::Binary);
        EXPECT_EQ(tree->children.size(), c.operands);
        EXPECT_EQ(tree->height, c.height);
    }
}

TEST(Lexer, BlankSeparatesElementsOnlyDirectlyInsideBrackets) {
    // Writes the tokens with a blank after each and an underscore for a separator the lexer
    // implied. The lexer keeps track of the open brackets itself, as no parser takes part here.
    auto kinds = [](std::string_view text) {
        Lexer lexer(text);
        std::string s;
        for (Token t = lexer.next(); t.kind != TokenKind::End; t = lexer.next()) {
            s += t.implied ? "_" : t.text;
            s += ' ';
        }
        return s;
    };
    EXPECT_EQ(kinds("[a -b]"), "[ a _ - b ] ");
    EXPECT_EQ(kinds("[(a -b)]"), "[ ( a - b ) ] ");
    EXPECT_EQ(kinds("a -b"), "a - b ");
    // The parenthesis closed before the blank, so the lexer is directly inside the brackets again:
    // the blank separates, and the quote opens a text instead of transposing the call.
    EXPECT_EQ(kinds("[f(1) 'x']"), "[ f ( 1 ) _ x ] ");
}

}  // namespace
}  // namespace qm::expr

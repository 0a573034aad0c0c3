/*
 * Feeds short expression texts to the evaluator and checks the resulting values, the error
 * messages and the side effects of called functions. Most tests are tables of texts that one of
 * two fixture helpers walks through, one for values and one for errors. The base fixture owns two
 * function tables and an output stream that its evaluator works with. A derived fixture fills
 * those tables before each of its tests and logs the commands that run, so a test can also prove
 * that a command did not run. Symbol listing and builtin names are checked through free functions,
 * without an evaluator.
 */
#include "runtime/expr/budget.h"
#include "runtime/expr/evaluator.h"
#include "runtime/expr/lexer.h"
#include "runtime/expr/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Equal class, shape and elements, with NaN equal to NaN.
::testing::AssertionResult same(const Value& actual, const Value& expected) {
    // Kind and shape are settled first, so the loop below can use one index for both element
    // lists: they have the same length by then.
    bool equal = actual.kind() == expected.kind() && actual.rows() == expected.rows() &&
                 actual.cols() == expected.cols();
    if (equal && actual.isDouble()) {
        const auto a = actual.numbers();
        const auto e = expected.numbers();
        for (std::size_t i = 0; i < a.size(); ++i) {
            // The comparison is exact, with no tolerance, so an expected number has to come out
            // bit for bit like the evaluator's, except that 0 and -0 count as equal. The second
            // half is needed because NaN == NaN is false.
            equal = equal && (a[i] == e[i] || (std::isnan(a[i]) && std::isnan(e[i])));
        }
    } else if (equal) {
        // Texts and the other kinds have no NaN problem here, so the equality of Value itself
        // decides.
        equal = actual == expected;
    }
    if (equal) return ::testing::AssertionSuccess();
    auto show = [](const Value& v) {
        std::string s = describeShape(v);
        if (v.isDouble()) {
            // Seventeen significant digits tell any two different doubles apart, so a mismatch in
            // the last bit is still visible in the failure message.
            for (double d : v.numbers()) s += " " + num2str(d, 17);
        } else if (v.isChar() && v.rows() <= 1) {
            // Only a text of at most one row is quoted; a character matrix is shown by its shape
            // alone.
            s += " '" + v.text() + "'";
        }
        return s;
    };
    return ::testing::AssertionFailure() << "got " << show(actual) << ", expected "
                                         << show(expected);
}

Value num(double v) { return Value::scalar(v); }
Value row(std::vector<double> v) { return Value::row(std::move(v)); }
// The elements are given column by column, not as they are written in an expression: [1 2;3 4] is
// mat(2, 2, {1, 3, 2, 4}).
Value mat(std::size_t r, std::size_t c, std::vector<double> colMajor) {
    return Value::matrix(r, c, std::move(colMajor));
}

// The shape of the expected value counts as much as its elements: Value::zeros(1, 0) and
// Value::empty() hold no elements, yet one does not match the other.
struct Case {
    const char* text;
    Value expected;
};

// The message is searched for anywhere in the error text, so a row may give just the part that
// matters and leave the rest free to change.
struct Failure {
    const char* text;
    const char* message;  // a part of the message
};

class EvaluatorTest : public ::testing::Test {
protected:
    // Formula is the narrower context, in which command entries cannot be reached. A test that
    // needs them has to pass Reach::Command itself.
    Value eval(std::string_view text, Reach context = Reach::Formula) const {
        return evaluator.evaluate(text, context);
    }

    // A RuntimeError is caught for each text, so one failing row is reported under its own trace
    // and the rows after it still run. An exception of an unrelated type would leave the loop and
    // end the test.
    void expectValues(const std::vector<Case>& cases) const {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            try {
                EXPECT_TRUE(same(eval(c.text), c.expected));
            } catch (const RuntimeError& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }

    // A text passes only if it throws a RuntimeError whose message contains the given part.
    // ADD_FAILURE records the missing error without throwing, so the loop goes on to the next
    // text.
    void expectFailures(const std::vector<Failure>& cases, Reach context = Reach::Formula) const {
        for (const Failure& c : cases) {
            SCOPED_TRACE(c.text);
            try {
                eval(c.text, context);
                ADD_FAILURE() << "no error";
            } catch (const RuntimeError& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
    }

    std::ostringstream out;
    FunctionTable program;
    FunctionTable platform;
    // This must stay the last member of the three it depends on: members are built in the order of
    // declaration, and the evaluator is given the stream and the addresses of both tables. Because
    // it holds addresses, functions that a derived SetUp adds afterwards are found too.
    Evaluator evaluator{{&program, &platform}, out};
};

// Powers group from the left and bind tighter than a leading minus: 2^3^2 is (2^3)^2 = 64 and not
// 2^9 = 512, and -2^2 is -(2^2) = -4. A minus inside an exponent belongs to the exponent alone, so
// 2^-1^2 is (2^-1)^2 = 0.25. Comparisons also group from the left and yield 0 or 1: 3>2>1 becomes
// 1>1, which is 0. A range binds looser than a sum, so 1:3+1 runs to 4.
TEST_F(EvaluatorTest, Precedence) {
    expectValues({
        {"-2^2", num(-4)},
        {"2^3^2", num(64)},
        {"2^-1", num(0.5)},
        {"2^-1^2", num(0.25)},
        {"1-2-3", num(-4)},
        {"2/4*2", num(1)},
        {"1:3+1", row({1, 2, 3, 4})},
        {"~0==1", num(1)},
        {"1<2<3", num(1)},
        {"3>2>1", num(0)},
        {"-3^0.5", num(-std::sqrt(3.0))},
        {"1+2*3^2", num(19)},
        {"(1+2)*3", num(9)},
        {"2*-3", num(-6)},
        {"1 - -1", num(2)},
        {"--1", num(1)},
        {"1e3", num(1000)},
        {".5", num(0.5)},
        {"1.5E+2", num(150)},
        {"5*(0.5)*exp(-2*(0.5))*(1-(0.25))", num(5 * 0.5 * std::exp(-2 * 0.5) * (1 - 0.25))},
        {"  7  ;", num(7)},
        {"-0.5^2", num(-0.25)},
        {"20.5", num(20.5)},
        {"0.50", num(0.5)},
        {"-0-1", num(-1)},
        {"0.125^2+exp(-0.125)", num(0.125 * 0.125 + std::exp(-0.125))},
        {"2--0.5", num(2.5)},
        {"-0.5^-0.5", num(-std::pow(0.5, -0.5))},
        {"(0.25<=0.5)*(0.5<2*0.25)", num(0)},
        {"1e-20^2", num(1e-40)},
    });
}

// Inside brackets the blanks decide what a minus is: [1 -2] has two elements, [1 - 2] has one, and
// [1 -2 + 3] is 1 beside -2+3 = 1. Empty parts vanish when joined, and a single number spreads
// over an array, so [] + 1 stays empty. Results that would be complex are NaN, as for (-8)^(1/3).
// The undefined names after 0 && and 1 || prove that the right operand is not evaluated once the
// left one decides the answer.
TEST_F(EvaluatorTest, ArraysAndOperators) {
    expectValues({
        {"[1 2]+1", row({2, 3})},
        {"[1 2]-[3 4]", row({-2, -2})},
        {"[1 2]*[3;4]", num(11)},
        {"[1;2]*[3 4]", mat(2, 2, {3, 6, 4, 8})},
        {"[1 2;3 4]*[1;1]", mat(2, 1, {3, 7})},
        {"2*[1 2]", row({2, 4})},
        {"[1 2].*[3 4]", row({3, 8})},
        {"[2 4]/2", row({1, 2})},
        {"2\\[2 4]", row({1, 2})},
        {"[1 2]./[2 4]", row({0.5, 0.5})},
        {"[1 2].\\[2 4]", row({2, 2})},
        {"[1 2].^2", row({1, 4})},
        {"2.^[1 2]", row({2, 4})},
        {"[1 2 3]'", mat(3, 1, {1, 2, 3})},
        {"[1 2;3 4]'", mat(2, 2, {1, 2, 3, 4})},
        {"[1 -2]", row({1, -2})},
        {"[1 - 2]", num(-1)},
        {"[1 -2 + 3]", row({1, 1})},
        {"[1 2; 3 4]", mat(2, 2, {1, 3, 2, 4})},
        {"[[1 2]; [3 4]]", mat(2, 2, {1, 3, 2, 4})},
        {"[[] 1 []]", num(1)},
        {"[]", Value::empty()},
        {"[1 2]'+[3 4]'", mat(2, 1, {4, 6})},
        {"[[1 2]' [3 4]']", mat(2, 2, {1, 2, 3, 4})},
        {"[1 (2)]", row({1, 2})},
        {"[] + 1", Value::empty()},
        {"(-8)^(1/3)", num(kNaN)},
        {"0^0", num(1)},
        {"1/0", num(kInf)},
        {"-1/0", num(-kInf)},
        {"0/0", num(kNaN)},
        {"[1 2] == [1 3]", row({1, 0})},
        {"[1 2] ~= [1 3]", row({0, 1})},
        {"NaN == NaN", num(0)},
        {"NaN ~= NaN", num(1)},
        {"[0 1 2] & [1 1 0]", row({0, 1, 0})},
        {"[0 1 0] | [0 0 2]", row({0, 1, 1})},
        {"~[0 3]", row({1, 0})},
        {"1 && 2", num(1)},
        {"0 || 0", num(0)},
        {"0 && undefined_name", num(0)},
        {"1 || undefined_name", num(1)},
        {"+'a'", num(97)},
        {"-'a'", num(-97)},
        {"'a'+1", num(98)},
        {"'ab'=='ab'", row({1, 1})},
    });
}

// A doubled quote inside a text stands for one quote, whereas a quote after a closing parenthesis
// transposes. A number joined to a text becomes the character with that code, so [65 'a'] is 'Aa'.
// The rows 'ab' and 'cd' are expected as "acbd" because characters are stored by columns as well.
TEST_F(EvaluatorTest, TextsAndCharacters) {
    expectValues({
        {"'abc'", Value::text("abc")},
        {"''", Value::text("")},
        {"'it''s'", Value::text("it's")},
        {"['a' 'b']", Value::text("ab")},
        {"['ab';'cd']", Value::charMatrix(2, 2, "acbd")},
        {"[65 'a']", Value::text("Aa")},
        {"('ab')'", Value::charMatrix(2, 1, "ab")},
        {"'a':'e'", Value::text("abcde")},
    });
}

// A range that cannot move from start to end is 1x0, not 0x0; this covers a zero step, a step in
// the wrong direction, a NaN bound and an empty bound. The start is kept even if the first step
// already passes the end, so 0:1:0.5 is 0 and 1:Inf:5 is 1.
TEST_F(EvaluatorTest, Ranges) {
    expectValues({
        {"1:3", row({1, 2, 3})},
        {"0:0.25:1", row({0, 0.25, 0.5, 0.75, 1})},
        {"3:-1:1", row({3, 2, 1})},
        {"5:1", Value::zeros(1, 0)},
        {"1:0:5", Value::zeros(1, 0)},
        {"1:-1:5", Value::zeros(1, 0)},
        {"1:NaN", Value::zeros(1, 0)},
        {"[]:3", Value::zeros(1, 0)},
        {"1:1", num(1)},
        {"0:1:0.5", num(0)},
        {"1:Inf:5", num(1)},
    });
    // Adding 0.01 a hundred times drifts away from 1, so the exact values below demand that
    // elements are not built by a running sum. Positions count from 1: element 51 is 50 steps from
    // the start, which is 0.5.
    const Value r = eval("0:0.01:1");
    EXPECT_EQ(r.numel(), 101u);
    EXPECT_EQ(r.number(101), 1.0);
    EXPECT_EQ(r.number(51), 0.5);
}

// Halves round away from zero. mod follows the sign of the divisor and rem that of the dividend:
// mod(-1, 3) is -1 - 3*floor(-1/3) = 2, while rem(-1, 3) is -1; with a divisor of 0, mod gives
// back the dividend and rem gives NaN. Reductions run down the columns unless the input is a
// single row, and max and min skip NaN while there is another number. Empty input gives the
// neutral element for sum, prod, any and all, but [] for max and NaN for mean.
TEST_F(EvaluatorTest, Builtins) {
    expectValues({
        {"exp(0)", num(1)},
        {"log(exp(2))", num(2)},
        {"log(0)", num(-kInf)},
        {"log(-1)", num(kNaN)},
        {"sqrt(-1)", num(kNaN)},
        {"sqrt([4 9])", row({2, 3})},
        {"log10(1000)", num(3)},
        {"log2(8)", num(3)},
        {"abs([-1 2])", row({1, 2})},
        {"sign([-3 0 2])", row({-1, 0, 1})},
        {"floor(-2.5)", num(-3)},
        {"ceil(-2.5)", num(-2)},
        {"round(2.5)", num(3)},
        {"round(-2.5)", num(-3)},
        {"fix(-2.5)", num(-2)},
        {"asin(2)", num(kNaN)},
        {"atan2(1, 1)", num(std::atan2(1.0, 1.0))},
        {"mod(-1, 3)", num(2)},
        {"mod(5, 0)", num(5)},
        {"mod(5, -3)", num(-1)},
        {"rem(-1, 3)", num(-1)},
        {"rem(5, 0)", num(kNaN)},
        {"max([1 5 3])", num(5)},
        {"min([4 2 8])", num(2)},
        {"max([1 NaN 3])", num(3)},
        {"max([NaN NaN])", num(kNaN)},
        {"max([1 2; 5 0])", row({5, 2})},
        {"max([1 2 3]')", num(3)},
        {"min(4, [1 5])", row({1, 4})},
        {"max(NaN, 2)", num(2)},
        {"max([])", Value::empty()},
        {"sum([1 2 3])", num(6)},
        {"sum([1 2; 3 4])", row({4, 6})},
        {"sum([1 2; 3 4], 2)", mat(2, 1, {3, 7})},
        {"sum([])", num(0)},
        {"sum(zeros(0, 3))", row({0, 0, 0})},
        {"prod([1 2 3 4])", num(24)},
        {"prod([])", num(1)},
        {"cumsum([1 2 3])", row({1, 3, 6})},
        {"cumsum([1 2; 3 4])", mat(2, 2, {1, 4, 2, 6})},
        {"mean([1 2 3 4])", num(2.5)},
        {"mean([])", num(kNaN)},
        {"any([0 0 1])", num(1)},
        {"any([0 NaN])", num(0)},
        {"any([])", num(0)},
        {"all([1 0])", num(0)},
        {"all([])", num(1)},
        {"ones(2, 3)", mat(2, 3, {1, 1, 1, 1, 1, 1})},
        {"ones(2)", mat(2, 2, {1, 1, 1, 1})},
        {"ones([1 2])", row({1, 1})},
        {"ones", num(1)},
        {"zeros(1, 0)", Value::zeros(1, 0)},
        {"zeros(0)", Value::empty()},
        {"Inf(1, 2)", row({kInf, kInf})},
        {"nan", num(kNaN)},
        {"inf", num(kInf)},
        {"-Inf", num(-kInf)},
        {"pi", num(3.141592653589793)},
        {"eps", num(std::numeric_limits<double>::epsilon())},
        {"size(ones(2, 3))", row({2, 3})},
        {"size(ones(2, 3), 2)", num(3)},
        {"size(ones(2, 3), 3)", num(1)},
        {"length('abc')", num(3)},
        {"length(zeros(3, 0))", num(0)},
        {"length(ones(2, 5))", num(5)},
        {"numel(ones(2, 5))", num(10)},
        {"isempty([])", num(1)},
        {"isempty('a')", num(0)},
        {"isnumeric(1)", num(1)},
        {"isnumeric('a')", num(0)},
        {"ischar('a')", num(1)},
        {"isletter('a1_B')", row({1, 0, 0, 1})},
        {"isletter(5)", num(0)},
        {"strcmp('ab', 'ab')", num(1)},
        {"strcmp('ab', 'abc')", num(0)},
        {"strcmp('1', 1)", num(0)},
        {"num2str(150)", Value::text("150")},
        {"num2str(1/3, 15)", Value::text("0.333333333333333")},
        {"num2str('x')", Value::text("x")},
        {"str2num('1 2')", row({1, 2})},
        {"str2num('abc')", Value::empty()},
    });
    // Two outputs of max and size through the function-call interface.
    const Outputs m = evaluator.callFunction("max", {row({3, 9, 9, 1})}, 2, Reach::Formula);
    // The count is asserted, not just expected, because the next line indexes the outputs and
    // would read past the end of a shorter list.
    ASSERT_EQ(m.size(), 2u);
    // The largest number, 9, stands at positions 2 and 3; the second output is the first of them,
    // counted from 1.
    EXPECT_TRUE(same(m[1], num(2)));
    const Outputs s = evaluator.callFunction("size", {Value::zeros(2, 5)}, 3, Reach::Formula);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_TRUE(same(s[0], num(2)));
    EXPECT_TRUE(same(s[1], num(5)));
    // An array has two dimensions, so an output asked for beyond them is 1.
    EXPECT_TRUE(same(s[2], num(1)));
}

// The answer takes the shape of the cell, a row of three here. Compared with an empty array
// instead, strcmp gives a single 0 and not an empty result, so the answer can still serve as a
// condition.
TEST_F(EvaluatorTest, StrcmpWithCellsGivesOneAnswerPerElement) {
    const Value names = Value::textCell({"x", "P1", "x"});
    const Outputs r = evaluator.callFunction("strcmp", {Value::text("x"), names}, 1, Reach::Formula);
    EXPECT_TRUE(same(r[0], row({1, 0, 1})));
    const Outputs none =
        evaluator.callFunction("strcmp", {Value::text("x"), Value::empty()}, 1, Reach::Formula);
    EXPECT_TRUE(same(none[0], num(0)));
}

// Each text goes wrong in one way, and the message must name the cause. Columns are counted from
// 1. Size limits are checked on the result and not just on the operands: ones(1e5, 1) * ones(1,
// 1e5) has two small factors but would make 10^10 elements. The limit of 33554432 elements is
// 2^25. In 'ab'' the last two quotes are read as one quote within the text, which therefore never
// ends. 1 && foo is the counterpart of 0 && undefined_name: here the right side is needed, so the
// name is looked up.
TEST_F(EvaluatorTest, Failures) {
    expectFailures({
        {"", "no expression"},
        {"  ;", "no expression"},
        {"(1+2", "')' expected (to close '(' at column 1)"},
        {"0+", "an operand expected"},
        {"1+", "an operand expected"},
        {"foo", "Undefined function or variable 'foo'."},
        {"foo(1)", "Undefined function or variable 'foo'."},
        {"1 && foo", "Undefined function or variable 'foo'."},
        {"[1 2]+[1 2 3]", "Matrix dimensions must agree for '+': 1x2 and 1x3."},
        {"'abc'==[1 2]", "Matrix dimensions must agree for '=='"},
        {"[1 2]*[3 4]", "Inner matrix dimensions must agree for '*': 1x2 times 1x2."},
        {"[1 2]/[1 2]", "'/' needs a single number as divisor"},
        {"[1 2]\\[1 2]", "'\\' needs a single number as divisor"},
        {"[1 2; 3 4]^2", "'^' needs single numbers"},
        {"2^[1 2]", "'^' needs single numbers"},
        {"[1 2; 3]", "Vertical dimensions mismatch"},
        {"[[1;2] 3]", "Horizontal dimensions mismatch"},
        {"NaN & 1", "NaN cannot be converted to a logical value"},
        {"~NaN", "NaN cannot be converted to a logical value"},
        {"[1 2] && 1", "Operands of '&&' must be single numbers"},
        {"NaN || 1", "NaN cannot be converted"},
        {"exp()", "Not enough input arguments for 'exp'"},
        {"exp(1, 2)", "Too many input arguments for 'exp'"},
        {"pi(1)", "Too many input arguments for 'pi'"},
        {"ones(1.5, 2)", "must be a whole number, not 1.5"},
        {"ones(NaN)", "whole number"},
        {"ones(1e6, 1e6)", "The array of 1000000x1000000 elements that 'ones' would make is too "
                           "large: one operation may make at most 33554432 elements."},
        {"zeros(1, Inf)", "whole number"},
        {"1:Inf", "The array of 1xInf elements that ':' would make is too large"},
        {"-Inf:0", "The array of 1xInf elements that ':' would make is too large"},
        {"1:1e12", "The array of 1x1000000000000 elements that ':' would make is too large"},
        {"ones(1e5, 1) * ones(1, 1e5)",
         "The array of 100000x100000 elements that '*' would make is too large"},
        {"num2str(1, 0)", "precision"},
        {"num2str(1, '%g')", "not a format text"},
        {"size(1, 0)", "dimension"},
        {"[300 'a']", "cannot be joined to a text"},
        {"x = 1", "Assignments are not supported"},
        {"'ab''", "Unterminated text"},
        {"str2num(5)", "'str2num' takes a text"},
    });
}

TEST_F(EvaluatorTest, LimitsGiveErrorsNotCrashes) {
    // Far deeper than the 150 levels accepted below; a parser that recursed without a limit could
    // exhaust the stack on such texts, and that would end the process instead of throwing.
    const std::size_t deep = 10'000;
    const std::string texts[] = {
        std::string(deep, '(') + "1" + std::string(deep, ')'),
        std::string(deep, '[') + "1" + std::string(deep, ']'),
        std::string(deep, '-') + "1",
        std::string(1'000'000, '1'),
        "1" + std::string(deep, '\''),
    };
    for (const std::string& text : texts) {
        // The same text goes through three entries with two ways to fail: evaluate and execute
        // throw, while str2num turns the error into an empty array.
        EXPECT_THROW(eval(text), RuntimeError);
        EXPECT_THROW(evaluator.execute(text, Reach::Command), RuntimeError);
        EXPECT_TRUE(same(evaluator.str2num(text), Value::empty()));
    }
    // The deepest accepted nesting evaluates.
    const std::string ok = std::string(150, '(') + "1" + std::string(150, ')');
    // Lowering the nesting limit below 150 parentheses breaks this line, so it guards the lower
    // side of the limit as the texts above guard the upper side.
    EXPECT_TRUE(same(eval(ok), num(1)));
    // A chain is bounded by the length of the text alone.
    std::string chain = "1";
    while (chain.size() + 2 <= expr::kMaxTextLength) chain += "+1";
    // Each "+1" adds two characters and one to the sum, so a chain of length n adds up to (n + 1)
    // / 2: "1+1+1" has 5 characters and gives 3.
    EXPECT_TRUE(same(eval(chain), num(static_cast<double>(chain.size() + 1) / 2)));
    // The loop stopped because two more characters would pass the maximum length, so this text is
    // just over it.
    EXPECT_THROW(eval(chain + "+1"), RuntimeError);
}

// Memory that the machine refuses is a RuntimeError. The address-space limit cannot be used
// under AddressSanitizer, which reserves its shadow memory up front.
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(EvaluatorTest, OutOfMemoryIsARuntimeError) {
    // The address-space limit applies to a whole process and would starve the tests that follow,
    // so only a child process gets it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 512u << 20 is 512 MiB, or 536870912 bytes, for both the soft and the hard limit.
        const rlimit limit{512u << 20, 512u << 20};
        setrlimit(RLIMIT_AS, &limit);
        // 5792 is the largest side that the evaluator's own limit allows: 5792^2 is 33547264
        // elements, just below 33554432. At 8 bytes each, the two operands alone nearly fill the
        // 512 MiB, so memory runs out before the sum is finished.
        try {
            // Three arrays of 268 MB at once, each within the evaluator's own limit.
            eval("sum(sum(ones(5792) + ones(5792)))");
        } catch (const RuntimeError& e) {
            // The exit code carries the verdict to the parent: 0 for the right message at the
            // start of the text, 2 for another RuntimeError, 3 for another exception and 1 for no
            // exception. _exit is used so that the child neither runs the parent's exit handlers
            // nor writes its copied output buffers a second time.
            _exit(std::string(e.what()).find("Out of memory") == 0 ? 0 : 2);
        } catch (...) {
            _exit(3);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to hold before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// The text is read as if it stood between brackets, so blanks, commas and semicolons separate
// elements: "1 -1" is a row of two, "1 - 1" is 0. It must still be complete by itself: "1] + [2"
// gives [] although [1] + [2] would be a valid expression. Texts that cannot be evaluated give []
// and no error.
TEST_F(EvaluatorTest, Str2num) {
    const std::vector<std::pair<const char*, Value>> cases = {
        {"", Value::empty()},
        {"   ", Value::empty()},
        {"abc", Value::empty()},
        {"1+*2", Value::empty()},
        {"((", Value::empty()},
        {"'", Value::empty()},
        {"1] + [2", Value::empty()},
        {"1 2 3", row({1, 2, 3})},
        {"2*50", num(100)},
        {"1/3*ones(1,3)", row({1.0 / 3, 1.0 / 3, 1.0 / 3})},
        {"[1 -1]", row({1, -1})},
        {"1 -1", row({1, -1})},
        {"1 - 1", num(0)},
        {"0.5 0.5", row({0.5, 0.5})},
        {"1 0", row({1, 0})},
        {"1;2", mat(2, 1, {1, 2})},
        {"1,2", row({1, 2})},
        {"NaN", num(kNaN)},
        {"-Inf", num(-kInf)},
        {" 3 ", num(3)},
        {"1e-3", num(1e-3)},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(same(evaluator.str2num(text), expected));
    }
}

// Names come back once each and sorted by character code, so capitals precede small letters and
// P10 precedes P2. The name of a called function counts unless it is a builtin. Letters within a
// number such as 1E-3 or within a quoted text do not count, even if the text is never closed.
// Unlike evaluation, the scan does not fail on broken input: "2x" gives x and "a#b" gives both
// names.
TEST(Symvar, IdentifiersThatAreNotBuiltins) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"exp(-x)+P1*y", {"P1", "x", "y"}},
        {"xP1", {"xP1"}},
        {"x*x+x", {"x"}},
        {"2*x", {"x"}},
        {"2x", {"x"}},
        {"pi*r^2", {"r"}},
        {"sin(t)+Inf+NaN+eps", {"t"}},
        {"'abc'+d", {"d"}},
        {"y'+x'", {"x", "y"}},
        {"f(x)", {"f", "x"}},
        {"1e5+1E-3", {}},
        {"", {}},
        {"3.5", {}},
        {"P10*P2", {"P10", "P2"}},
        {"x_1+b", {"b", "x_1"}},
        {"'unterminated x", {}},
        {"a#b", {"a", "b"}},
        {"(y<=x)", {"x", "y"}},
    };
    for (const auto& [text, names] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(symvar(text), names);
    }
}

TEST(Builtins, NamesAreKnown) {
    for (const char* name : {"exp", "log", "log10", "log2", "sqrt", "abs", "sign", "sin", "cos",
                             "tan", "asin", "acos", "atan", "atan2", "sinh", "cosh", "tanh",
                             "floor", "ceil", "round", "fix", "mod", "rem", "min", "max", "sum",
                             "prod", "cumsum", "mean", "ones", "zeros", "length", "numel", "size",
                             "isempty", "any", "all", "pi", "eps", "Inf", "inf", "NaN", "nan",
                             "isletter", "strcmp", "num2str", "str2num", "isnumeric", "ischar"}) {
        EXPECT_TRUE(isBuiltinName(name)) << name;
    }
    // Names are case-sensitive, so Exp and PI are unknown although exp and pi are known. set and
    // errordlg are not builtins either; in the context tests they exist only because the tables
    // define them.
    for (const char* name : {"x", "P1", "Exp", "PI", "set", "errordlg", "MyInline", ""}) {
        EXPECT_FALSE(isBuiltinName(name)) << name;
    }
}

// A program table with one pure entry and command entries, seen from both contexts.
class ContextTest : public EvaluatorTest {
protected:
    // The command bodies capture the fixture and append to its log, together with the number of
    // outputs they were asked for. The entries are spread over both tables, so lookups have to
    // search the two of them.
    void SetUp() override {
        program.add(entry("twice", 1, 1, Reach::Formula, [](const Args& a, int) {
            return Outputs{Value::scalar(2 * a[0].scalarValue())};
        }));
        program.add(entry("Save_Population_Data", 1, 0, Reach::Command, [this](const Args&, int n) {
            log << "Save_Population_Data/" << n << ";";
            return Outputs{};
        }));
        // Declares one output but returns none, which lets the tests reach the case of a call that
        // breaks its own declaration.
        program.add(entry("silent", 0, 1, Reach::Formula, [](const Args&, int) {
            return Outputs{};
        }));
        platform.add(entry("errordlg", 1, 1, Reach::Command, [this](const Args& a, int n) {
            log << "errordlg(" << a[0].text() << ")/" << n << ";";
            return Outputs{Value::scalar(7)};
        }));
        // With -1 declared inputs the call is not held to a fixed count; the tests pass three.
        platform.add(entry("set", -1, 0, Reach::Command, [this](const Args& a, int n) {
            log << "set(" << a[0].scalarValue() << "," << a.count() << " inputs)/" << n << ";";
            return Outputs{};
        }));
    }

    static FunctionEntry entry(std::string name, int inputs, int outputs, Reach reach, Body body) {
        FunctionEntry e;
        e.name = std::move(name);
        e.declaredInputs = inputs;
        e.declaredOutputs = outputs;
        e.reach = reach;
        e.body = std::move(body);
        return e;
    }

    // Records commands in the order they ran. An empty log therefore proves that none ran, and
    // tests with several steps clear it in between.
    std::ostringstream log;
};

// In a formula a command entry is reported with the same message as a name that does not exist.
// str2num takes no context argument and behaves like a formula: it reaches twice but not errordlg.
// The empty log at the end shows that the refused commands did not run.
TEST_F(ContextTest, FormulaContextReachesOnlyPureEntries) {
    EXPECT_TRUE(same(eval("twice(3)+1"), num(7)));
    EXPECT_TRUE(same(evaluator.str2num("twice(1) 5"), row({2, 5})));
    expectFailures({
        {"errordlg('x')", "Undefined function or variable 'errordlg'."},
        {"set(1,'a',2)", "Undefined function or variable 'set'."},
        {"Save_Population_Data('x')", "Undefined function or variable 'Save_Population_Data'."},
    });
    EXPECT_TRUE(same(evaluator.str2num("errordlg('x')"), Value::empty()));
    EXPECT_THROW(evaluator.execute("Save_Population_Data('x')", Reach::Formula), RuntimeError);
    EXPECT_EQ(log.str(), "");
}

TEST_F(ContextTest, CommandContextReachesEveryEntryWithTheRequestedOutputs) {
    evaluator.execute("set(errordlg('m'),'Color','Red')", Reach::Command);
    // The inner call runs first and is asked for one output, since its 7 becomes the first input
    // of set. The outer call is the statement itself and is asked for none.
    EXPECT_EQ(log.str(), "errordlg(m)/1;set(7,3 inputs)/0;");
    log.str("");
    evaluator.execute("Save_Population_Data('x');", Reach::Command);
    EXPECT_EQ(log.str(), "Save_Population_Data/0;");
    log.str("");
    // Evaluated for its value rather than executed as a statement, even an outermost call is asked
    // for one output.
    EXPECT_TRUE(same(eval("errordlg('x')", Reach::Command), num(7)));
    EXPECT_EQ(log.str(), "errordlg(x)/1;");
    EXPECT_TRUE(same(eval("twice(2)", Reach::Command), num(4)));
    // A statement's value is discarded and nothing is displayed.
    evaluator.execute("twice(2)", Reach::Command);
    evaluator.execute("1+1", Reach::Command);
    // An empty statement is accepted here, while evaluate rejects an empty text with "no
    // expression".
    evaluator.execute("", Reach::Command);
    EXPECT_EQ(out.str(), "");
}

TEST_F(ContextTest, CallsThatMustGiveAValue) {
    // set declares no output: asked for one, its entry point refuses.
    expectFailures({{"set(1,'a',2)", "declared number of outputs (0)"}}, Reach::Command);
    expectFailures({
        {"silent", "The call of 'silent' did not return a value."},
        {"1 + silent()", "did not return a value"},
        {"twice(silent)", "did not return a value"},
        {"twice(1, 2)", "declared number of inputs (1)"},
    });
    // As a whole statement the call needs no value, so returning none is fine; as an operand, on
    // the next line, it is an error.
    EXPECT_NO_THROW(evaluator.execute("silent", Reach::Formula));
    EXPECT_THROW(evaluator.execute("1 + silent", Reach::Formula), RuntimeError);
}

// A call that the function cannot take is refused before any of its inputs is evaluated: pi
// with 28 inputs of 2^25 numbers each makes none of them, and an input of a command that would
// act does not act.
TEST_F(ContextTest, CallsAreJudgedBeforeTheirInputs) {
    // The first input is written here and the loop starts at 1, which makes 28 in total. The
    // string must not change while the table below holds its c_str().
    std::string manyInputs = "pi(1:2^25";
    for (int k = 1; k < 28; ++k) manyInputs += ",1:2^25";
    manyInputs += ")";
    expectFailures({
        {"pi(nosuchname)", "Too many input arguments for 'pi': it takes at most 0, got 1."},
        {"atan2(nosuchname)", "Not enough input arguments for 'atan2': it needs 2, got 1."},
        {"nosuchfunction(nosuchname)", "Undefined function or variable 'nosuchfunction'."},
        {"twice(1, nosuchname)", "declared number of inputs (1)"},
        {manyInputs.c_str(), "Too many input arguments for 'pi': it takes at most 0, got 28."},
    });
    {
        // The budget lives for this block only, and the work is read while it is still in force.
        // The bound of 1e5 is far below the 33554432 numbers of a single input.
        const expr::EvaluationBudget budget;
        EXPECT_THROW(eval(manyInputs), RuntimeError);
        EXPECT_LT(expr::workTaken(), 1e5);
    }
    // Save_Population_Data declares no output but is asked for one as an input of set, so it is
    // refused before errordlg('x') gets its turn. The log stays empty.
    EXPECT_THROW(evaluator.execute("set(Save_Population_Data(errordlg('x')))", Reach::Command),
                 RuntimeError);
    EXPECT_EQ(log.str(), "");
}

// The parts of [ ] are judged as they come: the first part that does not fit ends the
// evaluation, and the parts after it are not evaluated.
TEST_F(EvaluatorTest, BracketsJudgeEachPartAsItComes) {
    // nosuchname works as a tripwire: placed after the misfit, it would change the message if it
    // were evaluated, and placed before it, it has to be the error reported. [] and '' fit beside
    // anything and do not hide the mismatch between their neighbours. In the last row 2^24 + 2^24
    // + 1 is 33554433, one element over the limit.
    expectFailures({
        {"[ones(2) ones(3) nosuchname]",
         "Horizontal dimensions mismatch in [ ]: 2x2 double beside 3x3 double."},
        {"[ones(2), [], '', ones(3), nosuchname]",
         "Horizontal dimensions mismatch in [ ]: 2x2 double beside 3x3 double."},
        {"[ones(1,3); ones(1,2); nosuchname]",
         "Vertical dimensions mismatch in [ ]: 1x3 double above 1x2 double."},
        {"[1 2; 3 nosuchname 4; nosuchname]", "Undefined function or variable 'nosuchname'."},
        {"[nosuchname ones(2) ones(3)]", "Undefined function or variable 'nosuchname'."},
        {"[ones(1,2^24) ones(1,2^24+1) nosuchname]",
         "The array of 1x33554433 elements that '[ ]' would make is too large"},
    });
}

}  // namespace
}  // namespace qm

// The operations on whole arrays that a typed formula can reach: the matrix product with its
// bound on work, the sizes that ones, zeros, Inf and NaN take, and num2str of arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/expr/builtins.h"
#include "runtime/expr/evaluator.h"
#include "runtime/expr/number_text.h"
#include "runtime/expr/operations.h"
#include "support/evaluation.h"

namespace qm::expr {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class ArrayBuiltins : public ::testing::Test {
protected:
    ArrayBuiltins() : evaluator({}, out) {}

    Value eval(std::string_view text) const { return evaluator.evaluate(text, Reach::Formula); }

    // The message of the text's failure, or "" when it evaluates.
    std::string failure(std::string_view text) const {
        return qm::testing::failureOf(evaluator, text);
    }

    std::ostringstream out;
    Evaluator evaluator;
};

// --- matrix product -----------------------------------------------------------------------------

Value product(const Value& a, const Value& b) { return binaryOp(BinaryOp::MatMul, a, b); }

// A rows x cols matrix of numbers from a seeded generator: mixed signs and magnitudes, so that
// the order of summation shows in the last bits.
Value randomMatrix(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> mantissa(-1, 1);
    std::uniform_int_distribution<int> exponent(-8, 8);
    std::vector<double> v(rows * cols);
    for (double& x : v) x = std::ldexp(mantissa(random), exponent(random));
    return Value::matrix(rows, cols, std::move(v));
}

// The reference: every inner product summed in order of k, with a bound on its rounding error
// (a sum of n products is within n * eps * sum |a_ik b_kj| of the exact value, for any order).
struct Reference {
    Value product;
    Value bound;
};

Reference naiveProduct(const Value& a, const Value& b) {
    const std::size_t m = a.rows(), n = a.cols(), p = b.cols();
    Reference r{Value::zeros(m, p), Value::zeros(m, p)};
    for (std::size_t i = 1; i <= m; ++i) {
        for (std::size_t j = 1; j <= p; ++j) {
            double sum = 0, magnitude = 0;
            for (std::size_t k = 1; k <= n; ++k) {
                sum += a.number(i, k) * b.number(k, j);
                magnitude += std::fabs(a.number(i, k) * b.number(k, j));
            }
            r.product.setNumber(i, j, sum);
            r.bound.setNumber(i, j, 2.0 * static_cast<double>(n) *
                                        std::numeric_limits<double>::epsilon() * magnitude);
        }
    }
    return r;
}

TEST_F(ArrayBuiltins, ProductAgreesWithTheNaiveSumOnAwkwardShapes) {
    const struct {
        std::size_t m, n, p;
    } shapes[] = {{0, 3, 2}, {2, 0, 3}, {3, 2, 0},  {0, 0, 0},     {1, 1, 1},   {1, 200, 1},
                  {200, 1, 200}, {1, 57, 33}, {33, 57, 1}, {3, 5, 7}, {7, 5, 3}, {65, 129, 31},
                  {300, 17, 2}};
    unsigned seed = 1;
    for (const auto& s : shapes) {
        SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n) + " times " +
                     std::to_string(s.n) + "x" + std::to_string(s.p));
        const Value a = randomMatrix(s.m, s.n, seed++);
        const Value b = randomMatrix(s.n, s.p, seed++);
        const Value got = product(a, b);
        const Reference want = naiveProduct(a, b);
        ASSERT_EQ(got.rows(), s.m);
        ASSERT_EQ(got.cols(), s.p);
        for (std::size_t k = 1; k <= got.numel(); ++k) {
            EXPECT_LE(std::fabs(got.number(k) - want.product.number(k)), want.bound.number(k))
                << "element " << k;
        }
        // The same operands give the same bits again.
        EXPECT_EQ(product(a, b), got);
    }
}

TEST_F(ArrayBuiltins, ProductOfWholeNumbersAndSpecialValues) {
    const struct {
        const char* text;
        Value expected;
    } cases[] = {
        {"[1 2 3]*[4;5;6]", Value::scalar(32)},
        {"[1;2]*[3 4]", Value::matrix(2, 2, {3, 6, 4, 8})},
        {"[1 2;3 4]*[5 6;7 8]", Value::matrix(2, 2, {19, 43, 22, 50})},
        {"ones(2,0)*ones(0,3)", Value::zeros(2, 3)},
        {"zeros(0,4)*ones(4,2)", Value::zeros(0, 2)},
        {"'ab'*[1;1]", Value::scalar(195)},
        {"[1 -1]*[1e308;1e308]", Value::scalar(0)},
        {"[1 1]*[1e308;1e308]", Value::scalar(kInf)},
        {"[Inf 1]*[1;1]", Value::scalar(kInf)},
        {"[-Inf 1]*[1;1]", Value::scalar(-kInf)},
        {"1+sum(sum(ones(3,4)*ones(4,5)))", Value::scalar(61)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(eval(c.text), c.expected);
    }
    // NaN spreads, and so does Inf times 0.
    for (const char* text : {"[NaN 1]*[1;1]", "[Inf 1]*[0;1]", "[1 2]*[NaN 1;1 1]"}) {
        const Value v = eval(text);
        ASSERT_GE(v.numel(), 1u) << text;
        EXPECT_TRUE(std::isnan(v.number(1))) << text;
    }
}

TEST_F(ArrayBuiltins, ProductBeyondTheWorkBoundIsRefusedBeforeItStarts) {
    EXPECT_EQ(failure("ones(5000)*ones(5000)"),
              "The matrix product 5000x5000 times 5000x5000 is too large: it takes "
              "125000000000 multiplications, and one operation may take at most 10000000000.");
    // Just above the bound, on operands that are cheap to make, and with a result that would
    // fit the element limit.
    EXPECT_NE(failure("ones(11585,75)*ones(75,11585)").find("is too large"), std::string::npos);
    // The limit on elements still speaks for a product within the bound on work whose result
    // would not fit.
    EXPECT_EQ(failure("ones(1e5,1)*ones(1,1e5)"),
              "The array of 100000x100000 elements that '*' would make is too large: one "
              "operation may make at most 33554432 elements.");
    EXPECT_EQ(productWork(5000, 5000, 5000), 1.25e11);
    EXPECT_GT(productWork(5000, 5000, 5000), kMaxProductWork);
    EXPECT_LT(productWork(2000, 2000, 2000), kMaxProductWork);
}

// The product at the bound itself is computed.
TEST_F(ArrayBuiltins, ProductAtTheWorkBoundIsComputed) {
    EXPECT_EQ(productWork(1000, 10000, 1000), kMaxProductWork);
    EXPECT_EQ(eval("sum(sum(ones(1000,10000)*ones(10000,1000)))"), Value::scalar(1e10));
}

// --- sizes --------------------------------------------------------------------------------------

// Every built-in that takes a size, in every form it takes one: a negative whole number counts
// as 0, other numbers that are not whole (and NaN and Inf) are refused.
TEST_F(ArrayBuiltins, SizesOfEveryBuiltinThatTakesOne) {
    const struct {
        const char* size;
        int counts;  // -1: refused
    } sizes[] = {{"2", 2},      {"0", 0},      {"-0", 0},   {"-1", 0},     {"-3", 0},
                 {"-1e300", 0}, {"2.5", -1},   {"-0.5", -1}, {"NaN", -1}, {"Inf", -1},
                 {"-Inf", -1},  {"'a'-96", 1}};
    const struct {
        const char* name;
        double fill;
    } builtins[] = {{"ones", 1}, {"zeros", 0}, {"Inf", kInf}, {"inf", kInf}, {"NaN", kNaN},
                    {"nan", kNaN}};
    for (const auto& b : builtins) {
        for (const auto& s : sizes) {
            const std::string size = s.size;
            const struct {
                std::string text;
                int rows, cols;
            } forms[] = {{"(" + size + ")", s.counts, s.counts},
                         {"(" + size + ",3)", s.counts, 3},
                         {"(3," + size + ")", 3, s.counts},
                         {"([" + size + " 3])", s.counts, 3},
                         {"([3 " + size + "])", 3, s.counts}};
            for (const auto& f : forms) {
                const std::string text = b.name + f.text;
                SCOPED_TRACE(text);
                if (s.counts < 0) {
                    EXPECT_NE(failure(text).find("must be a whole number, not"), std::string::npos)
                        << failure(text);
                    continue;
                }
                const Value v = eval(text);
                EXPECT_EQ(v.rows(), static_cast<std::size_t>(f.rows));
                EXPECT_EQ(v.cols(), static_cast<std::size_t>(f.cols));
                for (double x : v.numbers()) {
                    EXPECT_TRUE(x == b.fill || (std::isnan(x) && std::isnan(b.fill)));
                }
            }
        }
    }
}

TEST_F(ArrayBuiltins, EmptyArraysOfNegativeSizeEnterFormulas) {
    EXPECT_EQ(eval("1+sum(ones(1,-1))"), Value::scalar(1));
    EXPECT_EQ(eval("sum(zeros(-2))"), Value::scalar(0));
    EXPECT_EQ(eval("size(ones(-2,3))"), Value::row({0, 3}));
    EXPECT_EQ(eval("ones(1,-1)*ones(-1,2)"), Value::zeros(1, 2));
    EXPECT_EQ(failure("ones(2,3,4)"),
              "Too many input arguments for 'ones': it takes at most 2, got 3.");
    EXPECT_NE(failure("ones([1 2 3])").find("one number or a row of two"), std::string::npos);
    EXPECT_NE(failure("ones(ones(2),1)").find("single number"), std::string::npos);
}

// Three corners: a remainder of zero is +0, as x - floor(x/y)*y gives it; a size of 0 or less
// makes an array empty before any other size is judged; and a range whose ends lie too far apart
// for their difference to be a double still gives its few points.
TEST_F(ArrayBuiltins, ZeroRemaindersEmptySizesAndRangesOfHugeEnds) {
    const double big = std::numeric_limits<double>::max();
    const std::string max = "1.7976931348623157e308";
    const struct {
        std::string text;
        Value value;
    } cases[] = {
        {"1/mod(-4,2)", Value::scalar(kInf)},
        {"1/mod(4,-2)", Value::scalar(kInf)},
        {"1/mod(-0,2)", Value::scalar(kInf)},
        {"1/mod(-6,-3)", Value::scalar(kInf)},
        {"1/(-4-floor(-4/2)*2)", Value::scalar(kInf)},
        {"mod(-1,3)", Value::scalar(2)},
        {"1/mod(-0,0)", Value::scalar(-kInf)},  // mod(x, 0) is x itself
        {"ones(1e300,-1)", Value::zeros(0, 0)},
        {"zeros(-1,1e300)", Value::zeros(0, 0)},
        {"ones(NaN,0)", Value::zeros(0, 0)},
        {"ones(1.5,-2)", Value::zeros(0, 0)},
        {"ones([-Inf -1])", Value::zeros(0, 0)},
        {"size(NaN(3,-2))", Value::row({3, 0})},
        {"size(Inf([1e300 -1]))", Value::row({0, 0})},
        {"size(zeros(-1,4))", Value::row({0, 4})},
        {"-1e308:1e308:1e308", Value::row({-1e308, 0, 1e308})},
        {"1e308:-1e308:-1e308", Value::row({1e308, 0, -1e308})},
        {"-1e308:1.5e308:1e308", Value::row({-1e308, 5e307})},
        // Each point rounded once from its exact value, which long double holds here.
        {"-1.7e308:1.2e308:1.7e308",
         Value::row({-1.7e308, static_cast<double>(-1.7e308L + 1.2e308L),
                     static_cast<double>(static_cast<long double>(-1.7e308) +
                                         2 * static_cast<long double>(1.2e308))})},
        {"-" + max + ":" + max + ":" + max, Value::row({-big, 0, big})},
        {"numel(-1e308:1e303:1e308)", Value::scalar(200001)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eval(c.text), c.value) << c.text;
    }
    // The sizes that make an array are still judged.
    EXPECT_NE(failure("ones(1e300,1)").find("x1 elements that 'ones' would make is too large"),
              std::string::npos);
    EXPECT_EQ(failure("ones(NaN,2)"),
              "The number of rows of 'ones' must be a whole number, not NaN.");
    EXPECT_EQ(failure("ones(3,-Inf)"),
              "The number of columns of 'ones' must be a whole number, not -Inf.");
    EXPECT_NE(failure("-1e308:1e-300:1e308").find("that ':' would make is too large"),
              std::string::npos);
}

// --- num2str of arrays -------------------------------------------------------------------------

// The rows of a character matrix.
std::vector<std::string> rowsOf(const Value& v) {
    EXPECT_TRUE(v.isChar()) << describeShape(v);
    std::vector<std::string> rows;
    if (!v.isChar()) return rows;
    const auto chars = v.chars();
    for (std::size_t r = 0; r < v.rows(); ++r) {
        std::string row;
        for (std::size_t c = 0; c < v.cols(); ++c) row += chars[r + c * v.rows()];
        rows.push_back(row);
    }
    return rows;
}

TEST_F(ArrayBuiltins, Num2strOfArraysAsTheFieldsShowThem) {
    using Rows = std::vector<std::string>;
    const struct {
        const char* text;
        Rows rows;
    } cases[] = {
        // whole numbers: plain digits, two blanks between the widest columns
        {"num2str([1 2 3])", {"1  2  3"}},
        {"num2str([10 2 3])", {"10   2   3"}},
        {"num2str([-1 2 3])", {"-1   2   3"}},
        {"num2str([10 -1])", {"10  -1"}},
        {"num2str([1 2;30 4])", {" 1   2", "30   4"}},
        {"num2str([1;-20;300])", {"  1", "-20", "300"}},
        {"num2str([0 -0 1e10])", {"0            0  10000000000"}},
        {"num2str([1 NaN -Inf Inf])", {"1   NaN  -Inf   Inf"}},
        {"num2str([NaN NaN])", {"NaN  NaN"}},
        // numbers that are not whole: one number of digits for the whole array, from its
        // largest magnitude, trailing zeros left out
        {"num2str([pi 1 0.5])", {"3.1416       1     0.5"}},
        {"num2str([0.5 0.25])", {"0.5  0.25"}},
        {"num2str([pi; -0.5; 1e-5])", {"3.1416", "  -0.5", " 1e-05"}},
        {"num2str([1234.5678 0.001])", {"1234.5678      0.001"}},
        {"num2str([0.1 NaN -Inf])", {"0.1   NaN  -Inf"}},
        {"num2str([-0.125 0 -0])", {"-0.125       0       0"}},
        {"num2str([1e-20 2e-20])", {"1e-20  2e-20"}},
        {"num2str([12345.678 1])", {"12345.678          1"}},
        // with a precision, every element as num2str(v, p) writes it
        {"num2str([1/3 2/3], 15)", {"0.333333333333333  0.666666666666667"}},
        {"num2str([1 -0 1e300], 15)", {"1      -0  1e+300"}},
        // one element: num2str's own text
        {"num2str([2.5])", {"2.5"}},
        {"num2str(-7)", {"-7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rowsOf(eval(c.text)), c.rows);
    }
    EXPECT_EQ(eval("num2str(zeros(2,0))"), Value::text(""));
    EXPECT_EQ(eval("num2str('a b')"), Value::text("a b"));
    // A 1x1 array is the number: the same text as the scalar form, for every magnitude.
    for (double v : {0.0, -0.0, 1.0, -3.0, 0.1, 1e-300, 123.456, 1e20, 2.0 / 3, kNaN, -kInf}) {
        const Value one = Value::scalar(v);
        const TextMatrix m = num2strArray(one.numbers(), 1, 1);
        EXPECT_EQ(m.columnMajor, num2str(v)) << v;
        EXPECT_EQ(num2strArray(one.numbers(), 1, 1, 15).columnMajor, num2str(v, 15)) << v;
    }
}

TEST_F(ArrayBuiltins, Num2strRefusesWhatItCannotWriteInTime) {
    EXPECT_EQ(failure("num2str(ones(1, 2097153))"),
              "num2str writes at most 2097152 numbers at once, not the 1x2097153 array given.");
    EXPECT_EQ(eval("size(num2str(ones(1024, 2048)))"), Value::row({1024, 3 * 2048 - 2}));
    // Long texts: refused once they grow past the bound, and before the blanks between short
    // texts would pass it.
    const std::string tooLong = "num2str writes at most 33554432 characters at once; the text "
                                "of the 1x200000 array given would be longer.";
    EXPECT_EQ(failure("num2str(1e300*ones(1,200000))"), tooLong);
    EXPECT_EQ(failure("num2str([1e300 ones(1,199999)])"), tooLong);
    EXPECT_EQ(eval("size(num2str(1e300*ones(2,1000)))"), Value::row({2, 303 * 1000 - 2}));
    EXPECT_NE(failure("num2str([1 2], 0)").find("precision"), std::string::npos);
    const std::vector<Value> cell{Value::textCell({"a"})};
    EXPECT_THROW(callBuiltin("num2str", cell, 1), RuntimeError);
}

}  // namespace
}  // namespace qm::expr

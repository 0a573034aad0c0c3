// Operations on whole arrays as large arrays need them: transposes and concatenations that
// place every element where it belongs on shapes that do not fill whole blocks, reductions along
// rows that give the bits of the same reductions along columns, and the bound on the elements one
// operation of a formula may make.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/expr/builtins.h"
#include "runtime/expr/evaluator.h"
#include "runtime/expr/lexer.h"
#include "runtime/expr/operations.h"
#include "support/evaluation.h"

namespace qm::expr {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Shape {
    std::size_t rows;
    std::size_t cols;
};

// Empty, thin and square shapes, and shapes just beside a multiple of a block.
const std::vector<Shape> kShapes = {{0, 0},  {0, 5},   {5, 0},   {1, 1},   {1, 100},
                                    {100, 1}, {31, 33}, {32, 32}, {33, 65}, {97, 40}};

// Numbers that tell every element apart, with the values whose bits a sum or a copy may change:
// -0, NaN, infinities, and magnitudes far apart.
Value awkwardMatrix(std::size_t rows, std::size_t cols) {
    const double specials[] = {-0.0, kNaN, kInf, -kInf, 1e300, -1e-300, 0.0};
    std::vector<double> v(rows * cols);
    for (std::size_t k = 0; k < v.size(); ++k) {
        v[k] = k % 11 == 3 ? specials[(k / 11) % 7] : static_cast<double>(k) / 7 - 3;
    }
    return Value::matrix(rows, cols, std::move(v));
}

// Letters that tell every element apart within 26.
Value letterMatrix(std::size_t rows, std::size_t cols) {
    std::string chars(rows * cols, ' ');
    for (std::size_t k = 0; k < chars.size(); ++k) chars[k] = static_cast<char>('a' + k % 26);
    return Value::charMatrix(rows, cols, std::move(chars));
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The same class and shape, and the same bits in every element, or NaN in both: which NaN a sum
// of NaNs gives depends on the order in which the processor takes the operands.
::testing::AssertionResult sameBits(const Value& a, const Value& b) {
    if (a.kind() != b.kind() || a.rows() != b.rows() || a.cols() != b.cols()) {
        return ::testing::AssertionFailure()
               << describeShape(a) << " and " << describeShape(b) << " differ";
    }
    for (std::size_t k = 0; k < a.numel(); ++k) {
        const bool same =
            a.isChar() ? a.chars()[k] == b.chars()[k]
                       : bits(a.numbers()[k]) == bits(b.numbers()[k]) ||
                             (std::isnan(a.numbers()[k]) && std::isnan(b.numbers()[k]));
        if (!same) return ::testing::AssertionFailure() << "element " << k + 1 << " differs";
    }
    return ::testing::AssertionSuccess();
}

Value transposed(const Value& v) { return unaryOp(UnaryOp::Transpose, v); }

TEST(LargeArrays, TransposePutsEveryElementInItsPlace) {
    for (const Shape s : kShapes) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols));
        for (const Value& a : {awkwardMatrix(s.rows, s.cols), letterMatrix(s.rows, s.cols)}) {
            const Value t = transposed(a);
            ASSERT_EQ(t.kind(), a.kind());
            ASSERT_EQ(t.rows(), s.cols);
            ASSERT_EQ(t.cols(), s.rows);
            for (std::size_t r = 0; r < s.rows; ++r) {
                for (std::size_t c = 0; c < s.cols; ++c) {
                    const std::size_t from = r + c * s.rows;
                    const std::size_t to = c + r * s.cols;
                    if (a.isChar()) {
                        ASSERT_EQ(t.chars()[to], a.chars()[from]);
                    } else {
                        ASSERT_EQ(bits(t.numbers()[to]), bits(a.numbers()[from]));
                    }
                }
            }
            EXPECT_TRUE(sameBits(transposed(t), a));
        }
    }
}

// f(A, 2) is f(A', 1)' bit for bit: along the rows every slice still sees its elements in order.
// (max and min of two inputs work element by element; they reduce along the rows of a row.)
TEST(LargeArrays, ReductionsAlongRowsAgreeWithReductionsAlongColumns) {
    const Value two = Value::scalar(2);
    const Value one = Value::scalar(1);
    for (const Shape s : kShapes) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols));
        const Value a = awkwardMatrix(s.rows, s.cols);
        for (const char* name : {"sum", "prod", "mean", "cumsum", "any", "all"}) {
            SCOPED_TRACE(name);
            const Value alongRows = callBuiltin(name, std::vector<Value>{a, two}, 1).at(0);
            const Value alongColumns =
                callBuiltin(name, std::vector<Value>{transposed(a), one}, 1).at(0);
            EXPECT_TRUE(sameBits(alongRows, transposed(alongColumns)));
        }
    }
}

TEST(LargeArrays, ReductionsAlongRowsOfKnownNumbers) {
    std::ostringstream out;
    const Evaluator evaluator({}, out);
    const struct {
        const char* text;
        Value expected;
    } cases[] = {
        {"sum([1 2 3; 4 5 6], 2)", Value::column({6, 15})},
        {"cumsum([1 2 3; 4 5 6], 2)", Value::matrix(2, 3, {1, 4, 3, 9, 6, 15})},
        {"mean([1 2; 3 NaN], 2)", Value::column({1.5, kNaN})},
        {"any([0 0; 0 NaN; 0 2], 2)", Value::column({0, 0, 1})},
        {"all([1 NaN; 0 1], 2)", Value::column({1, 0})},
        {"max([1 NaN 3 3])", Value::scalar(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(sameBits(evaluator.evaluate(c.text, Reach::Formula), c.expected));
    }
    const Outputs m = callBuiltin("max", std::vector<Value>{Value::row({1, kNaN, 3, 3})}, 2);
    EXPECT_TRUE(sameBits(m[1], Value::scalar(3)));
    const Outputs none = callBuiltin("min", std::vector<Value>{Value::row({kNaN, kNaN})}, 2);
    EXPECT_TRUE(sameBits(none[0], Value::scalar(kNaN)));
    EXPECT_TRUE(sameBits(none[1], Value::scalar(1)));
}

// Parts of several sizes and both classes, side by side and one above the other.
TEST(LargeArrays, ConcatenationPutsEveryPartInItsPlace) {
    const Value a = awkwardMatrix(3, 2);
    const Value b = awkwardMatrix(3, 5);
    const Value letters = letterMatrix(3, 4);
    const Value joined = horzcat(std::vector<Value>{a, Value::empty(), b, a});
    ASSERT_EQ(joined.rows(), 3u);
    ASSERT_EQ(joined.cols(), 9u);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(bits(joined.numbers()[k]), bits(a.numbers()[k]));
        EXPECT_EQ(bits(joined.numbers()[21 + k]), bits(a.numbers()[k]));
    }
    for (std::size_t k = 0; k < 15; ++k) EXPECT_EQ(bits(joined.numbers()[6 + k]), bits(b.numbers()[k]));
    // One above the other is the transpose of side by side of the transposes.
    const Value stacked = vertcat(std::vector<Value>{transposed(a), transposed(b), transposed(a)});
    EXPECT_TRUE(sameBits(stacked, transposed(joined)));
    // With characters among the parts the result is characters, the numbers as their codes.
    const Value codes = Value::matrix(3, 1, {65, 66, 67});
    const Value text = horzcat(std::vector<Value>{letters, codes, letters});
    ASSERT_TRUE(text.isChar());
    EXPECT_EQ(std::string(text.chars().begin(), text.chars().end()),
              "abcdefghijklABCabcdefghijkl");
    const Value rows = vertcat(std::vector<Value>{transposed(letters), transposed(codes)});
    EXPECT_TRUE(sameBits(rows, transposed(horzcat(std::vector<Value>{letters, codes}))));
    EXPECT_THROW(vertcat(std::vector<Value>{letters, Value::matrix(1, 4, {65, 66, 300, 67})}),
                 RuntimeError);
}

class ElementLimit : public ::testing::Test {
protected:
    ElementLimit() : evaluator({}, out) {}

    std::string failure(const std::string& text) const {
        return qm::testing::failureOf(evaluator, text);
    }

    std::ostringstream out;
    Evaluator evaluator;
};

// One element beyond the limit is refused before any memory is taken, with a message that says
// the operation is too large; the limit itself is made.
TEST_F(ElementLimit, OneOperationMakesAtMostTheLimit) {
    ASSERT_EQ(kMaxArrayElements, std::size_t{1} << 25);
    const std::string beyond = std::to_string(kMaxArrayElements + 1);
    const std::string tail = " would make is too large: one operation may make at most " +
                             std::to_string(kMaxArrayElements) + " elements.";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"ones(1, " + beyond + ")", "The array of 1x" + beyond + " elements that 'ones'" + tail},
        {"zeros(" + beyond + ", 1)", "The array of " + beyond + "x1 elements that 'zeros'" + tail},
        {"NaN(8192, 4097)", "The array of 8192x4097 elements that 'NaN'" + tail},
        {"1:" + beyond, "The array of 1x" + beyond + " elements that ':'" + tail},
        {"0:0.5:" + std::to_string(kMaxArrayElements / 2),
         "The array of 1x" + beyond + " elements that ':'" + tail},
        {"ones(5793, 1)*ones(1, 5793)", "The array of 5793x5793 elements that '*'" + tail},
        {"[ones(1, 2^24) ones(1, 2^24+1)]",
         "The array of 1x" + beyond + " elements that '[ ]'" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure(c.text), c.message);
    }
    EXPECT_EQ(failure("numel(zeros(2^12, 2^13))"), "");
    EXPECT_EQ(evaluator.evaluate("numel(0:0.5:2^24-0.5)", Reach::Formula),
              Value::scalar(static_cast<double>(kMaxArrayElements)));
}

// The grids of a run are bounded by the run's own check of memory, not by what one operation of
// a formula may make.
TEST(GridLimit, GridsMayPassTheLimitOfFormulas) {
    const double beyond = static_cast<double>(kMaxArrayElements + 1);
    EXPECT_THROW(colonRange(1, 1, beyond), RuntimeError);
    const Value grid = colonRange(1, 1, beyond, kMaxGridElements);
    EXPECT_EQ(grid.numel(), kMaxArrayElements + 1);
    EXPECT_EQ(grid.number(kMaxArrayElements + 1), beyond);
    EXPECT_THROW(colonRange(0, 1, static_cast<double>(kMaxGridElements), kMaxGridElements),
                 RuntimeError);
}

// str2num gives [] for a text longer than the evaluator reads, a character matrix included,
// whose rows it joins with semicolons.
TEST(LargeArrays, Str2numOfTextsBeyondWhatTheEvaluatorReads) {
    const auto twoRows = [](std::size_t cols) {
        std::string chars(2 * cols, ' ');
        chars[0] = '1';
        chars[1] = '2';
        return Value::charMatrix(2, cols, std::move(chars));
    };
    const std::size_t fits = (kMaxTextLength - 1) / 2;  // two rows and a semicolon
    EXPECT_EQ(callBuiltin("str2num", std::vector<Value>{twoRows(fits)}, 1)[0],
              Value::column({1, 2}));
    EXPECT_EQ(callBuiltin("str2num", std::vector<Value>{twoRows(fits + 1)}, 1)[0], Value::empty());
}

// Doubles of every kind: random bit patterns (so every exponent, subnormals, infinities and NaN
// among them), and numbers near one another.
std::vector<double> everyKindOfDouble(std::size_t n, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t bits = random();
        v[k] = k % 3 == 0 ? std::bit_cast<double>(bits)
                          : std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(k % 97) - 90);
    }
    const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, 1.0, -1.0, 3.0, 0.1,
                               5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308};
    for (std::size_t k = 0; k < std::size(specials) && k < n; ++k) v[k * 7] = specials[k];
    return v;
}

// rem is fmod exactly, and mod is fmod moved to the sign of the divisor, however far apart the
// numbers lie.
TEST(LargeArrays, RemaindersAreExact) {
    const std::size_t n = 200'000;
    std::vector<double> x = everyKindOfDouble(n, 11);
    std::vector<double> y = everyKindOfDouble(n, 12);
    // Divisors that are whole and small, as most are, and numbers as far beyond them as can be.
    for (std::size_t k = 0; k < n; k += 5) y[k] = static_cast<double>(k % 13) - 6;
    x[1] = 1.7976931348623157e308;
    y[1] = 5e-324;
    x[2] = 1.7976931348623157e308;
    y[2] = 1e-300;
    const Value vx = Value::row(x);
    const Value vy = Value::row(y);
    const Value rem = callBuiltin("rem", std::vector<Value>{vx, vy}, 1).at(0);
    const Value mod = callBuiltin("mod", std::vector<Value>{vx, vy}, 1).at(0);
    for (std::size_t k = 0; k < n; ++k) {
        const double r = std::fmod(x[k], y[k]);
        double m = y[k] == 0 ? x[k] : r;
        if (y[k] != 0 && m != 0 && (m < 0) != (y[k] < 0)) m += y[k];
        if (y[k] != 0 && m == 0) m = 0.0;  // +0, as x - floor(x/y)*y gives it
        const auto same = [](double a, double b) {
            return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
        };
        ASSERT_TRUE(same(rem.numbers()[k], r)) << x[k] << " rem " << y[k];
        ASSERT_TRUE(same(mod.numbers()[k], m)) << x[k] << " mod " << y[k];
    }
    // One divisor for every number.
    const Value byThree = callBuiltin("mod", std::vector<Value>{vx, Value::scalar(-3)}, 1).at(0);
    for (std::size_t k = 0; k < n; k += 101) {
        double m = std::fmod(x[k], -3.0);
        if (m != 0 && m > 0) m += -3.0;
        if (m == 0) m = 0.0;
        EXPECT_TRUE(bits(byThree.numbers()[k]) == bits(m) || std::isnan(m)) << x[k];
    }
}

// Remainders of numbers so far beyond their divisors that the division would take too long are
// refused before they start; numbers within 2^64 of their divisors never are.
TEST_F(ElementLimit, RemaindersOfNumbersFarApartAreBounded) {
    EXPECT_EQ(failure("mod(1e300*ones(1, 5e6), 1e-300)"),
              "The remainders that 'mod' would take of 5000000 numbers are too large: the "
              "numbers lie so far beyond their divisors that it takes 160000000 steps of long "
              "division, and one operation may take at most 67108864.");
    EXPECT_NE(failure("rem(1e300, 1e-300*ones(5e6, 1))").find("too large"), std::string::npos);
    EXPECT_EQ(evaluator.evaluate("sum(mod(1:5e6, 3))", Reach::Formula), Value::scalar(5000001));
    EXPECT_EQ(evaluator.evaluate("sum(rem(1e300*ones(1, 1e5), 1e-300) >= 0)", Reach::Formula),
              Value::scalar(1e5));
}

// sin, cos and tan of many numbers too large to reduce quickly are refused before they start;
// as many numbers of ordinary size are taken.
TEST_F(ElementLimit, AnglesTooLargeToReduceQuicklyAreBounded) {
    EXPECT_EQ(failure("sin(1e10*ones(1, 2^21+1))"),
              "'sin' of 2097153 numbers is too large: 2097153 of them are 1e8 or more in size, "
              "which take long to reduce, and one operation may take at most 2097152 such "
              "numbers.");
    EXPECT_NE(failure("tan([-1e8*ones(2^21, 1); 1e9; 1])").find("'tan' of 2097154 numbers is"),
              std::string::npos);
    EXPECT_EQ(failure("sum(cos([1e10*ones(1, 2^20) zeros(1, 2^22)]))"), "");
    // The sine of an infinity is NaN at once.
    EXPECT_EQ(failure("sin(Inf(1, 2^21+1))"), "");
    EXPECT_EQ(evaluator.evaluate("numel(sin(1:2^21+1))", Reach::Formula), Value::scalar(2097153));
}

}  // namespace
}  // namespace qm::expr

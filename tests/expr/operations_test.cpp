/*
 * Holds the range, operator, built-in and display functions to exact results, mostly by computing
 * the same numbers a second, simpler way: range points as k * step, array operators through
 * scalarOp, built-ins through the kernels handed out for them. Displayed values are compared with
 * literal text. Where a sign of zero or a NaN matters, bit patterns are compared instead of
 * doubles. Each test builds its own values, so the tests depend on no order.
 */
#include "runtime/expr/operations.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "runtime/expr/builtins.h"
#include "runtime/expr/display.h"

namespace qm::expr {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The grids of the engine: xintv + 1 points from 0 to exactly xmax, each k * step.
TEST(ColonRange, GridsHaveTheirCountAndExactEnds) {
    // Steps such as 0.3 / n are rounded, so n * step can land just beside top. The range must
    // still count n + 1 points.
    for (double top : {1.0, 1.5, 0.3, 2.7, 1e-3, 100.0, 0.1, 7.77, 1e6}) {
        for (int n = 1; n <= 1000; ++n) {
            const double step = top / n;
            const Value grid = colonRange(0, step, top);
            // Asserted rather than expected, because the loop below indexes x up to n - 1 and
            // would run past a shorter range.
            ASSERT_EQ(grid.numel(), static_cast<std::size_t>(n) + 1) << top << "/" << n;
            const auto x = grid.numbers();
            EXPECT_EQ(x.front(), 0.0);
            EXPECT_EQ(x.back(), top);
            // Interior points equal the product exactly, so they cannot come from adding step
            // repeatedly, which gathers rounding errors. The stride of 37 samples them: for n =
            // 1000, k = 1, 38, ..., 963.
            for (int k = 1; k < n; k += 37) EXPECT_EQ(x[k], k * step);
        }
    }
    EXPECT_EQ(colonRange(0, 0.01, 1).numel(), 101u);
    // In doubles 3 * 0.1 is 0.30000000000000004, just above 0.3. A bare test of k * step <= b
    // would drop the last point and give 3.
    EXPECT_EQ(colonRange(0, 0.1, 0.3).numel(), 4u);
}

TEST(ColonRange, EdgeCases) {
    struct Case {
        double a, step, b;
        std::vector<double> expected;
    };
    // A zero step, a step leading away from the end and a NaN anywhere give no points. An infinite
    // step gives the start alone, which cannot be computed as a + 0 * step, since 0 * Inf is NaN.
    const Case cases[] = {
        {1, 1, 3, {1, 2, 3}},
        {1, 1, 3.5, {1, 2, 3}},
        {3, -1, 1, {3, 2, 1}},
        {1, -0.5, 0, {1, 0.5, 0}},
        {1, 0, 3, {}},
        {1, 1, 0, {}},
        {0, -1, 1, {}},
        {kNaN, 1, 3, {}},
        {1, kNaN, 3, {}},
        {1, 1, kNaN, {}},
        {2, 1, 2, {2}},
        {2, kInf, 5, {2}},
        {-1, 0.5, 0, {-1, -0.5, 0}},
    };
    for (const Case& c : cases) {
        const Value r = colonRange(c.a, c.step, c.b);
        // Holds for the empty ranges too: they have one row and no columns.
        EXPECT_EQ(r.rows(), 1u);
        EXPECT_EQ(std::vector<double>(r.numbers().begin(), r.numbers().end()), c.expected)
            << c.a << ":" << c.step << ":" << c.b;
        EXPECT_EQ(colonLength(c.a, c.step, c.b), static_cast<double>(c.expected.size()))
            << c.a << ":" << c.step << ":" << c.b;
    }
    // An infinite start or end leaves no finite number of points, and 0:1e-10:1 would need 1e10 +
    // 1 doubles, about 80 GB. Such ranges are refused with an error.
    EXPECT_THROW(colonRange(1, 1, kInf), RuntimeError);
    EXPECT_THROW(colonRange(-kInf, 1, 1), RuntimeError);
    EXPECT_THROW(colonRange(0, 1e-10, 1), RuntimeError);
}

// The length is counted as the range would be made, also where the range is too long to make.
TEST(ColonRange, LengthWithoutMakingThePoints) {
    for (double top : {1.0, 0.3, 2.7, 1e-3, 1e6}) {
        for (int n = 1; n <= 300; ++n) {
            // The neighbouring doubles of top lie where rounding decides whether the last point
            // counts. With top * 1.5 the end falls on a point for even n (n = 2 gives 3 steps) and
            // halfway between two for odd n (n = 3 gives 4.5).
            for (double b : {top, std::nextafter(top, 0.0), std::nextafter(top, kInf), top * 1.5}) {
                const double step = top / n;
                ASSERT_EQ(colonLength(0, step, b),
                          static_cast<double>(colonRange(0, step, b).numel()))
                    << "0:" << step << ":" << b;
                ASSERT_EQ(colonLength(b, -step, 0),
                          static_cast<double>(colonRange(b, -step, 0).numel()));
            }
        }
    }
    // The length is a double, so it can state counts too large to make and also Inf.
    EXPECT_EQ(colonLength(1, 1, 5e8), 5e8);
    EXPECT_EQ(colonLength(0, 1e-10, 1), 1e10 + 1);
    EXPECT_EQ(colonLength(1, 1, kInf), kInf);
    EXPECT_EQ(colonLength(-kInf, 1, 1), kInf);
}

// Operations on whole arrays give exactly the numbers of their scalar kernels, so an evaluator
// that works element by element agrees bit for bit.
TEST(Operations, ArraysAgreeWithScalarKernelsBitForBit) {
    // The fixed seed gives the same operands in each run. Two places are then set by hand: a zero
    // on the left at 3, and at 5 a negative base with a fractional exponent, -0.5 ^ 0.5, which has
    // no real value.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    std::vector<double> a(64), b(64);
    for (double& v : a) v = value(random);
    for (double& v : b) v = value(random);
    a[3] = 0;
    a[5] = -0.5;
    b[5] = 0.5;
    const Value va = Value::row(a);
    const Value vb = Value::row(b);
    for (BinaryOp op : {BinaryOp::Add, BinaryOp::Sub, BinaryOp::ElemMul, BinaryOp::ElemDiv,
                        BinaryOp::ElemLeftDiv, BinaryOp::ElemPow, BinaryOp::Less,
                        BinaryOp::LessEqual, BinaryOp::Greater, BinaryOp::GreaterEqual,
                        BinaryOp::Equal, BinaryOp::NotEqual, BinaryOp::And, BinaryOp::Or}) {
        const Value both = binaryOp(op, va, vb);
        // A scalar operand is applied to each element of the other, so element i must match the
        // kernel on a[0] and b[i].
        const Value left = binaryOp(op, Value::scalar(a[0]), vb);
        for (std::size_t i = 0; i < a.size(); ++i) {
            const double expected = scalarOp(op, a[i], b[i]);
            // Compared as integers, 0 and -0 differ and a NaN equals one with the same bits;
            // comparing doubles would do neither.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(both.numbers()[i]),
                      std::bit_cast<std::uint64_t>(expected))
                << spelling(op) << " at " << i;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(left.numbers()[i]),
                      std::bit_cast<std::uint64_t>(scalarOp(op, a[0], b[i])));
        }
    }
    // On arrays these are matrix operations, so they are compared with the kernels on 1-by-1
    // operands only. EXPECT_EQ does not accept NaN, so a change of seed must keep these results
    // numbers.
    for (BinaryOp op : {BinaryOp::MatMul, BinaryOp::Div, BinaryOp::Pow}) {
        const double x = binaryOp(op, Value::scalar(a[1]), Value::scalar(b[1])).scalarValue();
        EXPECT_EQ(x, scalarOp(op, a[1], b[1])) << spelling(op);
    }
    const Value negated = unaryOp(UnaryOp::Minus, va);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(negated.numbers()[i], -a[i]);
    // Negation must give -0 here; computing 0 - x would give +0, and == could not tell them apart.
    EXPECT_TRUE(std::signbit(unaryOp(UnaryOp::Minus, Value::scalar(0)).scalarValue()));
}

TEST(Operations, OperandsOfOtherClassesAreRefused) {
    const Value cell = Value::cellRow({Value::scalar(1)});
    EXPECT_THROW(binaryOp(BinaryOp::Add, cell, Value::scalar(1)), RuntimeError);
    EXPECT_THROW(binaryOp(BinaryOp::Add, Value(), Value::scalar(1)), RuntimeError);
    EXPECT_THROW(unaryOp(UnaryOp::Minus, cell), RuntimeError);
    EXPECT_THROW(unaryOp(UnaryOp::Transpose, Value::structArray({"a"}, 1, 1)), RuntimeError);
    // A single element in brackets is the element itself, whatever its class.
    const Value same = horzcat(std::vector<Value>{cell});
    EXPECT_TRUE(same.isCell());
    EXPECT_THROW(horzcat(std::vector<Value>{cell, Value::scalar(1)}), RuntimeError);
}

TEST(Builtins, CallableFromOutsideTheEvaluator) {
    const Value x = Value::row({0.0, 0.5, 1.0});
    const Outputs e = callBuiltin("exp", std::vector<Value>{x}, 1);
    ASSERT_EQ(e.size(), 1u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(e[0].numbers()[i], std::exp(x.numbers()[i]));
    // The text is read like the inside of brackets, so the blank separates two elements.
    const Outputs s = callBuiltin("str2num", std::vector<Value>{Value::text("1 2")}, 1);
    EXPECT_EQ(s[0], Value::row({1, 2}));
    // A statement requests no output and still gets the value, which it discards.
    EXPECT_EQ(callBuiltin("pi", {}, 0).size(), 1u);
    EXPECT_THROW(callBuiltin("exp", std::vector<Value>{x}, 2), RuntimeError);
    EXPECT_THROW(callBuiltin("nosuch", {}, 1), RuntimeError);
    EXPECT_THROW(callBuiltin("exp", std::vector<Value>{Value()}, 1), RuntimeError);
    const std::vector<std::string> names = builtinNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const std::string& n : names) EXPECT_TRUE(isBuiltin(n)) << n;
}

// The kernels handed out for element-wise built-ins give exactly what the built-in gives.
TEST(Builtins, KernelsAgreeWithTheBuiltinsBitForBit) {
    // Signed zeros, infinities and NaN are included, and halves, where roundings part: -2.5 goes
    // to -2 toward zero but to -3 downwards.
    const std::vector<double> xs = {-2.5, -1,  -0.5, -0.0, 0,     0.3, 0.5,
                                    1,    2.5, 7,    kInf, -kInf, kNaN};
    const Value x = Value::row(xs);
    int unaryCount = 0;
    int binaryCount = 0;
    for (const std::string& name : builtinNames()) {
        if (const UnaryKernel f = unaryKernel(name)) {
            ++unaryCount;
            const Value r = callBuiltin(name, std::vector<Value>{x}, 1)[0];
            for (std::size_t i = 0; i < xs.size(); ++i) {
                const double expected = f(xs[i]);
                const double got = r.numbers()[i];
                // Any NaN matches any other here, whatever its sign or payload; other results must
                // agree in each bit.
                EXPECT_TRUE(std::bit_cast<std::uint64_t>(got) ==
                                std::bit_cast<std::uint64_t>(expected) ||
                            (std::isnan(got) && std::isnan(expected)))
                    << name << "(" << xs[i] << ")";
            }
        }
        if (const BinaryKernel f = binaryKernel(name)) {
            ++binaryCount;
            for (double y : {-2.0, 0.0, 0.5, 3.0, kNaN}) {
                const Value r =
                    callBuiltin(name, std::vector<Value>{x, Value::scalar(y)}, 1)[0];
                for (std::size_t i = 0; i < xs.size(); ++i) {
                    const double expected = f(xs[i], y);
                    const double got = r.numbers()[i];
                    EXPECT_TRUE(std::bit_cast<std::uint64_t>(got) ==
                                    std::bit_cast<std::uint64_t>(expected) ||
                                (std::isnan(got) && std::isnan(expected)))
                        << name << "(" << xs[i] << ", " << y << ")";
                }
            }
        }
    }
    // Names without a kernel are skipped above, so these counts keep the loop from passing without
    // comparing anything. A new element-wise built-in must raise them.
    EXPECT_EQ(unaryCount, 20);   // exp ... fix
    EXPECT_EQ(binaryCount, 5);   // atan2, mod, rem, min, max
    EXPECT_EQ(unaryKernel("sum"), nullptr);
    EXPECT_EQ(binaryKernel("nosuch"), nullptr);
}

TEST(Display, ShortFormatWithBlankLines) {
    // Whole numbers take 6 columns; one fraction in an array puts all its numbers in 10 columns
    // with four decimals, NaN included. The matrix is given column by column, so {1, 3, 2, 4}
    // shows 1 2 above 3 4.
    const std::pair<Value, const char*> cases[] = {
        {Value::scalar(3), "ans =\n\n     3\n\n"},
        {Value::scalar(-12), "ans =\n\n   -12\n\n"},
        {Value::scalar(101.0001), "ans =\n\n  101.0001\n\n"},
        {Value::scalar(0.5), "ans =\n\n    0.5000\n\n"},
        {Value::scalar(1e-5), "ans =\n\n  1.0000e-05\n\n"},
        {Value::row({1, 2, 3}), "ans =\n\n     1     2     3\n\n"},
        {Value::matrix(2, 2, {1, 3, 2, 4}), "ans =\n\n     1     2\n     3     4\n\n"},
        {Value::row({1.5, kNaN}), "ans =\n\n    1.5000       NaN\n\n"},
        {Value::scalar(kInf), "ans =\n\n   Inf\n\n"},
        {Value::empty(), "ans =\n\n     []\n\n"},
        {Value::text("hello"), "ans =\n\nhello\n\n"},
        {Value::cellRow({Value::scalar(1)}), "ans =\n\n    [1x1 cell]\n\n"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(displayValue("ans", value), text);
    EXPECT_EQ(displayValue("h", Value::scalar(1)), "h =\n\n     1\n\n");
}

}  // namespace
}  // namespace qm::expr

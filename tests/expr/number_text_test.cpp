#include "runtime/expr/number_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "runtime/expr/evaluator.h"

namespace qm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Num2str, DefaultForm) {
    const std::pair<double, const char*> cases[] = {
        {0, "0"},          {-0.0, "0"},         {150, "150"},      {-3, "-3"},
        {12, "12"},        {1e20, "100000000000000000000"},       {kNaN, "NaN"},
        {kInf, "Inf"},     {-kInf, "-Inf"},     {3.14159265358979, "3.1416"},
        {0.5, "0.5"},      {-2.25, "-2.25"},    {123.456, "123.456"},
        {0.001234567, "0.0012346"},             {1e-10, "1e-10"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(num2str(v), text) << v;
}

TEST(Num2str, PrecisionFifteenTexts) {
    const std::pair<double, const char*> cases[] = {
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {0.1, "0.1"},
        {1e-20, "1e-20"},
        {-0.0, "-0"},
        {0, "0"},
        {1e300, "1e+300"},
        {123456789012345678.0, "1.23456789012346e+17"},
        {5e-324, "4.94065645841247e-324"},
        {kNaN, "NaN"},
        {kInf, "Inf"},
        {-kInf, "-Inf"},
        {0.5, "0.5"},
        {2.5e-5, "2.5e-05"},
        {-1.5, "-1.5"},
        {0.25, "0.25"},
        {100, "100"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(num2str(v, 15), text) << v;
    EXPECT_THROW(num2str(1.0, 0), RuntimeError);
    EXPECT_THROW(num2str(1.0, 101), RuntimeError);
}

// The value texts the engine splices: no blanks, the minus sign first, and read back by the
// evaluator they give the number rounded to 15 significant digits.
TEST(Num2str, PrecisionFifteenReadsBackAsTheRoundedNumber) {
    std::ostringstream out;
    const Evaluator evaluator({}, out);
    const std::pair<double, double> cases[] = {
        {1.0 / 3, 0.333333333333333},
        {0.1, 0.1},
        {1e-20, 1e-20},
        {-0.0, -0.0},
        {1e300, 1e300},
        {123456789012345678.0, 1.23456789012346e17},
        {5e-324, 5e-324},
        {kInf, kInf},
        {-kInf, -kInf},
        {0.5, 0.5},
        {2.5e-5, 2.5e-5},
        {-2.0 / 3, -0.666666666666667},
        {0.1 + 0.2, 0.3},
        {1.7976931348623157e308, kInf},  // rounding up to 15 digits passes the largest double
    };
    for (const auto& [v, rounded] : cases) {
        SCOPED_TRACE(v);
        const std::string text = num2str(v, 15);
        EXPECT_EQ(text.find_first_of(" \t"), std::string::npos) << text;
        EXPECT_EQ(text.front() == '-', std::signbit(v)) << text;
        const double back = evaluator.evaluate(text, Reach::Formula).scalarValue();
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(rounded))
            << text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(roundTo15(v)),
                  std::bit_cast<std::uint64_t>(rounded));
    }
}

// Every NaN is written "NaN", which reads back as one particular NaN: roundTo15 gives that one,
// whatever the sign and payload of the NaN it is given.
TEST(Num2str, EveryNaNReadsBackAsTheTextsNaN) {
    std::ostringstream out;
    const Evaluator evaluator({}, out);
    const double textNaN = evaluator.evaluate("NaN", Reach::Formula).scalarValue();
    const double nans[] = {kNaN, -kNaN, std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}),
                           std::bit_cast<double>(std::uint64_t{0xfff8000000000123}),
                           std::numeric_limits<double>::signaling_NaN(), kInf - kInf};
    for (const double v : nans) {
        SCOPED_TRACE(std::bit_cast<std::uint64_t>(v));
        EXPECT_EQ(num2str(v, 15), "NaN");
        const double back = evaluator.evaluate(num2str(v, 15), Reach::Formula).scalarValue();
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(textNaN));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(roundTo15(v)),
                  std::bit_cast<std::uint64_t>(textNaN));
    }
}

// roundTo15 must be exactly what reading the value text back gives, bit for bit (NaN included).
class RoundTo15 : public ::testing::Test {
protected:
    double reference(double v) const {
        const std::string text = num2str(v, 15);
        if (text == "NaN") return textNaN;
        return std::strtod(text.c_str(), nullptr);
    }

    void check(double v) {
        const double fast = roundTo15(v);
        const double slow = reference(v);
        if (std::bit_cast<std::uint64_t>(fast) != std::bit_cast<std::uint64_t>(slow)) {
            if (++failures <= 10) {
                ADD_FAILURE() << "roundTo15(" << num2str(v, 17) << ") = " << num2str(fast, 17)
                              << ", text gives " << num2str(slow, 17);
            }
        }
        ++checked;
    }

    void checkWithNeighbours(double v) {
        check(v);
        check(-v);
        check(std::nextafter(v, kInf));
        check(std::nextafter(v, -kInf));
    }

    std::ostringstream out;
    const double textNaN = Evaluator({}, out).evaluate("NaN", Reach::Formula).scalarValue();
    std::mt19937_64 random{20240611};
    int failures = 0;
    long checked = 0;
};

TEST_F(RoundTo15, AgreesWithTheTextOnRandomValues) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> exponent(-12.0, 18.0);
    std::uniform_real_distribution<double> anyExponent(-324.0, 308.3);
    for (int i = 0; i < 1'000'000; ++i) check(unit(random));
    for (int i = 0; i < 1'000'000; ++i) check(std::pow(10.0, exponent(random)) * unit(random));
    // Populations that die out or grow large: every decade of the doubles.
    for (int i = 0; i < 1'000'000; ++i) check(std::pow(10.0, anyExponent(random)) * unit(random));
    // Any bit pattern: subnormals, huge numbers, NaN and infinities included.
    for (int i = 0; i < 500'000; ++i) check(std::bit_cast<double>(random()));
    EXPECT_EQ(failures, 0) << "of " << checked;
}

TEST_F(RoundTo15, AgreesWithTheTextOnAwkwardValues) {
    // Grid points as the engine makes them.
    for (int n : {1, 3, 7, 10, 100, 150, 1000, 4096}) {
        for (double top : {1.0, 1.5, 0.3, 2.7, 1e-3, 100.0, 12345.678}) {
            const double step = top / n;
            for (int k = 0; k <= n; ++k) checkWithNeighbours(k * step);
        }
    }
    // Numbers whose 16th digit is a 5, in every decade from the subnormals to the largest
    // doubles: the product lands on or next to a half.
    std::uniform_int_distribution<std::int64_t> digits(100'000'000'000'000, 999'999'999'999'999);
    for (int i = 0; i < 300'000; ++i) {
        const int decade = -324 + i % 633;
        const std::string text =
            std::to_string(digits(random)) + "5e" + std::to_string(decade - 15);
        checkWithNeighbours(std::strtod(text.c_str(), nullptr));
    }
    // Exact binary halves at the 15th digit, powers of ten and the ends of the fast range.
    for (double v : {100000000000000.5, 10000000000000.25, 0.5, 0.125, 1e14, 1e15, 9.5, 2.5e-5,
                     999999999999999.5, 99999999999999.95, 9.999999999999995, 1e-8, 1e-9,
                     9.99999999999999e-9, 1e22, 1.7976931348623157e308, 2.2250738585072014e-308,
                     4.9406564584124654e-324, 0.0, -0.0}) {
        checkWithNeighbours(v);
    }
    // Around every power of ten, where the decimal exponent changes.
    for (int e = -323; e <= 308; ++e) {
        const double power = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
        double up = power;
        double down = power;
        for (int step = 0; step < 50; ++step) {
            checkWithNeighbours(up);
            checkWithNeighbours(down);
            up = std::nextafter(up, kInf);
            down = std::nextafter(down, 0.0);
        }
    }
    // The ends: numbers whose 15 digits pass the largest double, and the smallest numbers.
    double large = std::numeric_limits<double>::max();
    double small = std::numeric_limits<double>::denorm_min();
    double smallestNormal = std::numeric_limits<double>::min();
    for (int step = 0; step < 1000; ++step) {
        checkWithNeighbours(large);
        checkWithNeighbours(small);
        checkWithNeighbours(smallestNormal);
        large = std::nextafter(large, 0.0);
        small = std::nextafter(small, kInf);
        smallestNormal = std::nextafter(smallestNormal, 0.0);
    }
    // The ends of every binary exponent, where the estimate of the decimal exponent changes.
    for (int e = -1074; e <= 1023; ++e) {
        checkWithNeighbours(std::ldexp(1.0, e));
        checkWithNeighbours(std::ldexp(1.0, e) * 1.9999999999999998);
    }
    EXPECT_EQ(failures, 0) << "of " << checked;
}

// Doubles exactly halfway between two 15-digit numbers: m * 10^k = n + 1/2 with n of 15 digits.
// Such a double exists only for k from -2 to 21, and both the text and roundTo15 round it to
// even.
TEST_F(RoundTo15, AgreesWithTheTextOnExactHalves) {
    for (int k = -2; k <= 21; ++k) {
        SCOPED_TRACE(k);
        std::int64_t five = 1;
        for (int j = 0; j < std::max(k, 0); ++j) five *= 5;
        for (int i = 0; i < 2000; ++i) {
            double m = 0;
            if (k >= 0) {
                // m = odd / 2^(k+1) with odd * 5^k = 2n + 1 from 2e14 to 2e15.
                const std::int64_t low = (200'000'000'000'000 + five - 1) / five;
                const std::int64_t high = (2'000'000'000'000'000 - 1) / five;
                std::int64_t odd = 2 * std::uniform_int_distribution<std::int64_t>(
                                           low / 2, (high - 1) / 2)(random) + 1;
                if (odd < low) odd += 2;
                m = std::ldexp(static_cast<double>(odd), -(k + 1));
            } else {
                // m = (2n + 1) * 10^-k / 2, whose odd part (2n + 1) * 5^-k must stay below 2^53.
                const std::int64_t factor = k == -1 ? 5 : 50;
                const std::int64_t oddFactor = k == -1 ? 5 : 25;
                const std::int64_t top = std::min<std::int64_t>(
                    999'999'999'999'999, ((std::int64_t{1} << 53) / oddFactor - 1) / 2);
                const std::int64_t n =
                    std::uniform_int_distribution<std::int64_t>(100'000'000'000'000, top)(random);
                m = static_cast<double>((2 * n + 1) * factor);
            }
            checkWithNeighbours(m);
        }
    }
    // Reading back: 2^47, 2^48 and 2^49 times 1e23 lie halfway between two doubles, the only
    // 15-digit values that do.
    for (const char* text : {"1.40737488355328e37", "2.81474976710656e37", "5.62949953421312e37"}) {
        checkWithNeighbours(std::strtod(text, nullptr));
    }
    EXPECT_EQ(failures, 0) << "of " << checked;
}

}  // namespace
}  // namespace qm

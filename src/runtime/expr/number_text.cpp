#include "runtime/expr/number_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/expr/budget.h"
#include "runtime/expr/builtins.h"
#include "runtime/expr/lexer.h"
#include "runtime/value.h"

namespace qm {

namespace {

// Every power of ten up to 1e22 is exactly a double.
constexpr int kLastExactDouble = 22;
constexpr std::array<double, kLastExactDouble + 1> kPowersOfTen = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

__extension__ typedef unsigned __int128 Uint128;

// 10^q = (high * 2^64 + low) * 2^exponent with the top bit of high set: exact while 5^q fits in
// 128 bits, cut down (never up) otherwise. Rounding 15 digits needs 10^k for k from -294
// (numbers near the largest double) to 338 (the smallest subnormal), and back the opposite.
struct PowerOfTen {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    int exponent = 0;
};
constexpr int kMinPower = -338;
constexpr int kMaxPower = 338;
constexpr int kLastExactPower = 55;  // 5^55 < 2^128 < 5^56
constexpr std::uint64_t kInfinity = std::uint64_t{0x7ff} << 52;  // the bits of Inf

constexpr bool isExact(int q) { return q >= 0 && q <= kLastExactPower; }

// A number of 64-bit limbs, lowest first, large enough for 2^1151. The table below is made by
// the compiler, within the step limits of constant evaluation.
using BigNumber = std::array<std::uint64_t, 18>;

constexpr int bitLength(const BigNumber& x) {
    for (int i = static_cast<int>(x.size()) - 1; i >= 0; --i) {
        if (x[static_cast<std::size_t>(i)] != 0) {
            return 64 * i + 64 - std::countl_zero(x[static_cast<std::size_t>(i)]);
        }
    }
    return 0;
}

// The 64 bits of x from bit `start` up, zeros below bit 0.
constexpr std::uint64_t bitsFrom(const BigNumber& x, int start) {
    const int limb = start >= 0 ? start / 64 : -((63 - start) / 64);
    const int offset = start - 64 * limb;
    auto at = [&x](int i) {
        return i >= 0 && i < static_cast<int>(x.size()) ? x[static_cast<std::size_t>(i)] : 0;
    };
    if (offset == 0) return at(limb);
    return (at(limb) >> offset) | (at(limb + 1) << (64 - offset));
}

// The top 128 bits of x (x * 2^(128 - length) when x is shorter), and the power of two that
// multiplies them back to x.
constexpr PowerOfTen topBits(const BigNumber& x) {
    const int length = bitLength(x);
    return {bitsFrom(x, length - 64), bitsFrom(x, length - 128), length - 128};
}

constexpr void multiplyBy5(BigNumber& x) {
    std::uint64_t carry = 0;
    for (std::uint64_t& limb : x) {
        const Uint128 product = Uint128{limb} * 5 + carry;
        limb = static_cast<std::uint64_t>(product);
        carry = static_cast<std::uint64_t>(product >> 64);
    }
}

// floor(floor(a / b) / c) is floor(a / (b * c)), so repeated division stays exact.
constexpr void divideBy5(BigNumber& x) {
    std::uint64_t remainder = 0;
    for (std::size_t i = x.size(); i-- > 0;) {
        const Uint128 part = (Uint128{remainder} << 64) | x[i];
        x[i] = static_cast<std::uint64_t>(part / 5);
        remainder = static_cast<std::uint64_t>(part % 5);
    }
}

constexpr std::array<PowerOfTen, kMaxPower - kMinPower + 1> makePowersOfTen() {
    std::array<PowerOfTen, kMaxPower - kMinPower + 1> table{};
    // 10^q = 5^q * 2^q.
    BigNumber power{};
    power[0] = 1;
    for (int q = 0; q <= kMaxPower; ++q) {
        PowerOfTen entry = topBits(power);
        entry.exponent += q;
        table[static_cast<std::size_t>(q - kMinPower)] = entry;
        multiplyBy5(power);
    }
    // 10^-q = 2^-q / 5^q, from floor(2^1151 / 5^q), which keeps far more than 128 bits.
    constexpr int kNumeratorBits = 1151;
    BigNumber quotient{};
    quotient[kNumeratorBits / 64] = std::uint64_t{1} << (kNumeratorBits % 64);
    for (int q = 1; q <= -kMinPower; ++q) {
        divideBy5(quotient);
        PowerOfTen entry = topBits(quotient);
        entry.exponent -= kNumeratorBits + q;
        table[static_cast<std::size_t>(-q - kMinPower)] = entry;
    }
    return table;
}

constexpr std::array<PowerOfTen, kMaxPower - kMinPower + 1> kPowersOfTenWide =
    makePowersOfTen();

constexpr const PowerOfTen& powerOfTen(int q) {
    return kPowersOfTenWide[static_cast<std::size_t>(q - kMinPower)];
}

static_assert(powerOfTen(0).high == std::uint64_t{1} << 63 && powerOfTen(0).low == 0 &&
              powerOfTen(0).exponent == -127);
static_assert(powerOfTen(1).high == std::uint64_t{10} << 60 && powerOfTen(1).exponent == -124);
static_assert(powerOfTen(-1).high == 0xcccccccccccccccc &&
              powerOfTen(-1).low == 0xcccccccccccccccc && powerOfTen(-1).exponent == -131);

// A positive finite double as significand * 2^exponent, the significand's top bit set.
struct Binary {
    std::uint64_t significand = 0;
    int exponent = 0;
};

Binary binaryOf(std::uint64_t bits) {
    const int biased = static_cast<int>(bits >> 52);
    if (biased != 0) return {(bits << 11) | (std::uint64_t{1} << 63), biased - 1075 - 11};
    const int shift = std::countl_zero(bits);
    return {bits << shift, -1074 - shift};
}

// a * 10^q in the 192 bits of a 64-bit number times a 128-bit power: cut short, it lies below
// the true product by more than 0 and less than 2^64 (a times less than one unit of the power).
struct Product {
    std::uint64_t high = 0;
    std::uint64_t middle = 0;
    std::uint64_t low = 0;
};

// What the roundings below give where a cut-short power of ten cannot decide: larger than any
// rounded integer and than the bits of any positive double.
constexpr std::uint64_t kUndecided = ~std::uint64_t{0};

// The rounding of a product to an integer when its high word leaves it open: on the half, or
// just below it. The missing bits of a cut-short product move it across the half only when its
// middle word is all ones; then nothing is decided.
[[gnu::noinline]] std::uint64_t roundedNearHalf(std::uint64_t a, int q, int cut) {
    const PowerOfTen& power = powerOfTen(q);
    const bool exact = isExact(q);
    const Uint128 low = Uint128{a} * power.low;
    const Uint128 high = Uint128{a} * power.high + (low >> 64);
    const Product p{static_cast<std::uint64_t>(high >> 64), static_cast<std::uint64_t>(high),
                    static_cast<std::uint64_t>(low)};
    const int bits = cut - 128;
    const std::uint64_t whole = (p.high >> (bits - 1)) >> 1;
    const std::uint64_t half = std::uint64_t{1} << (bits - 1);
    const std::uint64_t fraction = p.high & ((half << 1) - 1);
    if (fraction > half) return whole + 1;
    if (fraction == half) return whole + (exact && p.middle == 0 && p.low == 0 ? whole & 1 : 1);
    if (!exact && fraction == half - 1 && p.middle == ~std::uint64_t{0}) return kUndecided;
    return whole;
}

// a * 10^q / 2^cut rounded to an integer, halves to even, for a cut from 129 to 192 (the
// integer and the half lie in the high word); kUndecided where a cut-short power cannot decide.
// The bits below the high 128 add less than 2^128, at most 1 to the high word, so the high word
// of a times the power's high word decides unless its fraction is the half or just below it.
std::uint64_t roundedProduct(std::uint64_t a, std::uint64_t powerHigh, int q, int cut) {
    const auto high = static_cast<std::uint64_t>((Uint128{a} * powerHigh) >> 64);
    const int bits = cut - 128;
    const std::uint64_t whole = (high >> (bits - 1)) >> 1;
    const std::uint64_t half = std::uint64_t{1} << (bits - 1);
    const std::uint64_t fraction = high & ((half << 1) - 1);
    if (fraction - (half - 1) > 1) return whole + (fraction > half ? 1 : 0);
    return roundedNearHalf(a, q, cut);
}

// round(m * 10^-j) for j from 1 to 22, halves to even, where m * 10^-j is at least 1e14: by
// 128-bit division, with m below 2^127 and 10^j (times 2^14 at most) below 2^88.
[[gnu::noinline]] std::uint64_t roundedExactly(const Binary& m, int j) {
    Uint128 numerator = m.significand;
    // 10^22 passes 2^64 but is an exact double.
    Uint128 denominator = static_cast<Uint128>(kPowersOfTen[static_cast<std::size_t>(j)]);
    if (m.exponent >= 0) {
        numerator <<= m.exponent;
    } else {
        denominator <<= -m.exponent;
    }
    const auto n = static_cast<std::uint64_t>(numerator / denominator);
    const Uint128 twiceRest = 2 * (numerator % denominator);
    if (twiceRest == denominator) return n + (n & 1);
    return twiceRest > denominator ? n + 1 : n;
}

// n * 10^q for |q| beyond 22, as scaledByPowerOfTen.
[[gnu::noinline]] std::uint64_t scaledByWidePower(std::uint64_t n, int q) {
    const int shift = std::countl_zero(n);
    const PowerOfTen& power = powerOfTen(q);
    const std::uint64_t a = n << shift;
    // The value is the product times 2^scale, in [2^top, 2^(top+1)). Bits missing from a
    // cut-short power can carry it to 2^(top+1); the significand then rounds up to 2^53, which
    // the exponent takes as it would have.
    const int scale = power.exponent - shift;
    const auto high = static_cast<std::uint64_t>((Uint128{a} * power.high) >> 64);
    const int top = (high >> 63) != 0 ? 191 + scale : 190 + scale;
    if (top > 1023) return kInfinity;
    // 53 significant bits, or as many as lie above 2^-1074.
    const int cut = top >= -1022 ? top - 52 - scale : -1074 - scale;
    if (cut > 192) return 0;  // below 2^-1075
    const std::uint64_t significand = roundedProduct(a, power.high, q, cut);
    if (significand == kUndecided) return kUndecided;
    // A significand of 2^53 after rounding carries into the exponent (and past 2^1023 into the
    // bits of Inf); a subnormal's is its bit pattern, and 2^52 there is the smallest normal.
    if (top < -1022) return significand;
    return (static_cast<std::uint64_t>(top + 1022) << 52) + significand;
}

// The bits of n * 10^q rounded to the nearest double, halves to even, as reading its text gives
// it: Inf past the largest double, subnormals and 0 below the smallest normal; kUndecided where
// the product cannot decide.
std::uint64_t scaledByPowerOfTen(std::uint64_t n, int q) {
    // n < 2^53 and 10^|q| are exact doubles, and one operation rounds once.
    const auto exactN = static_cast<double>(static_cast<std::int64_t>(n));
    if (q >= 0 && q <= kLastExactDouble) {
        return std::bit_cast<std::uint64_t>(exactN * kPowersOfTen[static_cast<std::size_t>(q)]);
    }
    if (q < 0 && q >= -kLastExactDouble) {
        return std::bit_cast<std::uint64_t>(exactN / kPowersOfTen[static_cast<std::size_t>(-q)]);
    }
    return scaledByWidePower(n, q);
}

// The smallest double not below 10^j: v >= it exactly when v >= 10^j. Only 10^0 to 10^22 are
// doubles; the others lie strictly between two, above the cut-short significand.
constexpr double decadeStart(int j) {
    const PowerOfTen& power = powerOfTen(j);
    // The last bit of a normal double is 2^(exponent + 75) here; of a subnormal 2^-1074.
    const int shift = std::max(75, -1074 - power.exponent);
    const std::uint64_t significand = power.high >> (shift - 64);
    const bool exact = isExact(j) && power.low == 0 && (power.high << (128 - shift)) == 0;
    const std::uint64_t exponentBits =
        shift == 75 ? static_cast<std::uint64_t>(power.exponent + 1149) << 52 : 0;
    return std::bit_cast<double>(exponentBits + significand + (exact ? 0 : 1));
}

// decadeStart(j) for every j from 10^-323 (the decade of the smallest subnormal) to 10^308.
constexpr int kFirstDecade = -323;
constexpr int kLastDecade = 308;
constexpr std::array<double, kLastDecade - kFirstDecade + 1> makeDecadeStarts() {
    std::array<double, kLastDecade - kFirstDecade + 1> starts{};
    for (int j = kFirstDecade; j <= kLastDecade; ++j) {
        starts[static_cast<std::size_t>(j - kFirstDecade)] = decadeStart(j);
    }
    return starts;
}
constexpr std::array<double, kLastDecade - kFirstDecade + 1> kDecadeStarts = makeDecadeStarts();

static_assert(kDecadeStarts[-kFirstDecade] == 1.0 && kDecadeStarts[22 - kFirstDecade] == 1e22);
static_assert(kDecadeStarts[23 - kFirstDecade] == 1.0000000000000001e23);  // 1e23 rounds down
static_assert(kDecadeStarts[-1 - kFirstDecade] == 0.1);  // 0.1 rounds up
static_assert(kDecadeStarts[308 - kFirstDecade] == 1e308);
static_assert(kDecadeStarts[0] == std::bit_cast<double>(std::uint64_t{3}));  // 1e-323 rounds down

const char* nonFinite(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    return nullptr;
}

// The value that the text "NaN" gives.
double textNaN() {
    static const double nan = expr::callBuiltin("NaN", {}, 1).front().number(1);
    return nan;
}

// The reference: the value text read back.
[[gnu::cold, gnu::noinline]] double roundTo15ByText(double v) {
    const std::string text = num2str(v, 15);
    const bool negative = text.front() == '-';
    double magnitude = 0;
    expr::readNumber(std::string_view(text).substr(negative ? 1 : 0), magnitude);
    return negative ? -magnitude : magnitude;
}

// The bits of the value text of v read back, for v > 0 finite given as its bits, from 192-bit
// products; kUndecided in the rare cases they cannot decide.
[[gnu::noinline]] std::uint64_t roundedByIntegers(std::uint64_t bits) {
    const Binary m = binaryOf(bits);
    // v lies in [2^e, 2^(e+1)), so its decimal exponent is floor(e*log10(2)) or one more;
    // (e*78913) >> 18 is that floor exactly for every exponent of a double.
    const int below = ((m.exponent + 63) * 78913) >> 18;
    const bool nextDecade = std::bit_cast<double>(bits) >=
                            kDecadeStarts[static_cast<std::size_t>(below + 1 - kFirstDecade)];
    // v * 10^k lies in [1e14, 1e15).
    const int k = 14 - below - (nextDecade ? 1 : 0);
    const PowerOfTen& power = powerOfTen(k);
    std::uint64_t n = roundedProduct(m.significand, power.high, k, -(m.exponent + power.exponent));
    if (n == kUndecided) {
        if (k > 0 || k < -kLastExactDouble) return kUndecided;
        n = roundedExactly(m, -k);
    }
    return scaledByPowerOfTen(n, -k);
}

// The bits of the value text of v read back, for v > 0 finite given as its bits; kUndecided in
// the rare cases the integers cannot decide.
//
// From about 1e-8 to 1e15, where 10^k is an exact double, doubles decide quicker: the product
// s = v * 10^k is within half its last bit of the exact one, and s - round(s) is a multiple of
// that bit, so round(s) is the correct rounding unless s lies on a half; there the exact error
// (an fma) decides, and an exact half is left as rounded to even. Adding and taking away 2^52
// rounds s to an integer, halves to even, without a call. The division rounds once, as reading
// the text does. k comes from the binary exponent, which may give one decade too few.
std::uint64_t roundedTo15Digits(std::uint64_t bits) {
    const double v = std::bit_cast<double>(bits);
    const int e = static_cast<int>(bits >> 52) - 1023;  // subnormals: far below this range
    int k = 14 - ((e * 78913) >> 18);
    if (k >= 0 && k <= kLastExactDouble) {
        double s = v * kPowersOfTen[static_cast<std::size_t>(k)];
        if (s >= 1e15 && k > 0) s = v * kPowersOfTen[static_cast<std::size_t>(--k)];
        if (s >= 1e14 && s < 1e15) {
            const double scale = kPowersOfTen[static_cast<std::size_t>(k)];
            constexpr double kTwoTo52 = 4503599627370496.0;
            double r = (s + kTwoTo52) - kTwoTo52;
            const double d = s - r;  // exact: s and r are close
            if (std::fabs(d) == 0.5) {
                const double error = std::fma(v, scale, -s);  // exactly v * 10^k - s
                if (error != 0 && (error > 0) == (d > 0)) r += d > 0 ? 1 : -1;
            }
            return std::bit_cast<std::uint64_t>(r / scale);
        }
    }
    return roundedByIntegers(bits);
}

}  // namespace

namespace {

// The significant digits of the default form for a number that is not whole, of this magnitude:
// four after the integer digits (pi gives 3.1416, 0.001234567 gives 0.0012346), at most 16.
int defaultDigits(double magnitude) {
    const int integerDigits = static_cast<int>(std::floor(std::log10(magnitude))) + 1;
    return std::min(std::max(1, integerDigits) + 4, 16);
}

void checkPrecision(int precision) {
    if (precision < 1 || precision > 100) {
        throw RuntimeError("The precision of num2str must be a whole number from 1 to 100, not " +
                           std::to_string(precision) + ".");
    }
}

// How every element of one num2str call is written.
struct NumberForm {
    enum class Kind { Plain, Digits } kind = Kind::Plain;  // whole numbers, or %g with digits
    int digits = 0;
    bool zeroUnsigned = true;  // -0 as "0", as the default form writes it
};

// The text of v in that form, written at `out` (room for 512 characters); returns its end.
char* writeNumber(char* out, double v, const NumberForm& form) {
    if (const char* special = nonFinite(v)) {
        const std::string_view word(special);
        return std::copy(word.begin(), word.end(), out);
    }
    if (v == 0 && form.zeroUnsigned) {
        *out = '0';
        return out + 1;
    }
    // A double has at most 309 integer digits; 100 significant digits at most are asked for.
    const auto result =
        form.kind == NumberForm::Kind::Plain
            ? std::to_chars(out, out + 512, v, std::chars_format::fixed, 0)
            : std::to_chars(out, out + 512, v, std::chars_format::general, form.digits);
    return result.ptr;
}

std::string written(double v, const NumberForm& form) {
    std::array<char, 512> buffer{};
    return std::string(buffer.data(), writeNumber(buffer.data(), v, form));
}

// The one form of a default-form call: plain digits when every finite element is whole,
// otherwise the digits of the largest finite magnitude.
NumberForm defaultForm(std::span<const double> numbers) {
    bool whole = true;
    double largest = 0;
    for (double v : numbers) {
        if (!std::isfinite(v)) continue;
        whole = whole && v == std::floor(v);
        largest = std::max(largest, std::fabs(v));
    }
    if (whole) return {};
    return {NumberForm::Kind::Digits, defaultDigits(largest), true};
}

[[noreturn]] void refuseLongText(std::size_t rows, std::size_t cols) {
    throw RuntimeError("num2str writes at most " + std::to_string(kMaxNum2strCharacters) +
                       " characters at once; the text of the " + std::to_string(rows) + "x" +
                       std::to_string(cols) + " array given would be longer.");
}

}  // namespace

std::string num2str(double v) {
    const double one[] = {v};
    return written(v, defaultForm(one));
}

std::string num2str(double v, int precision) {
    checkPrecision(precision);
    return written(v, {NumberForm::Kind::Digits, precision, false});
}

TextMatrix num2strArray(std::span<const double> numbers, std::size_t rows, std::size_t cols,
                        int precision) {
    if (precision != 0) checkPrecision(precision);
    if (numbers.size() > kMaxNum2strElements) {
        throw RuntimeError("num2str writes at most " + std::to_string(kMaxNum2strElements) +
                           " numbers at once, not the " + std::to_string(rows) + "x" +
                           std::to_string(cols) + " array given.");
    }
    if (numbers.empty()) return {};
    expr::chargeWork(static_cast<double>(numbers.size()) * expr::kUnitsPerNumberWritten);
    const NumberForm form = precision != 0
                                ? NumberForm{NumberForm::Kind::Digits, precision, false}
                                : defaultForm(numbers);
    // Every text once, one after the other in storage order, with its length (at most 512).
    std::string texts;
    texts.reserve(numbers.size() * 2);
    std::vector<std::uint16_t> lengths(numbers.size());
    std::array<char, 512> buffer{};
    std::size_t widest = 0;
    std::size_t firstColumnWidest = 0;
    for (std::size_t e = 0; e < numbers.size(); ++e) {
        const char* end = writeNumber(buffer.data(), numbers[e], form);
        const auto length = static_cast<std::size_t>(end - buffer.data());
        texts.append(buffer.data(), length);
        lengths[e] = static_cast<std::uint16_t>(length);
        widest = std::max(widest, length);
        if (e < rows) firstColumnWidest = std::max(firstColumnWidest, length);
        // The matrix is larger still than all its texts together.
        if (texts.size() > kMaxNum2strCharacters) refuseLongText(rows, cols);
    }
    const std::size_t width = widest + 2;
    const std::size_t strip = width - firstColumnWidest;  // the blanks every row begins with
    TextMatrix m{rows, cols * width - strip, {}};
    if (static_cast<double>(m.rows) * static_cast<double>(m.cols) >
        static_cast<double>(kMaxNum2strCharacters)) {
        refuseLongText(rows, cols);
    }
    expr::chargeElements(m.rows * m.cols);
    m.columnMajor.assign(m.rows * m.cols, ' ');
    std::size_t begin = 0;  // of the text of element r + c * rows
    for (std::size_t c = 0; c < cols; ++c) {
        const std::size_t columnEnd = (c + 1) * width - strip;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t length = lengths[r + c * rows];
            std::size_t at = columnEnd - length;
            for (std::size_t q = begin; q < begin + length; ++q) {
                m.columnMajor[r + at++ * rows] = texts[q];
            }
            begin += length;
        }
    }
    return m;
}

// The number rounded to 15 significant digits is N * 10^-k, with N = round(|v| * 10^k) in
// [1e14, 1e15], and reading it back rounds N * 10^-k to a double. Making and reading the text
// takes some 200 ns, too slow for a function called for every weighted population at every
// step, so both roundings are decided without it: by doubles where 10^k is an exact double
// (|v| from about 1e-8 to 1e15), by exact integers elsewhere, from the 192-bit product of a
// 64-bit significand and a 128-bit power of ten. Exact halves round to even both ways, as
// writing and reading value texts does. Only where a cut-short power leaves a rounding open,
// about once in 2^64 numbers outside the double range, is the text made and read.
double roundTo15(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t sign = bits & (std::uint64_t{1} << 63);
    const std::uint64_t magnitude = bits ^ sign;
    // Zeros, infinities and NaNs in one test. "NaN" reads back as one NaN, whatever the sign
    // and payload of the number written.
    if (magnitude - 1 >= kInfinity - 1) return std::isnan(v) ? textNaN() : v;
    const std::uint64_t rounded = roundedTo15Digits(magnitude);
    if (rounded == kUndecided) return roundTo15ByText(v);
    return std::bit_cast<double>(rounded | sign);
}

}  // namespace qm

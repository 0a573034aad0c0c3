#include "runtime/expr/builtins.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numbers>
#include <ostream>

#include "runtime/expr/budget.h"
#include "runtime/expr/evaluator.h"
#include "runtime/expr/lexer.h"
#include "runtime/expr/number_text.h"
#include "runtime/expr/operations.h"

namespace qm::expr {

namespace {

struct Call {
    std::string_view name;
    std::span<const Value> args;
    int nargout;
    const Evaluator* evaluator;
    const Builtin& def;
};

using Impl = Outputs (*)(const Call& call);

}  // namespace

struct Builtin {
    int minInputs;
    int maxInputs;
    int maxOutputs;  // -1: any number
    Impl impl;
    double (*unary)(double) = nullptr;           // element-wise functions of one input
    double (*binary)(double, double) = nullptr;  // element-wise functions of two inputs
    double fill = 0;                              // value of ones/zeros/Inf/NaN arrays
    // Each element takes a routine of the mathematical library, slower than making it.
    bool slow = false;
    std::string_view name = {};  // the key of the table
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Outputs one(Value v) {
    Outputs out;
    out.push_back(std::move(v));
    return out;
}

NumericView numeric(const Call& c, std::size_t i) { return NumericView(c.args[i], quoted(c.name)); }

// A single whole number at least `minimum`, as dimensions and precisions must be.
double wholeNumber(const Call& c, std::size_t i, std::string_view role, double minimum) {
    const Value& v = c.args[i];
    if (!(v.isDouble() || v.isChar()) || v.numel() != 1) {
        throw RuntimeError("The " + std::string(role) + " of " + quoted(c.name) +
                           " must be a single number, not a " + describeShape(v) + " array.");
    }
    const double d = numeric(c, i)[0];
    if (!(d >= minimum) || d != std::floor(d) || std::isinf(d)) {
        throw RuntimeError("The " + std::string(role) + " of " + quoted(c.name) +
                           " must be a whole number of at least " + num2str(minimum) +
                           ", not " + num2str(d) + ".");
    }
    return d;
}

// --- element-wise functions ---------------------------------------------------------------------

// The work of a function on each of `elements` elements beyond making them.
void chargeKernel(const Call& c, std::size_t elements) {
    if (c.def.slow) chargeWork(static_cast<double>(elements) * kExtraUnitsPerSlowElement);
}

Outputs mapUnary(const Call& c) {
    const NumericView x = numeric(c, 0);
    chargeKernel(c, x.size());
    return one(elementwise(x, c.def.unary));
}

// sin, cos and tan of finite numbers of 1e8 or more in size take the C library's slow reduction
// of the argument, 65 to 75 ns each against 10 to 20 (sin of 2^25 such numbers took 2.3 s). One
// operation takes at most 2^21 of them, about 0.15 s: sin and tan of 2^25 numbers with 2^22 of
// them beyond 1e8 took 1.0 to 1.1 s.
constexpr double kFarAngle = 1e8;
constexpr std::size_t kMaxFarAngles = std::size_t{1} << 21;

Outputs mapTrigonometric(const Call& c) {
    const NumericView x = numeric(c, 0);
    const auto e = x.elements();
    const auto far = static_cast<std::size_t>(std::count_if(e.begin(), e.end(), [](double v) {
        return std::fabs(v) >= kFarAngle && std::isfinite(v);
    }));
    if (far > kMaxFarAngles) {
        throw RuntimeError(quoted(c.name) + " of " + std::to_string(x.size()) +
                           " numbers is too large: " + std::to_string(far) +
                           " of them are 1e8 or more in size, which take long to reduce, "
                           "and one operation may take at most " +
                           std::to_string(kMaxFarAngles) + " such numbers.");
    }
    chargeWork(static_cast<double>(far) * kUnitsPerFarAngle);
    chargeKernel(c, x.size());
    return one(elementwise(x, c.def.unary));
}

Outputs mapBinary(const Call& c) {
    const NumericView x = numeric(c, 0);
    const NumericView y = numeric(c, 1);
    const auto [rows, cols] = elementwiseShape(x, y, quoted(c.name));
    chargeKernel(c, rows * cols);
    return one(elementwise(x, y, quoted(c.name), c.def.binary));
}

double signOf(double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : x == 0 ? 0.0 : x; }

// --- remainders -----------------------------------------------------------------------------

__extension__ typedef unsigned __int128 Uint128;

// A positive finite double as mantissa * 2^exponent, the mantissa a whole number below 2^53.
struct Binary {
    std::uint64_t mantissa;
    int exponent;
};

Binary binaryOf(double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    const auto biased = static_cast<int>(bits >> 52);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0) return {fraction, -1074};  // subnormal
    return {fraction | (std::uint64_t{1} << 52), biased - 1075};
}

// 2^e for -1074 <= e <= 1023.
double powerOfTwo(int e) {
    if (e < -1022) return std::bit_cast<double>(std::uint64_t{1} << (e + 1074));
    return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}

// The steps of long division, 64 binary places each, that remainderOf takes for |x| beyond
// |y|: 0 where it needs none.
std::size_t remainderSteps(double x, double y) {
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    if (!(ax >= ay) || !std::isfinite(ax) || !(ay > 0)) return 0;
    const int places = binaryOf(ax).exponent - binaryOf(ay).exponent;
    return static_cast<std::size_t>(places + 63) / 64;
}

// The exact remainder of x / y with the sign of x, as fmod defines it, in one step of long
// division for every 64 binary places that |x| lies beyond |y| (at most 33, where fmod of the
// C library takes up to 7 microseconds for numbers far apart). With |x| = mx * 2^ex and
// |y| = my * 2^ey, the remainder is ((mx * 2^(ex - ey)) mod my) * 2^ey, which is exact.
double remainderOf(double x, double y) {
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    // NaN, infinite x, y = 0, infinite y and |x| < |y| all take no division.
    if (!(ax >= ay) || !std::isfinite(ax) || !(ay > 0)) return std::fmod(x, y);
    const Binary a = binaryOf(ax);
    const Binary b = binaryOf(ay);
    std::uint64_t r = a.mantissa % b.mantissa;
    for (int places = a.exponent - b.exponent; places > 0; places -= 64) {
        const int shift = std::min(places, 64);
        r = static_cast<std::uint64_t>((Uint128{r} << shift) % b.mantissa);
    }
    // r * 2^ey is a multiple of 2^-1074 below |y|: exact.
    return std::copysign(static_cast<double>(r) * powerOfTwo(b.exponent), x);
}

// mod takes the sign of the divisor; mod(x, 0) is x. A remainder of zero is +0, as
// x - floor(x/y)*y gives it: the difference of two equal numbers.
double modOf(double x, double y) {
    if (y == 0) return x;
    double r = remainderOf(x, y);
    if (r == 0) return 0.0;
    if ((r < 0) != (y < 0)) r += y;
    return r;
}

// Largest number of steps of long division that one mod or rem may take: twice what the largest
// operation on numbers within 2^64 of their divisors (one step each) takes. Here a step takes
// about 7 ns, so that the remainders of numbers far apart take about half a second at most:
// mod of 2^21 numbers near 1e300 by 1e-300, 32 steps each, takes 0.5 s; mod(1:2^25, 3) takes
// 0.65 s with the memory of its result and rem((1:2^25)*2^70, 3), two steps each, 0.65 to
// 0.85 s (the C library's fmod took 1.8 s for mod(1:2^25, 3), and up to 7 microseconds for one
// number far beyond its divisor).
constexpr std::size_t kMaxRemainderSteps = std::size_t{1} << 26;

// mod and rem element by element, refused before they start when their numbers lie so far
// beyond their divisors that the division would take too long.
Outputs remainders(const Call& c) {
    const NumericView x = numeric(c, 0);
    const NumericView y = numeric(c, 1);
    const auto [rows, cols] = elementwiseShape(x, y, quoted(c.name));
    const std::size_t n = rows * cols;
    std::size_t steps = 0;
    for (std::size_t i = 0; i < n; ++i) {
        steps += remainderSteps(x[x.size() == 1 ? 0 : i], y[y.size() == 1 ? 0 : i]);
    }
    if (steps > kMaxRemainderSteps) {
        throw RuntimeError("The remainders that " + quoted(c.name) + " would take of " +
                           std::to_string(n) + " numbers are too large: the numbers lie "
                           "so far beyond their divisors that it takes " +
                           std::to_string(steps) + " steps of long division, and one "
                           "operation may take at most " + std::to_string(kMaxRemainderSteps) +
                           ".");
    }
    // The first step of an element is part of its own work; the steps beyond are charged.
    if (steps > n) chargeWork(static_cast<double>(steps - n) * kUnitsPerRemainderStep);
    chargeKernel(c, n);
    return one(elementwise(x, y, quoted(c.name), c.def.binary));
}

// min and max of two numbers leave a NaN out when the other is a number.
double maxIgnoringNaN(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) || a >= b ? a : b); }
double minIgnoringNaN(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) || a <= b ? a : b); }

// --- reductions ---------------------------------------------------------------------------------

// The slices of an array along a dimension: dim 1 runs down each column, dim 2 along each row,
// higher dimensions give one slice per element.
struct Slices {
    std::size_t count;
    std::size_t length;
    std::size_t stride;     // between elements of a slice
    std::size_t rows;       // shape of the reduced result
    std::size_t cols;
};

Slices slicesOf(std::size_t rows, std::size_t cols, double dim) {
    if (dim == 1) return {cols, rows, 1, 1, cols};
    if (dim == 2) return {rows, cols, rows, rows, 1};
    return {rows * cols, 1, 1, rows, cols};
}

// The dimension a reduction works along: given, or the first whose length is not 1.
double reductionDim(const Call& c, const NumericView& v) {
    if (c.args.size() > 1) return wholeNumber(c, 1, "dimension", 1);
    return v.rows() != 1 ? 1 : 2;
}

// Calls visit(s, k, i) for element k of every slice s, i being its index in column-major
// storage. Each slice sees its elements in order, but the storage is read in its own order:
// the slices of dim 2 (the rows) are walked together, a column at a time, since walking one
// row of a large array alone would take a cache line for every element.
template <class Visit>
void forEachInSlices(const Slices& sl, Visit visit) {
    if (sl.stride == 1) {  // dim 1, and one-element slices
        for (std::size_t s = 0; s < sl.count; ++s) {
            for (std::size_t k = 0; k < sl.length; ++k) visit(s, k, s * sl.length + k);
        }
        return;
    }
    for (std::size_t k = 0; k < sl.length; ++k) {  // dim 2: column k, row s
        for (std::size_t s = 0; s < sl.count; ++s) visit(s, k, s + k * sl.stride);
    }
}

// Folds every slice from left to right, so sums add in storage order.
template <class Step, class Finish>
Value reduce(const Call& c, double init, Step step, Finish finish) {
    const NumericView v = numeric(c, 0);
    std::size_t rows = v.rows();
    std::size_t cols = v.cols();
    // An empty 0x0 array reduces like a column of no elements: sum([]) is 0.
    if (c.args.size() == 1 && rows == 0 && cols == 0) cols = 1;
    const Slices sl = slicesOf(rows, cols, reductionDim(c, v));
    chargeElements(sl.rows * sl.cols);
    Value result = Value::zeros(sl.rows, sl.cols);
    const std::span<double> out = result.mutableNumbers();
    std::fill(out.begin(), out.end(), init);
    forEachInSlices(sl, [&](std::size_t s, std::size_t, std::size_t i) {
        out[s] = step(out[s], v[i]);
    });
    for (double& o : out) o = finish(o, sl.length);
    return result;
}

double keep(double acc, std::size_t) { return acc; }

Outputs sumOf(const Call& c) {
    return one(reduce(c, 0.0, [](double a, double x) { return a + x; }, keep));
}
Outputs prodOf(const Call& c) {
    return one(reduce(c, 1.0, [](double a, double x) { return a * x; }, keep));
}
Outputs meanOf(const Call& c) {
    return one(reduce(
        c, 0.0, [](double a, double x) { return a + x; },
        [](double a, std::size_t n) { return a / static_cast<double>(n); }));
}
// any leaves NaN out; all counts NaN as non-zero.
Outputs anyOf(const Call& c) {
    return one(reduce(
        c, 0.0, [](double a, double x) { return a != 0 || (x != 0 && !std::isnan(x)) ? 1.0 : 0.0; },
        keep));
}
Outputs allOf(const Call& c) {
    return one(reduce(c, 1.0, [](double a, double x) { return a != 0 && x != 0 ? 1.0 : 0.0; }, keep));
}

Outputs cumsumOf(const Call& c) {
    const NumericView v = numeric(c, 0);
    const Slices sl = slicesOf(v.rows(), v.cols(), reductionDim(c, v));
    chargeElements(v.size());
    Value result = Value::zeros(v.rows(), v.cols());
    const std::span<double> out = result.mutableNumbers();
    // Element k of a slice is the sum so far (0 before the first) plus the element.
    forEachInSlices(sl, [&](std::size_t, std::size_t k, std::size_t i) {
        out[i] = (k == 0 ? 0.0 : out[i - sl.stride]) + v[i];
    });
    return one(std::move(result));
}

// max(x) and min(x) reduce; max(a, b) and min(a, b) work element by element. NaN is left out
// unless a slice holds nothing else; the second output is the index of the first extreme.
Outputs extreme(const Call& c, bool largest) {
    if (c.args.size() == 2) {
        if (c.nargout > 1) {
            throw RuntimeError(quoted(c.name) + " of two inputs gives one output.");
        }
        return one(elementwise(numeric(c, 0), numeric(c, 1), quoted(c.name),
                               largest ? maxIgnoringNaN : minIgnoringNaN));
    }
    const NumericView v = numeric(c, 0);
    if (v.rows() == 0 && v.cols() == 0) return Outputs{Value::empty(), Value::empty()};
    const Slices sl = slicesOf(v.rows(), v.cols(), reductionDim(c, v));
    if (sl.length == 0) {
        return Outputs{Value::zeros(sl.rows == 1 ? 1 : 0, sl.rows == 1 ? 0 : 1),
                       Value::zeros(sl.rows == 1 ? 1 : 0, sl.rows == 1 ? 0 : 1)};
    }
    chargeElements(2 * sl.rows * sl.cols);
    Value best = Value::zeros(sl.rows, sl.cols);
    Value where = Value::zeros(sl.rows, sl.cols);
    const std::span<double> b = best.mutableNumbers();
    const std::span<double> w = where.mutableNumbers();
    std::fill(b.begin(), b.end(), kNaN);
    std::fill(w.begin(), w.end(), 1.0);
    forEachInSlices(sl, [&](std::size_t s, std::size_t k, std::size_t i) {
        const double x = v[i];
        if (std::isnan(x)) return;
        if (std::isnan(b[s]) || (largest ? x > b[s] : x < b[s])) {
            b[s] = x;
            w[s] = static_cast<double>(k + 1);
        }
    });
    return Outputs{std::move(best), std::move(where)};
}

Outputs maxBuiltin(const Call& c) { return extreme(c, true); }
Outputs minBuiltin(const Call& c) { return extreme(c, false); }

// --- arrays of a size -------------------------------------------------------------------------

// One size as ones, zeros, Inf and NaN take it: a whole number, where a negative one counts as
// 0 and gives an empty array. NaN, Inf and fractions are refused.
double sizeNumber(const Call& c, double d, std::string_view role) {
    if (!std::isfinite(d) || d != std::floor(d)) {
        throw RuntimeError("The " + std::string(role) + " of " + quoted(c.name) +
                           " must be a whole number, not " + num2str(d) + ".");
    }
    return d > 0 ? d : 0;
}

// A size argument, which must be one number.
double sizeArgument(const Call& c, std::size_t i, std::string_view role) {
    const Value& v = c.args[i];
    if (!(v.isDouble() || v.isChar()) || v.numel() != 1) {
        throw RuntimeError("The " + std::string(role) + " of " + quoted(c.name) +
                           " must be a single number, not a " + describeShape(v) + " array.");
    }
    return numeric(c, i)[0];
}

// A size that makes the array empty: a whole number of 0 or less.
bool emptying(double d) { return d <= 0 && d == std::floor(d) && std::isfinite(d); }

// One side of an array that another side makes empty: the size as given where it is a whole
// number that an array can have, else 0.
double emptySide(double d) {
    const bool kept = d > 0 && d == std::floor(d) && d <= static_cast<double>(kMaxArrayElements);
    return kept ? d : 0;
}

// ones(), ones(n), ones(m, n), ones([m n]); the same for zeros, Inf and NaN. A whole size of 0
// or less makes the array empty before the other size is judged: ones(1e300, -1) and
// ones(NaN, 0) are empty, the other side keeping its size where an array can have it.
Outputs filled(const Call& c) {
    double rows = 1;
    double cols = 1;
    const char* rowsRole = "number of rows";
    const char* colsRole = "number of columns";
    if (c.args.size() == 1) {
        const NumericView v = numeric(c, 0);
        if (v.size() == 1) {
            rows = cols = sizeArgument(c, 0, "size");
            rowsRole = colsRole = "size";
        } else if (v.size() == 2) {
            rows = v[0];
            cols = v[1];
        } else {
            throw RuntimeError("The size of " + quoted(c.name) +
                               " must be one number or a row of two, not a " +
                               describeShape(c.args[0]) + " array.");
        }
    } else if (c.args.size() == 2) {
        rows = sizeArgument(c, 0, rowsRole);
        cols = sizeArgument(c, 1, colsRole);
    }
    if (emptying(rows) || emptying(cols)) {
        rows = emptySide(rows);
        cols = emptySide(cols);
    } else {
        rows = sizeNumber(c, rows, rowsRole);
        cols = sizeNumber(c, cols, colsRole);
    }
    checkArraySize(rows, cols, quoted(c.name));
    const auto r = static_cast<std::size_t>(rows);
    const auto k = static_cast<std::size_t>(cols);
    chargeElements(r * k);
    std::vector<double> numbers = reserveNumbers(r * k);
    numbers.resize(r * k, c.def.fill);
    return one(Value::matrix(r, k, std::move(numbers)));
}

Outputs constant(const Call& c) { return one(Value::scalar(c.def.fill)); }

// --- shape and class ---------------------------------------------------------------------------

Outputs sizeOf(const Call& c) {
    const Value& v = c.args[0];
    const double rows = static_cast<double>(v.rows());
    const double cols = static_cast<double>(v.cols());
    if (c.args.size() == 2) {
        const double d = wholeNumber(c, 1, "dimension", 1);
        return one(Value::scalar(d == 1 ? rows : d == 2 ? cols : 1));
    }
    if (c.nargout <= 1) return one(Value::row({rows, cols}));
    Outputs out{Value::scalar(rows), Value::scalar(cols)};
    for (int k = 2; k < c.nargout; ++k) out.push_back(Value::scalar(1));
    return out;
}

Outputs lengthOf(const Call& c) {
    const Value& v = c.args[0];
    return one(Value::scalar(v.isEmpty() ? 0 : static_cast<double>(std::max(v.rows(), v.cols()))));
}

Outputs numelOf(const Call& c) { return one(Value::scalar(static_cast<double>(c.args[0].numel()))); }

Outputs truth(bool b) { return one(Value::scalar(b ? 1 : 0)); }

Outputs isemptyOf(const Call& c) { return truth(c.args[0].isEmpty()); }
Outputs isnumericOf(const Call& c) { return truth(c.args[0].isDouble()); }
Outputs ischarOf(const Call& c) { return truth(c.args[0].isChar()); }

// --- texts ---------------------------------------------------------------------------------------

Outputs isletterOf(const Call& c) {
    const Value& v = c.args[0];
    chargeElements(v.numel());
    Value result = Value::zeros(v.rows(), v.cols());
    if (v.isChar()) {
        const auto chars = v.chars();
        const std::span<double> out = result.mutableNumbers();
        for (std::size_t i = 0; i < chars.size(); ++i) out[i] = isLetter(chars[i]) ? 1 : 0;
    }
    return one(std::move(result));
}

bool sameText(const Value& a, const Value& b) {
    if (!a.isChar() || !b.isChar() || a.rows() != b.rows() || a.cols() != b.cols()) return false;
    const auto x = a.chars();
    const auto y = b.chars();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

// strcmp of two texts is one truth value; with a cell array, one per element of the cell.
Outputs strcmpOf(const Call& c) {
    const Value& a = c.args[0];
    const Value& b = c.args[1];
    if (!a.isCell() && !b.isCell()) return truth(sameText(a, b));
    if (a.isCell() && b.isCell() && a.numel() != 1 && b.numel() != 1 &&
        (a.rows() != b.rows() || a.cols() != b.cols())) {
        throw RuntimeError("The cell arrays given to 'strcmp' must have the same size: " +
                           describeShape(a) + " and " + describeShape(b) + ".");
    }
    const Value& shape = a.isCell() && (a.numel() != 1 || !b.isCell()) ? a : b;
    chargeElements(shape.numel());
    Value result = Value::zeros(shape.rows(), shape.cols());
    const std::span<double> out = result.mutableNumbers();
    auto element = [](const Value& v, std::size_t i) -> const Value& {
        return v.isCell() ? v.cells()[v.numel() == 1 ? 0 : i] : v;
    };
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = sameText(element(a, i), element(b, i));
    return one(std::move(result));
}

// A text unchanged; numbers in the default form or with a precision, an array as the rows of a
// character matrix (number_text.h).
Outputs num2strOf(const Call& c) {
    const Value& v = c.args[0];
    if (c.args.size() == 2 && c.args[1].isChar()) {
        throw RuntimeError("'num2str' takes a precision, not a format text.");
    }
    if (v.isChar()) return one(v);
    if (v.isEmpty()) return one(Value::text(""));
    if (!v.isDouble()) {
        throw RuntimeError("'num2str' takes numbers or a text, not a " + describeShape(v) +
                           " array.");
    }
    const int precision =
        c.args.size() == 2
            ? static_cast<int>(std::min(wholeNumber(c, 1, "precision", 1), 1e3))
            : 0;
    if (v.numel() == 1) {
        const double x = v.numbers()[0];
        return one(Value::text(precision == 0 ? num2str(x) : num2str(x, precision)));
    }
    TextMatrix text = num2strArray(v.numbers(), v.rows(), v.cols(), precision);
    return one(Value::charMatrix(text.rows, text.cols, std::move(text.columnMajor)));
}

Outputs str2numOf(const Call& c) {
    const Value& v = c.args[0];
    if (!v.isChar() && !v.isEmpty()) {
        throw RuntimeError("'str2num' takes a text, not a " + describeShape(v) + " array.");
    }
    // The rows of a character matrix are the rows of the matrix read. A text longer than the
    // evaluator reads gives [], as any text it cannot read does, without being made first.
    if (v.numel() + v.rows() > kMaxTextLength + 1) return one(Value::empty());
    chargeElements(v.numel() + v.rows());
    std::string text;
    if (v.isChar()) {
        const auto chars = v.chars();
        for (std::size_t r = 0; r < v.rows(); ++r) {
            if (r > 0) text += ';';
            for (std::size_t k = 0; k < v.cols(); ++k) text += chars[r + k * v.rows()];
        }
    }
    if (c.evaluator != nullptr) return one(c.evaluator->str2num(text));
    std::ostream discard(nullptr);
    return one(Evaluator({}, discard).str2num(text));
}

const std::map<std::string, Builtin, std::less<>>& table() {
    static const std::map<std::string, Builtin, std::less<>> builtins = [] {
        std::map<std::string, Builtin, std::less<>> t;
        constexpr bool kSlow = true;  // the function takes a routine of the mathematical library
        auto unary = [&](const char* name, double (*f)(double), bool slow = false) {
            t[name] = Builtin{1, 1, 1, mapUnary, f};
            t[name].slow = slow;
        };
        // log, sqrt, asin and acos of arguments outside their real domain give NaN: there are no
        // complex numbers in this run-time.
        unary("exp", [](double x) { return std::exp(x); }, kSlow);
        unary("log", [](double x) { return std::log(x); }, kSlow);
        unary("log10", [](double x) { return std::log10(x); }, kSlow);
        unary("log2", [](double x) { return std::log2(x); }, kSlow);
        unary("sqrt", [](double x) { return std::sqrt(x); });
        unary("abs", [](double x) { return std::fabs(x); });
        unary("sign", signOf);
        auto trigonometric = [&](const char* name, double (*f)(double)) {
            t[name] = Builtin{1, 1, 1, mapTrigonometric, f};
            t[name].slow = true;
        };
        trigonometric("sin", [](double x) { return std::sin(x); });
        trigonometric("cos", [](double x) { return std::cos(x); });
        trigonometric("tan", [](double x) { return std::tan(x); });
        unary("asin", [](double x) { return std::asin(x); }, kSlow);
        unary("acos", [](double x) { return std::acos(x); }, kSlow);
        unary("atan", [](double x) { return std::atan(x); }, kSlow);
        unary("sinh", [](double x) { return std::sinh(x); }, kSlow);
        unary("cosh", [](double x) { return std::cosh(x); }, kSlow);
        unary("tanh", [](double x) { return std::tanh(x); }, kSlow);
        unary("floor", [](double x) { return std::floor(x); });
        unary("ceil", [](double x) { return std::ceil(x); });
        unary("round", [](double x) { return std::round(x); });  // halves away from zero
        unary("fix", [](double x) { return std::trunc(x); });
        auto binary = [&](const char* name, double (*f)(double, double)) {
            t[name] = Builtin{2, 2, 1, mapBinary, nullptr, f};
            t[name].slow = true;
        };
        binary("atan2", [](double y, double x) { return std::atan2(y, x); });
        t["mod"] = Builtin{2, 2, 1, remainders, nullptr, modOf};
        t["rem"] = Builtin{2, 2, 1, remainders, nullptr, remainderOf};
        t["mod"].slow = t["rem"].slow = true;
        t["min"] = Builtin{1, 2, 2, minBuiltin, nullptr, minIgnoringNaN};
        t["max"] = Builtin{1, 2, 2, maxBuiltin, nullptr, maxIgnoringNaN};
        t["sum"] = Builtin{1, 2, 1, sumOf};
        t["prod"] = Builtin{1, 2, 1, prodOf};
        t["cumsum"] = Builtin{1, 2, 1, cumsumOf};
        t["mean"] = Builtin{1, 2, 1, meanOf};
        t["any"] = Builtin{1, 2, 1, anyOf};
        t["all"] = Builtin{1, 2, 1, allOf};
        for (const auto& [name, fill] : std::initializer_list<std::pair<const char*, double>>{
                 {"ones", 1.0}, {"zeros", 0.0}, {"Inf", kInf}, {"inf", kInf}, {"NaN", kNaN},
                 {"nan", kNaN}}) {
            t[name] = Builtin{0, 2, 1, filled, nullptr, nullptr, fill};
        }
        t["pi"] = Builtin{0, 0, 1, constant, nullptr, nullptr, std::numbers::pi};
        t["eps"] = Builtin{0, 0, 1, constant, nullptr, nullptr,
                           std::numeric_limits<double>::epsilon()};
        t["length"] = Builtin{1, 1, 1, lengthOf};
        t["numel"] = Builtin{1, 1, 1, numelOf};
        t["size"] = Builtin{1, 2, -1, sizeOf};
        t["isempty"] = Builtin{1, 1, 1, isemptyOf};
        t["isnumeric"] = Builtin{1, 1, 1, isnumericOf};
        t["ischar"] = Builtin{1, 1, 1, ischarOf};
        t["isletter"] = Builtin{1, 1, 1, isletterOf};
        t["strcmp"] = Builtin{2, 2, 1, strcmpOf};
        t["num2str"] = Builtin{1, 2, 1, num2strOf};
        t["str2num"] = Builtin{1, 1, 1, str2numOf};
        for (auto& [name, def] : t) def.name = name;
        return t;
    }();
    return builtins;
}

}  // namespace

const Builtin* findBuiltin(std::string_view name) {
    const auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

bool isBuiltin(std::string_view name) { return findBuiltin(name) != nullptr; }

std::vector<std::string> builtinNames() {
    std::vector<std::string> names;
    for (const auto& entry : table()) names.push_back(entry.first);
    return names;
}

UnaryKernel unaryKernel(std::string_view name) {
    const Builtin* b = findBuiltin(name);
    return b == nullptr ? nullptr : b->unary;
}

BinaryKernel binaryKernel(std::string_view name) {
    const Builtin* b = findBuiltin(name);
    return b == nullptr ? nullptr : b->binary;
}

void checkBuiltinCall(const Builtin& def, std::size_t inputs, int nargout) {
    if (inputs < static_cast<std::size_t>(def.minInputs)) {
        throw RuntimeError("Not enough input arguments for " + quoted(def.name) + ": it needs " +
                           std::to_string(def.minInputs) + ", got " + std::to_string(inputs) + ".");
    }
    if (inputs > static_cast<std::size_t>(def.maxInputs)) {
        throw RuntimeError("Too many input arguments for " + quoted(def.name) +
                           ": it takes at most " + std::to_string(def.maxInputs) + ", got " +
                           std::to_string(inputs) + ".");
    }
    if (def.maxOutputs >= 0 && nargout > def.maxOutputs) {
        throw RuntimeError("Too many output arguments for " + quoted(def.name) +
                           ": it gives at most " + std::to_string(def.maxOutputs) + ".");
    }
}

Outputs callBuiltin(const Builtin& def, std::span<const Value> args, int nargout,
                    const Evaluator* evaluator) {
    checkBuiltinCall(def, args.size(), nargout);
    for (const Value& a : args) {
        if (a.isUndefined()) {
            throw RuntimeError("An input of " + quoted(def.name) + " has no value.");
        }
    }
    Outputs out = def.impl(Call{def.name, args, nargout, evaluator, def});
    out.resize(std::min<std::size_t>(out.size(), static_cast<std::size_t>(std::max(nargout, 1))));
    return out;
}

Outputs callBuiltin(std::string_view name, std::span<const Value> args, int nargout,
                    const Evaluator* evaluator) {
    const Builtin* def = findBuiltin(name);
    if (def == nullptr) {
        throw RuntimeError("Undefined function or variable '" + std::string(name) + "'.");
    }
    return callBuiltin(*def, args, nargout, evaluator);
}

}  // namespace qm::expr

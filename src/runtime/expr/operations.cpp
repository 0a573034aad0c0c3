/*
 * Evaluates the operators of expressions on run-time values: arithmetic, comparison, logic, matrix
 * products, transposes, joining in [ ] and colon ranges. binaryOp and unaryOp view their operands
 * through NumericView, which presents numbers and characters alike as doubles, and then pass a
 * kernel function to elementwise or branch to the product or the transpose; scalarOp picks the
 * kernels for bare doubles. Concatenation first gathers and checks its parts and copies elements
 * only in result(). Where an array is allocated here, its work is charged first, and what cannot
 * be done ends in a RuntimeError.
 */
#include "runtime/expr/operations.h"

#include <algorithm>
#include <limits>
#include <string>

#include "runtime/expr/matrix_product.h"
#include "runtime/expr/number_text.h"

namespace qm::expr {

namespace {

std::string shapeOf(std::size_t rows, std::size_t cols) {
    return std::to_string(rows) + "x" + std::to_string(cols);
}

// The expr:: is needed: inside the unnamed namespace the plain name finds this overload first,
// which hides the one that takes a text.
std::string quoted(BinaryOp op) { return expr::quoted(spelling(op)); }

// Scans the whole operand before a logical kernel runs on it, so one NaN refuses the operation
// before any result exists. An empty operand passes.
void refuseNaN(const NumericView& v, std::string_view op) {
    const auto e = v.elements();
    if (std::any_of(e.begin(), e.end(), [](double x) { return std::isnan(x); })) {
        throw RuntimeError("NaN cannot be converted to a logical value (operand of '" +
                           std::string(op) + "').");
    }
}

// The product, checked first: shapes that agree, a result within the element limit, and work
// within kMaxProductWork. The same operands always give the same bits, on every path that
// evaluates the same text and on every thread (matrix_product.h).
Value matrixProduct(const NumericView& a, const NumericView& b) {
    if (a.cols() != b.rows()) {
        throw RuntimeError("Inner matrix dimensions must agree for '*': " +
                           shapeOf(a.rows(), a.cols()) + " times " + shapeOf(b.rows(), b.cols()) +
                           ". Use '.*' for element-wise products.");
    }
    // Counted in doubles, so dimensions whose product would wrap a std::size_t still compare
    // correctly with the limit.
    const double work = productWork(a.rows(), a.cols(), b.cols());
    if (work > kMaxProductWork) {
        throw RuntimeError("The matrix product " + shapeOf(a.rows(), a.cols()) + " times " +
                           shapeOf(b.rows(), b.cols()) + " is too large: it takes " +
                           num2str(work) + " multiplications, and one operation may take at "
                           "most " + num2str(kMaxProductWork) + ".");
    }
    // The work limit does not bound the result: 1000000x0 times 0x1000000 takes no multiplications
    // and yet asks for 10^12 elements.
    checkArraySize(static_cast<double>(a.rows()), static_cast<double>(b.cols()), "'*'");
    const std::size_t m = a.rows();
    const std::size_t n = a.cols();
    const std::size_t p = b.cols();
    // m * p cannot wrap here, since checkArraySize has bounded it. The charge covers filling the
    // result as well as the multiplications, so a product with an inner dimension of 0 is not
    // free.
    chargeWork(static_cast<double>(m * p) + work / kMultiplyAddsPerUnit);
    Value result = Value::zeros(m, p);
    if (m == 0 || n == 0 || p == 0) return result;  // a sum of no products is 0
    // Every dimension is within kMaxArrayElements, far inside BLAS's int.
    static_assert(kMaxArrayElements <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
    multiply(a.elements().data(), b.elements().data(), result.mutableNumbers().data(), m, n, p);
    return result;
}

// out = in' for a rows x cols array in column-major order, in square blocks that fit the cache
// together: element by element, either the reads or the writes of a large array would each
// take a cache line (and, across a large array, a page) of their own.
template <class T>
void transposeInto(const T* in, std::size_t rows, std::size_t cols, T* out) {
    // A block of doubles is 32 * 32 * 8 bytes = 8 KB, so the source and target blocks take 16 KB
    // together.
    constexpr std::size_t kBlock = 32;
    for (std::size_t c0 = 0; c0 < cols; c0 += kBlock) {
        // The last block may be narrower: 70 columns go as 0..31, 32..63 and 64..69.
        const std::size_t c1 = std::min(cols, c0 + kBlock);
        for (std::size_t r0 = 0; r0 < rows; r0 += kBlock) {
            const std::size_t r1 = std::min(rows, r0 + kBlock);
            for (std::size_t c = c0; c < c1; ++c) {
                // The result has cols rows, hence the stride cols on the left. In a 2x3 array, row
                // 1 of column 0 is in[1] and goes to out[0 + 1 * 3] = out[3]. The two buffers must
                // not overlap.
                for (std::size_t r = r0; r < r1; ++r) out[c + r * cols] = in[r + c * rows];
            }
        }
    }
}

// Characters are moved as characters, so a transposed text stays a text; through NumericView it
// would turn into numbers. Anything else goes through NumericView, whose constructor refuses what
// is neither number nor character.
Value transpose(const Value& v, UnaryOp op) {
    if (v.isChar()) {
        chargeElements(v.numel());
        std::string t(v.numel(), '\0');
        transposeInto(v.chars().data(), v.rows(), v.cols(), t.data());
        return Value::charMatrix(v.cols(), v.rows(), std::move(t));
    }
    const NumericView a(v, spelling(op));
    chargeElements(a.size());
    Value result = Value::zeros(a.cols(), a.rows());
    transposeInto(a.elements().data(), a.rows(), a.cols(), result.mutableNumbers().data());
    return result;
}

// A double as a character of a character array ([65 'a'] is 'Aa').
char toChar(double v) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. The test must come before the cast, which is undefined for values out of range.
    if (!(v >= 0 && v < 256)) {
        throw RuntimeError("The number " + std::to_string(v) +
                           " cannot be joined to a text as a character.");
    }
    // The fraction is cut off, so 65.7 becomes 'A'. The step through unsigned char brings 128..255
    // to the right byte where char is signed.
    return static_cast<char>(static_cast<unsigned char>(v));
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(text);
    out += '\'';
    return out;
}

void Concatenation::add(Value part) {
    parts_.push_back(std::move(part));
    // A single part is the result as it is, whatever it holds, so the first part is judged only
    // when a second one comes.
    if (parts_.size() == 1) return;
    // Part 0 is admitted before part 1 so that the first non-empty part in order sets the
    // dimension that the others must match.
    if (parts_.size() == 2) admit(0);
    admit(parts_.size() - 1);
}

// Checks part k and adds it to the running shape: fixed_ is the dimension that all non-empty parts
// share, total_ the sum of the other. Side by side, a 2x3 and a 2x1 part give fixed_ 2 and total_
// 4.
void Concatenation::admit(std::size_t k) {
    const Value& p = parts_[k];
    if (p.isCell() || p.isStruct() || p.isUndefined()) {
        throw RuntimeError(std::string("Only numbers and texts can be joined in [ ], not a ") +
                           p.className() + " array.");
    }
    // Noted before the empty parts are dropped, because an empty text still makes the result a
    // text: [65 ''] is 'A'.
    anyChar_ = anyChar_ || p.isChar();
    if (p.isEmpty()) return;  // empty arrays are left out
    const std::size_t fixed = side_ ? p.rows() : p.cols();
    if (kept_ == 0) {
        firstKept_ = k;
        fixed_ = fixed;
    } else if (fixed != fixed_) {
        throw RuntimeError(std::string(side_ ? "Horizontal" : "Vertical") +
                           " dimensions mismatch in [ ]: " + describeShape(parts_[firstKept_]) +
                           (side_ ? " beside " : " above ") + describeShape(p) + ".");
    }
    total_ += side_ ? p.cols() : p.rows();
    ++kept_;
    // Checking as each further part arrives stops an oversized join at the part that exceeds the
    // limit, before anything is copied.
    if (kept_ > 1) {
        checkArraySize(static_cast<double>(rows()), static_cast<double>(cols()), "'[ ]'");
    }
}

Value Concatenation::result() const {
    if (parts_.size() == 1) return parts_[0];
    // Reached with no parts at all or with nothing but empty ones; a single empty text among them
    // makes the result an empty text.
    if (kept_ == 0) return anyChar_ ? Value::text("") : Value::empty();
    const Value& first = parts_[firstKept_];
    // A lone non-empty part needs no copying unless it is numeric and an empty text beside it asks
    // for characters, as in [65 ''].
    if (kept_ == 1 && (!anyChar_ || first.isChar())) return first;
    const std::size_t rows = this->rows();
    const std::size_t cols = this->cols();
    // admit checks the size only from the second non-empty part on, so a lone numeric part about
    // to become characters gets its check here.
    checkArraySize(static_cast<double>(rows), static_cast<double>(cols), "'[ ]'");
    chargeElements(rows * cols);
    // Each part goes to its place in the result: the first element of part k is the first of
    // column (side by side) or row (above) `offset`, the parts before it taking the ones in
    // between.
    const bool side = side_;
    // Side by side, a part starts offset whole columns into the result, otherwise offset rows down
    // its first column. For a 2x3 beside a 2x1 part the starts are out + 0 and out + 3 * 2; for a
    // 2x2 above a 1x2 part they are out + 0 and out + 2.
    const auto placeParts = [&](auto* out, auto placeOne) {
        std::size_t offset = 0;
        for (const Value& p : parts_) {
            if (p.isEmpty()) continue;
            placeOne(p, out + (side ? offset * rows : offset));
            offset += side ? p.cols() : p.rows();
        }
    };
    const auto place = [rows](const auto& from, std::size_t fromRows, std::size_t fromCols,
                              auto* out, auto convert) {
        for (std::size_t c = 0; c < fromCols; ++c) {
            for (std::size_t r = 0; r < fromRows; ++r) {
                // The source steps by its own height and the target by the result's, so stacked
                // parts leave room in each column for the others.
                out[r + c * rows] = convert(from[r + c * fromRows]);
            }
        }
    };
    const auto same = [](auto x) { return x; };
    if (!anyChar_) {
        std::vector<double> numbers = reserveNumbers(rows * cols);
        // place writes by index, and for stacked parts not in storage order, so every element must
        // exist beforehand.
        numbers.resize(rows * cols);
        placeParts(numbers.data(), [&](const Value& p, double* out) {
            place(p.numbers(), p.rows(), p.cols(), out, same);
        });
        return Value::matrix(rows, cols, std::move(numbers));
    }
    std::string chars(rows * cols, '\0');
    placeParts(chars.data(), [&](const Value& p, char* out) {
        if (p.isChar()) {
            place(p.chars(), p.rows(), p.cols(), out, same);
        } else {
            // toChar may throw here, for a number outside the character range; the unfinished text
            // is then simply discarded.
            place(p.numbers(), p.rows(), p.cols(), out, toChar);
        }
    });
    return Value::charMatrix(rows, cols, std::move(chars));
}

namespace {

Value concatenate(std::span<const Value> parts, bool side) {
    Concatenation joined(side);
    for (const Value& p : parts) joined.add(p);
    return joined.result();
}

// Matrix division would solve a linear system; the run-time divides by single numbers only.
void requireScalarDivisor(const NumericView& divisor, BinaryOp op, std::string_view elementwise) {
    // Only the element count matters, so an empty divisor is refused like one with several
    // elements.
    if (divisor.size() == 1) return;
    throw RuntimeError(quoted(op) + " needs a single number as divisor, not a " +
                       shapeOf(divisor.rows(), divisor.cols()) + " array. Use '" +
                       std::string(elementwise) + "' for element-wise division.");
}

// A range uses just the first element of each operand: [2 5]:4 starts at 2. The value must not be
// empty, which colonRange makes sure of before calling.
double firstElement(const Value& v) { return NumericView(v, "':'")[0]; }

}  // namespace

// A single number stretches to the other operand's shape, even an empty one: 1x1 with 0x3 gives
// 0x3. Otherwise both shapes must be equal; a row and a column of the same length do not match.
std::pair<std::size_t, std::size_t> elementwiseShape(const NumericView& a, const NumericView& b,
                                                     std::string_view what) {
    if (a.size() == 1) return {b.rows(), b.cols()};
    if (b.size() != 1 && (a.rows() != b.rows() || a.cols() != b.cols())) {
        throw RuntimeError("Matrix dimensions must agree for " + std::string(what) + ": " +
                           shapeOf(a.rows(), a.cols()) + " and " + shapeOf(b.rows(), b.cols()) +
                           ".");
    }
    return {a.rows(), a.cols()};
}

double productWork(std::size_t rows, std::size_t inner, std::size_t cols) {
    return static_cast<double>(rows) * static_cast<double>(inner) * static_cast<double>(cols);
}

void checkArraySize(double rows, double cols, std::string_view what, std::size_t limit) {
    const auto most = static_cast<double>(limit);
    // The negated test catches NaN. Each dimension is also compared by itself because the product
    // can hide it: 0 times infinity is NaN, which is not greater than the limit. An infinite
    // length from colonLength is refused here.
    if (!(rows >= 0 && cols >= 0) || rows > most || cols > most || rows * cols > most) {
        throw RuntimeError("The array of " + num2str(rows) + "x" + num2str(cols) +
                           " elements that " + std::string(what) +
                           " would make is too large: one operation may make at most " +
                           std::to_string(limit) + " elements.");
    }
}

// Numbers are viewed in place, so the value must outlive the view; characters are converted into
// owned_, 'A' as 65.
NumericView::NumericView(const Value& v, std::string_view operation)
    : rows_(v.rows()), cols_(v.cols()) {
    if (v.isDouble()) {
        elements_ = v.numbers();
    } else if (v.isChar()) {
        const auto chars = v.chars();
        chargeElements(chars.size());
        owned_ = reserveNumbers(chars.size());
        // Going through unsigned char gives bytes above 127 the codes 128..255 instead of negative
        // numbers.
        for (char c : chars) owned_.push_back(static_cast<unsigned char>(c));
        // Set only after the last push_back, since a vector that grows may move its elements.
        elements_ = owned_;
    } else if (v.isUndefined()) {
        throw RuntimeError("The operand of " + std::string(operation) + " has no value.");
    } else {
        throw RuntimeError(std::string(operation) + " is not defined for " + v.className() +
                           " arrays.");
    }
}

// For single numbers the matrix and the element-wise forms of an operator agree, so they share a
// kernel. Unlike binaryOp, this makes no refuseNaN call before the logical ones.
double scalarOp(BinaryOp op, double a, double b) {
    switch (op) {
        case BinaryOp::Add: return kernel::add(a, b);
        case BinaryOp::Sub: return kernel::sub(a, b);
        case BinaryOp::MatMul:
        case BinaryOp::ElemMul: return kernel::mul(a, b);
        case BinaryOp::Div:
        case BinaryOp::ElemDiv: return kernel::div(a, b);
        case BinaryOp::LeftDiv:
        case BinaryOp::ElemLeftDiv: return kernel::leftDiv(a, b);
        case BinaryOp::Pow:
        case BinaryOp::ElemPow: return kernel::pow(a, b);
        case BinaryOp::Less: return kernel::less(a, b);
        case BinaryOp::LessEqual: return kernel::lessEqual(a, b);
        case BinaryOp::Greater: return kernel::greater(a, b);
        case BinaryOp::GreaterEqual: return kernel::greaterEqual(a, b);
        case BinaryOp::Equal: return kernel::equal(a, b);
        case BinaryOp::NotEqual: return kernel::notEqual(a, b);
        case BinaryOp::And:
        case BinaryOp::AndAnd: return kernel::logicalAnd(a, b);
        case BinaryOp::Or:
        case BinaryOp::OrOr: return kernel::logicalOr(a, b);
    }
    // Every case returns, so only a value outside the listed operators gets here.
    return std::numeric_limits<double>::quiet_NaN();
}

double scalarOp(UnaryOp op, double a) {
    switch (op) {
        case UnaryOp::Minus: return kernel::negate(a);
        case UnaryOp::Not: return kernel::logicalNot(a);
        case UnaryOp::Plus:
        case UnaryOp::Transpose:
        case UnaryOp::DotTranspose: return a;
    }
    return a;
}

// Exactly one element is required, so an empty array is refused rather than taken as false. A
// character counts by its code.
bool logicalScalar(const Value& v, BinaryOp op) {
    if (!(v.isDouble() || v.isChar()) || v.numel() != 1) {
        throw RuntimeError("Operands of " + quoted(op) + " must be single numbers, not a " +
                           describeShape(v) + " array.");
    }
    const NumericView n(v, quoted(op));
    refuseNaN(n, spelling(op));
    return n[0] != 0;
}

Value binaryOp(BinaryOp op, const Value& a, const Value& b) {
    if (op == BinaryOp::AndAnd || op == BinaryOp::OrOr) {
        const bool x = logicalScalar(a, op);
        // Both operands are already evaluated and both are judged, even when the first settles the
        // answer: 0 && NaN is an error, not 0.
        const bool y = logicalScalar(b, op);
        return Value::scalar(op == BinaryOp::AndAnd ? (x && y ? 1 : 0) : (x || y ? 1 : 0));
    }
    const NumericView x(a, quoted(op));
    const NumericView y(b, quoted(op));
    switch (op) {
        case BinaryOp::Add: return elementwise(x, y, quoted(op), kernel::add);
        case BinaryOp::Sub: return elementwise(x, y, quoted(op), kernel::sub);
        case BinaryOp::MatMul:
            // Scaling comes before the product because a single number need not fit the inner
            // dimensions: 2 times a 3x1 column would fail there as 1x1 times 3x1.
            if (x.size() == 1 || y.size() == 1) return elementwise(x, y, quoted(op), kernel::mul);
            return matrixProduct(x, y);
        case BinaryOp::ElemMul: return elementwise(x, y, quoted(op), kernel::mul);
        case BinaryOp::Div:
            requireScalarDivisor(y, op, "./");
            return elementwise(x, y, quoted(op), kernel::div);
        case BinaryOp::ElemDiv: return elementwise(x, y, quoted(op), kernel::div);
        case BinaryOp::LeftDiv:
            requireScalarDivisor(x, op, ".\\");
            return elementwise(x, y, quoted(op), kernel::leftDiv);
        case BinaryOp::ElemLeftDiv: return elementwise(x, y, quoted(op), kernel::leftDiv);
        case BinaryOp::Pow:
            if (x.size() != 1 || y.size() != 1) {
                throw RuntimeError("'^' needs single numbers (matrix powers are not supported), "
                                   "not " + shapeOf(x.rows(), x.cols()) + " ^ " +
                                   shapeOf(y.rows(), y.cols()) +
                                   ". Use '.^' for element-wise powers.");
            }
            chargeWork(kExtraUnitsPerSlowElement);
            return elementwise(x, y, quoted(op), kernel::pow);
        case BinaryOp::ElemPow: {
            // The shape is worked out ahead of elementwise so that the extra cost can be charged
            // before any power is computed; operands that do not match already fail here.
            const auto [rows, cols] = elementwiseShape(x, y, quoted(op));
            chargeWork(static_cast<double>(rows * cols) * kExtraUnitsPerSlowElement);
            return elementwise(x, y, quoted(op), kernel::pow);
        }
        case BinaryOp::Less: return elementwise(x, y, quoted(op), kernel::less);
        case BinaryOp::LessEqual: return elementwise(x, y, quoted(op), kernel::lessEqual);
        case BinaryOp::Greater: return elementwise(x, y, quoted(op), kernel::greater);
        case BinaryOp::GreaterEqual: return elementwise(x, y, quoted(op), kernel::greaterEqual);
        case BinaryOp::Equal: return elementwise(x, y, quoted(op), kernel::equal);
        case BinaryOp::NotEqual: return elementwise(x, y, quoted(op), kernel::notEqual);
        case BinaryOp::And:
        case BinaryOp::Or:
            refuseNaN(x, spelling(op));
            refuseNaN(y, spelling(op));
            return elementwise(x, y, quoted(op),
                               op == BinaryOp::And ? kernel::logicalAnd : kernel::logicalOr);
        case BinaryOp::AndAnd:
        case BinaryOp::OrOr: break;  // handled above
    }
    throw RuntimeError("Unknown operator.");
}

Value unaryOp(UnaryOp op, const Value& a) {
    switch (op) {
        case UnaryOp::Transpose:
        case UnaryOp::DotTranspose: return transpose(a, op);
        case UnaryOp::Plus: {
            // Numbers come back unchanged, while a text goes through the identity function to
            // become numbers: +'a' is 97.
            if (a.isDouble()) return a;
            return elementwise(NumericView(a, "unary '+'"), [](double v) { return v; });
        }
        case UnaryOp::Minus: return elementwise(NumericView(a, "unary '-'"), kernel::negate);
        case UnaryOp::Not: {
            const NumericView v(a, "'~'");
            refuseNaN(v, "~");
            return elementwise(v, kernel::logicalNot);
        }
    }
    throw RuntimeError("Unknown operator.");
}

namespace {

// A zero step or a NaN anywhere gives an empty range, as does a step that leads away from b. Equal
// ends are not empty: 5:1:5 has one point.
bool colonEmpty(double a, double step, double b) {
    return std::isnan(a) || std::isnan(step) || std::isnan(b) || step == 0 ||
           (step > 0 && b < a) || (step < 0 && b > a);
}

// The tolerance within which a:step:b reaches b.
double colonTolerance(double a, double b) {
    return 2.0 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(a), std::fabs(b));
}

// Point k of a:step:b, a + k*step, rounded once as if no part of it could overflow: where the
// product or the sum leaves the range of doubles, the halves of the numbers give the same
// rounding (halving is exact for numbers that large) and a point within range stays finite.
double colonPoint(double a, double step, double k) {
    // For -1.5e308:1e308:1.5e308 at k = 3, the product 3e308 overflows, but the halves give
    // -0.75e308 + 1.5e308 = 0.75e308, and doubled 1.5e308.
    const double point = a + k * step;
    if (std::isfinite(point)) return point;
    return 2 * (a / 2 + k * (step / 2));
}

// The number of steps of a non-empty a:step:b with finite ends and step; b - a may overflow
// where the ends lie far apart, and its half then gives the same quotient.
double colonIntervals(double a, double step, double b) {
    const double sign = step > 0 ? 1.0 : -1.0;
    const double span = b - a;
    // Rounding rather than cutting off keeps an end point that the division just misses: 0.3 / 0.1
    // comes out slightly below 3, and 0:0.1:0.3 must still have 3 steps.
    double n = std::round(std::isfinite(span) ? span / step : 2 * ((b / 2 - a / 2) / step));
    // Takes back a step that rounding up added: 0:2:5 gives 2.5, rounded to 3, whose point 6 lies
    // beyond 5, so 2 remain. The sign lets the same test serve descending ranges.
    if (sign * (colonPoint(a, step, n) - b) > colonTolerance(a, b)) n -= 1;
    return n;
}

}  // namespace

// The order of the tests matters: colonIntervals needs finite ends and step. An infinite end makes
// the length infinite, and an infinite step between finite ends leaves only the point a. 1:1:5 has
// 4 steps and so 5 points.
double colonLength(double a, double step, double b) {
    if (colonEmpty(a, step, b)) return 0;
    if (!std::isfinite(a) || !std::isfinite(b)) return std::numeric_limits<double>::infinity();
    if (!std::isfinite(step)) return 1;
    return colonIntervals(a, step, b) + 1;
}

Value colonRange(double a, double step, double b, std::size_t limit) {
    const double length = colonLength(a, step, b);
    if (length == 0) return Value::zeros(1, 0);
    // Must precede the conversion of the step count to std::size_t below, which is undefined for
    // an infinite or too large double.
    checkArraySize(1, length, "':'", limit);
    chargeWork(length);
    if (!std::isfinite(step)) return Value::scalar(a);
    const double sign = step > 0 ? 1.0 : -1.0;
    const double tolerance = colonTolerance(a, b);
    const double n = colonIntervals(a, step, b);
    const auto intervals = static_cast<std::size_t>(n);
    std::vector<double> points = reserveNumbers(intervals + 1);
    for (std::size_t k = 0; k < intervals; ++k) {
        // Each point is computed from a rather than from the point before, so rounding errors do
        // not add up along the range.
        points.push_back(colonPoint(a, step, static_cast<double>(k)));
    }
    const double last = colonPoint(a, step, n);
    // A last point within the tolerance of b, or past it, is replaced by b itself: 0:0.1:0.3 ends
    // in exactly 0.3, not in 3 * 0.1 = 0.30000000000000004. Otherwise the range stops short of b,
    // as 0:2:5 does at 4.
    points.push_back(sign * (last - b) > -tolerance ? b : last);
    return Value::row(std::move(points));
}

Value colonRange(const Value& a, const Value& step, const Value& b) {
    for (const Value* v : {&a, &step, &b}) {
        if (v->isEmpty()) return Value::zeros(1, 0);
    }
    Value range = colonRange(firstElement(a), firstElement(step), firstElement(b));
    // Both ends must be characters for a text; the step may be a number. 'a':2:'e' runs through
    // 97, 99, 101 and gives 'ace', while 'a':100 gives numbers.
    if (!(a.isChar() && b.isChar())) return range;
    const auto numbers = range.numbers();
    chargeElements(numbers.size());
    std::string chars(numbers.size(), '\0');
    std::transform(numbers.begin(), numbers.end(), chars.begin(), toChar);
    // Read before the call, since arguments are evaluated in no fixed order and chars might
    // already have been moved from.
    const std::size_t n = chars.size();
    return Value::charMatrix(1, n, std::move(chars));
}

Value horzcat(std::span<const Value> parts) { return concatenate(parts, true); }

Value vertcat(std::span<const Value> parts) { return concatenate(parts, false); }

}  // namespace qm::expr

// The operators of the array language on Values, and their scalar kernels.
//
// Every evaluator of the program (the text evaluator and the engine's prepared formulas) goes
// through these functions, so that both give bit-identical numbers for the same text. Values
// are double matrices or character arrays (characters count as their codes and give doubles);
// relational and logical operators give 1 and 0 as doubles. A scalar combines with an array of
// any shape element by element; other shape mismatches are RuntimeErrors.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/expr/ast.h"
#include "runtime/expr/budget.h"
#include "runtime/value.h"

namespace qm::expr {

// A name or an operator between single quotes, as messages show it.
std::string quoted(std::string_view text);

// Largest number of elements one operation of a formula creates from numbers it is given
// (ones(n), a:b, [a b], the result of a product); larger requests are refused before any memory
// is taken. Every other operation makes at most as many elements as its operands hold, so this
// bounds them all. On one core of this kind of machine, with 2^25 elements (256 MiB of doubles
// touched for the first time), making an array takes 0.15 to 0.3 s, a transpose 0.3 s, and the
// slowest operations 0.45 to 0.75 s: sines, powers, remainders, running sums, and operations on
// characters, which are read as doubles first (see bench_field_check). Remainders of numbers
// far beyond their divisors and sines of numbers beyond 1e8, slower per element, have bounds of
// their own. 5000x5000 operands fit, so that their product meets the bound on work
// (kMaxProductWork) and is refused with its own message.
constexpr std::size_t kMaxArrayElements = std::size_t{1} << 25;

// Largest grid of a run (its size points or its times, made with colonRange). The memory a run
// needs is checked before its grids are made, and runs with grids beyond kMaxArrayElements can
// fit in memory: a run is as long as its settings make it, so its grids are bounded by memory
// alone. 2^27 doubles are 1 GiB.
constexpr std::size_t kMaxGridElements = std::size_t{1} << 27;

// RuntimeError, saying that the operation is too large, unless a rows x cols array is within
// `limit` elements; `what` names the operation in the message.
void checkArraySize(double rows, double cols, std::string_view what,
                    std::size_t limit = kMaxArrayElements);

// Largest number of multiply-adds one matrix product may take: a larger product is refused
// before it starts. On one core of this kind of machine the BLAS does 15 to 24 billion
// multiply-adds a second on products this large (2000x2000 times 2000x2000, 8e9 of them, in 0.37
// to 0.46 s; the slowest shapes that reach the bound, such as 64x2097152 times 2097152x64, at 15e9
// a second), so a product at the bound takes 0.45 to 0.7 s, and a field check that makes its
// operands and computes it about a second. 5000x5000 times 5000x5000 is 12.5 times the bound.
constexpr double kMaxProductWork = 1e10;

// The multiply-adds of a rows x inner times inner x cols product.
double productWork(std::size_t rows, std::size_t inner, std::size_t cols);

// --- scalar kernels ----------------------------------------------------------------------------
// One function per element-wise operation. There are no complex numbers in this run-time: a
// negative number to a fractional power gives NaN.
namespace kernel {
inline double add(double a, double b) { return a + b; }
inline double sub(double a, double b) { return a - b; }
inline double mul(double a, double b) { return a * b; }
inline double div(double a, double b) { return a / b; }
inline double leftDiv(double a, double b) { return b / a; }
inline double pow(double a, double b) { return std::pow(a, b); }
inline double less(double a, double b) { return a < b ? 1.0 : 0.0; }
inline double lessEqual(double a, double b) { return a <= b ? 1.0 : 0.0; }
inline double greater(double a, double b) { return a > b ? 1.0 : 0.0; }
inline double greaterEqual(double a, double b) { return a >= b ? 1.0 : 0.0; }
inline double equal(double a, double b) { return a == b ? 1.0 : 0.0; }
inline double notEqual(double a, double b) { return a != b ? 1.0 : 0.0; }
// Logical operands are checked for NaN before the kernels run (see binaryOp).
inline double logicalAnd(double a, double b) { return a != 0 && b != 0 ? 1.0 : 0.0; }
inline double logicalOr(double a, double b) { return a != 0 || b != 0 ? 1.0 : 0.0; }
inline double negate(double a) { return -a; }
inline double logicalNot(double a) { return a == 0 ? 1.0 : 0.0; }
}  // namespace kernel

// The kernel of an operator applied to two numbers: what the operator does to each element
// (for * / \ ^ this is their meaning when an operand is a scalar). && and || act as & and |.
double scalarOp(BinaryOp op, double a, double b);
double scalarOp(UnaryOp op, double a);

// --- operators on Values -----------------------------------------------------------------------
// The operators as the evaluator applies them: * is the matrix product of conformant matrices
// (within kMaxProductWork); / and \ need a scalar divisor, ^ needs scalars; & | ~ refuse NaN;
// && and || need single numbers (this function evaluates both operands; the evaluator
// short-circuits before).
Value binaryOp(BinaryOp op, const Value& a, const Value& b);
Value unaryOp(UnaryOp op, const Value& a);

// The truth of a single number as && and || need it: RuntimeError for anything that is not one
// number, and for NaN.
bool logicalScalar(const Value& v, BinaryOp op);

// The colon operator a:step:b: the row a, a+step, a+2*step, ... Its length is
// floor((b-a)/step) + 1 with a relative tolerance of 2 ulps of max(|a|,|b|), so that 0:0.01:1
// has 101 points, and its last element is exactly b when it lies within that tolerance of b.
// Empty (1x0) for step 0, a step of the wrong sign, or a NaN; RuntimeError for more than
// `limit` points (1:Inf).
Value colonRange(double a, double step, double b, std::size_t limit = kMaxArrayElements);
// The number of points of a:step:b, counted without making them: 0 where colonRange is empty,
// Inf for an infinite end, and beyond kMaxArrayElements where colonRange refuses.
double colonLength(double a, double step, double b);
// The operator on Values: empty operands give an empty row, of other arrays the first element
// is used; with two character ends the result is a character row ('a':'e').
Value colonRange(const Value& a, const Value& step, const Value& b);

// [a, b, ...] and [a; b; ...]: empty arrays are left out; a single operand is returned as is;
// characters win over doubles ([65 'a'] is 'Aa'); sizes must agree.
Value horzcat(std::span<const Value> parts);
Value vertcat(std::span<const Value> parts);

// The parts of one [ ], side by side or one above the other, judged as they come: a part that
// cannot be joined (a cell, a struct, a size that differs from the first part kept) and a join
// beyond kMaxArrayElements are refused when that part is added, so that an evaluator need not
// make the parts after it. The result is what horzcat or vertcat gives for all the parts.
class Concatenation {
public:
    explicit Concatenation(bool sideBySide) : side_(sideBySide) {}
    void add(Value part);
    Value result() const;

private:
    void admit(std::size_t k);  // judges part k
    std::size_t rows() const { return side_ ? fixed_ : total_; }
    std::size_t cols() const { return side_ ? total_ : fixed_; }

    bool side_;
    std::vector<Value> parts_;
    std::size_t kept_ = 0;     // non-empty parts
    std::size_t firstKept_ = 0;
    std::size_t fixed_ = 0;    // rows (side by side) or columns (above) of every kept part
    std::size_t total_ = 0;    // columns (side by side) or rows (above) of the kept parts
    bool anyChar_ = false;
};

// The elements of a double or character array as doubles (characters as their codes), in
// column-major order. RuntimeError naming `operation` for other classes.
class NumericView {
public:
    NumericView(const Value& v, std::string_view operation);
    std::span<const double> elements() const { return elements_; }
    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t size() const { return elements_.size(); }
    double operator[](std::size_t i) const { return elements_[i]; }

private:
    std::vector<double> owned_;
    std::span<const double> elements_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

// The shape of an element-wise result: the shape of the non-scalar operand, or the common shape;
// RuntimeError naming `what` when the shapes differ.
std::pair<std::size_t, std::size_t> elementwiseShape(const NumericView& a, const NumericView& b,
                                                     std::string_view what);

// f applied element by element, a scalar operand combining with every element of the other.
template <class Kernel>
Value elementwise(const NumericView& a, const NumericView& b, std::string_view what, Kernel f) {
    const auto [rows, cols] = elementwiseShape(a, b, what);
    chargeElements(rows * cols);
    Value result = Value::zeros(rows, cols);
    const std::span<double> out = result.mutableNumbers();
    const std::span<const double> x = a.elements();
    const std::span<const double> y = b.elements();
    if (x.size() == 1 && y.size() == out.size()) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = f(x[0], y[i]);
    } else if (y.size() == 1) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = f(x[i], y[0]);
    } else {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = f(x[i], y[i]);
    }
    return result;
}

template <class Kernel>
Value elementwise(const NumericView& a, Kernel f) {
    chargeElements(a.size());
    Value result = Value::zeros(a.rows(), a.cols());
    const std::span<double> out = result.mutableNumbers();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f(a[i]);
    return result;
}

}  // namespace qm::expr

// The bound on one evaluation of a text as a whole.
//
// Each operation of a formula is bounded on its own (operations.h), but a short text can chain
// many of them: sin(1:2^25) added 16 times, or a call with 28 such arguments. So every
// evaluation of a formula text (a field's check, one str2num, one evaluation of a formula by a
// run) draws on one budget of work, charged by its operations before they take memory or time:
// one unit for every element an operation makes (numbers, characters, and the numbers
// characters become), and units for what some operations do beyond the elements they make
// (matrix products, remainders and sines of numbers far out, reading and parsing texts). An
// evaluation that a formula starts (str2num, MyInline, isnumber called in the text) draws on the
// budget of the evaluation that called it. Past the bound the evaluation ends with
// FormulaTooLarge, before the operation that would pass it starts.
//
// The budget belongs to the thread that evaluates. Command texts (callbacks, failure commands)
// are not formulas and open none: a formula evaluated inside a command, such as every formula
// of a run started by the Start button, opens its own.
#pragma once

#include <cstddef>

#include "runtime/value.h"

namespace qm::expr {

// Largest work one evaluation may take, in units of one element made: twice the elements one
// operation may make (kMaxArrayElements), so that an operation at its own bound fits with its
// operand made when both are of the cheap kind (sum(ones(1,2^25)+1)), and 2^22 more for reading
// the text and for the small operations around them. An evaluation holds at most what it has
// made: 512 MiB of elements (530 MiB measured for the whole check). The units below make a unit
// of any kind of work take 6 to 15 ns on one core of this kind of machine, so that a check that
// reaches the bound takes 0.4 to 1.1 s however its work is made up (bench_field_check,
// BM_WorkAtBound, measured while other builds loaded the machine).
//
// No formula written for a run comes near it: a run evaluates its formulas at single numbers,
// one point at a time or (the prepared path, whose work per point is not charged) with the
// parts that depend on no variable evaluated once, so the size of its grid plays no part. The
// longest text (100,000 characters) with the longest value text spliced in takes about 3.2
// million units, 5 % of the bound; the Default growth rate of 1000 populations (the most a run
// may have) with its value texts spliced in takes 1.7 million, and its probability row
// ("1/1000*ones(1,1000)") a few thousand.
constexpr double kMaxEvaluationWork =
    static_cast<double>((std::size_t{1} << 26) + (std::size_t{1} << 22));

// What operations take beyond the elements they make, in units (measured on operands in
// memory already touched, where making an element takes 1 to 5 ns, and up to 10 ns on memory
// touched for the first time):
// - a matrix product: one unit for this many multiply-adds (the BLAS does 15 to 24 billion a
//   second), so that a product at its own bound (kMaxProductWork) takes 39 million units;
constexpr double kMultiplyAddsPerUnit = 256;
// - functions that take a routine of the mathematical library for every element (exp, log,
//   sin, atan2, sinh, powers, remainders, ...: 7 to 25 ns each): one unit for every element;
constexpr double kExtraUnitsPerSlowElement = 1;
// - remainders of numbers far beyond their divisors: one unit for every step of long division
//   beyond the one an element takes (7 to 9 ns each);
constexpr double kUnitsPerRemainderStep = 1;
// - sines, cosines and tangents of numbers of 1e8 or more in size: these take 65 to 75 ns each
//   to reduce, 55 more than others;
constexpr double kUnitsPerFarAngle = 4;
// - a text read by the evaluator (a formula, a str2num text, a text MyInline splices): scanning,
//   parsing and evaluating its numbers and operators one by one take 30 to 400 ns a character;
constexpr double kUnitsPerCharacterRead = 32;
// - num2str, for every number it writes (90 ns each), besides the characters it makes.
constexpr double kUnitsPerNumberWritten = 8;

// The evaluation would take more than kMaxEvaluationWork.
class FormulaTooLarge : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Opens the budget of an evaluation on this thread for as long as it lives, unless one is open
// already: then the scope is nested and shares it.
class EvaluationBudget {
public:
    EvaluationBudget();
    ~EvaluationBudget();
    EvaluationBudget(const EvaluationBudget&) = delete;
    EvaluationBudget& operator=(const EvaluationBudget&) = delete;

    // True when the scope opened no budget of its own.
    bool nested() const { return !owner_; }

private:
    bool owner_ = false;
};

// What a thread does at the charges of its evaluations besides counting them: the threads of a
// run end an evaluation that the user has stopped, the user-interface thread repaints its
// windows while a long one goes on. charged() may throw, which ends the evaluation.
class ChargeWatch {
public:
    virtual void charged() = 0;

protected:
    ~ChargeWatch() = default;
};

// Sets the watch of this thread for as long as it lives (null: none); the former one comes back
// after it.
class WatchCharges {
public:
    explicit WatchCharges(ChargeWatch* watch);
    ~WatchCharges();
    WatchCharges(const WatchCharges&) = delete;
    WatchCharges& operator=(const WatchCharges&) = delete;

private:
    ChargeWatch* former_;
};

namespace budget_detail {
struct State {
    bool open = false;
    double used = 0;
};
extern thread_local State state;
extern thread_local ChargeWatch* watch;
[[noreturn]] void refuse();
}  // namespace budget_detail

// The watch of this thread, or null.
inline ChargeWatch* currentWatch() { return budget_detail::watch; }

// Charges `units` to the open budget: FormulaTooLarge when the evaluation would pass the bound
// (and so on for every later charge of the same evaluation), then the thread's watch. Nothing
// when no budget is open.
inline void chargeWork(double units) {
    budget_detail::State& s = budget_detail::state;
    if (!s.open) return;
    s.used += units;
    if (s.used > kMaxEvaluationWork) budget_detail::refuse();
    if (budget_detail::watch != nullptr) budget_detail::watch->charged();
}

// The thread's watch where long work that charges nothing (a program over a grid of points)
// may let it act.
inline void watchPoint() {
    if (budget_detail::watch != nullptr) budget_detail::watch->charged();
}

// The same for `count` elements made.
inline void chargeElements(std::size_t count) { chargeWork(static_cast<double>(count)); }

// The work the open budget has taken so far; 0 when none is open.
double workTaken();

// The work of reading a text of `characters` characters.
inline double readingWork(double characters) { return characters * kUnitsPerCharacterRead; }

}  // namespace qm::expr

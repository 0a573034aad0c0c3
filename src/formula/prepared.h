// Prepared formulas: the engine's fast path, giving bit for bit what MyInline gives.
//
// MyInline splices value texts into a formula text and evaluates the result, once per point.
// A prepared formula splices, once, a parenthesised slot in place of every occurrence, parses
// that template once and compiles it into a program over all points at once: every operation on
// per-point numbers applies the evaluator's own scalar kernel element by element, and every part
// that depends on no slot is evaluated once, by the evaluator itself. A slot behaves exactly as
// the parenthesised value text would, because the values enter already rounded to 15 significant
// digits, as the text reads back.
//
// A part that no step takes (a reduction or a size of a per-point number, a bracket of them) is
// evaluated point by point by the evaluator itself, on the template's own tree with the point's
// numbers in its slots: no splice and no parse at every point. Every part of it that depends on
// no slot (a text in quotes, str2num of one, ones(1,1e4)) is evaluated once, when the formula is
// prepared, as every such part outside is. A formula whose template the program cannot take at
// all (a slot in quotes, a call of a program function, a text beyond the evaluator's limits with
// the longest value texts) falls back to splicing value texts at every point: the same results,
// at the text path's speed. A point where the program meets what the evaluator would refuse (NaN
// in a logical operator, a part that is not one number) makes the whole evaluation run the text
// path, which then gives the reference's numbers or raises its own error at the first such point.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formula/toolkit.h"
#include "runtime/expr/evaluator.h"
#include "runtime/value.h"

namespace qm::formula {

// The value of one name: one number per point, or one number for every point. Values must
// already be rounded with roundTo15, which also makes every NaN the one the text "NaN" gives;
// the caller keeps the numbers alive during evaluate().
struct SlotValues {
    std::span<const double> perPoint;  // empty: `single` serves every point
    double single = 0;

    static SlotValues each(std::span<const double> values) { return {values, 0}; }
    static SlotValues all(double value) { return {{}, value}; }
};

class PreparedFormula {
public:
    // `names` is the list that Find_Var was given for `expr`, `occurrences` what it found. The
    // evaluator must outlive the prepared formula.
    PreparedFormula(const Evaluator& evaluator, std::string expr, std::vector<std::string> names,
                    Occurrences occurrences);
    ~PreparedFormula();
    PreparedFormula(PreparedFormula&&) noexcept;
    PreparedFormula& operator=(PreparedFormula&&) noexcept;
    // A copy for another thread: it shares what the preparation made once (the values of the
    // parts that depend on no name) and has buffers of its own.
    PreparedFormula(const PreparedFormula& other);
    PreparedFormula& operator=(const PreparedFormula&) = delete;

    // True when the formula runs as a program over all points; false when it splices texts.
    // A program calls none of the program's own functions, so that copies of it may evaluate
    // parts of the points on several threads at once.
    bool vectorised() const;
    // True when a part of that program is left to the evaluator point by point: it costs about
    // as much at every point as the text path, less what depends on no slot.
    bool evaluatesPointByPoint() const;

    // The value of the formula at out.size() points: inputs[k] holds the values of names[k]
    // (per-point spans as long as `out`). A point whose value is one number gives that number
    // (a single character its code, as the engine takes it); anything else, and every failure
    // of the evaluation, is a RuntimeError. Reuses its own buffers: one thread at a time.
    void evaluate(std::span<const SlotValues> inputs, std::span<double> out);

private:
    struct Program;
    void evaluateByText(std::span<const SlotValues> inputs, std::span<double> out);

    const Evaluator* evaluator_;
    std::string expr_;
    std::vector<std::string> names_;
    Occurrences occurrences_;
    std::unique_ptr<Program> program_;  // null: the formula falls back to the text path
    std::vector<std::string> valueTexts_;
};

// The number a point's value stands for, as the engine assigns it: a single number, or the
// code of a single character; none for any other value.
std::optional<double> singleNumber(const Value& v);
// The same, with a RuntimeError for any other value.
double pointNumber(const Value& v);

}  // namespace qm::formula

// MyInline and My_Eval, the Value forms of the direct calls, and the four function-table entries.
#include <algorithm>
#include <new>
#include <ostream>

#include "formula/toolkit.h"
#include "formula/value_texts.h"
#include "runtime/expr/budget.h"

namespace qm::formula {

namespace {

// `var_order` is looked at first; `pos` only when there are occurrences.
Occurrences occurrencesIn(const Args& args, std::size_t varOrderAt) {
    const Value& varOrder = args[varOrderAt];
    if (varOrder.isEmpty()) return {};
    return Occurrences::fromValues(varOrder, args[varOrderAt + 1]);
}

// MyInline(expr, var, value, var_order, pos), using each input only where the splice needs it.
Value myInlineCall(const Evaluator& evaluator, const Args& args) {
    const Occurrences occurrences = occurrencesIn(args, 3);
    const std::string expr = textOf(args[0], "MyInline", "the formula");
    if (occurrences.empty()) return myInline(evaluator, expr, {}, {}, occurrences);
    const std::vector<std::string> var = textList(args[1], "MyInline", "the names");
    const std::vector<std::string> value = textList(args[2], "MyInline", "the value texts");
    return myInline(evaluator, expr, var, value, occurrences);
}

// What a run reads and evaluates beyond the test evaluation at `occurrences` places: each of its
// value texts is longer than "0" by as much as kLongestValueText at most, and a negative one is
// an operation of its own, the sign.
double valueTextsWork(std::size_t occurrences) {
    const std::size_t longer = kLongestValueText.size() - std::string_view("0").size();
    const double sign = 1;  // one element made
    return static_cast<double>(occurrences) *
           (expr::readingWork(static_cast<double>(longer)) + sign);
}

// My_Eval(expr, s2, var, var_order, pos). Everything up to and including the test evaluation is
// guarded, reading the inputs included; the failure command is not, nor is it charged to the
// test evaluation's budget, which is closed before it runs.
int myEvalCall(const Evaluator& evaluator, const Args& args, TestWork work) {
    try {
        const Occurrences occurrences = occurrencesIn(args, 3);
        const std::string expr = textOf(args[0], "My_Eval", "the formula");
        const std::vector<std::string> zeros(occurrences.size(), "0");
        const std::string spliced = spliceText(expr, occurrences, zeros);
        const expr::EvaluationBudget budget;
        if (work == TestWork::AsRun) expr::chargeWork(valueTextsWork(occurrences.size()));
        evaluator.execute(spliced, Reach::Formula);
        return 0;
    } catch (const RuntimeError&) {
    } catch (const std::bad_alloc&) {
    }
    evaluator.execute(textOf(args[1], "My_Eval", "the failure command"), Reach::Command);
    return 4;
}

Value isNumberOf(const Value& var) {
    // One element per character, not per byte of its UTF-8; the platform's length is the
    // larger dimension, and the characters are taken in storage order.
    if (var.isChar()) return Value::row(isNumber(var));
    const std::size_t length = var.isEmpty() ? 0 : std::max(var.rows(), var.cols());
    if (var.isDouble()) {  // no character
        expr::chargeElements(length);
        return Value::row(std::vector<double>(length, 0.0));
    }
    throw RuntimeError("isnumber: the input must be a text, not a " + describeShape(var) +
                       " array.");
}

FunctionEntry entry(std::string name, int inputs, int outputs, Reach reach, Body body) {
    FunctionEntry e;
    e.name = std::move(name);
    e.body = std::move(body);
    e.declaredInputs = inputs;
    e.declaredOutputs = outputs;
    e.reach = reach;
    return e;
}

}  // namespace

Value myInline(const Evaluator& evaluator, std::string_view expr,
               const std::vector<std::string>& var, const std::vector<std::string>& value,
               const Occurrences& occurrences) {
    if (occurrences.empty()) return evaluator.evaluate(expr, Reach::Formula);
    const std::string spliced =
        spliceText(expr, occurrences, substitutesFor(occurrences, var, value));
    return evaluator.evaluate(spliced, Reach::Formula);
}

int myEval(const Evaluator& evaluator, std::string_view expr, std::string_view failureCommand,
           const std::vector<std::string>& var, const Occurrences& occurrences) {
    return myEval(evaluator, Value::text(expr), Value::text(failureCommand),
                  Value::textCell(var), occurrences.varOrder(), occurrences.pos());
}

int myEval(const Evaluator& evaluator, const Value& expr, const Value& failureCommand,
           const Value& var, const Value& varOrder, const Value& pos, TestWork work) {
    return myEvalCall(evaluator, Args("My_Eval", {expr, failureCommand, var, varOrder, pos}),
                      work);
}

// A formula may call MyInline by name, and a failure command My_Eval, so that evaluations nest
// inside one another; each is a level of the evaluator, refused when the thread's stack would
// run short (runtime/expr/stack_room.h).
std::vector<FunctionEntry> toolkitEntries(const Evaluator& evaluator) {
    const Evaluator* ev = &evaluator;
    std::vector<FunctionEntry> entries;
    entries.push_back(entry("MyInline", 5, 1, Reach::Formula, [ev](const Args& args, int) {
        return Outputs{myInlineCall(*ev, args)};
    }));
    entries.push_back(entry("My_Eval", 5, 1, Reach::Command, [ev](const Args& args, int) {
        return Outputs{Value::scalar(myEvalCall(*ev, args, TestWork::Own))};
    }));
    entries.push_back(entry("isnumber", 1, 1, Reach::Formula, [ev](const Args& args, int) {
        Value value = isNumberOf(args[0]);
        if (value.isEmpty()) {
            // The loop never ran, so the output was never assigned.
            ev->out() << "Warning: The output 'value' of 'isnumber' was not assigned." << std::endl;
            return Outputs{};
        }
        return Outputs{std::move(value)};
    }));
    entries.push_back(entry("Find_Var", 2, 2, Reach::Formula, [](const Args& args, int nargout) {
        const Value& expr = args[0];  // the text is used first, then the names
        const Occurrences found = findVar(expr, args[1]);
        Outputs out{found.varOrder()};
        if (nargout >= 2) out.push_back(found.pos());
        return out;
    }));
    return entries;
}

}  // namespace qm::formula

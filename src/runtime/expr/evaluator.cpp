#include "runtime/expr/evaluator.h"

#include <algorithm>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#include "runtime/expr/budget.h"
#include "runtime/expr/builtins.h"
#include "runtime/expr/lexer.h"
#include "runtime/expr/operations.h"
#include "runtime/expr/parser.h"
#include "runtime/expr/stack_room.h"

namespace qm {

namespace {

using expr::Node;
using expr::NodeKind;

// Walks one tree in one context. The parser bounds the height of every tree, and each level
// asks for room on the stack, which the evaluations around this one have taken part of; the
// operands of a chain are visited by a loop.
class Interpreter {
public:
    Interpreter(const Evaluator& evaluator, Reach context)
        : evaluator_(evaluator), context_(context) {}

    // The one value of a node: calls request one output and must give it. Every case lives in
    // its own function so that this frame, repeated at every level of the tree, stays small.
    Value value(const Node& n) const {
        const expr::StackLevel level;
        switch (n.kind) {
            case NodeKind::Number: return Value::scalar(n.number);
            case NodeKind::Text: return Value::text(n.name);
            case NodeKind::Call: return callValue(n);
            case NodeKind::Unary: return unary(n);
            case NodeKind::Binary: return chain(n, n.children.size());
            case NodeKind::Range: return range(n);
            case NodeKind::Matrix: return matrix(n);
            case NodeKind::Empty:
            case NodeKind::MatrixRow: break;
        }
        throw RuntimeError("The text holds no expression to evaluate.");
    }

    // A call with `nargout` requested outputs; the inputs each give one value. A call that the
    // function cannot take is refused before any input is evaluated.
    Outputs call(const Node& n, int nargout) const {
        const std::size_t count = n.children.size();
        if (const expr::Builtin* builtin = expr::findBuiltin(n.name)) {
            expr::checkBuiltinCall(*builtin, count, nargout);
            return expr::callBuiltin(*builtin, inputs(n), nargout, &evaluator_);
        }
        const FunctionEntry& entry = evaluator_.entry(n.name, context_);
        checkArity(entry, count, nargout);
        return callEntryPoint(entry, inputs(n), nargout);
    }

    // The first `operands` operands of a chain, each link applied to the value so far and the
    // next operand, left to right: a loop, however long the chain.
    [[gnu::noinline]] Value chain(const Node& n, std::size_t operands) const {
        Value sofar = value(*n.children[0]);
        for (std::size_t k = 1; k < operands; ++k) {
            const expr::BinaryOp op = n.operators[k - 1];
            if (op == expr::BinaryOp::AndAnd || op == expr::BinaryOp::OrOr) {
                // The right operand runs only when the left one leaves the answer open.
                bool answer = expr::logicalScalar(sofar, op);
                if (answer != (op == expr::BinaryOp::OrOr)) {
                    answer = expr::logicalScalar(value(*n.children[k]), op);
                }
                sofar = Value::scalar(answer ? 1 : 0);
            } else {
                sofar = expr::binaryOp(op, sofar, value(*n.children[k]));
            }
        }
        return sofar;
    }

private:
    std::vector<Value> inputs(const Node& n) const {
        std::vector<Value> values;
        values.reserve(n.children.size());
        for (const auto& a : n.children) values.push_back(value(*a));
        return values;
    }

    [[gnu::noinline]] Value callValue(const Node& n) const {
        Outputs out = call(n, 1);
        if (out.empty()) throw RuntimeError("The call of '" + n.name + "' did not return a value.");
        return std::move(out.front());
    }

    [[gnu::noinline]] Value unary(const Node& n) const {
        return expr::unaryOp(n.unary, value(*n.children[0]));
    }

    [[gnu::noinline]] Value range(const Node& n) const {
        const Value start = value(*n.children[0]);
        const Value step = n.children.size() == 3 ? value(*n.children[1]) : Value::scalar(1);
        return expr::colonRange(start, step, value(*n.children.back()));
    }

    // Every element and every row is judged as soon as it is made: a size that does not fit
    // ends the evaluation before the elements after it are made.
    [[gnu::noinline]] Value matrix(const Node& n) const {
        expr::Concatenation rows(false);
        for (const auto& row : n.children) {
            expr::Concatenation elements(true);
            for (const auto& e : row->children) elements.add(value(*e));
            rows.add(elements.result());
        }
        return rows.result();
    }

    const Evaluator& evaluator_;
    Reach context_;
};

// Running out of memory anywhere in an evaluation is a run-time error like any other.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("Out of memory while evaluating the text.");
    } catch (const std::length_error&) {
        throw OutOfMemory("Out of memory while evaluating the text.");
    }
}

// The budget an evaluation in `context` draws on: a formula's own, or that of the formula that
// evaluates it. A command text is no formula and opens none. An evaluation is also a level of
// recursion when another evaluates it: it asks for room on the stack before it starts.
class ContextBudget {
public:
    explicit ContextBudget(Reach context) {
        if (context == Reach::Formula) formula_.emplace();
    }
    bool nested() const { return !formula_ || formula_->nested(); }

private:
    std::optional<expr::EvaluationBudget> formula_;
    expr::StackLevel level_;
};

// The work of reading a text: scanning and parsing it, and evaluating its numbers and operators
// one by one. A text beyond the lexer's limit is refused unread.
void chargeReading(std::string_view text) {
    const std::size_t read = std::min(text.size(), expr::kMaxTextLength);
    expr::chargeWork(expr::readingWork(static_cast<double>(read)));
}

}  // namespace

Evaluator::Evaluator(std::vector<const FunctionTable*> tables, std::ostream& out)
    : tables_(std::move(tables)), out_(out) {
    std::erase(tables_, nullptr);
}

Value Evaluator::evaluate(std::string_view text, Reach context) const {
    return guarded([&] {
        const ContextBudget budget(context);
        chargeReading(text);
        return Interpreter(*this, context).value(*expr::parse(text));
    });
}

Value Evaluator::evaluateTree(const expr::Node& tree, Reach context) const {
    return guarded([&] {
        const ContextBudget budget(context);
        return Interpreter(*this, context).value(tree);
    });
}

Value Evaluator::evaluateChainStart(const expr::Node& chain, std::size_t operands,
                                    Reach context) const {
    if (chain.kind != NodeKind::Binary || operands < 1 || operands > chain.children.size()) {
        throw RuntimeError("The start of a chain needs a chain and 1 to all of its operands.");
    }
    return guarded([&] {
        const ContextBudget budget(context);
        return Interpreter(*this, context).chain(chain, operands);
    });
}

void Evaluator::execute(std::string_view text, Reach context) const {
    guarded([&] {
        const ContextBudget budget(context);
        chargeReading(text);
        const expr::NodePtr tree = expr::parse(text);
        const Interpreter interpreter(*this, context);
        if (tree->kind == NodeKind::Empty) return;
        if (tree->kind == NodeKind::Call) {
            interpreter.call(*tree, 0);
        } else {
            interpreter.value(*tree);
        }
    });
}

// A text that cannot be converted gives [], a text beyond the budget or the stack included: but
// when a formula evaluates str2num, the budget and the stack are shared with that formula, which
// is then too large or too deep itself. Memory that runs out says nothing of the text and is
// never taken for [].
Value Evaluator::str2num(std::string_view text) const {
    const expr::EvaluationBudget budget;
    try {
        return guarded([&] {
            const ContextBudget context(Reach::Formula);
            chargeReading(text);
            return Interpreter(*this, Reach::Formula).value(*expr::parseMatrixBody(text));
        });
    } catch (const OutOfMemory&) {
        throw;
    } catch (const expr::FormulaTooLarge&) {
        if (budget.nested()) throw;
        return Value::empty();
    } catch (const expr::NestedTooDeeply&) {
        if (budget.nested()) throw;
        return Value::empty();
    } catch (const std::exception&) {
        return Value::empty();
    }
}

Outputs Evaluator::callFunction(std::string_view name, std::vector<Value> inputs, int nargout,
                                Reach context) const {
    if (const expr::Builtin* builtin = expr::findBuiltin(name)) {
        return expr::callBuiltin(*builtin, inputs, nargout, this);
    }
    return callEntryPoint(entry(name, context), std::move(inputs), nargout);
}

const FunctionEntry& Evaluator::entry(std::string_view name, Reach context) const {
    const FunctionEntry* found = lookup(name, context);
    if (found == nullptr) {
        throw RuntimeError("Undefined function or variable '" + std::string(name) + "'.");
    }
    return *found;
}

const FunctionEntry* Evaluator::lookup(std::string_view name, Reach context) const {
    for (const FunctionTable* table : tables_) {
        if (const FunctionEntry* e = table->find(name, context)) return e;
    }
    return nullptr;
}

std::vector<std::string> symvar(std::string_view text) {
    expr::Lexer lexer(text, false, true);
    std::set<std::string> names;
    for (expr::Token t = lexer.next(); t.kind != expr::TokenKind::End; t = lexer.next()) {
        if (t.kind == expr::TokenKind::Identifier && !expr::isBuiltin(t.text)) names.insert(t.text);
    }
    return {names.begin(), names.end()};
}

bool isBuiltinName(std::string_view name) { return expr::isBuiltin(name); }

}  // namespace qm

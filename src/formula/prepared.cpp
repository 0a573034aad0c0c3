// Prepared formulas: a template parsed once, compiled into a program over all points.
//
// The template is the formula text with "(" + marker + ")" in place of every occurrence, the
// marker an identifier that the text itself cannot contain. Since every value text is spliced
// in parentheses too, the template and every spliced text lex alike outside the parentheses, and
// the tree of a spliced text is the template's tree with each marker replaced by a value text's
// tree, whose value is the rounded number the slot receives.
#include "formula/prepared.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "runtime/expr/budget.h"
#include "runtime/expr/builtins.h"
#include "runtime/expr/operations.h"
#include "runtime/expr/parser.h"

namespace qm::formula {

namespace {

using expr::BinaryOp;
using expr::Node;
using expr::NodeKind;
using expr::UnaryOp;

// A template the program cannot take; the formula then falls back to the text path.
struct NotPreparable {};

// Built-ins whose value depends on their inputs alone and that act on nothing, so that a part of
// a formula calling only these can be evaluated once for all points.
const std::set<std::string, std::less<>>& foldableBuiltins() {
    static const std::set<std::string, std::less<>> names = {
        "exp",   "log",   "log10", "log2",  "sqrt",  "abs",     "sign",    "sin",   "cos",
        "tan",   "asin",  "acos",  "atan",  "sinh",  "cosh",    "tanh",    "floor", "ceil",
        "round", "fix",   "atan2", "mod",   "rem",   "min",     "max",     "sum",   "prod",
        "cumsum", "mean", "any",   "all",   "ones",  "zeros",   "Inf",     "inf",   "NaN",
        "nan",   "pi",    "eps",   "length", "numel", "size",   "isempty", "isnumeric",
        "ischar", "isletter", "strcmp", "num2str"};
    return names;
}

// The most work the text path takes for one node of a formula whose value is one number: making
// it, a slow function, the far angle of a sine, and the steps of a remainder far beyond its
// divisor (at most 33), in the units of the evaluation's budget.
constexpr double kMostUnitsOfAPointNode = 1 + expr::kExtraUnitsPerSlowElement +
                                          expr::kUnitsPerFarAngle +
                                          33 * expr::kUnitsPerRemainderStep;

std::size_t nodeCount(const Node& n) {
    std::size_t count = 1;
    for (const auto& c : n.children) count += nodeCount(*c);
    return count;
}

std::string markerStem(std::string_view text) {
    std::string stem = "qmslot";
    while (text.find(stem) != std::string_view::npos) stem += 'q';
    return stem;
}

}  // namespace

// Where an operand's numbers come from: a register of the program, a slot, or a constant.
struct Operand {
    enum class Kind : std::uint8_t { Register, Slot, Constant };
    Kind kind = Kind::Constant;
    std::size_t index = 0;
    double constant = 0;
};

// One step of the program: every point of `target` from the operands.
struct Step {
    enum class Kind : std::uint8_t {
        Binary, Negate, Not, Logical, ShortCircuit, Call1, Call2, Tree
    };
    Kind kind = Kind::Binary;
    BinaryOp op = BinaryOp::Add;
    expr::UnaryKernel f1 = nullptr;
    expr::BinaryKernel f2 = nullptr;
    Operand a;
    Operand b;
    std::size_t target = 0;
    std::size_t tree = 0;  // Tree: which part of the template
};

// A part of the template that the evaluator evaluates point by point: its slots are numbers
// of the tree, set to the point's values before each evaluation.
struct TreePart {
    Node* node = nullptr;
    std::vector<std::pair<Node*, std::size_t>> slots;  // the number node, and its slot
};

// The values of the slot-free parts inside the parts left to the evaluator, made once when the
// formula is prepared (those that are one number became numbers of the tree), as functions
// without inputs that only the evaluator of the parts reaches.
struct Constants {
    FunctionTable table;
    std::unique_ptr<Evaluator> evaluator;
};

// The numbers of an operand during one evaluation: one per point, or one for all.
struct View {
    const double* p = nullptr;
    bool each = false;
};

struct PreparedFormula::Program {
    expr::NodePtr tree;  // the template, which the parts evaluated point by point belong to
    std::vector<Step> steps;
    std::vector<TreePart> parts;
    std::shared_ptr<const Constants> constants;  // null when the parts hold none
    std::size_t registers = 0;
    Operand result;
    // What the preparation charged: at least what the text path takes at any point outside
    // the parts.
    double preparationWork = 0;
    // Scratch, kept between evaluations.
    std::vector<std::vector<double>> buffers;
    std::vector<View> slots;
    std::vector<double> pointWork;  // per point: the work charged so far, parts included
};

namespace {

// Compiles the template's tree. A node that depends on no slot stays a node until a per-point
// operation needs its value, which the evaluator then computes once; so the largest slot-free
// parts are evaluated whole, exactly as the text path evaluates them at every point.
//
// A part that no step can take (a reduction or a size of a per-point number, a bracket of
// several of them) is left to the evaluator point by point, as a whole call of a built-in or,
// failing that, as the whole formula: the template's own tree with the point's numbers in its
// slots, which evaluates as the spliced text does without splicing or parsing it again.
class Compiler {
public:
    Compiler(const Evaluator& evaluator, std::string stem, std::size_t slotCount)
        : evaluator_(evaluator), stem_(std::move(stem)), slotCount_(slotCount) {}

    // A compiled node: either its per-point numbers, or a part whose value is the same at every
    // point and is left to the evaluator until a per-point operation needs it.
    struct Result {
        const Node* uniform = nullptr;  // set: the node, or the start of the chain, is uniform
        std::size_t operands = 0;       // of a uniform chain start: its number of operands
        Operand operand;                // otherwise: where its per-point numbers are
    };

    Operand compileRoot(Node& root, std::vector<Step>& steps, std::vector<TreePart>& parts,
                        std::size_t& registers) {
        steps_ = &steps;
        parts_ = &parts;
        const Mark start = mark();
        Operand result;
        try {
            result = operand(compile(root));
        } catch (const NotPreparable&) {
            restore(start);
            if (!evaluablePerPoint(root)) throw;
            result = operand(perPointPart(root));
        }
        registers = registers_;
        return result;
    }

    // Inside the parts left to the evaluator point by point, every largest slot-free part (and
    // the slot-free start of a chain) is evaluated here, once: a value that is one number
    // becomes a number of the tree, and a costlier value a call of a constant, named after the
    // stem so that the text cannot name it. A part that fails here stays, to fail at a point as
    // the text path fails there (or not, where a short circuit passes it by).
    void foldParts(std::vector<TreePart>& parts, std::vector<Value>& constants) {
        constants_ = &constants;
        for (TreePart& part : parts) fold(*part.node);
    }
    std::string constantName(std::size_t k) const { return stem_ + "c" + std::to_string(k); }

private:
    // Folds the slot-free parts below `n`; returns whether `n` holds a slot.
    bool fold(Node& n) {
        if (n.kind == NodeKind::Call && slotOf(n)) return true;
        std::vector<bool> slotted;
        for (const expr::NodePtr& c : n.children) slotted.push_back(fold(*c));
        if (std::none_of(slotted.begin(), slotted.end(), [](bool b) { return b; })) return false;
        if (n.kind == NodeKind::Binary) foldChainStart(n, slotted);
        for (std::size_t k = 0; k < n.children.size(); ++k) {
            if (!slotted[k]) foldPart(*n.children[k]);
        }
        return true;
    }

    void foldChainStart(Node& chain, std::vector<bool>& slotted) {
        const auto first = std::find(slotted.begin(), slotted.end(), true);
        const auto operands = static_cast<std::size_t>(first - slotted.begin());
        if (operands < 2) return;
        const std::optional<Value> v = foldedValue(
            [&] { return evaluator_.evaluateChainStart(chain, operands, Reach::Formula); });
        if (!v) return;
        expr::NodePtr start = std::move(chain.children[0]);
        becomeConstant(*start, *v);
        chain.children.erase(chain.children.begin(),
                             chain.children.begin() + static_cast<std::ptrdiff_t>(operands));
        chain.children.insert(chain.children.begin(), std::move(start));
        chain.operators.erase(chain.operators.begin(),
                              chain.operators.begin() + static_cast<std::ptrdiff_t>(operands - 1));
        slotted.erase(slotted.begin(), slotted.begin() + static_cast<std::ptrdiff_t>(operands - 1));
        slotted[0] = true;  // done
    }

    void foldPart(Node& n) {
        switch (n.kind) {
            case NodeKind::Number:
            case NodeKind::Empty: return;
            case NodeKind::MatrixRow:
                for (const expr::NodePtr& e : n.children) foldPart(*e);
                return;
            default: break;
        }
        if (const std::optional<Value> v =
                foldedValue([&] { return evaluator_.evaluateTree(n, Reach::Formula); })) {
            becomeConstant(n, *v);
        }
    }

    // The value of a slot-free part, when it is worth keeping: one number, or a value whose
    // making took some work, while there is room among the constants.
    template <class Evaluate>
    std::optional<Value> foldedValue(Evaluate evaluate) const {
        const double before = expr::workTaken();
        Value v;
        try {
            v = evaluate();
        } catch (const expr::FormulaTooLarge&) {
            throw;
        } catch (const RuntimeError&) {
            return std::nullopt;
        }
        if (isNumber(v)) return v;
        if (expr::workTaken() - before < kWorkWorthAConstant) return std::nullopt;
        if (constants_->size() >= kMostConstants) return std::nullopt;
        return v;
    }

    static bool isNumber(const Value& v) { return v.isDouble() && v.rows() == 1 && v.cols() == 1; }

    void becomeConstant(Node& n, const Value& v) {
        n.children.clear();
        n.operators.clear();
        n.height = 1;
        n.hasArgumentList = false;
        if (isNumber(v)) {
            n.kind = NodeKind::Number;
            n.number = v.number(1);
            return;
        }
        n.kind = NodeKind::Call;
        n.name = constantName(constants_->size());
        constants_->push_back(v);
    }

    // Values cheaper to make again at every point than to look up, and the most constants one
    // formula keeps (each point looks them up by name).
    static constexpr double kWorkWorthAConstant = 256;
    static constexpr std::size_t kMostConstants = 32;

    Result compile(Node& n) {
        switch (n.kind) {
            case NodeKind::Number: return uniform(n);
            case NodeKind::Call: return call(n);
            case NodeKind::Unary: return unary(n);
            case NodeKind::Binary: return chain(n);
            case NodeKind::Range: {
                for (const auto& c : n.children) {
                    if (compile(*c).uniform == nullptr) throw NotPreparable{};
                }
                return uniform(n);
            }
            case NodeKind::Matrix: return matrix(n);
            case NodeKind::Text:
                // A slot in quotes reads as characters that change from point to point.
                if (holdsSlot(n)) break;
                return uniform(n);
            case NodeKind::Empty:
            case NodeKind::MatrixRow: break;
        }
        throw NotPreparable{};
    }

    Result call(Node& n) {
        if (const auto slot = slotOf(n)) return perPoint({Operand::Kind::Slot, *slot, 0});
        // Program functions may act or keep state; only the built-ins are known to be pure.
        if (!expr::isBuiltin(n.name)) throw NotPreparable{};
        const Mark start = mark();
        try {
            return builtinCall(n);
        } catch (const NotPreparable&) {
            restore(start);
            if (!evaluablePerPoint(n)) throw;
            return perPointPart(n);
        }
    }

    Result builtinCall(Node& n) {
        std::vector<Result> args;
        bool anyPerPoint = false;
        for (const auto& c : n.children) {
            args.push_back(compile(*c));
            anyPerPoint = anyPerPoint || args.back().uniform == nullptr;
        }
        if (!anyPerPoint) {
            if (!foldable(n)) throw NotPreparable{};
            return uniform(n);
        }
        Step s;
        if (args.size() == 1 && (s.f1 = expr::unaryKernel(n.name)) != nullptr) {
            s.kind = Step::Kind::Call1;
            s.a = operand(args[0]);
        } else if (args.size() == 2 && (s.f2 = expr::binaryKernel(n.name)) != nullptr) {
            s.kind = Step::Kind::Call2;
            s.a = operand(args[0]);
            s.b = operand(args[1]);
        } else {
            throw NotPreparable{};  // a reduction or a shape of a per-point number
        }
        return emit(s);
    }

    Result unary(Node& n) {
        const Result a = compile(*n.children[0]);
        if (a.uniform != nullptr) return uniform(n);
        switch (n.unary) {
            case UnaryOp::Plus:
            case UnaryOp::Transpose:
            case UnaryOp::DotTranspose: return a;  // a single number stays itself
            case UnaryOp::Minus: return emit({Step::Kind::Negate, {}, {}, {}, a.operand, {}, 0});
            case UnaryOp::Not: return emit({Step::Kind::Not, {}, {}, {}, a.operand, {}, 0});
        }
        throw NotPreparable{};
    }

    // A chain, link by link: its slot-free start stays with the evaluator, and from the first
    // per-point operand on every link is one step over the number so far.
    Result chain(Node& n) {
        Result sofar = compile(*n.children[0]);
        for (std::size_t k = 1; k < n.children.size(); ++k) {
            const Result next = compile(*n.children[k]);
            if (sofar.uniform != nullptr && next.uniform != nullptr) {
                sofar = {&n, k + 1, {}};
                continue;
            }
            Step s;
            s.op = n.operators[k - 1];
            switch (s.op) {
                case BinaryOp::And:
                case BinaryOp::Or: s.kind = Step::Kind::Logical; break;
                case BinaryOp::AndAnd:
                case BinaryOp::OrOr: s.kind = Step::Kind::ShortCircuit; break;
                default: s.kind = Step::Kind::Binary; break;
            }
            s.a = operand(sofar);
            s.b = operand(next);
            sofar = emit(s);
        }
        return sofar.uniform != nullptr ? uniform(n) : sofar;
    }

    // [e] is e itself; any other bracket around a per-point number makes more than one number.
    Result matrix(Node& n) {
        std::vector<Result> elements;
        bool anyPerPoint = false;
        for (const auto& row : n.children) {
            for (const auto& e : row->children) {
                elements.push_back(compile(*e));
                anyPerPoint = anyPerPoint || elements.back().uniform == nullptr;
            }
        }
        if (!anyPerPoint) return uniform(n);
        if (n.children.size() == 1 && elements.size() == 1) return elements[0];
        throw NotPreparable{};
    }

    std::optional<std::size_t> slotOf(const Node& n) const {
        if (n.hasArgumentList || !n.children.empty() || !n.name.starts_with(stem_)) return {};
        const std::string_view digits = std::string_view(n.name).substr(stem_.size());
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; })) {
            return {};
        }
        const std::size_t k = std::stoul(std::string(digits));
        if (k >= slotCount_) throw NotPreparable{};
        return k;
    }

    // The number of a slot-free part, computed once by the evaluator. A part that fails, or that
    // is not one number, would do so at every point: the text path reports it. A part that
    // passes the preparation's budget ends the preparation: nothing of the formula is prepared.
    Operand constant(const Result& r) const {
        Value v;
        try {
            v = r.operands == 0 ? evaluator_.evaluateTree(*r.uniform, Reach::Formula)
                                : evaluator_.evaluateChainStart(*r.uniform, r.operands,
                                                                Reach::Formula);
        } catch (const expr::FormulaTooLarge&) {
            throw;
        } catch (const RuntimeError&) {
            throw NotPreparable{};
        }
        if (!v.isDouble() || v.numel() != 1) throw NotPreparable{};
        return {Operand::Kind::Constant, 0, v.number(1)};
    }

    Operand operand(const Result& r) const {
        return r.uniform != nullptr ? constant(r) : r.operand;
    }

    static Result uniform(const Node& n) { return {&n, 0, {}}; }
    static Result perPoint(Operand o) { return {nullptr, 0, o}; }

    // Whether the evaluator can take a part point by point: numbers, texts, operators, slots
    // and the built-ins known to be pure. A slot in quotes cannot be taken (a text that changes
    // from point to point), nor can a program function.
    bool evaluablePerPoint(const Node& n) const {
        switch (n.kind) {
            case NodeKind::Text: return !holdsSlot(n);
            case NodeKind::Empty: return false;
            case NodeKind::Call:
                if (slotOf(n)) return true;
                if (!foldable(n)) return false;
                break;
            default: break;
        }
        return std::all_of(n.children.begin(), n.children.end(),
                           [this](const expr::NodePtr& c) { return evaluablePerPoint(*c); });
    }

    bool holdsSlot(const Node& text) const { return text.name.find(stem_) != std::string::npos; }

    // A built-in whose value depends on its inputs alone and that acts on nothing: one of the
    // pure ones, or str2num of a text in quotes that itself calls nothing else (a text that
    // calls a program function may act, as isnumber warns).
    static bool foldable(const Node& call) {
        if (foldableBuiltins().contains(call.name)) return true;
        return call.name == "str2num" && call.children.size() == 1 &&
               call.children[0]->kind == NodeKind::Text && pureText(call.children[0]->name);
    }

    static bool pureText(const std::string& text) {
        expr::NodePtr tree;
        try {
            tree = expr::parseMatrixBody(text);
        } catch (const RuntimeError&) {
            return true;  // str2num gives [] without evaluating anything
        }
        return callsOnlyPureBuiltins(*tree);
    }

    static bool callsOnlyPureBuiltins(const Node& n) {
        if (n.kind == NodeKind::Call && !foldable(n)) return false;
        return std::all_of(n.children.begin(), n.children.end(),
                           [](const expr::NodePtr& c) { return callsOnlyPureBuiltins(*c); });
    }

    Result perPointPart(Node& n) {
        TreePart part{&n, {}};
        collectSlots(n, part.slots);
        Step s;
        s.kind = Step::Kind::Tree;
        s.tree = parts_->size();
        parts_->push_back(std::move(part));
        return emit(s);
    }

    void collectSlots(Node& n, std::vector<std::pair<Node*, std::size_t>>& slots) const {
        if (const auto slot = n.kind == NodeKind::Call ? slotOf(n) : std::nullopt) {
            slots.emplace_back(&n, *slot);
            return;
        }
        for (const expr::NodePtr& c : n.children) collectSlots(*c, slots);
    }

    // What has been compiled so far, to go back to when a part turns out to need the evaluator.
    struct Mark {
        std::size_t steps, parts, registers;
        std::vector<std::size_t> free;
    };
    Mark mark() const { return {steps_->size(), parts_->size(), registers_, free_}; }
    void restore(const Mark& m) {
        steps_->resize(m.steps);
        parts_->resize(m.parts);
        registers_ = m.registers;
        free_ = m.free;
    }

    // Every per-point number is read by exactly one step (the tree has one parent per node), so
    // a step's operand registers are free once it is emitted; its target is taken before they
    // are given back, so that no step writes what it reads. A chain of any length thus needs
    // two registers.
    Result emit(Step s) {
        if (free_.empty()) {
            s.target = registers_++;
        } else {
            s.target = free_.back();
            free_.pop_back();
        }
        for (const Operand* o : {&s.a, &s.b}) {
            if (o->kind == Operand::Kind::Register) free_.push_back(o->index);
        }
        steps_->push_back(s);
        return perPoint({Operand::Kind::Register, s.target, 0});
    }

    const Evaluator& evaluator_;
    std::string stem_;
    std::size_t slotCount_;
    std::vector<Step>* steps_ = nullptr;
    std::vector<TreePart>* parts_ = nullptr;
    std::size_t registers_ = 0;
    std::vector<std::size_t> free_;
    std::vector<Value>* constants_ = nullptr;
};

std::shared_ptr<const Constants> constantsOf(std::vector<Value> values, const Compiler& compiler,
                                             std::ostream& out) {
    if (values.empty()) return nullptr;
    auto constants = std::make_shared<Constants>();
    for (std::size_t k = 0; k < values.size(); ++k) {
        FunctionEntry entry;
        entry.name = compiler.constantName(k);
        entry.declaredInputs = 0;
        entry.declaredOutputs = 1;
        entry.reach = Reach::Formula;
        entry.body = [value = std::move(values[k])](const Args&, int) { return Outputs{value}; };
        constants->table.add(std::move(entry));
    }
    constants->evaluator =
        std::make_unique<Evaluator>(std::vector<const FunctionTable*>{&constants->table}, out);
    return constants;
}

// A copy of a tree, and where each node of the original went.
expr::NodePtr copyTree(const Node& n, std::unordered_map<const Node*, Node*>& copies) {
    auto copy = std::make_unique<Node>();
    copy->kind = n.kind;
    copy->operators = n.operators;
    copy->unary = n.unary;
    copy->number = n.number;
    copy->name = n.name;
    copy->hasArgumentList = n.hasArgumentList;
    copy->column = n.column;
    copy->height = n.height;
    for (const expr::NodePtr& c : n.children) copy->children.push_back(copyTree(*c, copies));
    copies.emplace(&n, copy.get());
    return copy;
}

// f at every point; an operand of one number serves every point.
template <class F>
void map2(std::span<double> out, View a, View b, F f) {
    const std::size_t n = out.size();
    if (a.each && b.each) {
        for (std::size_t j = 0; j < n; ++j) out[j] = f(a.p[j], b.p[j]);
    } else if (a.each) {
        const double y = *b.p;
        for (std::size_t j = 0; j < n; ++j) out[j] = f(a.p[j], y);
    } else if (b.each) {
        const double x = *a.p;
        for (std::size_t j = 0; j < n; ++j) out[j] = f(x, b.p[j]);
    } else {
        std::fill(out.begin(), out.end(), f(*a.p, *b.p));
    }
}

template <class F>
void map1(std::span<double> out, View a, F f) {
    const std::size_t n = out.size();
    if (a.each) {
        for (std::size_t j = 0; j < n; ++j) out[j] = f(a.p[j]);
    } else {
        std::fill(out.begin(), out.end(), f(*a.p));
    }
}

bool anyNaN(View v, std::size_t n) {
    if (!v.each) return std::isnan(*v.p);
    for (std::size_t j = 0; j < n; ++j) {
        if (std::isnan(v.p[j])) return true;
    }
    return false;
}

// Which of two NaN operands an arithmetic instruction passes on depends on the order in which
// the compiler happened to place them, so the one case is left to the code of the text path.
[[gnu::noinline, gnu::cold]] double bothNaN(BinaryOp op, double a, double b) {
    return expr::binaryOp(op, Value::scalar(a), Value::scalar(b)).number(1);
}

// Kernel F at every point, F known where the loop is compiled: through a pointer the loop would
// call it at every point instead of taking its few instructions in.
template <double (*F)(double, double)>
void kernelStep(std::span<double> out, View a, View b) {
    map2(out, a, b, [](double x, double y) { return F(x, y); });
}

template <double (*F)(double)>
void kernelStep(std::span<double> out, View a) {
    map1(out, a, [](double x) { return F(x); });
}

// The kernel at every point, then the rare points with two NaN operands again.
template <double (*F)(double, double)>
void arithmeticStep(BinaryOp op, std::span<double> out, View a, View b) {
    kernelStep<F>(out, a, b);
    for (std::size_t j = 0; j < out.size(); ++j) {
        if (!std::isnan(out[j])) continue;
        const double x = a.each ? a.p[j] : *a.p;
        const double y = b.each ? b.p[j] : *b.p;
        if (std::isnan(x) && std::isnan(y)) out[j] = bothNaN(op, x, y);
    }
}

// The operators of the evaluator, by the same kernels it applies element by element.
void binaryStep(BinaryOp op, std::span<double> out, View a, View b) {
    namespace k = expr::kernel;
    switch (op) {
        case BinaryOp::Add: return arithmeticStep<k::add>(op, out, a, b);
        case BinaryOp::Sub: return arithmeticStep<k::sub>(op, out, a, b);
        case BinaryOp::MatMul:
        case BinaryOp::ElemMul: return arithmeticStep<k::mul>(op, out, a, b);
        case BinaryOp::Div:
        case BinaryOp::ElemDiv: return arithmeticStep<k::div>(op, out, a, b);
        case BinaryOp::LeftDiv:
        case BinaryOp::ElemLeftDiv: return arithmeticStep<k::leftDiv>(op, out, a, b);
        case BinaryOp::Pow:
        case BinaryOp::ElemPow: return kernelStep<k::pow>(out, a, b);
        case BinaryOp::Less: return kernelStep<k::less>(out, a, b);
        case BinaryOp::LessEqual: return kernelStep<k::lessEqual>(out, a, b);
        case BinaryOp::Greater: return kernelStep<k::greater>(out, a, b);
        case BinaryOp::GreaterEqual: return kernelStep<k::greaterEqual>(out, a, b);
        case BinaryOp::Equal: return kernelStep<k::equal>(out, a, b);
        case BinaryOp::NotEqual: return kernelStep<k::notEqual>(out, a, b);
        case BinaryOp::And: return kernelStep<k::logicalAnd>(out, a, b);
        case BinaryOp::Or: return kernelStep<k::logicalOr>(out, a, b);
        case BinaryOp::AndAnd:
        case BinaryOp::OrOr: break;  // short-circuit steps
    }
}

// && and || at every point: the left operand decides where it can, the right one is consulted
// only where it cannot. False when a consulted operand is NaN, which the evaluator refuses.
bool shortCircuitStep(BinaryOp op, std::span<double> out, View a, View b) {
    const bool orOr = op == BinaryOp::OrOr;
    for (std::size_t j = 0; j < out.size(); ++j) {
        const double l = a.each ? a.p[j] : *a.p;
        if (std::isnan(l)) return false;
        if ((l != 0) == orOr) {
            out[j] = orOr ? 1.0 : 0.0;
            continue;
        }
        const double r = b.each ? b.p[j] : *b.p;
        if (std::isnan(r)) return false;
        out[j] = r != 0 ? 1.0 : 0.0;
    }
    return true;
}

// A part at every point, by the evaluator. False at the first point where it fails or is not
// one number: the text path then meets the same at the same point, or its own error first.
// Each point's evaluation draws on one budget with what that point has taken already, so that
// the parts of a point together pass the bound exactly where the text path's evaluation would.
bool evaluatePart(const Evaluator& evaluator, const TreePart& part,
                  const std::vector<View>& slots, std::span<double> target,
                  std::span<double> pointWork) {
    for (std::size_t j = 0; j < target.size(); ++j) {
        for (const auto& [node, slot] : part.slots) {
            const View& v = slots[slot];
            node->number = v.each ? v.p[j] : *v.p;
        }
        try {
            const expr::EvaluationBudget budget;
            if (!budget.nested()) expr::chargeWork(pointWork[j]);
            const Value value = evaluator.evaluateTree(*part.node, Reach::Formula);
            if (!budget.nested()) pointWork[j] = expr::workTaken();
            if (!value.isDouble() || value.numel() != 1) return false;
            target[j] = value.number(1);
        } catch (const RuntimeError&) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<double> singleNumber(const Value& v) {
    if (v.numel() == 1) {
        if (v.isDouble()) return v.number(1);
        if (v.isChar()) return static_cast<unsigned char>(v.chars()[0]);
    }
    return std::nullopt;
}

double pointNumber(const Value& v) {
    if (const std::optional<double> n = singleNumber(v)) return *n;
    throw RuntimeError("The formula gives a " + describeShape(v) +
                       " value where one number is needed.");
}

PreparedFormula::PreparedFormula(const Evaluator& evaluator, std::string expr,
                                 std::vector<std::string> names, Occurrences occurrences)
    : evaluator_(&evaluator),
      expr_(std::move(expr)),
      names_(std::move(names)),
      occurrences_(std::move(occurrences)) {
    valueTexts_.resize(names_.size());
    // The program runs only a formula that the text path evaluates within its budget at every
    // point. So the preparation draws on one budget, charged at least what the text path takes
    // at any point: the longest spliced text made and read, every node at its dearest, and every
    // part that depends on no slot, each evaluated here once. A formula beyond it falls back.
    const expr::EvaluationBudget budget;
    try {
        // Slot k stands for names_[k]; a name missing from the list stays for the text path to
        // report.
        std::vector<std::string> markers;
        const std::string stem = markerStem(expr_);
        for (const std::string& name : occurrences_.names) {
            const auto at = std::find(names_.begin(), names_.end(), name);
            if (at == names_.end()) throw NotPreparable{};
            markers.push_back(stem + std::to_string(at - names_.begin()));
        }
        // Every spliced text must parse within the evaluator's limits, as the template does:
        // a text that some values would take beyond them goes the text path, which meets the
        // limit at the first point where the run's own values do.
        const std::string worst = splicedAtWorst(expr_, occurrences_);
        expr::chargeWork(static_cast<double>(worst.size()) * expr::kUnitsPerCharacterRead);
        expr::parse(worst);
        auto program = std::make_unique<Program>();
        program->tree = expr::parse(spliceText(expr_, occurrences_, markers));
        expr::chargeWork(static_cast<double>(nodeCount(*program->tree)) * kMostUnitsOfAPointNode);
        Compiler compiler(evaluator, stem, names_.size());
        program->result = compiler.compileRoot(*program->tree, program->steps, program->parts,
                                               program->registers);
        std::vector<Value> constants;
        compiler.foldParts(program->parts, constants);
        program->constants = constantsOf(std::move(constants), compiler, evaluator.out());
        // The slots of the parts left to the evaluator become numbers that each point sets.
        for (TreePart& part : program->parts) {
            for (auto& [node, slot] : part.slots) {
                node->kind = NodeKind::Number;
                node->hasArgumentList = false;
            }
        }
        program->buffers.resize(program->registers);
        program->slots.resize(names_.size());
        program->preparationWork = expr::workTaken();
        program_ = std::move(program);
    } catch (const NotPreparable&) {
    } catch (const RuntimeError&) {
    }
}

PreparedFormula::~PreparedFormula() = default;
PreparedFormula::PreparedFormula(PreparedFormula&&) noexcept = default;

PreparedFormula::PreparedFormula(const PreparedFormula& other)
    : evaluator_(other.evaluator_),
      expr_(other.expr_),
      names_(other.names_),
      occurrences_(other.occurrences_),
      valueTexts_(other.valueTexts_.size()) {
    if (other.program_ == nullptr) return;
    const Program& from = *other.program_;
    auto program = std::make_unique<Program>();
    std::unordered_map<const Node*, Node*> copies;
    program->tree = copyTree(*from.tree, copies);
    program->steps = from.steps;
    for (const TreePart& part : from.parts) {
        TreePart copy{copies.at(part.node), {}};
        for (const auto& [node, slot] : part.slots) copy.slots.emplace_back(copies.at(node), slot);
        program->parts.push_back(std::move(copy));
    }
    program->constants = from.constants;
    program->registers = from.registers;
    program->result = from.result;
    program->preparationWork = from.preparationWork;
    program->buffers.resize(from.buffers.size());
    program->slots.resize(from.slots.size());
    program_ = std::move(program);
}
PreparedFormula& PreparedFormula::operator=(PreparedFormula&&) noexcept = default;

bool PreparedFormula::vectorised() const { return program_ != nullptr; }

bool PreparedFormula::evaluatesPointByPoint() const {
    return program_ != nullptr && !program_->parts.empty();
}

void PreparedFormula::evaluate(std::span<const SlotValues> inputs, std::span<double> out) {
    if (inputs.size() != names_.size()) {
        throw RuntimeError("The formula needs values for " + std::to_string(names_.size()) +
                           " names, not " + std::to_string(inputs.size()) + ".");
    }
    for (const SlotValues& in : inputs) {
        if (!in.perPoint.empty() && in.perPoint.size() != out.size()) {
            throw RuntimeError("The formula is evaluated at " + std::to_string(out.size()) +
                               " points but is given " + std::to_string(in.perPoint.size()) +
                               " values of a name.");
        }
    }
    if (program_ == nullptr) return evaluateByText(inputs, out);
    Program& p = *program_;
    const std::size_t n = out.size();

    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const SlotValues& in = inputs[k];
        p.slots[k] = in.perPoint.empty() ? View{&in.single, false} : View{in.perPoint.data(), true};
    }
    for (std::vector<double>& b : p.buffers) {
        if (b.size() < n) b.resize(n);
    }
    if (!p.parts.empty()) p.pointWork.assign(n, p.preparationWork);

    const auto view = [&](const Operand& o) -> View {
        switch (o.kind) {
            case Operand::Kind::Register: return {p.buffers[o.index].data(), true};
            case Operand::Kind::Slot: return p.slots[o.index];
            case Operand::Kind::Constant: return {&o.constant, false};
        }
        return {};
    };
    for (const Step& s : p.steps) {
        const std::span<double> target(p.buffers[s.target].data(), n);
        const View a = view(s.a);
        switch (s.kind) {
            case Step::Kind::Binary: binaryStep(s.op, target, a, view(s.b)); break;
            case Step::Kind::Negate: kernelStep<expr::kernel::negate>(target, a); break;
            case Step::Kind::Not:
                if (anyNaN(a, n)) return evaluateByText(inputs, out);
                kernelStep<expr::kernel::logicalNot>(target, a);
                break;
            case Step::Kind::Logical: {
                const View b = view(s.b);
                if (anyNaN(a, n) || anyNaN(b, n)) return evaluateByText(inputs, out);
                binaryStep(s.op, target, a, b);
                break;
            }
            case Step::Kind::ShortCircuit:
                if (!shortCircuitStep(s.op, target, a, view(s.b))) {
                    return evaluateByText(inputs, out);
                }
                break;
            case Step::Kind::Call1: map1(target, a, s.f1); break;
            case Step::Kind::Call2: map2(target, a, view(s.b), s.f2); break;
            case Step::Kind::Tree:
                if (!evaluatePart(p.constants ? *p.constants->evaluator : *evaluator_,
                                  p.parts[s.tree], p.slots, target,
                                  std::span<double>(p.pointWork.data(), n))) {
                    return evaluateByText(inputs, out);
                }
                break;
        }
    }
    const View result = view(p.result);
    if (result.each) {
        std::copy(result.p, result.p + n, out.begin());
    } else {
        std::fill(out.begin(), out.end(), *result.p);
    }
}

// The reference, point by point: the value texts of the point spliced in and evaluated.
void PreparedFormula::evaluateByText(std::span<const SlotValues> inputs, std::span<double> out) {
    std::vector<bool> used(names_.size(), false);
    for (const std::string& name : occurrences_.names) {
        const auto at = std::find(names_.begin(), names_.end(), name);
        if (at != names_.end()) used[static_cast<std::size_t>(at - names_.begin())] = true;
    }
    for (std::size_t j = 0; j < out.size(); ++j) {
        for (std::size_t k = 0; k < names_.size(); ++k) {
            if (!used[k]) continue;
            const SlotValues& in = inputs[k];
            valueTexts_[k] = num2str(in.perPoint.empty() ? in.single : in.perPoint[j], 15);
        }
        out[j] = pointNumber(myInline(*evaluator_, expr_, names_, valueTexts_, occurrences_));
    }
}

}  // namespace qm::formula

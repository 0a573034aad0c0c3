// Prepared formulas against the text path: the same bits at every point, or the same failure.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formula/prepared.h"
#include "formula/toolkit.h"
#include "runtime/expr/budget.h"
#include "runtime/expr/operations.h"
#include "support/long_texts.h"

namespace qm::formula {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// x, y and P1 vary over the points; P2 is one number for all of them, as the engine hands over
// the size of a weighting row.
const std::vector<std::string> kNames = {"x", "y", "P1", "P2"};

struct Grid {
    std::string label;
    std::vector<double> x, y, p1;
    double p2 = 0;
};

std::vector<double> rowOf(const Value& v) {
    const auto n = v.numbers();
    return {n.begin(), n.end()};
}

// Numbers whose 16th significant digit is a 5, and their neighbours: the rounding to 15 digits
// is decided by the last bits there.
std::vector<double> nearTies() {
    std::vector<double> v;
    for (double base : {1.234567890123455, 0.5000000000000005, 2.000000000000005e-5,
                        9.999999999999995, 1.000000000000005e10, 0.1000000000000005}) {
        v.push_back(base);
        v.push_back(std::nextafter(base, 0.0));
        v.push_back(std::nextafter(base, 100.0 * base));
        v.push_back(-base);
    }
    return v;
}

std::vector<Grid> grids() {
    std::vector<Grid> g;
    {
        Grid d{"0:0.01:1", rowOf(expr::colonRange(0, 0.01, 1)), {}, {}, 0.3};
        for (double x : d.x) {
            d.y.push_back(1 - x);
            d.p1.push_back(3.7 * x - 1);
        }
        g.push_back(d);
    }
    {
        Grid d{"0:1/3:1", rowOf(expr::colonRange(0, 1.0 / 3, 1)), {}, {}, -2.0 / 3};
        d.y = {2.0 / 3, 1.0 / 7, 0, -1.0 / 3};
        d.p1 = {1e-20, 1.0 / 3, 12345.678901234567, -0.1};
        g.push_back(d);
    }
    {
        Grid d{"ties", nearTies(), {}, {}, 0.5000000000000005};
        for (std::size_t j = 0; j < d.x.size(); ++j) {
            d.y.push_back(d.x[d.x.size() - 1 - j]);
            d.p1.push_back(d.x[(j * 7) % d.x.size()] * 3);
        }
        g.push_back(d);
    }
    {
        Grid d{"negatives", rowOf(expr::colonRange(-1, 0.125, 0)), {}, {}, -0.0};
        for (double x : d.x) {
            d.y.push_back(x * x - 0.5);
            d.p1.push_back(-x / 3);
        }
        g.push_back(d);
    }
    {
        const double negativeNaN = -kNaN;
        Grid d{"extremes",
               {0, -0.0, 1e-20, 1e300, -1e300, 5e-324, 1.7976931348623157e308, kNaN, kInf, -kInf,
                negativeNaN, 0.5},
               {1, 0, -1e-20, 1e300, 1e-300, kNaN, 2, kInf, kNaN, -0.0, 0.5, negativeNaN},
               {kNaN, 1, 0, -kInf, 1e-20, 3, -0.0, 1e300, 2, kInf, -1, 0.25},
               kInf};
        g.push_back(d);
    }
    {
        // Value texts of the longest kind, 22 characters with their sign, beside short ones.
        Grid d{"longest texts",
               {-1.23456789012346e-308, 1.5, -9.87654321098765e+307, 0, -2.5e-300},
               {-4.44444444444444e-100, -1.23456789012346e-308, 0.25, 7, -0.0},
               {-1.98765432109876e+200, 2, -5.55555555555556e-222, -1.23456789012346e-308, 1},
               -1.11111111111111e-300};
        g.push_back(d);
    }
    return g;
}

// The formula's numbers at every point of a grid, or the message of its failure.
struct Outcome {
    std::vector<double> numbers;
    std::optional<std::string> failure;
};

class PreparedFormulas : public ::testing::Test {
protected:
    PreparedFormulas() : evaluator({&program}, out) {
        for (FunctionEntry& e : toolkitEntries(evaluator)) program.add(std::move(e));
    }

    // The reference: MyInline through its entry point at every point, with the value texts of
    // the unrounded numbers.
    Outcome byText(const std::string& formula, const Grid& g) {
        const Occurrences found = findVar(formula, kNames);
        Outcome o;
        try {
            for (std::size_t j = 0; j < g.x.size(); ++j) {
                const Value values = Value::textCell(
                    {num2str(g.x[j], 15), num2str(g.y[j], 15), num2str(g.p1[j], 15),
                     num2str(g.p2, 15)});
                const Outputs r = program.call(
                    "MyInline",
                    {Value::text(formula), Value::textCell(kNames), values, found.varOrder(),
                     found.pos()},
                    1);
                o.numbers.push_back(pointNumber(r.at(0)));
            }
        } catch (const RuntimeError& e) {
            o.failure = e.what();
        }
        return o;
    }

    Outcome prepared(PreparedFormula& f, const Grid& g) {
        std::vector<double> x, y, p1;
        for (std::size_t j = 0; j < g.x.size(); ++j) {
            x.push_back(roundTo15(g.x[j]));
            y.push_back(roundTo15(g.y[j]));
            p1.push_back(roundTo15(g.p1[j]));
        }
        const std::vector<SlotValues> inputs = {SlotValues::each(x), SlotValues::each(y),
                                                SlotValues::each(p1),
                                                SlotValues::all(roundTo15(g.p2))};
        Outcome o;
        o.numbers.assign(g.x.size(), 0);
        try {
            f.evaluate(inputs, o.numbers);
        } catch (const RuntimeError& e) {
            o.failure = e.what();
            o.numbers.clear();
        }
        return o;
    }

    // Returns whether the formula ran as a program.
    bool expectSame(const std::string& formula, const std::vector<Grid>& on = grids()) {
        SCOPED_TRACE("formula: " + formula.substr(0, 60));
        PreparedFormula f(evaluator, formula, kNames, findVar(formula, kNames));
        for (const Grid& g : on) {
            SCOPED_TRACE("grid: " + g.label);
            const Outcome want = byText(formula, g);
            // Twice: the second evaluation runs on the buffers the first one left.
            for (int round = 0; round < 2; ++round) {
                const Outcome got = prepared(f, g);
                EXPECT_EQ(got.failure, want.failure);
                if (got.failure || want.failure) continue;
                EXPECT_EQ(got.numbers.size(), want.numbers.size());
                if (got.numbers.size() != want.numbers.size()) continue;
                for (std::size_t j = 0; j < got.numbers.size(); ++j) {
                    // The same bits: NaN signs and payloads, and the sign of zero, included.
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.numbers[j]),
                              std::bit_cast<std::uint64_t>(want.numbers[j]))
                        << "point " << j << ": " << got.numbers[j] << " against "
                        << want.numbers[j];
                }
            }
        }
        return f.vectorised();
    }

    // The work of preparing the formula, or of the text path at point j of a grid (its
    // failure included), each counted by a budget of its own.
    double preparationWork(const std::string& formula, bool& vectorised) {
        const expr::EvaluationBudget budget;
        const PreparedFormula f(evaluator, formula, kNames, findVar(formula, kNames));
        vectorised = f.vectorised();
        return expr::workTaken();
    }
    double textWork(const std::string& formula, const Grid& g, std::size_t j) {
        const expr::EvaluationBudget budget;
        const Occurrences found = findVar(formula, kNames);
        try {
            program.call("MyInline",
                         {Value::text(formula), Value::textCell(kNames),
                          Value::textCell({num2str(g.x[j], 15), num2str(g.y[j], 15),
                                           num2str(g.p1[j], 15), num2str(g.p2, 15)}),
                          found.varOrder(), found.pos()},
                         1);
        } catch (const RuntimeError&) {
        }
        return expr::workTaken();
    }

    std::ostringstream out;
    FunctionTable program;
    Evaluator evaluator;
};

// Formulas that must run as programs (the point of preparing them), and agree.
TEST_F(PreparedFormulas, DefaultsOperatorsAndElementwiseBuiltins) {
    const std::vector<std::string> corpus = {
        // the default set
        "3*exp(-10*(x-.01)^2)", "5*(P1+P2)*exp(-2*(P1+P2))*(1-x)", "5*(P1)*exp(-2*(P1))*(1-x)",
        "(P1)/(1+P1)", "0.2*exp(-0.2*(P1))*x", "0", "1", "(0.2*(y<=x)+(y>x))*y",
        "(0.2*(y<x)+(y>x))*y",
        // every operator
        "x+y", "x-y", "x*y", "x/y", "x\\y", "x.*y", "x./y", "x.\\y", "x^y", "x.^y", "x<y",
        "x<=y", "x>y", "x>=y", "x==y", "x~=y", "-x", "+x", "x'", "x.'", "x^-1", "2^-x", "-x^2",
        "x.^-1", "1/x", "0/0+x", "x/0", "-x/0", "x^x", "P1^2", "-P1^2", "P2*x", "y*P2+x",
        "(x>0.5)&(y<0.2)", "(x>0.5)|(y<0.2)", "~(x>0.5)", "x>0 && y>0", "x>0.5 || y>0.5",
        // every element-wise built-in
        "exp(x)", "log(x)", "log10(x)", "log2(x)", "sqrt(x)", "abs(x-0.5)", "sign(x-0.5)",
        "sin(x)", "cos(x)", "tan(x)", "asin(x)", "acos(x)", "atan(x)", "sinh(x)", "cosh(x)",
        "tanh(x)", "floor(x*3)", "ceil(x*3)", "round(x*10)", "fix(-x*3)", "atan2(x,y)",
        "mod(x,0.3)", "mod(x,0)", "rem(x,y)", "rem(-x,0.3)", "max(x,P1)", "min(x,1)",
        "max(P2,y)", "log(-x)", "sqrt(x-0.5)", "(-x)^0.5", "0^x", "x^0",
        // constants and slot-free parts, evaluated once
        "pi*x", "eps+x", "Inf*x", "NaN+x", "ones(1,1)*x", "x*sum([1 2 3])", "x+max([4 1 9])",
        "exp(1)*x+log(2)", "x*length(ones(1,5))", "x*((1:3)*[1;1;1])",
        // matrix products in the parts evaluated once: the same BLAS on both paths
        "x*sum(sum(((1:7)'/3)*((1:5)/7)))", "P1+[0.1 0.2 0.3]*[0.3;0.2;0.1]",
        "x.*([1e-3 7/3 -2.5]*[1/3;1e3;0.1])", "x+sum(sum(([1;2]*[3 4])*[0.5;0.25]))",
        "y-sum(sum(mod((1:60)'*(1:40),7)/3*(mod((1:40)'*(1:50),11)/7)))",
        "x*sum(sum(sin((1:300)'*(1:250)/1e3)*cos((1:250)'*(1:200)/7)))",
        "x*sum(sum(ones(2,0)*ones(0,3)))+1", "x*sum(sum(ones(1,-1)*ones(-1,2)))",
        "x+[NaN 1]*[1;1]", "P2*([Inf 1]*[0;1])",
        // nested and odd spellings
        "[x]", "(x)", "[[x]]", "((((x))))", "-(-(-x))", "x*x*x*x*x*x", "1e308*x*10",
        "x + y", " x ", "x;", "x,", "-x'", "+-+-x", "exp(-(x-y)^2/2)",
        // texts in quotes and str2num of them, which depend on no slot
        "x+0*length('a')+0*sum(ones(1,1e5))", "x*length('abc')", "length('a''b')*P1",
        "x+str2num('2')", "x*str2num('1+1')", "(10/str2num('sum(ones(1,2^10))'))",
        "P1/str2num('str2num(''3'')')", "x+strcmp('ab','ab')", "x*num2str(7)", "y+ischar('')",
    };
    for (const std::string& formula : corpus) {
        EXPECT_TRUE(expectSame(formula)) << formula << " fell back to the text path";
    }
}

// Formulas that the program cannot take, or that fail: the text path serves them, with the
// same numbers and the same errors.
TEST_F(PreparedFormulas, OddTextsFallBackOrFailAlike) {
    const std::vector<std::string> corpus = {
        "2x",       "x(1)",         "'x'",           "sum(x)",          "ones(1,2)*x",
        "x:1",      "[x x]",        "[x;x]",         "x y",             "",
        ";",        "max(x)",       "size(x)",       "length(x)",       "numel(x)",
        "isempty(x)", "[x, []]",    "1:3",           "[1 2]",           "x+[1 2]",
        "isnumber('1')+x",          "MyInline('3',[],[],[],[])*x",     "str2num('3')*x",
        "num2str(3)+x", "P3*x",     "isnan(x)",      "x+",              "exp(",
        "'a'",      "'ab'",         "x*'a'",         "mean(x)",         "[x]'",
        "any(x)",   "x & NaN",      "~x",            "x & y",           "x || 1",
        "x*(1:2)",  "x*(1:3)*[1;1;1]", "ones(1,-1)+x", "zeros(0)+x",    "y*ones(2,2)",
        "min(x,y,1)", "exp(x,1)",   "atan2(x)",      "x.^[1 2]",        "(x)(1)",
        "X",        "[x 1]*[1;1]",  "x*ones(2)*[1;1]", "[x;y]'*[1;1]", "x*('ab'*[0.5;0.25])",
    };
    for (const std::string& formula : corpus) expectSame(formula);
}

// Parts that no step can take, reductions, sizes and brackets of per-point numbers, are left to
// the evaluator point by point, alone where they are a call of a built-in, else with the whole
// formula; the rest still runs as steps. Where such a part is not one number at a point, or
// fails there, the text path takes over and gives its own numbers or error.
TEST_F(PreparedFormulas, PartsLeftToTheEvaluatorPointByPointAgree) {
    using qm::testing::joined;
    const std::vector<std::string> prepared = {
        "sum(ones(1,1e4)*x)", "sum([x x]+0*sum(ones(1,1e5)))", "[x 1]*[1;length(ones(1,3e3))]",
        "sum([x str2num('sum(ones(1,1e3))')])", "max([x 'a'])", "'a'+x", "sum(['ab' x])",
        "sum(x*(ones(1,3)+ones(1,3)+1))", "x>0 && sum(ones(1,10))>0", "sum(x:str2num('4'))",
        "str2num('[1 2]')*[x;1]", "sum(ones(1,5)*x)+sum(ones(1,5)*y)+P2",
        "sum(x)+y", "max(x)*P1", "length(x)+x", "size(x,1)*x", "numel(P1)-P2", "mean(x)+1",
        "prod(y)", "cumsum(x)", "any(x)+all(y)", "isempty(x)+x", "min(x,[],2)", "sum([x y])",
        "max([x y P1])", "[x x]*[1;1]", "[x;y]'*[1;1]", "sum(0:x)", "numel(x:3)+x",
        "sum(ones(1,round(abs(x))))", "exp(sum(x))*sum(exp(y))", "x+sum(x)+sum(x)^2",
        "mod(sum(x),0.3)", "sum(x)>0 && P1>0", "~isempty(x)", "-sum(-x)",
        "sum(x)+" + joined("x", 3990, "+")};
    for (const std::string& formula : prepared) {
        EXPECT_TRUE(expectSame(formula)) << formula << " fell back to the text path";
    }
    // Not one number at some points, or failing there; or not to be taken at all.
    const std::vector<std::string> others = {
        "ones(1,1+(x>0.5))", "num2str(x)", "sum(x:1)+[1 2]", "max(x):1", "sum(ones(1,x))",
        "isnumber('1')+sum(x)", "x(1)", "sum(x, 3)", "mean(x)/0*[1 2]",
        "sum(x)+ones(1,2)*[1;1;1]", "x>0.5 || sum(ones(2)*ones(3))", "sum(str2num(num2str(x)))",
        "str2num('isnumber(''1'')')+x", "sum(x)+str2num('isnumber(''1'')')",
        "length('x')+x", "sum(['x' x])", "x+isempty(str2num('no'))"};
    for (const std::string& formula : others) expectSame(formula);
}

// Texts from a small grammar over the names, numbers, every operator and the element-wise
// built-ins, with blanks here and there.
class RandomFormula {
public:
    explicit RandomFormula(unsigned seed) : random_(seed) {}

    std::string next() { return expression(4); }

private:
    std::string pick(const std::vector<std::string>& from) { return from[random_() % from.size()]; }

    std::string expression(int depth) {
        if (depth == 0 || random_() % 4 == 0) {
            return pick({"x", "y", "P1", "P2", "0", "1", "2", ".5", "1e-3", "3.25", "0.1", "-1"});
        }
        const std::string blank = random_() % 5 == 0 ? " " : "";
        switch (random_() % 7) {
            case 0: return pick({"-", "+", "~"}) + expression(depth - 1);
            case 1: return "(" + expression(depth - 1) + ")";
            case 2: return "[" + expression(depth - 1) + "]" + pick({"", "'", ".'"});
            case 3:
                return pick({"exp", "log", "sqrt", "abs", "sin", "floor", "round", "sign",
                             "tanh", "fix"}) +
                       "(" + expression(depth - 1) + ")";
            case 4:
                return pick({"atan2", "mod", "rem", "min", "max"}) + "(" +
                       expression(depth - 1) + "," + expression(depth - 1) + ")";
            default:
                return expression(depth - 1) + blank +
                       pick({"+", "-", "*", "/", "\\", ".*", "./", ".\\", "^", ".^", "<", "<=",
                             ">", ">=", "==", "~=", "&", "|", "&&", "||"}) +
                       blank + expression(depth - 1);
        }
    }

    std::mt19937 random_;
};

TEST_F(PreparedFormulas, RandomTextsAgree) {
    RandomFormula formulas(1234567);
    int vectorised = 0;
    constexpr int kCount = 400;
    for (int k = 0; k < kCount; ++k) {
        if (expectSame(formulas.next())) ++vectorised;
        if (HasFailure()) break;
    }
    // The grammar makes mostly formulas the program takes.
    EXPECT_GT(vectorised, kCount / 2);
}

TEST_F(PreparedFormulas, RefusesInputsThatDoNotFit) {
    PreparedFormula f(evaluator, "x+P2", kNames, findVar("x+P2", kNames));
    const std::vector<double> three = {1, 2, 3};
    std::vector<double> out(3);
    const std::vector<SlotValues> tooFew = {SlotValues::each(three)};
    EXPECT_THROW(f.evaluate(tooFew, out), RuntimeError);
    const std::vector<double> two = {1, 2};
    const std::vector<SlotValues> shortRow = {SlotValues::each(two), SlotValues::all(0),
                                              SlotValues::all(0), SlotValues::all(0)};
    EXPECT_THROW(f.evaluate(shortRow, out), RuntimeError);
    const std::vector<SlotValues> fitting = {SlotValues::each(three), SlotValues::all(0),
                                             SlotValues::all(0), SlotValues::all(0.5)};
    f.evaluate(fitting, out);
    EXPECT_EQ(out, (std::vector<double>{1.5, 2.5, 3.5}));
}

// Chains of one priority whose slot-free operands stand at the start, in the middle and at the
// end, with every operator of the priority: the slot-free start is evaluated as the evaluator
// evaluates it, and every later link in the chain's own order.
TEST_F(PreparedFormulas, ChainsOfOnePriorityAgree) {
    const std::vector<std::vector<std::string>> priorities = {
        {"+", "-"}, {"*", "/", "\\", ".*", "./", ".\\"}, {"^", ".^"},
        {"<", "<=", ">", ">=", "==", "~="}, {"&"}, {"|"}, {"&&"}, {"||"}};
    const std::vector<std::string> operands = {"x", "y", "P1", "P2", "2", "0.1", "-1", "(x>0.5)",
                                               "exp(1)", "0", "(1+1e-16)", "NaN", "3.5e2"};
    std::mt19937 random(4242);
    for (int k = 0; k < 96; ++k) {
        const std::vector<std::string>& ops = priorities[k % priorities.size()];
        std::string text = operands[random() % operands.size()];
        const std::size_t links = 1 + random() % 12;
        for (std::size_t l = 0; l < links; ++l) {
            text += ops[random() % ops.size()] + operands[random() % operands.size()];
        }
        expectSame(text);
        if (HasFailure()) break;
    }
}

// A slot name made by the preparation never clashes with what the formula itself says.
TEST_F(PreparedFormulas, TextsThatLookLikeSlots) {
    for (const std::string formula : {"qmslot0+x", "x+qmslot1", "'qmslot0'+x", "qmslotq0*x"}) {
        expectSame(formula);
    }
}

// Texts at the evaluator's limits of length and nesting: those that every value text keeps
// within the limits run as programs, one step beyond falls back to the text path, and both paths
// give the same numbers, or the same refusal at the same point, whatever the values.
TEST_F(PreparedFormulas, LongAndDeepTextsAtTheLimitsAgree) {
    using qm::testing::bracketed;
    using qm::testing::joined;
    using qm::testing::repeated;
    struct Case {
        std::string label;
        std::string text;
        bool vectorised;
    };
    const std::vector<Case> cases = {
        {"4000 terms", joined("x", 4000, "+"), true},
        {"4001 terms", joined("x", 4001, "+"), false},
        {"4000 mixed terms", joined("x*y-P1/P2", 1000, "+"), true},
        {"198 brackets", bracketed("x", 198), true},
        {"199 brackets", bracketed("x", 199), false},
        {"198 signs", repeated("-", 198) + "P1", true},
        {"199 signs", repeated("-", 199) + "P1", false},
        {"998 transposes", "y" + repeated("'", 998), true},
        {"999 transposes", "y" + repeated("'", 999), false},
    };
    // Grids of few points, with negative values and with the longest value texts: a text this
    // long takes a while on the text path.
    std::vector<Grid> few;
    for (Grid& g : grids()) {
        if (g.x.size() <= 9) few.push_back(std::move(g));
    }
    ASSERT_GE(few.size(), 3u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(expectSame(c.text, few), c.vectorised);
    }
}

// The largest population set's sums and products: the chain of a thousand terms runs as a
// program and gives, bit for bit, what MyInline gives for the spliced text.
TEST_F(PreparedFormulas, ThousandTermChainsGiveTheTextPathsBits) {
    std::vector<std::string> names{"x"};
    for (int i = 1; i <= 1000; ++i) names.push_back("P" + std::to_string(i));
    std::string sum = "P1", product = "P1";
    for (int i = 2; i <= 1000; ++i) {
        sum += "+P" + std::to_string(i);
        product += "*P" + std::to_string(i);
    }
    const std::vector<std::string> formulas = {
        sum, product, "5*(" + sum + ")*exp(-2*(" + sum + "))*(1-x)", "(" + sum + ")/(1+" + sum + ")",
        "0.2*exp(-0.2*(" + sum + "))*x"};
    // Values spread over many magnitudes, so that the order of the additions shows in the bits;
    // factors near 1, so that the product neither overflows nor vanishes.
    std::mt19937 random(99);
    std::uniform_real_distribution<double> spread(-6, 2);
    std::uniform_real_distribution<double> near(0.99, 1.01);
    constexpr std::size_t kPoints = 4;
    std::vector<std::vector<double>> values(names.size(), std::vector<double>(kPoints));
    for (std::size_t j = 0; j < kPoints; ++j) values[0][j] = roundTo15(0.25 * j);
    for (std::size_t k = 1; k < names.size(); ++k) {
        for (double& v : values[k]) v = roundTo15((k % 2 ? near(random) : std::pow(10, spread(random))));
    }
    for (const std::string& formula : formulas) {
        SCOPED_TRACE(formula.substr(0, 40));
        const Occurrences found = findVar(formula, names);
        PreparedFormula f(evaluator, formula, names, found);
        EXPECT_TRUE(f.vectorised());
        std::vector<SlotValues> inputs;
        for (const auto& v : values) inputs.push_back(SlotValues::each(v));
        std::vector<double> got(kPoints);
        f.evaluate(inputs, got);
        for (std::size_t j = 0; j < kPoints; ++j) {
            std::vector<std::string> texts;
            for (const auto& v : values) texts.push_back(num2str(v[j], 15));
            const Outputs want = program.call(
                "MyInline",
                {Value::text(formula), Value::textCell(names), Value::textCell(texts),
                 found.varOrder(), found.pos()},
                1);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[j]),
                      std::bit_cast<std::uint64_t>(pointNumber(want.at(0))))
                << "point " << j;
        }
    }
}

// A formula runs as a program only when the text path evaluates it within its budget at every
// point: so preparing it takes at least the work that the text path takes at any point, and
// one whose slot-free parts take the budget between them falls back and fails as the text path
// fails.
TEST_F(PreparedFormulas, PreparationTakesAtLeastTheTextPathsWorkAtAnyPoint) {
    std::vector<std::string> corpus = {
        "3*exp(-10*(x-.01)^2)", "5*(P1+P2)*exp(-2*(P1+P2))*(1-x)", "(0.2*(y<=x)+(y>x))*y",
        "sin(x*1e10)+cos(P1*1e12)", "mod(x*1e300,1e-300)+rem(P1*1e300,y*1e-300)",
        "atan2(x,y)^P1", "x>0 || sum(ones(1,1000))", "x*sum(sin(1:3000))+mod(1:3,2)*[1;2;3]",
        "-(-(-x))+[x]'", "NaN*x+Inf*y", "x*num2str(1e10)*[1;0;0;0;0;0;0;0;0;0;0]",
    };
    RandomFormula formulas(777);
    for (int k = 0; k < 40; ++k) corpus.push_back(formulas.next());
    for (const std::string& formula : corpus) {
        SCOPED_TRACE(formula);
        bool vectorised = false;
        const double prepared = preparationWork(formula, vectorised);
        if (!vectorised) continue;
        for (const Grid& g : grids()) {
            for (std::size_t j = 0; j < g.x.size(); j += 1 + g.x.size() / 12) {
                ASSERT_GE(prepared, textWork(formula, g, j)) << g.label << " point " << j;
            }
        }
    }
}

// Parts left to the evaluator at a point draw on one budget with the rest of the formula, as the
// text path's evaluation of that point does: five parts that each fit refuse the point together.
TEST_F(PreparedFormulas, PartsOfOnePointShareItsBudget) {
    using qm::testing::joined;
    const std::string formula = "x+" + joined("sum(ones(1,2^24*(x>0)))", 5, "+");
    const Grid g{"one point past the budget", {0, 1}, {0, 0}, {0, 0}, 0};
    PreparedFormula f(evaluator, formula, kNames, findVar(formula, kNames));
    EXPECT_TRUE(f.evaluatesPointByPoint());
    const Outcome got = prepared(f, g);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure, byText(formula, g).failure);
    EXPECT_NE(got.failure->find("The formula is too large"), std::string::npos);
    // Four of them fit at every point, on both paths alike.
    EXPECT_TRUE(expectSame("x+" + joined("sum(ones(1,2^24*(x>0)))", 4, "+"), {g}));
}

TEST_F(PreparedFormulas, SlotFreePartsBeyondTheBudgetFallBackAndFailAlike) {
    const std::string formula = "x+sum(ones(1,2^18))+sum(ones(1,2^18))";
    const Grid g = grids().front();
    const expr::EvaluationBudget budget;
    expr::chargeWork(expr::kMaxEvaluationWork - (1 << 19));
    PreparedFormula f(evaluator, formula, kNames, findVar(formula, kNames));
    EXPECT_FALSE(f.vectorised());
    const Outcome got = prepared(f, g);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure, byText(formula, g).failure);
    EXPECT_NE(got.failure->find("The formula is too large"), std::string::npos);
}

// The parts that depend on no slot (texts in quotes, str2num of them, arrays they reduce) are
// evaluated once, when the formula is prepared, also inside the parts left to the evaluator:
// evaluating at many points takes less work than one of them, where the text path takes it at
// every point.
TEST_F(PreparedFormulas, PartsThatDependOnNoSlotAreEvaluatedOnce) {
    constexpr double kConstantWork = 1e5;
    const std::vector<std::string> formulas = {
        "x+0*length('a')+0*sum(ones(1,1e5))", "x*str2num('sum(ones(1,1e5))')",
        "sum([x x]+0*sum(ones(1,1e5)))", "sum([x str2num('sum(ones(1,1e5))')])",
        "[x 1]*[1;length(ones(1,1e5))]", "max([x 'a'])+0*sum(ones(1,1e5)+ones(1,1e5))",
    };
    Grid g = grids().front();
    g.x.resize(20);
    g.y.resize(20);
    g.p1.resize(20);
    const auto points = static_cast<double>(g.x.size());
    for (const std::string& formula : formulas) {
        SCOPED_TRACE(formula);
        PreparedFormula f(evaluator, formula, kNames, findVar(formula, kNames));
        ASSERT_TRUE(f.vectorised());
        double programWork = 0;
        {
            const expr::EvaluationBudget budget;
            EXPECT_FALSE(prepared(f, g).failure);
            programWork = expr::workTaken();
        }
        double textWork = 0;
        {
            const expr::EvaluationBudget budget;
            EXPECT_FALSE(byText(formula, g).failure);
            textWork = expr::workTaken();
        }
        EXPECT_LT(programWork, kConstantWork);
        EXPECT_GT(textWork, kConstantWork * points);
        expectSame(formula);
    }
}

// Copies of a prepared formula evaluate parts of the points on several threads at once, with the
// values its preparation made once, and give the bits of one thread; the matrix products of the
// parts left to the evaluator too.
TEST_F(PreparedFormulas, CopiesOnSeveralThreadsAtOnceGiveTheBitsOfOne) {
    const std::vector<std::string> formulas = {
        "sum([x y]*[P1 1;1 y]*[1;x])+[x 1]*[1;length(ones(1,3e3))]",
        "sum(ones(1,1e3)*x)+max([y 'a'])", "(x+y)*str2num('[1 2]')*[P1;2]",
    };
    constexpr std::size_t kPoints = 4000;
    constexpr std::size_t kThreads = 4;
    std::vector<double> x(kPoints), y(kPoints), p1(kPoints);
    for (std::size_t j = 0; j < kPoints; ++j) {
        x[j] = roundTo15(static_cast<double>(j) / kPoints);
        y[j] = roundTo15(1.0 / (1.0 + static_cast<double>(j)));
        p1[j] = roundTo15(std::sin(static_cast<double>(j)));
    }
    const auto inputs = [&](std::size_t first, std::size_t count) {
        return std::vector<SlotValues>{
            SlotValues::each(std::span<const double>(x).subspan(first, count)),
            SlotValues::each(std::span<const double>(y).subspan(first, count)),
            SlotValues::each(std::span<const double>(p1).subspan(first, count)),
            SlotValues::all(0.5)};
    };
    for (const std::string& formula : formulas) {
        SCOPED_TRACE(formula);
        PreparedFormula f(evaluator, formula, kNames, findVar(formula, kNames));
        ASSERT_TRUE(f.evaluatesPointByPoint());
        std::vector<double> one(kPoints), parts(kPoints);
        f.evaluate(inputs(0, kPoints), one);
        std::vector<PreparedFormula> copies(kThreads, f);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::size_t first = kPoints * t / kThreads;
                const std::size_t count = kPoints * (t + 1) / kThreads - first;
                for (int round = 0; round < 3; ++round) {
                    copies[t].evaluate(inputs(first, count),
                                       std::span<double>(parts).subspan(first, count));
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(0, std::memcmp(one.data(), parts.data(), kPoints * sizeof(double)));
    }
}

}  // namespace
}  // namespace qm::formula

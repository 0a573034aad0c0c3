// One budget for the whole evaluation of a text: its operations add up, what it evaluates in
// turn (str2num, MyInline, isnumber) draws on the same budget, and past the bound the text is
// refused with the budget's message. The work is counted, never timed: a test entry `work`
// gives what the evaluation calling it has taken so far, and a test may open a budget itself
// and take most of it first, so that a small text reaches the bound.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "formula/name_lists.h"
#include "formula/prepared.h"
#include "formula/toolkit.h"
#include "runtime/expr/budget.h"
#include "support/address_space.h"
#include "support/evaluation.h"

namespace qm::formula {
namespace {

using expr::kMaxEvaluationWork;

const std::string kTooLarge =
    "The formula is too large: all its operations together would take more work than making "
    "71303168 numbers, the most one formula may take.";

class EvaluationBudget : public ::testing::Test {
protected:
    EvaluationBudget() : evaluator({&program}, out) {
        for (FunctionEntry& e : toolkitEntries(evaluator)) program.add(std::move(e));
        FunctionEntry work;
        work.name = "work";
        work.declaredOutputs = 1;
        work.reach = Reach::Formula;
        work.body = [](const Args&, int) { return Outputs{Value::scalar(expr::workTaken())}; };
        program.add(std::move(work));
    }

    // The message the evaluation of `text` fails with; empty when it gives a value.
    std::string failure(const std::string& text) const {
        return qm::testing::failureOf(evaluator, text);
    }

    // The same inside a budget of which only `left` units are left.
    std::string failureWithin(double left, const std::string& text) const {
        const expr::EvaluationBudget budget;
        expr::chargeWork(kMaxEvaluationWork - left);
        return failure(text);
    }

    double number(const std::string& text) const {
        return evaluator.evaluate(text, Reach::Formula).scalarValue();
    }

    std::ostringstream out;
    FunctionTable program;
    Evaluator evaluator;
};

// What a text evaluates on its way, str2num, MyInline and isnumber included, is work of the
// text; the next evaluation starts afresh.
TEST_F(EvaluationBudget, EverythingATextEvaluatesDrawsOnItsBudget) {
    EXPECT_LT(number("work()"), 1000);
    const struct {
        const char* text;
        double atLeast;
    } cases[] = {
        {"sum(ones(1,5000))*0+work()", 5000},
        {"sum(ones(1,5000))+sum(ones(1,5000))-10000+work()", 10000},
        {"sum(str2num('ones(1,5000)'))*0+work()", 5000},
        {"MyInline('sum(ones(1,5000))',[],[],[],[])*0+work()", 5000},
        // the numbers, the characters they become, and one result per character
        {"sum(isnumber(['' 49+zeros(1,5000)]))*0+work()", 4 * 5000},
        {"sum(isnumber(['' 200+zeros(5000,1)]))*0+work()", 4 * 5000},
        // a call inside a call inside a call
        {"str2num('MyInline(''sum(ones(1,5000))'',[],[],[],[])*0+work()')", 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_GE(number(c.text), c.atLeast);
        EXPECT_LT(number("work()"), 1000);
    }
}

// Each kind of text that reaches the bound is refused with the budget's message when the
// operation that would pass it comes, before it makes anything, and before what follows it is
// evaluated; with the whole budget the same texts evaluate.
TEST_F(EvaluationBudget, TextsBeyondTheBoundAreRefusedWithItsMessage) {
    const double left = 1 << 20;
    const struct {
        const char* kind;
        std::string text;
        std::string withTheWholeBudget;  // the failure then, if any
    } cases[] = {
        {"many operations",
         "sum(ones(1,2^18))+sum(ones(1,2^18))+sum(ones(1,2^18))+sum(ones(1,2^18))", ""},
        {"many arguments", "atan2(ones(1,2^19),ones(1,2^19))", ""},
        {"[ ]", "[ones(1,2^19) ones(1,2^19) nosuchname]",
         "Undefined function or variable 'nosuchname'."},
        {"rows of [ ]", "[ones(1,2^19); ones(1,2^19); nosuchname]",
         "Undefined function or variable 'nosuchname'."},
        {"str2num rows", "str2num(['' ones(8,1)*'sum(ones(1,2^17))'])", ""},
        {"MyInline", "MyInline('sum(ones(1,2^19))+sum(ones(1,2^19))',[],[],[],[])", ""},
        {"isnumber", "isnumber(['' 200+zeros(2^18,1)])", ""},
        {"num2str", "num2str(1:2^17)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(failureWithin(left, c.text), kTooLarge);
        EXPECT_EQ(failure(c.text), c.withTheWholeBudget);
    }
}

// A str2num whose text takes more than the bound gives [], as for any text it cannot convert;
// but a formula that asks for it is then too large itself, and is refused.
TEST_F(EvaluationBudget, Str2numBeyondTheBound) {
    // Twenty texts of 99,999 characters made and read, at 3.6 million units each.
    std::string beyond = "str2num(['' 49+zeros(1,99999)])";
    for (int k = 1; k < 20; ++k) beyond += ",str2num(['' 49+zeros(1,99999)])";
    EXPECT_TRUE(evaluator.str2num(beyond).isEmpty());
    std::string quoted;  // the text inside quotes, each of its quotes doubled
    for (char c : beyond) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    EXPECT_EQ(failure("isempty(str2num('" + quoted + "'))"), kTooLarge);
    EXPECT_EQ(failure("isempty(str2num('1:3'))"), "");
    EXPECT_EQ(evaluator.str2num(beyond.substr(0, beyond.size() / 2)).numel(), 10u);
}

// A run's formulas stay far below the bound: the growth rate that Default writes for 1000
// populations, the most a run may have, with the longest value text spliced in at every name,
// on the text path and prepared.
TEST_F(EvaluationBudget, RunsFormulasStayFarBelowIt) {
    std::string sum = "P1";
    std::vector<std::string> names = {"x", "P1"};
    for (int i = 2; i <= 1000; ++i) {
        sum += "+P" + std::to_string(i);
        names.push_back("P" + std::to_string(i));
    }
    const std::string growth = "5*(" + sum + ")*exp(-2*(" + sum + "))*(1-x)";
    const Occurrences found = findVar(growth, names);
    const std::vector<std::string> longest(names.size(), "-1.23456789012345e-308");
    {
        const expr::EvaluationBudget budget;
        myInline(evaluator, growth, names, longest, found);
        EXPECT_LT(expr::workTaken(), kMaxEvaluationWork / 20);
    }
    {
        const expr::EvaluationBudget budget;
        const PreparedFormula prepared(evaluator, growth, names, found);
        EXPECT_TRUE(prepared.vectorised());
        EXPECT_LT(expr::workTaken(), kMaxEvaluationWork / 20);
    }
}

// The check's test evaluation takes exactly the work a run's evaluation takes with the longest,
// negative value text at every occurrence, reading included, wherever the values do not change
// what the operations make: so a formula the check passes within the bound, a run evaluates
// within it. Each text ends in a call that notes the work taken by then, since neither
// evaluation gives it back.
TEST_F(EvaluationBudget, TheTestEvaluationCountsTheRunsLongestValueTexts) {
    double noted = -1;
    FunctionEntry note;
    note.name = "note_work";
    note.declaredOutputs = 1;
    note.reach = Reach::Formula;
    note.body = [&noted](const Args&, int) {
        noted = expr::workTaken();
        return Outputs{Value::scalar(0)};
    };
    program.add(std::move(note));
    const struct {
        const char* text;
        Names names;
    } cases[] = {
        {"x", {"x"}},
        {"sum(ones(1,5000))+x", {"x"}},
        {"x*x+x-P1^2+exp(-P2)", {"x", "P1", "P2"}},
        {"(0.2*(y<=x)+(y>x))*y", {"x", "y"}},
        {"t^2+exp(-t)+sum(ones(1,300)*t)", {"t"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = std::string("(") + c.text + ")+note_work()";
        const Occurrences found = findVar(text, c.names);
        evaluator.evaluate(splicedAtWorst(text, found), Reach::Formula);
        const double run = noted;
        EXPECT_EQ(myEval(evaluator, Value::text(text), Value::text("error('no')"),
                         Value::textCell(c.names), found.varOrder(), found.pos(),
                         TestWork::AsRun),
                  0);
        EXPECT_EQ(noted, run);
        EXPECT_GT(run, 0);
    }
}

// A run calls MyInline through its entry point at every point, each call an evaluation with a
// budget of its own: thirty texts of 100,000 characters, each read at 3.2 million units, pass
// one after another, though inside one budget they would not.
TEST_F(EvaluationBudget, EveryEvaluationOfARunHasABudgetOfItsOwn) {
    const Value text = Value::text(std::string(99'999, ' ') + "1");
    const auto thirtyCalls = [&]() -> std::string {
        try {
            for (int k = 0; k < 30; ++k) program.call("MyInline", {text, {}, {}, {}, {}}, 1);
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(thirtyCalls(), "");
    const expr::EvaluationBudget budget;
    EXPECT_EQ(thirtyCalls(), kTooLarge);
}

// Memory that runs out is no property of a text: str2num raises it instead of giving [], and
// a formula asking for it is refused instead of going on with [].
TEST_F(EvaluationBudget, MemoryThatRunsOutIsNeverAnEmptyResult) {
    if (!qm::testing::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit here";
    const auto outcome = [&](const std::function<Value()>& f) -> std::string {
        try {
            return f().isEmpty() ? "[]" : "a value";
        } catch (const OutOfMemory&) {
            return "out of memory";
        } catch (const RuntimeError& e) {
            return e.what();
        }
    };
    const std::string answer = qm::testing::inLimitedAddressSpace(64u << 20, [&] {
        const auto evaluate = [&](const char* text) {
            return outcome([&] { return evaluator.evaluate(text, Reach::Formula); });
        };
        return outcome([&] { return evaluator.str2num("ones(1,2^24)"); }) + ", " +
               evaluate("str2num('ones(1,2^24)')") + ", " +
               evaluate("isempty(str2num('1;ones(1,2^24)'))");
    });
    EXPECT_EQ(answer, "out of memory, out of memory, out of memory");
}

}  // namespace
}  // namespace qm::formula

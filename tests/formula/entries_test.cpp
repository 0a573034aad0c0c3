// MyInline, My_Eval and the four function-table entries, over the real evaluator.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "formula/name_lists.h"
#include "formula/toolkit.h"
#include "support/nested_texts.h"

namespace qm::formula {
namespace {


// The program's table holds the toolkit; the platform's holds fake commands that record their
// calls, standing for the graphics functions and the program's commands that act.
class Toolkit : public ::testing::Test {
protected:
    Toolkit() : evaluator({&program, &platform}, out) {
        for (FunctionEntry& e : toolkitEntries(evaluator)) program.add(std::move(e));
        for (const char* name : {"errordlg", "set", "Save_Population_Data", "Record_Failure"}) {
            FunctionEntry e;
            e.name = name;
            e.declaredInputs = -1;
            e.declaredOutputs = 1;
            e.reach = Reach::Command;
            e.body = [this, name](const Args& args, int) {
                calls.push_back(std::string(name) + "/" + std::to_string(args.count()));
                return Outputs{Value::scalar(1)};
            };
            platform.add(std::move(e));
        }
        FunctionEntry fails;
        fails.name = "Fail_Loudly";
        fails.declaredOutputs = 1;
        fails.body = [](const Args&, int) -> Outputs { throw RuntimeError("the dialog broke"); };
        platform.add(std::move(fails));
    }

    Outputs call(const std::string& name, std::vector<Value> inputs, int nargout = 1) {
        return program.call(name, std::move(inputs), nargout);
    }

    std::ostringstream out;
    FunctionTable program;
    FunctionTable platform;
    Evaluator evaluator;
    std::vector<std::string> calls;
};

TEST_F(Toolkit, MyInlineEvaluatesTheSplicedText) {
    struct Case {
        std::string expr;
        Names var;
        Names value;
        double expected;
    };
    const std::vector<Case> cases = {
        {"3", {"x"}, {"0.5"}, 3},
        {"x", {"x"}, {"0.25"}, 0.25},
        {"x*x+x", {"x"}, {"2"}, 6},
        {"t^2+exp(-t)", {"t"}, {"0.125"}, 0.125 * 0.125 + std::exp(-0.125)},
        {"P1^2", xAndP(1), {"0", "-0.5"}, 0.25},  // the value is squared, sign and all
        {"-x^2", {"x"}, {"-3"}, -9},
        {"2^x", {"x"}, {"-1"}, 0.5},
        {"P10", xAndP(10), {"0", "0.5", "", "", "", "", "", "", "", "", "7"}, 7},
        {"P1+P10", xAndP(10), {"0", "0.5", "", "", "", "", "", "", "", "", "7"}, 7.5},
        {"5*(P1)*exp(-2*(P1))*(1-x)", xAndP(1), {"0.25", "2"},
         5 * 2 * std::exp(-2.0 * 2) * (1 - 0.25)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        const Occurrences found = findVar(c.expr, c.var);
        EXPECT_EQ(myInline(evaluator, c.expr, c.var, c.value, found), Value::scalar(c.expected));
        const Outputs viaEntry = call("MyInline", {Value::text(c.expr), Value::textCell(c.var),
                                                   Value::textCell(c.value), found.varOrder(),
                                                   found.pos()});
        ASSERT_EQ(viaEntry.size(), 1u);
        EXPECT_EQ(viaEntry[0], Value::scalar(c.expected));
    }
}

TEST_F(Toolkit, MyInlineLetsEvaluationErrorsThrough) {
    const Names x{"x"};
    for (const std::string expr : {"2x", "x+", "exp(", "y*x", "", "P3"}) {
        SCOPED_TRACE(expr);
        EXPECT_THROW(myInline(evaluator, expr, x, {"0.5"}, findVar(expr, x)), RuntimeError);
    }
}

TEST_F(Toolkit, MyEvalTestsWithEveryVariableZero) {
    struct Case {
        std::string expr;
        Names var;
        int err;
    };
    const std::vector<Case> cases = {
        {"x+", {"x"}, 4},         // (0)+ does not parse
        {"-x-1", {"x"}, 0},       // -(0)-1 is -1: a negative value passes
        {"x-1", {"x"}, 0},
        {"2x", {"x"}, 4},         // 2(0) does not parse: no implicit product
        {"P1^2", xAndP(1), 0},
        {"x1", {"x"}, 4},         // no occurrence: the identifier x1 is undefined
        {"ones(1,2)*x", {"x"}, 0},  // a matrix value is not examined
        {"3", {}, 0},
        {"", {"x"}, 0},           // a text that yields no value passes as a statement
        {"Record_Failure", {}, 4},  // a command is out of a formula's reach
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        calls.clear();
        const int err = myEval(evaluator, c.expr, "Record_Failure('oops')", c.var,
                               findVar(c.expr, c.var));
        EXPECT_EQ(err, c.err);
        // The failure command runs, in the command context, exactly when the test fails.
        EXPECT_EQ(calls, c.err == 4 ? Names{"Record_Failure/1"} : Names{});
    }
}

TEST_F(Toolkit, MyEvalLetsTheFailureCommandsOwnErrorThrough) {
    EXPECT_THROW(myEval(evaluator, "x+", "Fail_Loudly", {"x"}, findVar("x+", Names{"x"})),
                 RuntimeError);
    EXPECT_THROW(myEval(evaluator, "x+", "(", {"x"}, findVar("x+", Names{"x"})), RuntimeError);
    // A failure command that is not a text is an error of the failure command.
    EXPECT_THROW(myEval(evaluator, Value::text("x+"), Value::scalar(1), Value::textCell({"x"}),
                        Value::textCell({"x"}), Value::matrix(2, 1, {1, 1})),
                 RuntimeError);
    // A formula whose test succeeds never looks at its failure command.
    EXPECT_EQ(myEval(evaluator, Value::text("x"), Value::scalar(1), Value::textCell({"x"}),
                     Value::textCell({"x"}), Value::matrix(2, 1, {1, 1})),
              0);
}

TEST_F(Toolkit, MyEvalCountsUnreadableOccurrencesAsAFailedTest) {
    const Value expr = Value::text("x+1");
    const Value failure = Value::text("errordlg('bad')");
    const Value names = Value::textCell({"x"});
    EXPECT_EQ(myEval(evaluator, expr, failure, names, Value::textCell({"x"}),
                     Value::matrix(2, 1, {7, 7})),
              4);
    EXPECT_EQ(myEval(evaluator, expr, failure, names, Value::scalar(3), Value::empty()), 4);
    EXPECT_EQ(calls, (Names{"errordlg/1", "errordlg/1"}));
}

TEST_F(Toolkit, FormulasCannotAct) {
    for (const std::string text : {"Save_Population_Data('x')", "errordlg('x')",
                                   "set(errordlg('m'),'Color','Red')", "x+errordlg('x')"}) {
        SCOPED_TRACE(text);
        const Occurrences found = findVar(text, Names{"x"});
        try {
            myInline(evaluator, text, {"x"}, {"1"}, found);
            ADD_FAILURE() << "the formula acted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Undefined function"), std::string::npos)
                << e.what();
        }
        EXPECT_THROW(call("MyInline", {Value::text(text), Value::textCell({"x"}),
                                       Value::textCell({"1"}), found.varOrder(), found.pos()}),
                     RuntimeError);
        EXPECT_THROW(evaluator.evaluate("MyInline('" + text + "',[],[],[],[])", Reach::Formula),
                     RuntimeError);
    }
    EXPECT_TRUE(calls.empty());
    // The same text acts where commands are reached.
    evaluator.execute("errordlg('x')", Reach::Command);
    EXPECT_EQ(calls, Names{"errordlg/1"});
}

TEST_F(Toolkit, EntriesInTheirOrderWithTheirNumbersAndReach) {
    const std::vector<FunctionEntry> entries = toolkitEntries(evaluator);
    struct Expected {
        const char* name;
        int inputs;
        int outputs;
        Reach reach;
    };
    const std::vector<Expected> expected = {{"MyInline", 5, 1, Reach::Formula},
                                            {"My_Eval", 5, 1, Reach::Command},
                                            {"isnumber", 1, 1, Reach::Formula},
                                            {"Find_Var", 2, 2, Reach::Formula}};
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(entries[k].name, expected[k].name);
        EXPECT_EQ(entries[k].declaredInputs, expected[k].inputs);
        EXPECT_EQ(entries[k].declaredOutputs, expected[k].outputs);
        EXPECT_EQ(entries[k].reach, expected[k].reach);
        EXPECT_TRUE(entries[k].locals.empty());
    }
}

TEST_F(Toolkit, ArityMessages) {
    struct Case {
        std::string name;
        int inputs;
        int nargout;
        std::string message;
    };
    const auto message = [](const std::string& name, const char* what, int n) {
        return "Run-time Error: File: " + name + " Line: 1 Column: 1 The function \"" + name +
               "\" was called with more than the declared number of " + what + " (" +
               std::to_string(n) + ").";
    };
    const std::vector<Case> cases = {
        {"MyInline", 5, 2, message("MyInline", "outputs", 1)},
        {"MyInline", 6, 1, message("MyInline", "inputs", 5)},
        {"MyInline", 6, 2, message("MyInline", "outputs", 1)},  // outputs first
        {"My_Eval", 5, 2, message("My_Eval", "outputs", 1)},
        {"My_Eval", 6, 1, message("My_Eval", "inputs", 5)},
        {"My_Eval", 6, 3, message("My_Eval", "outputs", 1)},
        {"isnumber", 1, 2, message("isnumber", "outputs", 1)},
        {"isnumber", 2, 1, message("isnumber", "inputs", 1)},
        {"isnumber", 2, 2, message("isnumber", "outputs", 1)},
        {"Find_Var", 2, 3, message("Find_Var", "outputs", 2)},
        {"Find_Var", 3, 2, message("Find_Var", "inputs", 2)},
        {"Find_Var", 3, 3, message("Find_Var", "outputs", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        std::vector<Value> inputs(c.inputs, Value::text("x"));
        try {
            call(c.name, inputs, c.nargout);
            ADD_FAILURE() << "no arity error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(calls.empty());
    }
    // The same message comes back through a text evaluated by name.
    try {
        evaluator.execute("isnumber('1', '2')", Reach::Formula);
        ADD_FAILURE() << "no arity error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.what(), message("isnumber", "inputs", 1));
    }
}

TEST_F(Toolkit, FindVarDeliversPositionsOnlyWhenAsked) {
    const std::vector<Value> inputs = {Value::text("2*x+y"), Value::textCell({"x", "y"})};
    const Outputs one = call("Find_Var", inputs, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], Value::textCell({"x", "y"}));
    const Outputs two = call("Find_Var", inputs, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], Value::matrix(2, 2, {3, 3, 5, 5}));
    const Outputs none = call("Find_Var", {Value::text("3"), Value::textCell({"x"})}, 2);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0], Value::empty());
    EXPECT_EQ(none[1], Value::empty());
}

// An input the caller left out fails where it is first used, and only there.
TEST_F(Toolkit, MissingInputsFailWhenUsed) {
    const Value three = Value::text("3");
    const Value empty = Value::empty();
    EXPECT_THROW(call("Find_Var", {Value::text("x")}), RuntimeError);
    EXPECT_THROW(call("Find_Var", {}), RuntimeError);
    EXPECT_THROW(call("MyInline", {three}), RuntimeError);  // var_order is used first
    // Without occurrences the names, values and positions are never used.
    EXPECT_EQ(call("MyInline", {three, empty, empty, empty})[0], Value::scalar(3));
    EXPECT_THROW(call("MyInline", {Value::text("x"), Value::textCell({"x"}),
                                   Value::textCell({"1"}), Value::textCell({"x"})}),
                 RuntimeError);  // no pos
    // My_Eval reads its occurrences inside its guard: their absence fails the test.
    EXPECT_EQ(call("My_Eval", {three, Value::text("Record_Failure")})[0], Value::scalar(4));
    EXPECT_EQ(calls, Names{"Record_Failure/0"});
    EXPECT_THROW(call("My_Eval", {three}), RuntimeError);  // and then the failure command
    EXPECT_EQ(call("My_Eval", {three, empty, empty, empty})[0], Value::scalar(0));
    EXPECT_THROW(call("isnumber", {}), RuntimeError);
}

TEST_F(Toolkit, IsNumberThroughItsEntry) {
    EXPECT_EQ(call("isnumber", {Value::text("12a3")})[0], Value::row({1, 1, 0, 1}));
    EXPECT_EQ(evaluator.evaluate("isnumber('-1.5e3')", Reach::Formula),
              Value::row({0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(call("isnumber", {Value::scalar(42)})[0], Value::row({0}));
    EXPECT_THROW(call("isnumber", {Value::textCell({"1"})}), RuntimeError);
    // Characters, not bytes: "é2€" is three characters in six bytes of UTF-8.
    EXPECT_EQ(call("isnumber", {Value::text("\u00e92\u20ac")})[0], Value::row({0, 1, 0}));
    EXPECT_EQ(evaluator.evaluate("isnumber('\u00b5m 10')", Reach::Formula),
              Value::row({0, 0, 0, 1, 1}));
    // A text of two rows: the larger dimension, in storage order (down the columns).
    EXPECT_EQ(call("isnumber", {Value::charMatrix(2, 3, "1a2b3c")})[0], Value::row({1, 0, 1}));
    EXPECT_TRUE(out.str().empty());

    // The empty text: the warning, and no value.
    EXPECT_TRUE(call("isnumber", {Value::text("")}).empty());
    EXPECT_EQ(out.str(), "Warning: The output 'value' of 'isnumber' was not assigned.\n");
    EXPECT_THROW(evaluator.evaluate("isnumber('')", Reach::Formula), RuntimeError);
}

// A formula that keeps calling MyInline ends with an error, not a stack overflow, on the main
// thread and on a thread with a small stack.
TEST_F(Toolkit, EndlessNestingIsAnError) {
    FunctionEntry again;
    again.name = "Again";
    again.declaredOutputs = 1;
    again.reach = Reach::Formula;
    again.body = [this](const Args&, int) {
        return Outputs{evaluator.evaluate("MyInline('Again',[],[],[],[])", Reach::Formula)};
    };
    platform.add(std::move(again));
    const auto endless = [&]() -> std::string {
        try {
            evaluator.evaluate("Again", Reach::Formula);
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "no error";
    };
    for (const std::string& failure :
         {endless(), qm::testing::onStackOf<std::string>(std::size_t{256} << 10, endless)}) {
        EXPECT_EQ(failure.rfind("The text is nested too deeply:", 0), 0u) << failure;
    }
    // The stack is given back: ordinary calls work afterwards.
    EXPECT_EQ(call("MyInline", {Value::text("1+1"), {}, {}, Value::empty(), Value::empty()})[0],
              Value::scalar(2));
}

}  // namespace
}  // namespace qm::formula

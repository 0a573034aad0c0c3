/*
 * Exercises calls through a FunctionEntry: the arity limits, the cutting of the output list, and
 * the turning of failures into RuntimeError. The tests build entries with a small stub, hand them
 * to callEntryPoint and look at the outputs or the message that comes back. The last two tests
 * cover looking up entries in a FunctionTable by reach and the text of an error report.
 */
#include "runtime/functions.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qm {
namespace {

// The stub returns two outputs whatever is declared or asked for: the number of inputs received,
// then 2. A shorter result therefore shows that the caller did the cutting.
FunctionEntry entry(std::string name, int inputs, int outputs) {
    FunctionEntry e;
    e.name = std::move(name);
    e.declaredInputs = inputs;
    e.declaredOutputs = outputs;
    e.body = [](const Args& args, int) {
        Outputs out;
        out.push_back(Value::scalar(static_cast<double>(args.count())));
        out.push_back(Value::scalar(2));
        return out;
    };
    return e;
}

TEST(EntryPoint, ArityMessagesWordForWord) {
    struct Case {
        FunctionEntry e;
        int inputs;
        int nargout;
        std::string message;
    };
    FunctionEntry convert = entry("ConvertToString", 1, 1);
    convert.qualifiedName = "SaveLoad/ConvertToString";
    convert.line = 119;
    const std::vector<Case> cases = {
        {entry("quillmere", 0, 1), 1, 1,
         "Run-time Error: File: quillmere Line: 1 Column: 1 The function \"quillmere\" was called "
         "with more than the declared number of inputs (0)."},
        {entry("Find_Var", 2, 2), 1, 3,
         "Run-time Error: File: Find_Var Line: 1 Column: 1 The function \"Find_Var\" was called "
         "with more than the declared number of outputs (2)."},
        // Outputs are tested before inputs.
        {entry("Default", 0, 0), 2, 1,
         "Run-time Error: File: Default Line: 1 Column: 1 The function \"Default\" was called "
         "with more than the declared number of outputs (0)."},
        {convert, 2, 1,
         "Run-time Error: File: SaveLoad/ConvertToString Line: 119 Column: 1 The function "
         "\"SaveLoad/ConvertToString\" was called with more than the declared number of inputs (1)."},
        // Any number of inputs: only the outputs test.
        {entry("SaveLoad", -1, 0), 5, 1,
         "Run-time Error: File: SaveLoad Line: 1 Column: 1 The function \"SaveLoad\" was called "
         "with more than the declared number of outputs (0)."},
    };
    for (const Case& c : cases) {
        std::vector<Value> inputs(c.inputs, Value::scalar(1));
        try {
            callEntryPoint(c.e, inputs, c.nargout);
            // ADD_FAILURE lets the loop go on, so one wrong case does not hide the next.
            ADD_FAILURE() << c.e.name << " did not fail";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(EntryPoint, PassesAndCutsOutputs) {
    const FunctionEntry e = entry("Find_Var", 2, 2);
    // One input for two declared is accepted; the arity test refuses only a surplus.
    EXPECT_EQ(callEntryPoint(e, {Value::scalar(1)}, 1).size(), 1u);
    EXPECT_EQ(callEntryPoint(e, {Value::scalar(1)}, 2).size(), 2u);
    EXPECT_EQ(callEntryPoint(e, {}, 0).size(), 1u);  // the first output is always delivered
    // With -1 declared inputs, seven undefined values pass, and the stub's count of 7 comes back
    // although no output is declared or requested.
    EXPECT_EQ(callEntryPoint(entry("SaveLoad", -1, 0), std::vector<Value>(7), 0)[0].number(1), 7);
}

TEST(EntryPoint, MissingInputFailsOnlyWhenUsed) {
    FunctionEntry e = entry("Find_Var", 2, 2);
    // args[1] is the second input, so the failure comes from the body's read, not from the call.
    e.body = [](const Args& args, int) { return Outputs{args[1]}; };
    EXPECT_THROW(callEntryPoint(e, {Value::scalar(1)}, 1), RuntimeError);
    EXPECT_NO_THROW(callEntryPoint(e, {Value::scalar(1), Value::scalar(2)}, 1));
}

TEST(EntryPoint, OtherFailuresBecomeRuntimeErrors) {
    FunctionEntry e = entry("f", 0, 0);
    e.body = [](const Args&, int) -> Outputs { throw std::out_of_range("boom"); };
    EXPECT_THROW(callEntryPoint(e, {}, 0), RuntimeError);
}

TEST(FunctionTable, KeepsOrderAndReach) {
    FunctionTable t;
    t.add(entry("a", 0, 0));
    FunctionEntry pure = entry("b", 0, 1);
    // Entry "a" keeps its default reach, which a formula lookup must not find.
    pure.reach = Reach::Formula;
    t.add(pure);
    EXPECT_EQ(t.entries()[1].name, "b");
    EXPECT_EQ(t.find("a", Reach::Formula), nullptr);
    EXPECT_NE(t.find("a", Reach::Command), nullptr);
    EXPECT_NE(t.find("b", Reach::Formula), nullptr);
    EXPECT_THROW(t.call("zz", {}, 0), RuntimeError);
}

TEST(ErrorReport, FourBlanksBeforeTheMessage) {
    std::ostringstream out;
    writeErrorReport(out, RuntimeError("boom"));
    const std::string s = out.str();
    // rfind with start position 0 tests for a prefix. The file and line values vary, so just their
    // labels are compared.
    EXPECT_EQ(s.rfind("RuntimeError\nException!  File: ", 0), 0u);
    EXPECT_NE(s.find(", Line: "), std::string::npos);
    EXPECT_NE(s.find("\n    boom\n"), std::string::npos);
}

}  // namespace
}  // namespace qm

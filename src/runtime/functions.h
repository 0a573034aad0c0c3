// The function table: every function reachable by name, with its entry point.
//
// A call by name (a callback command text, a text given to eval, the start-up call, the engine's
// calls of MyInline and Find_Var) goes through the entry point, which tests the number of
// requested outputs, then the number of inputs, against the declared numbers, runs the body and
// turns any failure inside it into a RuntimeError of the call. Direct C++ calls between the
// program's functions bypass the entry point and test nothing.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace qm {

// Which evaluation context can reach a function. Formula texts (fields, data files, str2num)
// are evaluated in the formula context and reach only side-effect-free functions; callback
// command texts and failure commands are evaluated in the command context, which reaches all.
enum class Reach { Formula, Command };

// The inputs of one call. Inputs the caller did not pass are undefined: asking for one is a
// RuntimeError naming it, raised only when the body uses it.
class Args {
public:
    Args() = default;
    Args(std::string function, std::vector<Value> values)
        : function_(std::move(function)), values_(std::move(values)) {}

    std::size_t count() const { return values_.size(); }
    bool has(std::size_t i) const { return i < values_.size(); }  // 0-based
    const Value& operator[](std::size_t i) const;                  // 0-based, checked
    // Input i (0-based) under the name the function gives it, which an error names when the
    // caller did not pass it.
    const Value& input(std::size_t i, std::string_view name) const;
    const std::vector<Value>& all() const { return values_; }

private:
    std::string function_;
    std::vector<Value> values_;
};

using Outputs = std::vector<Value>;

// A function body: receives the inputs and the number of requested outputs (its nargout) and
// returns at most that many outputs (it may return more; the entry point keeps what is asked).
using Body = std::function<Outputs(const Args& args, int nargout)>;

struct FunctionEntry {
    std::string name;
    Body body;
    // N >= 0: at most N inputs; -(k+1): k named inputs and any number more (no input test).
    int declaredInputs = 0;
    int declaredOutputs = 0;
    Reach reach = Reach::Command;
    std::vector<FunctionEntry> locals;
    // The name and line that the arity messages give ("SaveLoad/ConvertToString", 119);
    // empty qualifiedName means `name`.
    std::string qualifiedName;
    int line = 1;

    const std::string& messageName() const { return qualifiedName.empty() ? name : qualifiedName; }
};

// The arity failures of an entry point, word for word.
std::string outputsMessage(std::string_view name, int declared, int line = 1);
std::string inputsMessage(std::string_view name, int declared, int line = 1);

// The arity tests of the entry point for a call with `inputs` inputs and `nargout` requested
// outputs: outputs first, then inputs. A caller that knows the count before it has the inputs
// (the evaluator, before it evaluates them) may test first.
void checkArity(const FunctionEntry& entry, std::size_t inputs, int nargout);

// Applies the entry-point rules to one call: the output test, the input test, the body, and the
// failure of the body as a RuntimeError of the call. Returns exactly the outputs the body gave,
// cut to max(nargout, 1) when the body returned more.
Outputs callEntryPoint(const FunctionEntry& entry, std::vector<Value> inputs, int nargout);

class FunctionTable {
public:
    // Adds an entry at the end, or replaces the body and numbers of an entry of that name in place.
    void add(FunctionEntry entry);
    const FunctionEntry* find(std::string_view name) const;
    // The entry as seen from a context: null when absent or not reachable from it.
    const FunctionEntry* find(std::string_view name, Reach context) const;
    const std::vector<FunctionEntry>& entries() const { return entries_; }

    // A call by name through the entry point. RuntimeError when no entry has that name.
    Outputs call(std::string_view name, std::vector<Value> inputs, int nargout) const;

private:
    std::vector<FunctionEntry> entries_;
};

// The report of a failure that reaches the start-up, on standard output, each line flushed:
//   RuntimeError
//   Exception!  File: <file>, Line: <n>
//       <message>
void writeErrorReport(std::ostream& out, const RuntimeError& error);

// The run-time's warning, on standard output, for a variable read before it was ever given a
// value; the read then gives the empty array.
void warnUnsetVariable(std::ostream& out, std::string_view variable);

}  // namespace qm

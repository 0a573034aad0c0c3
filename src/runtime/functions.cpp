/*
 * Looks functions up by name and runs them under one set of rules for argument counts, failures
 * and outputs. A call goes from FunctionTable::call through find to callEntryPoint, which tests
 * the counts with checkArity before it wraps the inputs in an Args and runs the body. An input the
 * caller left out passes that test and fails only when the body asks Args for it.
 */
#include "runtime/functions.h"

#include <algorithm>
#include <new>
#include <ostream>

namespace qm {

namespace {

// Every run-time error is raised by the one error handler of the run-time, so the report gives
// that handler's place for all of them, not a place in the program's functions.
constexpr const char* kErrorHandlerFile = "runtime/functions.cpp";
constexpr int kErrorHandlerLine = 1;

std::string arityMessage(std::string_view name, int declared, int line, std::string_view what) {
    std::string m = "Run-time Error: File: ";
    m += name;
    m += " Line: " + std::to_string(line) + " Column: 1 The function \"";
    m += name;
    m += "\" was called with more than the declared number of ";
    m += what;
    m += " (" + std::to_string(declared) + ").";
    return m;
}

}  // namespace

// The index counts from 0 but the message counts from 1, so a missing index 0 is reported as
// argument #1.
const Value& Args::operator[](std::size_t i) const {
    if (i >= values_.size()) {
        throw RuntimeError("Input argument #" + std::to_string(i + 1) + " of " + function_ +
                           " is undefined.");
    }
    return values_[i];
}

const Value& Args::input(std::size_t i, std::string_view name) const {
    if (i >= values_.size()) {
        throw RuntimeError("Input argument '" + std::string(name) + "' of " + function_ +
                           " is undefined.");
    }
    return values_[i];
}

std::string outputsMessage(std::string_view name, int declared, int line) {
    return arityMessage(name, declared, line, "outputs");
}

std::string inputsMessage(std::string_view name, int declared, int line) {
    return arityMessage(name, declared, line, "inputs");
}

void checkArity(const FunctionEntry& entry, std::size_t inputs, int nargout) {
    if (nargout > entry.declaredOutputs) {
        throw RuntimeError(outputsMessage(entry.messageName(), entry.declaredOutputs, entry.line));
    }
    // Only too many inputs are refused. With 2 declared, a third input raises the error, while a
    // call with one input goes on to the body.
    if (entry.declaredInputs >= 0 && inputs > static_cast<std::size_t>(entry.declaredInputs)) {
        throw RuntimeError(inputsMessage(entry.messageName(), entry.declaredInputs, entry.line));
    }
}

Outputs callEntryPoint(const FunctionEntry& entry, std::vector<Value> inputs, int nargout) {
    // The counts are tested before the inputs are moved into Args and before the body can have any
    // effect.
    checkArity(entry, inputs.size(), nargout);
    Outputs outputs;
    try {
        outputs = entry.body(Args(entry.messageName(), std::move(inputs)), nargout);
    } catch (const RuntimeError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("Out of memory. " + entry.messageName() + " needs more memory than "
                          "this machine has.");
    } catch (const std::length_error&) {
        throw OutOfMemory("Out of memory. " + entry.messageName() + " needs more memory than "
                          "this machine has.");
    } catch (const std::exception& e) {
        throw RuntimeError(e.what());
    }
    // One output is kept even when none is requested. If the body gives 3, nargout 0 keeps 1 and
    // nargout 2 keeps 2; a shorter list is not padded.
    const std::size_t keep = static_cast<std::size_t>(std::max(nargout, 1));
    if (outputs.size() > keep) outputs.resize(keep);
    return outputs;
}

void FunctionTable::add(FunctionEntry entry) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const FunctionEntry& e) { return e.name == entry.name; });
    if (it != entries_.end()) {
        *it = std::move(entry);
    } else {
        entries_.push_back(std::move(entry));
    }
}

const FunctionEntry* FunctionTable::find(std::string_view name) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const FunctionEntry& e) { return e.name == name; });
    // The pointer leads into the vector, so it holds only until an add of a new name makes the
    // vector grow.
    return it == entries_.end() ? nullptr : &*it;
}

const FunctionEntry* FunctionTable::find(std::string_view name, Reach context) const {
    const FunctionEntry* e = find(name);
    if (e == nullptr) return nullptr;
    // The command context passes this test for every entry; only the formula context filters.
    if (context == Reach::Formula && e->reach != Reach::Formula) return nullptr;
    return e;
}

// This lookup takes no context, so an entry's reach plays no part here. The entry is used by
// reference while its body runs, so a body must not add entries to this table.
Outputs FunctionTable::call(std::string_view name, std::vector<Value> inputs, int nargout) const {
    const FunctionEntry* e = find(name);
    if (e == nullptr) {
        throw RuntimeError("Undefined function or variable '" + std::string(name) + "'.");
    }
    return callEntryPoint(*e, std::move(inputs), nargout);
}

void writeErrorReport(std::ostream& out, const RuntimeError& error) {
    out << "RuntimeError" << std::endl;
    out << "Exception!  File: " << kErrorHandlerFile << ", Line: " << kErrorHandlerLine
        << std::endl;
    out << "    " << error.what() << std::endl;
}

void warnUnsetVariable(std::ostream& out, std::string_view variable) {
    out << "Warning: The variable '" << variable << "' is used before it is set; it reads as "
        << "empty." << std::endl;
}

}  // namespace qm

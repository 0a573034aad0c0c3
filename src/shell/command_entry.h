// The function-table entry of one of the shell's commands.
#pragma once

#include <string>
#include <utility>

#include "runtime/functions.h"

namespace qm::shell {

inline FunctionEntry commandEntry(std::string name, int declaredInputs, int declaredOutputs,
                                  Body body) {
    FunctionEntry entry;
    entry.name = std::move(name);
    entry.declaredInputs = declaredInputs;
    entry.declaredOutputs = declaredOutputs;
    entry.body = std::move(body);
    return entry;
}

}  // namespace qm::shell

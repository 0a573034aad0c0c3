// The function-table entry of a data-file command that gives no output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/functions.h"
#include "shell/command_entry.h"

namespace qm::datafiles {

inline FunctionEntry commandEntry(std::string_view name, int declaredInputs,
                                  std::function<void(const Args&)> run) {
    return shell::commandEntry(std::string(name), declaredInputs, 0,
                               [run = std::move(run)](const Args& args, int) {
                                   run(args);
                                   return Outputs{};
                               });
}

}  // namespace qm::datafiles

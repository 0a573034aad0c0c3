// Everything one running program (or one test) works with: standard output, the function
// tables, the evaluator and the graphics model. No singletons: each test builds a fresh World.
#pragma once

#include <filesystem>
#include <iosfwd>

#include "runtime/expr/evaluator.h"
#include "runtime/functions.h"
#include "runtime/graphics/graphics.h"

namespace qm {

struct World {
    World(std::ostream& standardOutput, graphics::FrontEnd& frontEnd)
        : out(standardOutput),
          evaluator({&program, &platform}, standardOutput),
          graphics(frontEnd, standardOutput) {
        graphics.attachEvaluator(&evaluator);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    std::ostream& out;
    // The program's function table: the 22 entries, in their order.
    FunctionTable program;
    // The platform's functions reachable by name (set, get, findobj, errordlg, ...).
    FunctionTable platform;
    Evaluator evaluator;
    graphics::Graphics graphics;
    // The folder of the program: companion window-data files are looked up here after the
    // working directory.
    std::filesystem::path programDir;
};

}  // namespace qm

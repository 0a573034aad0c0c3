// Variants of the generated companion window-data file of the main window, for tests of what
// the program does with a damaged one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/matfile/matfile.h"

namespace qm::testing {

// The generated "quillmere.mat" beside the test programs, without the variable `missing`,
// written into `folder`.
inline void writeWindowDataWithout(const std::filesystem::path& folder,
                                   const std::string& missing) {
    const matfile::Contents full =
        matfile::load(std::filesystem::path(QM_BIN_DIR) / "quillmere.mat");
    std::vector<matfile::Variable> kept;
    for (const auto& v : full.variables()) {
        if (v.first != missing) kept.push_back(v);
    }
    matfile::save(folder / "quillmere.mat", kept);
}

}  // namespace qm::testing

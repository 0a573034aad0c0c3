// MAT-file input and output of named variables (Level 5 files, through libmatio).
//
// Damaged files are refused with a RuntimeError before libmatio sees them whenever their
// declared sizes cannot be right; nothing here crashes on a bad file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/value.h"

namespace qm::matfile {

using Variable = std::pair<std::string, Value>;

// The variables read from one file. A name the file lacks is an error at its first use.
class Contents {
public:
    Contents() = default;
    explicit Contents(std::vector<Variable> variables) : variables_(std::move(variables)) {}

    bool has(std::string_view name) const;
    // RuntimeError naming the variable when the file does not hold it.
    const Value& get(std::string_view name) const;
    const std::vector<Variable>& variables() const { return variables_; }

private:
    std::vector<Variable> variables_;
};

// save in write mode: the variables, in this order, into a Level 5 MAT-file. The file is written
// beside the target under a temporary name and renamed over the target only when complete, so a
// failed save leaves an existing file as it was.
void save(const std::filesystem::path& file, const std::vector<Variable>& variables);

// load of every variable of a MAT-file. RuntimeError for a file that is missing, unreadable,
// damaged or not a MAT-file, and for a variable of a class the run-time does not hold.
Contents load(const std::filesystem::path& file);

// The file that `load` of a bare name reads: "<name>.mat" in the working directory, else beside
// the program (programDir). Returns the working-directory path when neither exists, so that the
// load fails naming it.
std::filesystem::path companionFile(std::string_view bareName,
                                    const std::filesystem::path& programDir);

}  // namespace qm::matfile

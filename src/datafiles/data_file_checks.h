// The checks that loading makes of a population data file before it writes anything.
//
// What loading does with a variable bounds what it may read of it, so each array of the six
// variables is judged by its header, before any of its data is read or inflated: the four grid
// texts and the Continuous switch are short by nature; the window state has the form a save
// writes: grid settings of at most four numbers, records whose every setting is a formula text
// no longer than the evaluator reads, stored results that fit together and hold no more
// populations than a run can have. The rest, which needs the values, is checked once they are
// read. Together with the memory that the load may take (memoryAllowedNow), no file can make
// loading read or hold more than the window can use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/matfile/matfile.h"
#include "runtime/value.h"

namespace qm::datafiles {

// Judges the arrays of a population data file by their headers, in the order the walk of the
// file meets them; throws the refusal of one that its role cannot take.
class HeaderCheck {
public:
    explicit HeaderCheck(std::filesystem::path file) : file_(std::move(file)) {}

    void operator()(const matfile::Outline& array);

private:
    void gridText(const matfile::Outline& array);
    void continuousSwitch(const matfile::Outline& array);
    void state(const matfile::Outline& array);
    void gridSettings(const matfile::Outline& array);
    void records(const matfile::Outline& array);
    void recordSetting(const matfile::Outline& array);
    void results(const matfile::Outline& array);
    [[noreturn]] void refuseState(const std::string& fault) const;

    std::filesystem::path file_;
    // The grid text being judged: its class and size, and its characters so far.
    std::string gridShape_;
    std::uint64_t gridCharacters_ = 0;
    // The stored results met so far: the sizes and times, and the rows of each density.
    std::uint64_t points_ = 0;
    std::uint64_t times_ = 0;
    bool densitiesInCells_ = false;
    std::uint64_t densities_ = 0;
    std::vector<std::uint64_t> densityRows_;
};

// What the headers could not show, checked once `param` is read: a run status that is "IDLE" or
// "ACTIVE", and records that are one row with the seven record fields. RuntimeError "Unable to
// load '<file>': the file is no population data file as a save writes it: ..." otherwise.
void refuseMalformedState(const Value& param, const std::filesystem::path& file);

// What showing `param` after the load needs (populations::showingFault): the records counted,
// population 1's texts and its saved results drawn again. RuntimeError "Unable to load '<file>':
// the main window cannot show the file: ..." otherwise.
void refuseUnshowableState(const Value& param, const std::filesystem::path& file);

// The memory in bytes that loading may take now: what the memory guard finds the system can still
// give.
std::uint64_t memoryAllowedNow();

}  // namespace qm::datafiles

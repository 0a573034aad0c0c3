#include "datafiles/data_file_checks.h"

#include <algorithm>

#include "datafiles/datafile_texts.h"
#include "datafiles/reads.h"
#include "engine/memory_guard.h"
#include "populations/population_texts.h"
#include "populations/populations.h"
#include "runtime/expr/lexer.h"
#include "runtime/graphics/properties.h"

namespace qm::datafiles {

namespace {

namespace props = graphics::props;

// The parts of the stored results {x, t, u, Ptotal}.
enum : std::size_t { kSizes = 1, kTimes = 2, kDensities = 3, kWeighted = 4 };

std::string shapeOf(const matfile::Outline& array) {
    return std::to_string(array.rows) + "x" + std::to_string(array.cols) + " " +
           std::string(array.className);
}

std::uint64_t numel(const matfile::Outline& array) { return array.rows * array.cols; }

bool is(const matfile::Outline& array, std::string_view className) {
    return array.className == className;
}

// An array of a class the run-time cannot hold: the walk of the file refuses it by name.
bool unreadable(const matfile::Outline& array) { return is(array, "other"); }

// The control whose property the variable sets refuses it, as setting it would.
[[noreturn]] void refuseFor(std::string_view property, props::Kind expected,
                            const std::string& shape) {
    throw RuntimeError(props::badValue(property, graphics::ObjectType::Control,
                                       props::expectation(expected), shape));
}

// A state's number of populations that the number-of-populations field would refuse.
void refusePopulationCount(std::uint64_t count, std::string_view what,
                           const std::filesystem::path& file) {
    const std::string refusal =
        populations::populationCountRefusal(Value::scalar(static_cast<double>(count)));
    if (refusal.empty()) return;
    throw RuntimeError("Unable to load '" + file.string() + "': the file holds the " +
                       std::string(what) + " of " + std::to_string(count) + " populations. " +
                       refusal);
}

const std::string kStatusFault =
    "its run status says neither that a simulation is running nor that none is";
const std::string kRecordsFault =
    "its populations are not one row that holds, for each population, the seven settings that "
    "the main window shows";
const std::string kGridFault =
    "its grid settings are not the numbers of the four grid fields: at most four numbers";
const std::string kResultsFault =
    "its saved results do not fit together: every population needs population densities and "
    "total populations over the same sizes and at most the saved times";

std::string stateShapeFault(const std::string& shape) {
    return "its saved window state is a " + shape + " array, not a cell of four elements";
}

[[noreturn]] void refuseState(const std::filesystem::path& file, const std::string& fault) {
    throw RuntimeError("Unable to load '" + file.string() + "': the file is no population data "
                       "file as a save writes it: " + fault + ".");
}

// A row of population records with exactly the seven record fields.
bool isRecordRow(const Value& records) {
    const auto& fields = populations::texts::kRecordFields;
    return records.isStruct() && records.rows() == 1 &&
           records.fieldNames().size() == fields.size() &&
           std::all_of(fields.begin(), fields.end(),
                       [&](std::string_view f) { return records.hasField(f); });
}

}  // namespace

void HeaderCheck::operator()(const matfile::Outline& array) {
    if (unreadable(array)) return;
    if (array.variable == texts::kParam) return state(array);
    if (array.variable == texts::kCont) return continuousSwitch(array);
    const auto& grid = texts::kGridVariables;
    if (std::find(grid.begin(), grid.end(), array.variable) != grid.end()) gridText(array);
}

// A grid field's String takes a text, or a cell of text rows and empty arrays; and a text longer
// than the evaluator reads is none that the field can use.
void HeaderCheck::gridText(const matfile::Outline& array) {
    const bool variable = array.cells.empty();
    if (variable) {
        gridShape_ = shapeOf(array);
        gridCharacters_ = 0;
    }
    const bool empty = is(array, "double") && numel(array) == 0;
    const bool text = is(array, "char") && (variable || array.rows <= 1);
    const bool cell = variable && is(array, "cell");
    if (text) gridCharacters_ += numel(array);
    if (!(text || empty || cell) || gridCharacters_ > expr::kMaxTextLength) {
        refuseFor(populations::texts::kString, props::Kind::String, gridShape_);
    }
}

// The radio button's Value takes numbers; a switch is one of them.
void HeaderCheck::continuousSwitch(const matfile::Outline& array) {
    using populations::texts::kValue;
    if (!is(array, "double")) refuseFor(kValue, props::Kind::Numbers, shapeOf(array));
    if (numel(array) != 1) refuseFor(kValue, props::Kind::Scalar, shapeOf(array));
}

// The window state is a cell of four: run status, grid settings, records and stored results.
void HeaderCheck::state(const matfile::Outline& array) {
    const std::span<const std::size_t> cells = array.cells;
    if (cells.empty()) {
        if (!is(array, "cell") || numel(array) != 4) refuseState(stateShapeFault(shapeOf(array)));
        return;
    }
    switch (cells.front()) {
        case texts::kStatusElement:
            // "IDLE" or "ACTIVE"; their letters are checked once read.
            if (!is(array, "char") || array.rows != 1 || (array.cols != 4 && array.cols != 6)) {
                refuseState(kStatusFault);
            }
            return;
        case texts::kGridElement: return gridSettings(array);
        case texts::kPopParamElement: return records(array);
        case texts::kResultsElement: return results(array);
        default: return;
    }
}

// The grid settings are read by no command, and an accepted grid entry stores one number at its
// own position, growing them up to the fourth.
void HeaderCheck::gridSettings(const matfile::Outline& array) {
    if (numel(array) != 0 && (!is(array, "double") || numel(array) > 4)) refuseState(kGridFault);
}

// A file whose record count the number-of-populations field would refuse is refused whole,
// before anything is written: loaded, its records would sit in the window state behind a menu,
// labels and number field that the refusal left showing the old count, and the next run would
// take the loaded count. It is refused before its records are read, so that a file of millions
// of records costs no more than one at the limit.
void HeaderCheck::records(const matfile::Outline& array) {
    if (!array.field.empty()) return recordSetting(array);
    if (numel(array) == 0) return;
    if (!is(array, "struct") || array.rows != 1) refuseState(kRecordsFault);
    refusePopulationCount(array.cols, "settings", file_);  // as `length` counts
}

// Each setting of a record is the text the user typed, or empty: a formula text, which the
// evaluator reads up to its limit and no further.
void HeaderCheck::recordSetting(const matfile::Outline& array) {
    if (numel(array) == 0) return;
    const std::string setting =
        "the setting '" + std::string(array.field) + "' of population " +
        std::to_string(array.record);
    if (!is(array, "char") || array.rows != 1) {
        refuseState(setting + " is a " + shapeOf(array) + " array, not a formula text");
    }
    if (array.cols > expr::kMaxTextLength) {
        refuseState(setting + " is a text of " + std::to_string(array.cols) +
                    " characters, more than a formula may have (at most " +
                    std::to_string(expr::kMaxTextLength) + ")");
    }
}

// Stored results, when present, are {x, t, u, Ptotal}: per population a density and a weighted
// population with one column per point of x and one row per time of t, up to the rows computed;
// for no more populations than a run can have.
void HeaderCheck::results(const matfile::Outline& array) {
    const std::span<const std::size_t> cells = array.cells.subspan(1);
    if (cells.empty()) {
        if (numel(array) != 0 && (!is(array, "cell") || numel(array) != 4)) {
            refuseState(kResultsFault);
        }
        return;
    }
    const std::size_t part = cells.front();
    // No struct belongs in the results: one is refused by its class, before its fields.
    if (!array.field.empty()) refuseState(kResultsFault);
    if (cells.size() == 1) {
        const bool numbers = is(array, "double") || numel(array) == 0;
        switch (part) {
            case kSizes:
                if (!numbers) refuseState(kResultsFault);
                points_ = numel(array);
                return;
            case kTimes:
                if (!numbers) refuseState(kResultsFault);
                times_ = numel(array);
                return;
            case kDensities:
                if (numel(array) != 0 && !is(array, "cell")) refuseState(kResultsFault);
                densitiesInCells_ = is(array, "cell");
                densities_ = numel(array);
                densityRows_.clear();
                refusePopulationCount(densities_, "results", file_);
                return;
            case kWeighted:
                if (densities_ == 0 && numel(array) == 0) return;  // no results for anyone
                if (!densitiesInCells_ || !is(array, "cell") || numel(array) != densities_) {
                    refuseState(kResultsFault);
                }
                return;
            default: return;
        }
    }
    // A density or a weighted population: a cell holds none deeper.
    const bool fits = cells.size() == 2 && is(array, "double") && array.cols == points_;
    if (part == kDensities) {
        if (!fits || array.rows > times_) refuseState(kResultsFault);
        densityRows_.push_back(array.rows);
    } else if (part == kWeighted) {
        const std::size_t k = cells[1];
        if (!fits || k > densityRows_.size() || array.rows != densityRows_[k - 1]) {
            refuseState(kResultsFault);
        }
    }
}

void HeaderCheck::refuseState(const std::string& fault) const {
    datafiles::refuseState(file_, fault);
}

void refuseMalformedState(const Value& param, const std::filesystem::path& file) {
    if (!param.isCell() || param.numel() != 4) {
        refuseState(file, stateShapeFault(describeShape(param)));
    }
    if (!isText(param.cellAt(texts::kStatusElement), texts::kIdleStatus) &&
        !isText(param.cellAt(texts::kStatusElement), texts::kActiveStatus)) {
        refuseState(file, kStatusFault);
    }
    const Value& records = param.cellAt(texts::kPopParamElement);
    if (!records.isEmpty() && !isRecordRow(records)) refuseState(file, kRecordsFault);
}

void refuseUnshowableState(const Value& param, const std::filesystem::path& file) {
    const std::string fault = populations::showingFault(param);
    if (fault.empty()) return;
    throw RuntimeError("Unable to load '" + file.string() +
                       "': the main window cannot show the file: " + fault + ".");
}

std::uint64_t memoryAllowedNow() {
    const double bytes = engine::availableMemory(engine::systemMemorySources());
    if (!(bytes < 0x1p63)) return UINT64_MAX;
    return static_cast<std::uint64_t>(std::max(0.0, bytes));
}

}  // namespace qm::datafiles

// Save_Population_Data and Load_Population_Data: the main window's parameter set to and from a
// population data file.
//
// Loading refuses a file whose window state is none that a save writes, or that holds too many
// records, before it writes anything, and puts back what it wrote when a later variable is
// missing or refused. Saving only reads the windows; the file itself is replaced only once the
// new one is complete.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "datafiles/command_entry.h"
#include "datafiles/datafile_texts.h"
#include "datafiles/datafiles.h"
#include "datafiles/reads.h"
#include "populations/population_texts.h"
#include "populations/populations.h"
#include "populations/window_state.h"
#include "runtime/matfile/matfile.h"
#include "shell/window.h"

namespace qm::datafiles {

namespace {

using graphics::Handle;

// The controls that saving and loading read or write, found in the main window by Tag.
struct GridControls {
    Handle window = 0;
    std::vector<Handle> gridFields;  // in the order of texts::kGridFields
    Handle numberOfPopulations = 0;  // found by loading only
    Handle continuous = 0;
};

GridControls findControls(World& world, bool withNumberField) {
    GridControls c;
    c.window = shell::mainWindow(world);
    for (std::string_view tag : texts::kGridFields) {
        c.gridFields.push_back(shell::control(world, c.window, tag));
    }
    if (withNumberField) {
        c.numberOfPopulations = shell::control(world, c.window, texts::kNumberOfPopulations);
    }
    c.continuous = shell::control(world, c.window, texts::kContinuous);
    return c;
}

// The file input of a call by name, which fails only where it is first used.
const Value& fileInput(const Args& args) { return args.input(0, "file"); }

// A file whose record count the number-of-populations field would refuse is refused whole,
// before anything is written: loaded, its records would sit in the window state behind a menu,
// labels and number field that the refusal left showing the old count, and the next run would
// take the loaded count. It is refused before its records are read, so that a file of millions
// of records costs no more than one at the limit.
void refuseRecordCount(const matfile::Outline& array, const std::filesystem::path& path) {
    if (array.variable != texts::kParam || array.cell != texts::kPopParamElement ||
        array.className != "struct") {
        return;
    }
    const std::uint64_t records = array.rows == 0 || array.cols == 0
                                      ? 0
                                      : std::max(array.rows, array.cols);  // as `length` counts
    const std::string refusal =
        populations::populationCountRefusal(Value::scalar(static_cast<double>(records)));
    if (refusal.empty()) return;
    throw RuntimeError("Unable to load '" + path.string() + "': the file holds the settings of " +
                       std::to_string(records) + " populations. " + refusal);
}

// A file at the population limit must load: its state holds seven record fields and two stored
// results per population, and eight cells more.
static_assert(9 * populations::kMaxPopulations + 8 <= matfile::level5::kMaxReadElements);

// Stored results, when present, are {x, t, u, Ptotal}: per population a density and a weighted
// population with one column per point of x and one row per time of t, up to the rows computed.
bool resultsFit(const Value& results) {
    if (results.isEmpty()) return true;
    if (!results.isCell() || results.numel() != 4) return false;
    const std::size_t points = results.cellAt(1).numel();
    const std::size_t times = results.cellAt(2).numel();
    const Value& u = results.cellAt(3);
    const Value& ptotal = results.cellAt(4);
    if (u.isEmpty() && ptotal.isEmpty()) return true;
    if (!u.isCell() || !ptotal.isCell() || u.numel() != ptotal.numel()) return false;
    for (std::size_t i = 1; i <= u.numel(); ++i) {
        const Value& density = u.cellAt(i);
        const Value& weighted = ptotal.cellAt(i);
        if (!density.isDouble() || !weighted.isDouble() || density.cols() != points ||
            weighted.cols() != points || density.rows() != weighted.rows() ||
            density.rows() > times) {
            return false;
        }
    }
    return true;
}

// A row of population records with exactly the seven record fields.
bool isRecordRow(const Value& records) {
    const auto& fields = populations::texts::kRecordFields;
    return records.isStruct() && records.rows() == 1 &&
           records.fieldNames().size() == fields.size() &&
           std::all_of(fields.begin(), fields.end(),
                       [&](std::string_view f) { return records.hasField(f); });
}

// A file whose window state is none such as a save writes is refused whole, before anything is
// written: loaded, it would replace the state the user had with one that Stop, the runs, the
// fields and the plots cannot work with.
std::string stateFault(const Value& param) {
    if (!param.isCell() || param.numel() != 4) {
        return "its saved window state is a " + describeShape(param) +
               " array, not a cell of four elements";
    }
    const Value& status = param.cellAt(1);
    if (!isText(status, texts::kIdleStatus) && !isText(status, texts::kActiveStatus)) {
        return "its run status says neither that a simulation is running nor that none is";
    }
    const Value& records = param.cellAt(texts::kPopParamElement);
    if (!records.isEmpty() && !isRecordRow(records)) {
        return "its populations are not one row that holds, for each population, the seven "
               "settings that the main window shows";
    }
    if (!resultsFit(param.cellAt(4))) {
        return "its saved results do not fit together: every population needs population "
               "densities and total populations over the same sizes and at most the saved times";
    }
    return {};
}

void refuseMalformedState(const Value& param, const std::filesystem::path& path) {
    const std::string fault = stateFault(param);
    if (fault.empty()) return;
    throw RuntimeError("Unable to load '" + path.string() + "': the file is no population data "
                       "file as a save writes it: " + fault + ".");
}

// The values a load writes before the number of populations.
struct WindowValues {
    Value param;
    std::vector<Value> grid;
    Value cont;

    static WindowValues of(const graphics::Graphics& g, const GridControls& c) {
        WindowValues v{g.get(c.window, "UserData"), {}, g.get(c.continuous, "Value")};
        for (Handle field : c.gridFields) v.grid.push_back(g.get(field, "String"));
        return v;
    }
    void restore(graphics::Graphics& g, const GridControls& c) const {
        g.set(c.window, "UserData", param);
        for (std::size_t k = 0; k < c.gridFields.size(); ++k) {
            g.set(c.gridFields[k], "String", grid[k]);
        }
        g.set(c.continuous, "Value", cont);
    }
};

void save(World& world, const Args& args) {
    const GridControls c = findControls(world, false);
    graphics::Graphics& g = world.graphics;
    std::vector<matfile::Variable> variables;
    variables.emplace_back(texts::kParam, g.get(c.window, "UserData"));
    for (std::size_t k = 0; k < c.gridFields.size(); ++k) {
        variables.emplace_back(texts::kGridVariables[k], g.get(c.gridFields[k], "String"));
    }
    variables.emplace_back(texts::kCont, g.get(c.continuous, "Value"));
    matfile::save(dataFilePath(fileInput(args), Access::Write), variables);
}

void load(World& world, const Args& args) {
    const GridControls c = findControls(world, true);
    graphics::Graphics& g = world.graphics;
    const std::filesystem::path path = dataFilePath(fileInput(args), Access::Read);
    const matfile::Contents data =
        matfile::load(path, texts::kDataFileVariables,
                      [&](const matfile::Outline& array) { refuseRecordCount(array, path); });

    const Value& param = data.get(texts::kParam);
    refuseMalformedState(param, path);
    // A file that lacks a variable, or holds one that its control refuses, fails on the way: what
    // was written before goes back, so that a damaged file never leaves part of itself over the
    // user's parameter set.
    const WindowValues before = WindowValues::of(g, c);
    try {
        g.set(c.window, "UserData", param);
        for (std::size_t k = 0; k < c.gridFields.size(); ++k) {
            g.set(c.gridFields[k], "String", data.get(texts::kGridVariables[k]));
        }
        g.set(c.continuous, "Value", data.get(texts::kCont));
    } catch (...) {
        before.restore(g, c);
        throw;
    }

    const std::size_t records =
        populations::lengthOf(populations::stateElement(param, texts::kPopParamElement));
    g.set(c.numberOfPopulations, "String", Value::text(std::to_string(records)));

    populations::changeNumberOfPopulations(world);
    populations::switchPopulations(world);
}

}  // namespace

void savePopulationData(World& world, const Value& file) {
    save(world, Args(std::string(texts::kSavePopulationData), {file}));
}

void loadPopulationData(World& world, const Value& file) {
    load(world, Args(std::string(texts::kLoadPopulationData), {file}));
}

FunctionEntry savePopulationDataEntry(World& world) {
    return commandEntry(texts::kSavePopulationData, 1,
                        [&world](const Args& args) { save(world, args); });
}

FunctionEntry loadPopulationDataEntry(World& world) {
    return commandEntry(texts::kLoadPopulationData, 1,
                        [&world](const Args& args) { load(world, args); });
}

}  // namespace qm::datafiles

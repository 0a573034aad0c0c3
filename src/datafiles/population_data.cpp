// Save_Population_Data and Load_Population_Data: the main window's parameter set to and from a
// population data file.
//
// Loading refuses a file whose window state is none that a save writes, that holds too many
// records or that the window cannot show, that lacks a variable, or any of whose variables is
// more than its control or the window state can take or than memory can hold, before it writes
// anything (data_file_checks.h); what it wrote goes back when a later step fails all the same.
// Saving only reads the windows; the file itself is replaced only once the new one is complete.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "datafiles/command_entry.h"
#include "datafiles/data_file_checks.h"
#include "datafiles/datafile_texts.h"
#include "datafiles/datafiles.h"
#include "datafiles/reads.h"
#include "populations/population_texts.h"
#include "populations/populations.h"
#include "populations/window_state.h"
#include "runtime/matfile/matfile.h"
#include "shell/companion.h"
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

// A file at the population limit must load: its state holds seven record fields and two stored
// results per population, and eight cells more.
static_assert(9 * populations::kMaxPopulations + 8 <= matfile::level5::kMaxReadElements);

// What of the main window a load may set, as it was before: the window state and the text and
// value of every control (loading and the population commands it calls set no other property
// but the drawings'), put back when a step of the load fails, so that a file the window cannot
// take never leaves part of itself behind. Only what changed is set again. The controls are not
// looked up by Tag: each lookup walks the whole window, and a load makes twenty already.
class KeptWindow {
public:
    KeptWindow(graphics::Graphics& g, Handle window) : g_(g), currentFigure_(g.gcf()) {
        keep(window, "UserData");
        for (Handle child : g_.object(window).children()) {
            if (g_.object(child).type() != graphics::ObjectType::Control) continue;
            keep(child, "String");
            keep(child, "Value");
        }
    }

    void putBack() const {
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if (!g_.exists(it->object) || g_.get(it->object, it->name) == it->value) continue;
            g_.set(it->object, it->name, it->value);
        }
        if (g_.exists(currentFigure_)) g_.setCurrentFigure(currentFigure_);
    }

private:
    struct Kept {
        Handle object;
        std::string_view name;
        Value value;
    };
    void keep(Handle object, std::string_view name) {
        kept_.push_back({object, name, g_.get(object, name)});
    }

    graphics::Graphics& g_;
    Handle currentFigure_;
    std::vector<Kept> kept_;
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
    const std::filesystem::path path = dataFilePath(fileInput(args), Access::Write);
    shell::refuseOwnCompanionFile(world, path);
    // A large file, or a file another program holds, takes a while: the windows keep painting.
    g.whilePainting([&] { matfile::save(path, variables); });
}

void load(World& world, const Args& args) {
    const GridControls c = findControls(world, true);
    graphics::Graphics& g = world.graphics;
    const std::filesystem::path path = dataFilePath(fileInput(args), Access::Read);
    HeaderCheck check(path);
    matfile::Contents data;
    g.whilePainting([&] {
        data = matfile::load(path, texts::kDataFileVariables,
                             [&](const matfile::Outline& array) { check(array); },
                             memoryAllowedNow);
    });

    // Everything the load writes and shows is judged before anything is written: a missing
    // variable fails here, where its first use would, and so do a state of another form and
    // one that the window cannot show.
    const Value& param = data.get(texts::kParam);
    refuseMalformedState(param, path);
    std::vector<Value> grid;
    for (std::string_view name : texts::kGridVariables) grid.push_back(data.get(name));
    const Value& cont = data.get(texts::kCont);
    refuseUnshowableState(param, path);

    // What nobody foresaw, a control that refuses its value or a command that fails on the way,
    // puts back what was there.
    const KeptWindow before(g, c.window);
    try {
        g.set(c.window, "UserData", param);
        for (std::size_t k = 0; k < c.gridFields.size(); ++k) {
            g.set(c.gridFields[k], "String", grid[k]);
        }
        g.set(c.continuous, "Value", cont);

        const std::size_t records =
            populations::lengthOf(populations::stateElement(param, texts::kPopParamElement));
        g.set(c.numberOfPopulations, "String", Value::text(std::to_string(records)));

        populations::changeNumberOfPopulations(world);
        populations::switchPopulations(world);
    } catch (...) {
        before.putBack();
        throw;
    }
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

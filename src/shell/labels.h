// What the user reads in the windows, and the words by which messages name what the user sees.
//
// The main window takes its labels from here, and every message that names a field, a menu, a
// population's setting or a part of the saved results takes its words from here too, so that a
// message says what the window says. Messages never name a Tag, a record field or a variable:
// the tables below turn those into the user's words.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace qm::shell::labels {

// --- the labels of the main window, as it shows them when it opens ------------------------------
inline constexpr std::string_view kSimulationStatus = "Simulation Status";
inline constexpr std::string_view kFirstPopulation = "Population 1";
inline constexpr std::string_view kNumberOfPopulations = "Number of Populations";
inline constexpr std::string_view kMaximumTime = "Maximum Time";
inline constexpr std::string_view kNumberOfTimeSteps = "Number of Time Steps";
inline constexpr std::string_view kNumberOfSizeIntervals = "Number of Size intervals";
inline constexpr std::string_view kMaximumSize = "Maximum Size";
inline constexpr std::string_view kInitialDensity = "Initial Population Density, u(x,0)";
// The three rate labels name the weighted populations, so they change with the number of
// populations; these are the labels for one population.
inline constexpr std::string_view kGrowthRate = "Growth Rate, g(x,P1)";
inline constexpr std::string_view kMoralityRate = "Morality Rate, m(x,P1)";
inline constexpr std::string_view kReproductionRate = "Reproduction Rate, b(x,P1)";
inline constexpr std::string_view kInflow = "Inflow Rate of Zero-Size Individuals, C(t)";
inline constexpr std::string_view kWeighing = "Weighing Function, w(x,y)";
inline constexpr std::string_view kProbability =
    "Probability that Jth Population reproduce Ith population";
inline constexpr std::string_view kStart = "Start";
inline constexpr std::string_view kContinue = "Continue";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kDefault = "Default";
inline constexpr std::string_view kContinuous = "Continuous";

// The part of a label that stays whatever the number of populations: the words before the
// formula's arguments ("Growth Rate" of "Growth Rate, g(x,P1,P2)").
constexpr std::string_view head(std::string_view label) {
    return label.substr(0, label.find(", "));
}

// `field "Maximum Time"`: a field named by the head of its label.
inline std::string field(std::string_view label) {
    std::string words = "field \"";
    words += head(label);
    words += '"';
    return words;
}

// --- controls by Tag ------------------------------------------------------------------------------
struct ControlWords {
    std::string_view tag;
    std::string_view label;  // a field's label; empty for the controls named by `words`
    std::string_view words;  // how a message names a control without a label of its own
};

inline constexpr std::array<ControlWords, 34> kControls = {{
    // The main window and its controls.
    {"Fig_multiple_population", {}, "main window"},
    {"PopupMenu_populations", {}, "population menu"},
    {"EditText_number_of_populations", kNumberOfPopulations, {}},
    {"EditText_maximum_time", kMaximumTime, {}},
    {"EditText_number_of_time_steps", kNumberOfTimeSteps, {}},
    {"EditText_maximum_x", kMaximumSize, {}},
    {"EditText_number_of_x_intervals", kNumberOfSizeIntervals, {}},
    {"EditText_uo", kInitialDensity, {}},
    {"EditText_growth_rate", kGrowthRate, {}},
    {"EditText_morality_rate", kMoralityRate, {}},
    {"EditText_reproduction_rate", kReproductionRate, {}},
    {"EditText_inflow", kInflow, {}},
    {"EditText_weighing_function", kWeighing, {}},
    {"EditText_Probability", kProbability, {}},
    {"StaticText_status_bar", {}, "simulation status line"},
    {"StaticText_growth_rate", {}, "label \"Growth Rate\""},
    {"StaticText_morality_rate", {}, "label \"Morality Rate\""},
    {"StaticText_reproduction_rate", {}, "label \"Reproduction Rate\""},
    {"Axes_population_density", {}, "Population Density plot"},
    {"Axes_population_moment", {}, "Total Population plot"},
    {"Radiobutton_cont", {}, "switch \"Continuous\""},
    {"Pushbutton_start", {}, "Start button"},
    {"Pushbutton_continue", {}, "Continue button"},
    {"Pushbutton_stop", {}, "Stop button"},
    // The file dialog and its controls.
    {"Fig_saveload", {}, "file dialog"},
    {"Frame1", {}, "frame"},
    {"StaticText_title", {}, "title"},
    {"Listbox_files", {}, "list of files"},
    {"PopupMenu_directory", {}, "folder menu"},
    {"EditText_file", {}, "file name field"},
    {"EditText_curdir", {}, "folder field"},
    {"Pushbutton_ok", {}, "OK button"},
    // The main window's menus.
    {"uimenu1", {}, "menu \"Save\""},
    {"uimenu2", {}, "menu \"Load\""},
}};

// How a message names the control tagged `tag`, without an article: `field "Maximum Time"`,
// `population menu`. A Tag outside the table is named by its kind alone.
inline std::string control(std::string_view tag) {
    for (const ControlWords& c : kControls) {
        if (c.tag != tag) continue;
        return c.label.empty() ? std::string(c.words) : field(c.label);
    }
    return "control";
}

// The fault when a window was looked up by its Tag among the open windows and `count` were found
// instead of one: "The main window is not open."
inline std::string windowCountFault(std::string_view windowTag, std::size_t count) {
    const std::string window = control(windowTag);
    return count == 0 ? "The " + window + " is not open."
                      : "More than one " + window + " is open.";
}

// The fault when a control was looked up by its Tag inside a window and `count` were found
// instead of one: "The main window has no field \"Maximum Time\"."
inline std::string controlCountFault(std::string_view windowTag, std::string_view tag,
                                     std::size_t count) {
    return "The " + control(windowTag) + " has " + (count == 0 ? "no " : "more than one ") +
           control(tag) + ".";
}

// The one window that a lookup by its Tag found among the open windows; RuntimeError with
// windowCountFault when it found none or more than one.
template <class Handle>
Handle onlyWindow(const std::vector<Handle>& found, std::string_view windowTag) {
    if (found.size() != 1) throw RuntimeError(windowCountFault(windowTag, found.size()));
    return found.front();
}

// The one control that a lookup by its Tag found inside the window tagged `windowTag`;
// RuntimeError with controlCountFault when it found none or more than one.
template <class Handle>
Handle onlyControl(const std::vector<Handle>& found, std::string_view windowTag,
                   std::string_view tag) {
    if (found.size() != 1) throw RuntimeError(controlCountFault(windowTag, tag, found.size()));
    return found.front();
}

// --- the settings of a population, by record field ------------------------------------------------
struct SettingWords {
    std::string_view recordField;
    std::string_view label;
};

inline constexpr std::array<SettingWords, 7> kSettings = {{
    {"uo", kInitialDensity},
    {"g", kGrowthRate},
    {"m", kMoralityRate},
    {"b", kReproductionRate},
    {"c", kInflow},
    {"w", kWeighing},
    {"gam", kProbability},
}};

// `field "Growth Rate"` for the record field "g": the field that shows the setting.
inline std::string setting(std::string_view recordField) {
    for (const SettingWords& s : kSettings) {
        if (s.recordField == recordField) return field(s.label);
    }
    return "setting";
}

// The four fields of the grids, in the order the window state keeps their numbers.
inline constexpr std::array<std::string_view, 4> kGridLabels = {
    kMaximumTime, kNumberOfTimeSteps, kMaximumSize, kNumberOfSizeIntervals};

// `the fields "Maximum Time", "Number of Time Steps", "Maximum Size" and "Number of Size
// intervals"`.
inline std::string gridFields() {
    std::string words = "the fields ";
    for (std::size_t k = 0; k < kGridLabels.size(); ++k) {
        if (k > 0) words += k + 1 == kGridLabels.size() ? " and " : ", ";
        words += '"';
        words += kGridLabels[k];
        words += '"';
    }
    return words;
}

// --- the results of a run, as the plots title them ------------------------------------------------
inline constexpr std::string_view kDensities = "population densities";
inline constexpr std::string_view kTotals = "total populations";
// Kept in the main window after a run, and saved with it.
inline constexpr std::string_view kSavedResults = "saved results";

// --- the main window's state: what the window keeps of its settings and results ---------------------
inline constexpr std::string_view kWindowState = "main window's state";

// "1 population", "3 populations".
inline std::string populationCount(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " population" : " populations");
}

// The state holds something else than a row of population settings.
inline std::string populationsFault(std::string_view shape) {
    return "The " + std::string(kWindowState) + " holds a " + std::string(shape) +
           " array where the settings of the populations belong.";
}

// The population menu selects population `selected`, and the state holds the settings of
// `populations` populations only.
inline std::string selectionBeyondFault(std::string_view selected, std::size_t populations) {
    return "Index exceeds matrix dimensions: population " + std::string(selected) +
           " is selected in the population menu, and the " + std::string(kWindowState) +
           " holds the settings of " + populationCount(populations) + ".";
}

}  // namespace qm::shell::labels

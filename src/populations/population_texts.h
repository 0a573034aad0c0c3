// The fixed texts and numbers of the two population commands: Tags, property names, record
// field names, menu and label texts, plot texts and messages. Constants of the program, so they
// exist before the first command runs and outlive the last one.
#pragma once

#include <array>
#include <string_view>

#include "shell/labels.h"

namespace qm::populations::texts {

// --- commands -------------------------------------------------------------------------------
inline constexpr std::string_view kChangeName = "Change_Number_of_Populations";
inline constexpr std::string_view kSwitchName = "Switch_Populations";

// --- main window and controls ---------------------------------------------------------------
inline constexpr std::string_view kNumberOfPopulations = "EditText_number_of_populations";
inline constexpr std::string_view kPopulations = "PopupMenu_populations";
inline constexpr std::string_view kGrowthLabel = "StaticText_growth_rate";
inline constexpr std::string_view kMoralityLabel = "StaticText_morality_rate";
inline constexpr std::string_view kReproductionLabel = "StaticText_reproduction_rate";
inline constexpr std::string_view kAxesDensity = "Axes_population_density";
inline constexpr std::string_view kAxesMoment = "Axes_population_moment";

// The record fields and the edit fields that show them, paired by position.
inline constexpr std::array<std::string_view, 7> kRecordFields = {"uo", "g", "m", "b",
                                                                  "c",  "w", "gam"};
inline constexpr std::array<std::string_view, 7> kRecordEditTags = {
    "EditText_uo",     "EditText_growth_rate",       "EditText_morality_rate",
    "EditText_reproduction_rate", "EditText_inflow", "EditText_weighing_function",
    "EditText_Probability"};
inline constexpr std::size_t kWeightingField = 6;  // 1-based position of `w`

// --- property names -------------------------------------------------------------------------
inline constexpr std::string_view kString = "String";
inline constexpr std::string_view kStringLower = "string";
inline constexpr std::string_view kValue = "Value";
inline constexpr std::string_view kUserData = "UserData";
inline constexpr std::string_view kColor = "Color";
inline constexpr std::string_view kRed = "Red";

// --- window state ---------------------------------------------------------------------------
inline constexpr std::size_t kPopParamElement = 3;
inline constexpr std::size_t kResultsElement = 4;

// --- menu entries and rate labels -----------------------------------------------------------
inline constexpr std::string_view kEntryPrefix = "Population ";

struct RateLabelTexts {
    std::string_view one;        // for 1 population
    std::string_view two;        // for 2 populations
    std::string_view manyPrefix; // every other count: the prefix, num2str of the count, ")"
};
// The labels for one population are those the main window opens with.
inline constexpr RateLabelTexts kGrowthTexts = {shell::labels::kGrowthRate,
                                                "Growth Rate, g(x,P1,P2)",
                                                "Growth Rate, g(x,P1,...,P"};
inline constexpr RateLabelTexts kMoralityTexts = {shell::labels::kMoralityRate,
                                                  "Morality Rate, m(x,P1,P2)",
                                                  "Morality Rate, m(x,P1,...,P"};
inline constexpr RateLabelTexts kReproductionTexts = {shell::labels::kReproductionRate,
                                                      "Reproduction Rate, b(x,P1,P2)",
                                                      "Reproduction Rate, b(x,P1,...,P"};
inline constexpr std::string_view kLabelClose = ")";

// The variable that holds the menu entries, named by the warning when it is never filled.
inline constexpr std::string_view kEntriesVariable = "populations";

// --- plots ----------------------------------------------------------------------------------
inline constexpr std::array<std::string_view, 2> kWeightingNames = {"x", "y"};
inline constexpr std::string_view kX = "x";
inline constexpr std::string_view kMomentSuffix = ":  Population Moment";

}  // namespace qm::populations::texts

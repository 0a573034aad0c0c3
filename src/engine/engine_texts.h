// The fixed texts and numbers of `Start_quillmere`, in one place: the Tags by which it finds
// the main window and its controls, the property names, the run status values, the status bar
// texts, the record fields, the variable-name lists, the pieces of the plot titles and the
// message of its entry point. They are constants of the program, so they exist before the first
// command and outlive the last one.
#pragma once

#include <array>
#include <string_view>

namespace qm::engine::texts {

// --- main window and controls ---------------------------------------------------------------
inline constexpr std::string_view kMainWindow = "Fig_multiple_population";
inline constexpr std::string_view kPopulations = "PopupMenu_populations";
inline constexpr std::string_view kNumberOfPopulations = "EditText_number_of_populations";
inline constexpr std::string_view kMaximumTime = "EditText_maximum_time";
inline constexpr std::string_view kNumberOfTimeSteps = "EditText_number_of_time_steps";
inline constexpr std::string_view kMaximumX = "EditText_maximum_x";
inline constexpr std::string_view kNumberOfXIntervals = "EditText_number_of_x_intervals";
inline constexpr std::string_view kStatusBar = "StaticText_status_bar";
inline constexpr std::string_view kAxesDensity = "Axes_population_density";
inline constexpr std::string_view kAxesMoment = "Axes_population_moment";
inline constexpr std::string_view kContinuous = "Radiobutton_cont";

// --- property names -------------------------------------------------------------------------
inline constexpr std::string_view kTag = "Tag";
inline constexpr std::string_view kUserData = "UserData";
inline constexpr std::string_view kString = "String";
inline constexpr std::string_view kValue = "Value";
inline constexpr std::string_view kColor = "Color";
inline constexpr std::string_view kFontSize = "FontSize";
inline constexpr std::string_view kUnits = "Units";

// --- run status and status bar ----------------------------------------------------------------
inline constexpr std::string_view kIdle = "IDLE";
inline constexpr std::string_view kActive = "ACTIVE";
inline constexpr std::string_view kInitializing = "Initializing";
inline constexpr std::string_view kStoppedByUser = "Simulation Stop By User";
inline constexpr std::string_view kFinished = "Simulation Finished";

// --- formula preparation ----------------------------------------------------------------------
// The fields of a population record, in the order the run reads them.
inline constexpr std::string_view kFieldUo = "uo";
inline constexpr std::string_view kFieldG = "g";
inline constexpr std::string_view kFieldM = "m";
inline constexpr std::string_view kFieldB = "b";
inline constexpr std::string_view kFieldC = "c";
inline constexpr std::string_view kFieldW = "w";
inline constexpr std::string_view kFieldGam = "gam";
inline constexpr std::string_view kLessOrEqual = "<=";
inline constexpr std::string_view kWeightedPrefix = "P";
inline constexpr std::string_view kX = "x";
inline constexpr std::string_view kT = "t";
inline constexpr std::string_view kY = "y";
// The variable lists handed to Find_Var and MyInline.
inline constexpr std::array<std::string_view, 1> kSizeNames = {kX};
inline constexpr std::array<std::string_view, 1> kTimeNames = {kT};
inline constexpr std::array<std::string_view, 1> kYNames = {kY};
inline constexpr std::array<std::string_view, 2> kWeightingNames = {kX, kY};
// Significant digits of every number spliced into a formula text.
inline constexpr int kValueDigits = 15;

// --- plots ------------------------------------------------------------------------------------
inline constexpr std::string_view kTitlePrefix = "Population ";
inline constexpr std::string_view kDensitySuffix = ":  Population Density";
inline constexpr std::string_view kTotalSuffix = ":  Total Population";
inline constexpr std::string_view kBlue = "blue";
inline constexpr double kTitleFontSize = 10;
inline constexpr std::string_view kNormalized = "normalized";
// Variables of the run that the warning for a read before any assignment names.
inline constexpr std::string_view kUName = "u";
inline constexpr std::string_view kPtotalName = "Ptotal";
inline constexpr std::string_view kWHasXName = "w_has_x";

// --- entry point --------------------------------------------------------------------------------
inline constexpr std::string_view kEntryName = "Start_quillmere";

}  // namespace qm::engine::texts

// The fixed texts of the population data files and the file dialog: function names, Tags,
// variable names, titles and action keywords.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace qm::datafiles::texts {

// --- functions -----------------------------------------------------------------------------------
inline constexpr std::string_view kCallSaveLoadFig = "Call_SaveLoad_Fig";
inline constexpr std::string_view kSaveLoadFig = "SaveLoad_Fig";
inline constexpr std::string_view kSaveLoad = "SaveLoad";
inline constexpr std::string_view kConvertToString = "ConvertToString";
inline constexpr std::string_view kConvertToStringQualified = "SaveLoad/ConvertToString";
inline constexpr int kConvertToStringLine = 119;
inline constexpr std::string_view kLoadPopulationData = "Load_Population_Data";
inline constexpr std::string_view kSavePopulationData = "Save_Population_Data";

// --- the main window -----------------------------------------------------------------------------
inline constexpr std::string_view kMaximumTime = "EditText_maximum_time";
inline constexpr std::string_view kTimeSteps = "EditText_number_of_time_steps";
inline constexpr std::string_view kMaximumX = "EditText_maximum_x";
inline constexpr std::string_view kXIntervals = "EditText_number_of_x_intervals";
inline constexpr std::string_view kNumberOfPopulations = "EditText_number_of_populations";
inline constexpr std::string_view kContinuous = "Radiobutton_cont";

// --- the population data file: the six variables in file order -----------------------------------
inline constexpr std::string_view kParam = "param";
// The four grid texts, paired by position with the four grid fields.
inline constexpr std::array<std::string_view, 4> kGridVariables = {"tmax", "tsteps", "xmax",
                                                                   "xintv"};
inline constexpr std::array<std::string_view, 4> kGridFields = {kMaximumTime, kTimeSteps,
                                                                kMaximumX, kXIntervals};
inline constexpr std::string_view kCont = "CONT";
// Loading reads these and passes over any other variable of the file.
inline const std::vector<std::string_view> kDataFileVariables = {
    kParam, kGridVariables[0], kGridVariables[1], kGridVariables[2], kGridVariables[3], kCont};
// The run statuses a state may hold.
inline constexpr std::string_view kIdleStatus = "IDLE";
inline constexpr std::string_view kActiveStatus = "ACTIVE";
// The elements of `param`: the run status, the grid settings, the population records and the
// stored results.
inline constexpr std::size_t kStatusElement = 1;
inline constexpr std::size_t kGridElement = 2;
inline constexpr std::size_t kPopParamElement = 3;
inline constexpr std::size_t kResultsElement = 4;

// --- the file dialog -----------------------------------------------------------------------------
inline constexpr std::string_view kDialogTag = "Fig_saveload";
inline constexpr std::string_view kFrame = "Frame1";
inline constexpr std::string_view kFiles = "Listbox_files";
inline constexpr std::string_view kTitle = "StaticText_title";
inline constexpr std::string_view kDirectories = "PopupMenu_directory";
inline constexpr std::string_view kFileName = "EditText_file";
inline constexpr std::string_view kOk = "Pushbutton_ok";
inline constexpr std::string_view kCurrentDirectory = "EditText_curdir";
// The variables of the companion window-data file "SaveLoad_Fig" that the dialog uses.
inline const std::vector<std::string_view> kDialogDataVariables = {"mat0", "mat1", "mat2",
                                                                   "mat3", "mat4"};

inline constexpr std::string_view kSavingTitle = "SAVING DATA";
inline constexpr std::string_view kLoadingTitle = "LOADING DATA";
inline constexpr std::string_view kSaveType = "SAVE";
inline constexpr std::string_view kLoadType = "LOAD";

// --- the actions of SaveLoad, in the order their keywords are compared ---------------------------
inline constexpr std::string_view kDisplayFile = "DISPLAY_FILE";
inline constexpr std::string_view kInitialize = "INITIALIZE";
inline constexpr std::string_view kChangeDir = "CHANGEDIR";
inline constexpr std::string_view kManualChangeDir = "MANUALCHANGEDIR";
inline constexpr std::string_view kFile = "FILE";
inline constexpr std::string_view kOkAction = "OK";

// --- directory listing ---------------------------------------------------------------------------
inline constexpr char kSeparator = '/';
inline constexpr std::string_view kDirectoryPattern = "*.";
inline constexpr std::string_view kDataFilePattern = "*.mat";

}  // namespace qm::datafiles::texts

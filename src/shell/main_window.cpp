// `quillmere`: builds the main window from the companion window-data file "quillmere".
//
// Each variable of the file is taken at the moment its property is set, so a file that lacks
// one fails there and leaves on screen everything built before it.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "runtime/matfile/matfile.h"
#include "shell/command_entry.h"
#include "shell/companion.h"
#include "shell/labels.h"
#include "shell/window.h"

namespace qm::shell {

namespace {

using graphics::Handle;
using graphics::PropertyList;

using Rgb = std::array<double, 3>;
using Box = std::array<double, 4>;
using Point = std::array<double, 3>;

// Background colours of the control panel.
constexpr Rgb kYellow = {1, 1, 128.0 / 255};
constexpr Rgb kWhite = {1, 1, 1};
// Colour components run from 0 to 1, so byte values are divided by 255: 212, 208 and 200 become
// about 0.831, 0.816 and 0.784.
constexpr Rgb kGrey = {212.0 / 255, 208.0 / 255, 200.0 / 255};
constexpr Rgb kNavy = {0, 0, 128.0 / 255};

// Font sizes are fractions of the control's own height (FontUnits "normalized").
constexpr double kLabelFont = 0.313725;
// In a field 18 units high this gives letters of about 6.6 units, since 18 * 0.367816 = 6.62.
constexpr double kFieldFont = 0.367816;
constexpr double kPopupFont = 0.416667;

// Size and weight travel together: a row without a Font gets neither of them, nor the normalized
// FontUnits that give the size its meaning.
struct Font {
    double size;
    bool bold;
};

// One control as data for buildControl. An absent entry means that the property is left out of the
// creation call, not that it is set to a blank, so the graphics model's own default stands.
struct ControlRow {
    // Must not be null: buildControl passes it on untested, unlike style and callback. If the size
    // declared for kControls exceeded the rows written, the extra rows would have a null tag.
    const char* tag;
    const char* style;      // nullptr: a push button (no Style given)
    std::string_view string;  // empty: no String at creation
    // Optional, so that a Value of 0 could be told from no Value. Only the population menu sets
    // one, 1, which goes with its single entry "Population 1".
    std::optional<double> value;
    const char* callback;   // nullptr: no callback
    // Left, bottom, width and height as fractions of the window, because buildControl sets Units
    // to normalized. The status bar, for example, starts at 0.599241 and is 0.351454 wide, so it
    // ends at about 0.951.
    Box position;           // used when positionVariable is null
    // When not null it wins over position, which such rows leave as {} (four zeros). The name must
    // also be in the list that buildMainWindow hands to loadCompanion, or the variable is not
    // asked for.
    const char* positionVariable;  // the window-data variable that supplies the Position
    Rgb background;
    std::optional<Font> font;  // none: the platform's default font
};

// The 33 controls in creation order. Controls 32 and 33 are created after the two axes.
// Control 32 (Default) carries the Tag of the Start button: commands that look up
// "Pushbutton_start" find both.
const std::array<ControlRow, 33> kControls = {{
    {"Frame1", "frame", {}, {}, nullptr, {}, "mat3", kNavy, {}},
    {"StaticText_simulation_status", "text", labels::kSimulationStatus, {}, nullptr,
     {0.599241, 0.925296, 0.351454, 0.0393827}, nullptr, kYellow, Font{kLabelFont, true}},
    {"StaticText_status_bar", "text", {}, {}, nullptr,
     {0.599241, 0.885296, 0.351454, 0.0393827}, nullptr, kWhite, {}},
    {"PopupMenu_populations", "popupmenu", labels::kFirstPopulation, 1.0, "Switch_Populations",
     {0.605563, 0.836484, 0.142804, 0.0285851}, nullptr, kGrey, Font{kPopupFont, true}},
    {"StaticText_number_of_populations", "text", labels::kNumberOfPopulations, {}, nullptr,
     {0.75933, 0.836481, 0.185044, 0.0285802}, nullptr, kYellow, Font{kLabelFont, false}},
    {"EditText_number_of_populations", "edit", "1", {}, "Change_Number_of_Populations",
     {0.75933, 0.805881, 0.185044, 0.0285802}, nullptr, kWhite, Font{kFieldFont, false}},
    {"EditText_maximum_time", "edit", {}, {}, "Store_Parameters",
     {0.606827, 0.729062, 0.135044, 0.0275802}, nullptr, kWhite, Font{kFieldFont, false}},
    {"StaticText_maximum_time", "text", labels::kMaximumTime, {}, nullptr,
     {0.606827, 0.758062, 0.135044, 0.0275802}, nullptr, kYellow, Font{kLabelFont, false}},
    {"EditText_number_of_time_steps", "edit", {}, {}, "Store_Parameters",
     {0.75933, 0.729605, 0.185044, 0.0275802}, nullptr, kWhite, Font{kFieldFont, false}},
    {"StaticText_number_of_time_steps", "text", labels::kNumberOfTimeSteps, {}, nullptr,
     {0.75933, 0.758605, 0.185044, 0.0275802}, nullptr, kYellow, Font{kLabelFont, false}},
    {"StaticText_number_of_x_intervals", "text", labels::kNumberOfSizeIntervals, {}, nullptr,
     {0.75933, 0.681227, 0.185044, 0.0275802}, nullptr, kYellow, Font{kLabelFont, false}},
    {"EditText_number_of_x_intervals", "edit", {}, {}, "Store_Parameters",
     {0.75933, 0.653372, 0.185044, 0.0275802}, nullptr, kWhite, Font{kFieldFont, false}},
    {"StaticText_maximum_x", "text", labels::kMaximumSize, {}, nullptr,
     {0.606827, 0.682268, 0.135044, 0.0275802}, nullptr, kYellow, Font{kLabelFont, false}},
    {"EditText_maximum_x", "edit", {}, {}, "Store_Parameters",
     {0.606827, 0.650728, 0.135044, 0.0275802}, nullptr, kWhite, Font{kFieldFont, false}},
    {"EditText_uo", "edit", {}, {}, "Store_Parameters",
     {0.605563, 0.575185, 0.337547, 0.029321}, nullptr, kWhite, Font{kFieldFont, false}},
    {"StaticText_initial_population_density", "text", labels::kInitialDensity, {},
     nullptr, {0.605563, 0.606049, 0.33752, 0.0275802}, nullptr, kYellow,
     Font{kLabelFont, false}},
    {"StaticText_growth_rate", "text", labels::kGrowthRate, {}, nullptr,
     {0.606827, 0.530173, 0.33752, 0.0275802}, nullptr, kYellow, Font{kLabelFont, false}},
    {"EditText_growth_rate", "edit", {}, {}, "Store_Parameters",
     {0.606827, 0.499309, 0.337547, 0.029321}, nullptr, kWhite, Font{kFieldFont, false}},
    {"EditText_morality_rate", "edit", {}, {}, "Store_Parameters",
     {0.606827, 0.428432, 0.337547, 0.029321}, nullptr, kWhite, Font{kFieldFont, false}},
    {"StaticText_morality_rate", "text", labels::kMoralityRate, {}, nullptr,
     {0.606827, 0.460296, 0.33752, 0.0275802}, nullptr, kYellow, Font{kLabelFont, false}},
    {"StaticText_reproduction_rate", "text", labels::kReproductionRate, {}, nullptr,
     {0.606827, 0.38942, 0.33752, 0.0275802}, nullptr, kYellow, Font{kLabelFont, false}},
    {"EditText_reproduction_rate", "edit", {}, {}, "Store_Parameters",
     {0.606827, 0.359556, 0.337547, 0.029321}, nullptr, kWhite, Font{kFieldFont, false}},
    {"EditText_inflow", "edit", {}, {}, "Store_Parameters",
     {0.606827, 0.290679, 0.337547, 0.0277778}, nullptr, kWhite, {}},
    {"StaticText_inflow", "text", labels::kInflow, {}, nullptr,
     {0.606827, 0.32, 0.33752, 0.0271235}, nullptr, kYellow, Font{kLabelFont, false}},
    {"EditText_weighing_function", "edit", {}, {}, "Store_Parameters",
     {0.606827, 0.222716, 0.337547, 0.029321}, nullptr, kWhite, Font{kFieldFont, false}},
    {"StaticText_weighing_function", "text", labels::kWeighing, {}, nullptr,
     {0.606827, 0.25358, 0.337044, 0.0275802}, nullptr, kYellow, Font{kLabelFont, false}},
    {"EditText_Probability", "edit", {}, {}, "Store_Parameters",
     {0.606827, 0.152716, 0.337547, 0.029321}, nullptr, kWhite, Font{kFieldFont, false}},
    {"StaticText_Probability", "text",
     labels::kProbability, {}, nullptr,
     {0.606827, 0.18358, 0.337044, 0.0275802}, nullptr, kYellow, Font{kLabelFont, false}},
    {"Pushbutton_start", nullptr, labels::kStart, {}, "Start_quillmere", {}, "mat9", kGrey,
     Font{kFieldFont, true}},
    {"Pushbutton_continue", nullptr, labels::kContinue, {}, "Start_quillmere('Continue')", {},
     "mat10", kGrey, Font{kFieldFont, true}},
    {"Pushbutton_stop", nullptr, labels::kStop, {}, "Stop_Simulation",
     {0.8496, 0.0664, 0.0976, 0.0448}, nullptr, kGrey, Font{kFieldFont, true}},
    {"Pushbutton_start", nullptr, labels::kDefault, {}, "Default", {}, "mat15", kGrey,
     Font{kFieldFont, true}},
    {"Radiobutton_cont", "radiobutton", labels::kContinuous, {}, nullptr,
     {0.608091, 0.805074, 0.138044, 0.0258642}, nullptr, kYellow, {}},
}};

// Controls 1..31 come before the axes, 32 and 33 after them.
constexpr std::size_t kControlsBeforeAxes = 31;

// Where the texts of one axes stand, and which window-data variables the axes take.
struct AxesRow {
    // One of the names by which labels::kControls finds the words for a message; a Tag changed
    // here alone would be called just "control" there.
    const char* tag;
    Box position;
    const char* colorOrderVariable;
    Point xLabel;
    Point yLabel;
    // The first axes leaves zeros here and takes its point from mat13; the second gives its point
    // here and has a null zLabelVariable.
    Point zLabel;                // used when zLabelVariable is null
    const char* zLabelVariable;  // the window-data variable that supplies the z label's Position
    Point title;
    // Names population 1, in agreement with the population menu, which also opens on its first
    // entry.
    const char* titleText;
};

// The order is the order of creation, and so of the lookups: mat12 and mat13 are needed before
// mat14. A file without mat14 therefore still gets the complete density axes, but not the second
// one.
const std::array<AxesRow, 2> kAxes = {{
    {"Axes_population_density", {0.091024, 0.534151, 0.442478, 0.345009}, "mat12",
     {0.498567, -0.107623, 9.16025}, {-0.0830946, 0.493274, 9.16025}, {0, 0, 0}, "mat13",
     {0.494286, 1.02679, 0}, "Population 1:  Population Density"},
    {"Axes_population_moment", {0.0948167, 0.0980736, 0.442478, 0.339755}, "mat14",
     {0.498567, -0.109589, 9.16025}, {-0.0830946, 0.493151, 9.16025},
     {-0.217765, 2.65753, 9.16025}, nullptr, {0.494286, 1.02727, 0},
     "Population 1:  Total Population"},
}};

// Turns a fixed-size table entry into a row Value. N is deduced, so the three numbers of a colour
// or a text position and the four of a Box go through the same code.
template <std::size_t N>
Value rowOf(const std::array<double, N>& numbers) {
    return Value::row(std::vector<double>(numbers.begin(), numbers.end()));
}

// Collects the properties of one row and creates the control with a single call. Units stand
// before Position and FontUnits before FontSize, so that each number follows the unit it is given
// in; keep that order when adding properties.
void buildControl(World& world, Handle window, const ControlRow& row,
                  const matfile::Contents& data) {
    PropertyList props;
    props.emplace_back("Units", Value::text("normalized"));
    if (row.font) props.emplace_back("FontUnits", Value::text("normalized"));
    props.emplace_back("BackgroundColor", rowOf(row.background));
    if (row.callback) props.emplace_back("Callback", Value::text(row.callback));
    // Four rows have no font and skip this: the frame, the status bar, the inflow field and the
    // Continuous switch.
    if (row.font) {
        props.emplace_back("FontSize", Value::scalar(row.font->size));
        if (row.font->bold) props.emplace_back("FontWeight", Value::text("bold"));
    }
    // The variable is looked up while the list is still being filled, so a missing one stops the
    // build before this control is created; the controls of earlier rows stay.
    props.emplace_back("Position", row.positionVariable ? data.get(row.positionVariable)
                                                        : rowOf(row.position));
    // Of the edit fields only the number of populations starts with a text, "1"; the grid and
    // setting fields are created without a String.
    if (!row.string.empty()) props.emplace_back("String", Value::text(row.string));
    if (row.style) props.emplace_back("Style", Value::text(row.style));
    props.emplace_back("Tag", Value::text(row.tag));
    if (row.value) props.emplace_back("Value", Value::scalar(*row.value));
    world.graphics.uicontrol(window, props);
}

// A label or title text of an axes, made that axes' label right after it exists.
void buildLabel(World& world, Handle axes, const char* role, PropertyList props) {
    // props is this function's own copy, so the addition does not reach the caller's list.
    props.emplace_back("HandleVisibility", Value::text("off"));
    const Handle text = world.graphics.text(axes, props);
    // The text has to exist first, because the axes property takes its handle, passed as a number.
    world.graphics.set(axes, role, Value::scalar(text));
}

// Creates one axes and then its four texts. Both axes give their texts the same Tags, Axes1Text1
// to Axes1Text4, so a Tag alone does not tell which axes a text belongs to.
void buildAxes(World& world, Handle window, const AxesRow& row, const matfile::Contents& data) {
    const Value black = Value::row({0, 0, 0});
    // The colour order is looked up while the arguments are built, so without that variable this
    // axes is not created at all.
    const Handle axes = world.graphics.axes(
        window, {{"CameraUpVector", Value::row({0, 1, 0})},
                 {"CameraUpVectorMode", Value::text("manual")},
                 {"Color", Value::row({1, 1, 1})},
                 {"ColorOrder", data.get(row.colorOrderVariable)},
                 {"Position", rowOf(row.position)},
                 {"Tag", Value::text(row.tag)},
                 {"XColor", black},
                 {"YColor", black},
                 {"ZColor", black}});
    // No Units are given for the three axis labels, unlike the title, so their positions are not
    // the normalized fractions that the title uses. They also get no String here.
    buildLabel(world, axes, "XLabel",
               {{"Color", black},
                {"HorizontalAlignment", Value::text("center")},
                {"Position", rowOf(row.xLabel)},
                {"Tag", Value::text("Axes1Text4")},
                {"VerticalAlignment", Value::text("cap")}});
    // Rotated by 90 degrees, so the text reads upwards along the axis.
    buildLabel(world, axes, "YLabel",
               {{"Color", black},
                {"HorizontalAlignment", Value::text("center")},
                {"Position", rowOf(row.yLabel)},
                {"Rotation", Value::scalar(90)},
                {"Tag", Value::text("Axes1Text3")},
                {"VerticalAlignment", Value::text("baseline")}});
    // The z label is created hidden, yet its position is still required: without mat13 the build
    // stops here, with the first axes and its x and y labels in place but no title and no second
    // axes.
    buildLabel(world, axes, "ZLabel",
               {{"Color", black},
                {"HorizontalAlignment", Value::text("right")},
                {"Position", row.zLabelVariable ? data.get(row.zLabelVariable)
                                                : rowOf(row.zLabel)},
                {"Tag", Value::text("Axes1Text2")},
                {"Visible", Value::text("off")}});
    // Units first: the title's Position is in normalized units, not data units.
    buildLabel(world, axes, "Title",
               {{"Units", Value::text("normalized")},
                {"Color", Value::row({0, 0, 1})},
                {"HorizontalAlignment", Value::text("center")},
                {"Position", rowOf(row.title)},
                {"String", Value::text(row.titleText)},
                {"Tag", Value::text("Axes1Text1")},
                {"VerticalAlignment", Value::text("bottom")}});
}

// Loads the window data, then creates the figure, the menus, the first 31 controls, the axes and
// the last two controls. Nothing is rolled back on an error. It neither looks for nor closes a
// main window that is already open; should two be open, labels::onlyWindow refuses with "More than
// one main window is open."
Handle buildMainWindow(World& world) {
    // Only the ten variables the window uses are read; others in the file are passed over.
    const matfile::Contents data =
        loadCompanion(world, "quillmere",
                      {"mat0", "mat1", "mat2", "mat3", "mat9", "mat10", "mat12", "mat13", "mat14",
                       "mat15"});

    // The state, the file name and the colour map are taken in this order, before the window
    // exists.
    const Value& state = data.get("mat2");
    const Value& fileName = data.get("mat1");
    const Value& colormap = data.get("mat0");
    // UserData receives the state exactly as the file gives it; its shape is not checked here.
    const Handle window = world.graphics.figure({{"Color", Value::row({0.8, 0.8, 0.8})},
                                                 {"Colormap", colormap},
                                                 {"FileName", fileName},
                                                 {"PaperPosition", Value::row({18, 180, 576, 432})},
                                                 {"PaperUnits", Value::text("points")},
                                                 {"Position", Value::row({135, 56, 791, 648})},
                                                 {"Tag", Value::text(kMainWindowTag)},
                                                 {"ToolBar", Value::text("none")},
                                                 {"UserData", state}});

    // Both menus call the same function, and only the argument, SAVE or LOAD, tells them apart.
    // The callbacks are plain text, so a misspelt name would not be noticed when this code is
    // compiled.
    world.graphics.uimenu(window, {{"Callback", Value::text("Call_SaveLoad_Fig('SAVE')")},
                                   {"Label", Value::text("&Save")},
                                   {"Tag", Value::text("uimenu1")}});
    world.graphics.uimenu(window, {{"Callback", Value::text("Call_SaveLoad_Fig('LOAD')")},
                                   {"Label", Value::text("&Load")},
                                   {"Tag", Value::text("uimenu2")}});

    // k runs from 0 to 30, which is controls 1 to 31, Frame1 to the Stop button. A row inserted
    // among them needs kControlsBeforeAxes raised by one, or the Stop button would move behind the
    // axes.
    for (std::size_t k = 0; k < kControlsBeforeAxes; ++k) {
        buildControl(world, window, kControls[k], data);
    }
    for (const AxesRow& row : kAxes) buildAxes(world, window, row, data);
    // k is 31 and 32 here: the Default button and the Continuous switch.
    for (std::size_t k = kControlsBeforeAxes; k < kControls.size(); ++k) {
        buildControl(world, window, kControls[k], data);
    }
    return window;
}

}  // namespace

// The entry keeps a reference to the world, not a copy, so the world must outlive it.
FunctionEntry quillmereEntry(World& world) {
    return commandEntry("quillmere", 0, 1, [&world](const Args&, int nargout) {
        const Handle window = buildMainWindow(world);
        Outputs out;
        // The window is built whether or not its handle is asked for. Called as a plain command,
        // with nargout 0, the function returns an empty list; with nargout 1 it returns the handle
        // as a number.
        if (nargout >= 1) out.push_back(Value::scalar(window));
        return out;
    });
}

}  // namespace qm::shell

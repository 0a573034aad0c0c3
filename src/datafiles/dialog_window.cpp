// SaveLoad_Fig builds the file dialog from the companion window-data file "SaveLoad_Fig";
// Call_SaveLoad_Fig, behind the "&Save" and "&Load" menus, builds one and opens it in save or
// load mode on its first directory.
//
// Each variable of the companion file is taken where its property is set, so a file that lacks
// `mat3` or `mat4` leaves the part of the window built before it on screen.
#include <array>
#include <optional>
#include <string>

#include "datafiles/command_entry.h"
#include "datafiles/datafile_texts.h"
#include "datafiles/datafiles.h"
#include "datafiles/directories.h"
#include "runtime/matfile/matfile.h"
#include "shell/companion.h"

namespace qm::datafiles {

namespace {

using graphics::Handle;
using graphics::PropertyList;

using Rgb = std::array<double, 3>;
using Box = std::array<double, 4>;

constexpr Rgb kBlue = {0, 0, 1};
constexpr Rgb kWhite = {1, 1, 1};
constexpr Rgb kGrey = {0.752941176470588, 0.752941176470588, 0.752941176470588};

// Font sizes are fractions of the control's own height (FontUnits "normalized").
constexpr double kTitleFont = 0.5333333333333333;
constexpr double kOkFont = 0.733333333333333;
constexpr double kDirectoryFont = 0.3555555555555555;

Value rgb(const Rgb& c) { return Value::row({c[0], c[1], c[2]}); }
Value box(const Box& b) { return Value::row({b[0], b[1], b[2], b[3]}); }

// One control of the dialog. Its properties are given in the order Parent, Units, FontUnits
// (where a font is set), then the others by name.
struct ControlRow {
    std::string_view tag;
    const char* style;     // nullptr: a push button (no Style given)
    const char* string;    // nullptr: no String given
    const char* entries;   // the window-data variable that gives the String instead
    std::optional<double> value;
    const char* callback;  // nullptr: no callback
    Rgb background;
    std::optional<double> fontSize;
    Box position;
};

const std::array<ControlRow, 7> kControls = {{
    {texts::kFrame, "frame", nullptr, nullptr, {}, nullptr, kBlue, {},
     {0.4688888888888889, 0.003496503496503497, 0.5288888888888889, 0.7867132867132867}},
    {texts::kFiles, "listbox", nullptr, "mat3", 6.0, "SaveLoad('DISPLAY_FILE');", kWhite, {},
     {0.04444444444444444, 0.06643356643356643, 0.4044444444444444, 0.7202797202797203}},
    {texts::kTitle, "text", "LOADING DATA", nullptr, {}, nullptr, kWhite, kTitleFont,
     {0.04666666666666667, 0.8286713286713286, 0.8955555555555555, 0.1118881118881119}},
    {texts::kDirectories, "popupmenu", nullptr, "mat4", 1.0, "SaveLoad('CHANGEDIR')", kGrey,
     kTitleFont, {0.4982638888888888, 0.639344262295082, 0.4635416666666666, 0.07103825136612021}},
    {texts::kFileName, "edit", "DATA2.MAT", nullptr, {}, nullptr, kWhite, kTitleFont,
     {0.5577777777777777, 0.1608391608391608, 0.3866666666666667, 0.06993006993006994}},
    {texts::kOk, nullptr, "OK", nullptr, {}, "SaveLoad('OK')", kGrey, kOkFont,
     {0.6311111111111111, 0.04895104895104895, 0.2444444444444444, 0.06993006993006994}},
    {texts::kCurrentDirectory, "edit", nullptr, nullptr, {}, "SaveLoad('MANUALCHANGEDIR')",
     kWhite, kDirectoryFont,
     {0.4977777777777778, 0.6993006993006993, 0.4644444444444444, 0.06993006993006994}},
}};

PropertyList controlProperties(Handle window, const ControlRow& row,
                               const matfile::Contents& data) {
    PropertyList p;
    p.emplace_back("Parent", Value::scalar(window));
    p.emplace_back("Units", Value::text("normalized"));
    if (row.fontSize) p.emplace_back("FontUnits", Value::text("normalized"));
    p.emplace_back("BackgroundColor", rgb(row.background));
    if (row.callback != nullptr) p.emplace_back("Callback", Value::text(row.callback));
    if (row.fontSize) p.emplace_back("FontSize", Value::scalar(*row.fontSize));
    if (row.tag == texts::kOk) p.emplace_back("FontWeight", Value::text("bold"));
    if (row.tag == texts::kTitle) p.emplace_back("ForegroundColor", rgb(kBlue));
    if (row.tag != texts::kFiles) p.emplace_back("ListboxTop", Value::scalar(0));
    p.emplace_back("Position", box(row.position));
    if (row.entries != nullptr) p.emplace_back("String", data.get(row.entries));
    if (row.string != nullptr) p.emplace_back("String", Value::text(row.string));
    if (row.style != nullptr) p.emplace_back("Style", Value::text(row.style));
    p.emplace_back("Tag", Value::text(row.tag));
    if (row.tag == texts::kFileName) p.emplace_back("UserData", Value::text("[ ]"));
    if (row.value) p.emplace_back("Value", Value::scalar(*row.value));
    return p;
}

Handle buildDialog(World& world) {
    const matfile::Contents data =
        shell::loadCompanion(world, texts::kSaveLoadFig, texts::kDialogDataVariables);
    // Taken before the window exists, last property first as the call evaluates them: a file
    // without them leaves nothing behind, and the error names the last one missing.
    const Value& userData = data.get("mat2");
    const Value& fileName = data.get("mat1");
    const Value& colormap = data.get("mat0");
    const Handle window = world.graphics.figure({
        {"Units", Value::text("normalized")},
        {"Color", Value::row({0.8, 0.8, 0.8})},
        {"Colormap", colormap},
        {"FileName", fileName},
        {"PaperPosition", Value::row({18, 180, 576, 432})},
        {"PaperUnits", Value::text("points")},
        {"Position", Value::row({0.2265625, 0.3567708333333333, 0.5625, 0.4765625})},
        {"Tag", Value::text(texts::kDialogTag)},
        {"ToolBar", Value::text("none")},
        {"UserData", userData},
    });
    for (const ControlRow& row : kControls) {
        world.graphics.uicontrol(window, controlProperties(window, row, data));
    }
    return window;
}

void callSaveLoadFig(World& world, const Args& args) {
    const std::string startDirectory = currentDirectory();
    const Handle dialog = buildDialog(world);
    // The dialog just built is the one both actions act on, whichever others are open.
    saveLoad(world,
             {Value::text(startDirectory), Value::text(texts::kInitialize),
              args.input(0, "action")},
             dialog);
    saveLoad(world, {Value::text(""), Value::text(texts::kChangeDir)}, dialog);
}

}  // namespace

Handle saveLoadFig(World& world) { return buildDialog(world); }

FunctionEntry saveLoadFigEntry(World& world) {
    return shell::commandEntry(std::string(texts::kSaveLoadFig), 0, 1,
                               [&world](const Args&, int nargout) {
                                   const Handle window = buildDialog(world);
                                   return nargout > 0 ? Outputs{Value::scalar(window)}
                                                      : Outputs{};
                               });
}

FunctionEntry callSaveLoadFigEntry(World& world) {
    return commandEntry(texts::kCallSaveLoadFig, 1,
                        [&world](const Args& args) { callSaveLoadFig(world, args); });
}

}  // namespace qm::datafiles

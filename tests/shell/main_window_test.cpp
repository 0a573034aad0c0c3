/*
 * Opens the main window and compares its object tree with tables of expected controls, menus, axes
 * and texts. Children are collected by type in creation order, and several tests rely on that
 * order because tags alone are not unique. Larger values, such as the colormap and some positions,
 * are compared with the variables of quillmere.mat instead of being repeated here. The last tests
 * call quillmere without a prepared window, to check its returned handle and its refusal of
 * inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/matfile/matfile.h"
#include "support/app_fixture.h"

namespace qm {
namespace {

using graphics::Handle;
using graphics::ObjectType;
using testing::App;

// The main window's objects of one type, in creation order.
std::vector<Handle> childrenOfType(const graphics::Graphics& g, Handle parent, ObjectType type) {
    std::vector<Handle> found;
    // Goes one level deep: the texts inside an axes are found by passing that axes as the parent,
    // not the window.
    for (Handle h : g.object(parent).children()) {
        if (g.object(h).type() == type) found.push_back(h);
    }
    return found;
}

// Keeps a property that was never set (nullopt) apart from one set to an empty text (""), which a
// plain string read could not tell.
std::optional<std::string> stringProperty(const graphics::Object& o, const char* name) {
    if (!o.has(name)) return std::nullopt;
    return o.property(name).text();
}

// Loads the file anew on each call, from the directory the build passes in as QM_BIN_DIR; a
// missing file would fail the tests that use it.
matfile::Contents windowData() {
    return matfile::load(std::filesystem::path(QM_BIN_DIR) / "quillmere.mat");
}

// One expected control. Rows are matched by position and not by tag, since "Pushbutton_start"
// names two buttons.
struct ControlCase {
    const char* tag;
    const char* style;     // nullptr: a push button, created without a Style
    const char* string;    // nullptr: created without a String
    const char* callback;  // nullptr: no callback
};

// What the user sees and what each control runs, in creation order.
const std::vector<ControlCase> kControls = {
    {"Frame1", "frame", nullptr, nullptr},
    {"StaticText_simulation_status", "text", "Simulation Status", nullptr},
    {"StaticText_status_bar", "text", nullptr, nullptr},
    {"PopupMenu_populations", "popupmenu", "Population 1", "Switch_Populations"},
    {"StaticText_number_of_populations", "text", "Number of Populations", nullptr},
    {"EditText_number_of_populations", "edit", "1", "Change_Number_of_Populations"},
    {"EditText_maximum_time", "edit", nullptr, "Store_Parameters"},
    {"StaticText_maximum_time", "text", "Maximum Time", nullptr},
    {"EditText_number_of_time_steps", "edit", nullptr, "Store_Parameters"},
    {"StaticText_number_of_time_steps", "text", "Number of Time Steps", nullptr},
    {"StaticText_number_of_x_intervals", "text", "Number of Size intervals", nullptr},
    {"EditText_number_of_x_intervals", "edit", nullptr, "Store_Parameters"},
    {"StaticText_maximum_x", "text", "Maximum Size", nullptr},
    {"EditText_maximum_x", "edit", nullptr, "Store_Parameters"},
    {"EditText_uo", "edit", nullptr, "Store_Parameters"},
    {"StaticText_initial_population_density", "text", "Initial Population Density, u(x,0)",
     nullptr},
    {"StaticText_growth_rate", "text", "Growth Rate, g(x,P1)", nullptr},
    {"EditText_growth_rate", "edit", nullptr, "Store_Parameters"},
    {"EditText_morality_rate", "edit", nullptr, "Store_Parameters"},
    {"StaticText_morality_rate", "text", "Morality Rate, m(x,P1)", nullptr},
    {"StaticText_reproduction_rate", "text", "Reproduction Rate, b(x,P1)", nullptr},
    {"EditText_reproduction_rate", "edit", nullptr, "Store_Parameters"},
    {"EditText_inflow", "edit", nullptr, "Store_Parameters"},
    {"StaticText_inflow", "text", "Inflow Rate of Zero-Size Individuals, C(t)", nullptr},
    {"EditText_weighing_function", "edit", nullptr, "Store_Parameters"},
    {"StaticText_weighing_function", "text", "Weighing Function, w(x,y)", nullptr},
    {"EditText_Probability", "edit", nullptr, "Store_Parameters"},
    {"StaticText_Probability", "text", "Probability that Jth Population reproduce Ith population",
     nullptr},
    {"Pushbutton_start", nullptr, "Start", "Start_quillmere"},
    {"Pushbutton_continue", nullptr, "Continue", "Start_quillmere('Continue')"},
    {"Pushbutton_stop", nullptr, "Stop", "Stop_Simulation"},
    {"Pushbutton_start", nullptr, "Default", "Default"},
    {"Radiobutton_cont", "radiobutton", "Continuous", nullptr},
};

TEST(MainWindow, ControlsInCreationOrderWithTagsStylesTextsAndCallbacks) {
    App app;
    const auto controls = childrenOfType(app.graphics(), app.window(), ObjectType::Control);
    // An assertion, because the loop below indexes kControls by the same k and would read past its
    // end if the window had more controls.
    ASSERT_EQ(controls.size(), kControls.size());
    for (std::size_t k = 0; k < controls.size(); ++k) {
        const ControlCase& c = kControls[k];
        const graphics::Object& o = app.graphics().object(controls[k]);
        SCOPED_TRACE("control " + std::to_string(k + 1) + " " + c.tag);
        EXPECT_EQ(o.string("Tag"), c.tag);
        // The null pointer is turned into nullopt first; building a std::string from it would be
        // undefined behaviour.
        EXPECT_EQ(stringProperty(o, "Style"), c.style ? std::optional<std::string>(c.style)
                                                      : std::nullopt);
        EXPECT_EQ(stringProperty(o, "String"), c.string ? std::optional<std::string>(c.string)
                                                        : std::nullopt);
        EXPECT_EQ(stringProperty(o, "Callback"),
                  c.callback ? std::optional<std::string>(c.callback) : std::nullopt);
        EXPECT_EQ(o.string("Units"), "normalized");
        // Only the shape is tested for each control; the values of selected positions are compared
        // in the tests below.
        EXPECT_EQ(o.property("Position").numel(), 4u);
    }
}

TEST(MainWindow, EveryCallbackNamesAFunctionOfTheProgram) {
    App app;
    // Menus are added to the controls, since both run their commands through a Callback text.
    std::vector<Handle> actors = childrenOfType(app.graphics(), app.window(), ObjectType::Control);
    for (Handle menu : childrenOfType(app.graphics(), app.window(), ObjectType::Menu)) {
        actors.push_back(menu);
    }
    for (Handle h : actors) {
        const std::string callback = app.graphics().object(h).string("Callback");
        // Labels and the frame have no callback; the test relies on string() giving an empty text
        // for them.
        if (callback.empty()) continue;
        // Cuts the arguments off: "Start_quillmere('Continue')" becomes "Start_quillmere". Without
        // a bracket find() returns npos and substr() keeps the whole text, as with "Default".
        const std::string name = callback.substr(0, callback.find('('));
        EXPECT_NE(app.world().program.find(name), nullptr) << callback;
    }
}

TEST(MainWindow, InitialValuesHandedToTheOtherCommands) {
    App app;
    EXPECT_EQ(app.text("EditText_number_of_populations"), "1");
    EXPECT_EQ(app.value("PopupMenu_populations"), 1);
    EXPECT_EQ(app.value("Radiobutton_cont"), 0);
    // These controls were created without a String, and reading their text must still give an
    // empty one instead of failing.
    for (const char* tag : {"EditText_maximum_time", "EditText_number_of_time_steps",
                            "EditText_maximum_x", "EditText_number_of_x_intervals", "EditText_uo",
                            "EditText_Probability", "StaticText_status_bar"}) {
        EXPECT_EQ(app.text(tag), "") << tag;
    }
    // The state is the file's mat2, whole.
    EXPECT_EQ(app.param(), windowData().get("mat2"));
    // Spelled out, because the comparison with the file would also pass if the file itself held
    // another status.
    EXPECT_EQ(app.param().cellAt(1).text(), "IDLE");
}

// Ties variables of the data file to the properties that receive them, so two variables swapped
// while building the window are noticed even when their shapes agree.
TEST(MainWindow, WindowDataGoesToItsProperties) {
    App app;
    const matfile::Contents data = windowData();
    auto& g = app.graphics();
    EXPECT_EQ(g.get(app.window(), "Colormap"), data.get("mat0"));
    EXPECT_EQ(g.get(app.window(), "FileName"), data.get("mat1"));
    EXPECT_EQ(g.get(app.control("Frame1"), "Position"), data.get("mat3"));
    EXPECT_EQ(g.get(app.control("Pushbutton_continue"), "Position"), data.get("mat10"));
    const auto starts = app.findAll("Pushbutton_start");
    // Needed before starts[1] is read. The first match is Start and the second Default, each with
    // its own position variable.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(g.get(starts[0], "Position"), data.get("mat9"));
    EXPECT_EQ(g.get(starts[1], "Position"), data.get("mat15"));
    EXPECT_EQ(g.get(app.control("Axes_population_density"), "ColorOrder"), data.get("mat12"));
    EXPECT_EQ(g.get(app.control("Axes_population_moment"), "ColorOrder"), data.get("mat14"));
    // The ZLabel property holds the handle of a text object as a number, so the label's position
    // takes two steps: read the handle, then ask that object.
    const Handle zLabel = g.get(app.control("Axes_population_density"), "ZLabel").scalarValue();
    EXPECT_EQ(g.get(zLabel, "Position"), data.get("mat13"));
}

TEST(MainWindow, WindowPropertiesColoursAndFonts) {
    App app;
    auto& g = app.graphics();
    EXPECT_EQ(g.get(app.window(), "Position"), Value::row({135, 56, 791, 648}));
    EXPECT_EQ(g.get(app.window(), "Tag").text(), "Fig_multiple_population");
    EXPECT_EQ(g.get(app.window(), "ToolBar").text(), "none");
    EXPECT_EQ(g.get(app.control("Pushbutton_stop"), "Position"),
              Value::row({0.8496, 0.0664, 0.0976, 0.0448}));

    struct Look {
        const char* tag;
        std::vector<double> background;
        // Zero is a marker, not a size: it makes the loop demand that neither FontSize nor
        // FontUnits is set.
        double fontSize;  // 0: no font set
        bool bold;
    };
    // Kept as a quotient, about 0.502, because the colours are compared without a tolerance and a
    // rounded decimal would not match.
    const double y = 128.0 / 255;
    const std::vector<Look> looks = {
        {"Frame1", {0, 0, y}, 0, false},
        {"StaticText_simulation_status", {1, 1, y}, 0.313725, true},
        {"StaticText_status_bar", {1, 1, 1}, 0, false},
        {"PopupMenu_populations", {212.0 / 255, 208.0 / 255, 200.0 / 255}, 0.416667, true},
        {"EditText_maximum_time", {1, 1, 1}, 0.367816, false},
        {"StaticText_maximum_time", {1, 1, y}, 0.313725, false},
        {"EditText_inflow", {1, 1, 1}, 0, false},
        {"Pushbutton_stop", {212.0 / 255, 208.0 / 255, 200.0 / 255}, 0.367816, true},
        {"Radiobutton_cont", {1, 1, y}, 0, false},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.tag);
        const graphics::Object& o = g.object(app.control(look.tag));
        EXPECT_EQ(o.property("BackgroundColor"), Value::row(look.background));
        // Size and units must come together, since a size such as 0.313725 is meant as a
        // normalized one and makes no sense in other units.
        EXPECT_EQ(o.has("FontSize"), look.fontSize != 0);
        EXPECT_EQ(o.has("FontUnits"), look.fontSize != 0);
        if (look.fontSize != 0) {
            EXPECT_EQ(o.number("FontSize"), look.fontSize);
            EXPECT_EQ(o.string("FontUnits"), "normalized");
        }
        // Compares two truth values, so a weight that is missing or anything other than "bold"
        // counts as not bold.
        EXPECT_EQ(o.string("FontWeight") == "bold", look.bold);
    }
}

TEST(MainWindow, TwoMenusSaveAndLoad) {
    App app;
    const auto menus = childrenOfType(app.graphics(), app.window(), ObjectType::Menu);
    ASSERT_EQ(menus.size(), 2u);
    // Creation order again: Save is first. Both menus call the same function and differ in the
    // argument inside the callback text.
    const graphics::Object& save = app.graphics().object(menus[0]);
    const graphics::Object& load = app.graphics().object(menus[1]);
    EXPECT_EQ(save.string("Tag"), "uimenu1");
    EXPECT_EQ(save.string("Label"), "&Save");
    EXPECT_EQ(save.string("Callback"), "Call_SaveLoad_Fig('SAVE')");
    EXPECT_EQ(load.string("Tag"), "uimenu2");
    EXPECT_EQ(load.string("Label"), "&Load");
    EXPECT_EQ(load.string("Callback"), "Call_SaveLoad_Fig('LOAD')");
}

TEST(MainWindow, TwoAxesWithTheirFourHiddenTexts) {
    App app;
    auto& g = app.graphics();
    const auto axes = childrenOfType(g, app.window(), ObjectType::Axes);
    ASSERT_EQ(axes.size(), 2u);
    struct Text {
        const char* role;
        const char* tag;
    };
    // Listed in creation order, which runs against the numbers in the tags: XLabel comes first as
    // Text4 and Title last as Text1. The indices 0, 2 and 3 used below therefore mean XLabel,
    // ZLabel and Title.
    const std::vector<Text> roles = {{"XLabel", "Axes1Text4"},
                                     {"YLabel", "Axes1Text3"},
                                     {"ZLabel", "Axes1Text2"},
                                     {"Title", "Axes1Text1"}};
    const std::vector<std::string> titles = {"Population 1:  Population Density",
                                             "Population 1:  Total Population"};
    const std::vector<std::string> tags = {"Axes_population_density", "Axes_population_moment"};
    for (std::size_t a = 0; a < axes.size(); ++a) {
        SCOPED_TRACE(tags[a]);
        EXPECT_EQ(g.object(axes[a]).string("Tag"), tags[a]);
        const auto texts = childrenOfType(g, axes[a], ObjectType::Text);
        // Guards the fixed indices into `texts` that follow.
        ASSERT_EQ(texts.size(), 4u);
        for (std::size_t k = 0; k < roles.size(); ++k) {
            // The axes' property must hold the handle of that very child, not of another text with
            // the same tag; both axes use the same four tags.
            EXPECT_EQ(g.get(axes[a], roles[k].role).scalarValue(), texts[k]) << roles[k].role;
            EXPECT_EQ(g.object(texts[k]).string("Tag"), roles[k].tag);
            EXPECT_EQ(g.object(texts[k]).string("HandleVisibility"), "off");
        }
        EXPECT_EQ(g.object(texts[3]).string("String"), titles[a]);
        EXPECT_EQ(g.object(texts[3]).property("Color"), Value::row({0, 0, 1}));
        EXPECT_EQ(g.object(texts[3]).string("Units"), "normalized");
        EXPECT_EQ(g.object(texts[0]).property("Color"), Value::row({0, 0, 0}));
        EXPECT_EQ(g.object(texts[2]).string("Visible"), "off");
    }
    // Hidden from Tag lookups, from the root and from the window alike.
    for (const Text& t : roles) {
        // Handle 0 is the root. The texts exist and were reached above through their axes, so an
        // empty result here comes from HandleVisibility "off" and not from a missing object.
        EXPECT_TRUE(g.findobj(0, "Tag", Value::text(t.tag)).empty()) << t.tag;
        EXPECT_TRUE(app.findAll(t.tag).empty()) << t.tag;
    }
}

TEST(MainWindow, AxesSitBetweenControl31AndControl32) {
    App app;
    const auto& children = app.graphics().object(app.window()).children();
    std::vector<ObjectType> order;
    for (Handle h : children) order.push_back(app.graphics().object(h).type());
    const auto firstAxes = std::find(order.begin(), order.end(), ObjectType::Axes);
    // If no axes were found, the first count would take in the whole list and the second would be
    // 0, a misleading message.
    ASSERT_NE(firstAxes, order.end());
    // With the 33 controls of kControls, 31 before and 2 after put the axes between Stop and
    // Default.
    EXPECT_EQ(std::count(order.begin(), firstAxes, ObjectType::Control), 31);
    EXPECT_EQ(std::count(firstAxes, order.end(), ObjectType::Control), 2);
}

TEST(MainWindow, PushbuttonStartTagsBothStartAndDefault) {
    App app;
    // The search must give the same order from the root and from the window: code that takes the
    // second match as Default depends on it.
    for (Handle start : {Handle{0}, app.window()}) {
        const auto found = app.graphics().findobj(start, "Tag", Value::text("Pushbutton_start"));
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(app.graphics().get(found[0], "String").text(), "Start");
        EXPECT_EQ(app.graphics().get(found[1], "String").text(), "Default");
    }
}

TEST(MainWindow, ReturnsTheWindowHandleOnlyWhenAsked) {
    // Starts without a window so that the call below creates the first figure, whose handle is
    // then 1.
    App app(App::Start::WithoutWindow);
    const Outputs one = app.call("quillmere", {}, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].scalarValue(), 1);
    // Asking for no output gives an empty list, but the call still builds a window. It does not
    // reuse the first one, hence the two figures below.
    EXPECT_TRUE(app.call("quillmere", {}, 0).empty());
    EXPECT_EQ(app.graphics().figures().size(), 2u);
}

TEST(MainWindow, AnInputIsRefusedBeforeAnythingIsBuilt) {
    App app(App::Start::WithoutWindow);
    try {
        app.call("quillmere", {Value::text("extra")}, 1);
        FAIL() << "quillmere accepted an input";
    } catch (const RuntimeError& e) {
        // what() is a C string and so is the literal; EXPECT_EQ would compare their addresses,
        // while EXPECT_STREQ compares the characters.
        EXPECT_STREQ(e.what(),
                     "Run-time Error: File: quillmere Line: 1 Column: 1 The function "
                     "\"quillmere\" was called with more than the declared number of inputs "
                     "(0).");
    }
    // No figure exists after the refusal, so the inputs are counted before the window is created.
    EXPECT_TRUE(app.graphics().figures().empty());
}

}  // namespace
}  // namespace qm

// A companion window-data file that lacks a variable: the build stops at that variable's first
// use, with a RuntimeError naming it, and leaves on screen what was built before.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/matfile/matfile.h"
#include "support/app_fixture.h"
#include "support/temp_folder.h"
#include "support/window_data.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using graphics::Handle;
using graphics::ObjectType;
using testing::App;
using testing::TempFolder;
using testing::writeWindowDataWithout;

// What a build left on screen, as counts. The cases below fill it by position, so the field order
// matters: {1, 2, 31, 1, 4} means one window, two menus, 31 controls and one axes holding four
// texts.
struct Built {
    std::size_t windows = 0;
    std::size_t menus = 0;
    std::size_t controls = 0;
    std::size_t axes = 0;
    std::size_t texts = 0;  // of all axes together
};

// Counts from the live object tree, so it works just as well on a half-built window. Only the
// first figure's direct children are sorted by type; further figures show up in the window count
// alone.
Built census(const graphics::Graphics& g) {
    Built b;
    const auto figures = g.figures();
    b.windows = figures.size();
    // Without a figure the other counts stay 0, and front() on an empty list would be undefined.
    if (figures.empty()) return b;
    for (Handle h : g.object(figures.front()).children()) {
        switch (g.object(h).type()) {
            case ObjectType::Menu: ++b.menus; break;
            case ObjectType::Control: ++b.controls; break;
            case ObjectType::Axes:
                ++b.axes;
                // Each child of the axes counts as a text, whatever its type, and the sum runs
                // over all axes.
                b.texts += g.object(h).children().size();
                break;
            default: break;
        }
    }
    return b;
}

TEST(WindowData, AMissingVariableFailsAtItsFirstUseAndKeepsWhatWasBuilt) {
    struct Case {
        const char* missing;
        Built built;
    };
    // The rows follow the progress of the build, so no count falls from one row to the next.
    // Without mat13 the first axes has two texts; without mat14 the same axes has four; without
    // mat15 a second axes exists and the two hold eight together. The first three rows fail before
    // any window exists.
    const std::vector<Case> cases = {
        {"mat2", {0, 0, 0, 0, 0}},
        {"mat1", {0, 0, 0, 0, 0}},
        {"mat0", {0, 0, 0, 0, 0}},
        {"mat3", {1, 2, 0, 0, 0}},
        {"mat9", {1, 2, 28, 0, 0}},
        {"mat10", {1, 2, 29, 0, 0}},
        {"mat12", {1, 2, 31, 0, 0}},
        {"mat13", {1, 2, 31, 1, 2}},
        {"mat14", {1, 2, 31, 1, 4}},
        {"mat15", {1, 2, 31, 2, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        // Entering the folder makes it the working directory, where the incomplete file is found
        // ahead of the complete one in the program folder. Each case gets its own folder.
        TempFolder folder(std::string("shell_") + c.missing, TempFolder::Enter::Yes);
        writeWindowDataWithout(folder.path(), c.missing);
        // Started without a window because the constructor would otherwise make the same call
        // itself, and its exception would escape the try below.
        App app(App::Start::WithoutWindow);
        try {
            app.call("quillmere", {}, 1);
            ADD_FAILURE() << "built without " << c.missing;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.missing), std::string::npos) << e.what();
        }
        // The app outlives the exception, so its graphics still hold what was built up to the
        // failure.
        const Built b = census(app.graphics());
        EXPECT_EQ(b.windows, c.built.windows);
        EXPECT_EQ(b.menus, c.built.menus);
        EXPECT_EQ(b.controls, c.built.controls);
        EXPECT_EQ(b.axes, c.built.axes);
        EXPECT_EQ(b.texts, c.built.texts);
    }
}

TEST(WindowData, TheWorkingDirectoryComesBeforeTheProgramFolder) {
    TempFolder folder("shell_override", TempFolder::Enter::Yes);
    const matfile::Contents full = matfile::load(fs::path(QM_BIN_DIR) / "quillmere.mat");
    std::vector<matfile::Variable> variables = full.variables();
    for (auto& v : variables) {
        if (v.first == "mat1") v.second = Value::text("from the working directory");
    }
    // The relative name puts the changed copy in the entered folder. It has to be there before App
    // is constructed, since the constructor builds the window and reads the data.
    matfile::save("quillmere.mat", variables);
    App app;
    EXPECT_EQ(app.graphics().get(app.window(), "FileName").text(), "from the working directory");
}

TEST(WindowData, NoFileAnywhereFailsBeforeAnyWindow) {
    TempFolder folder("shell_nofile", TempFolder::Enter::Yes);
    App app(App::Start::WithoutWindow);
    // Replaces the folder that the constructor set, so both places searched are now the same empty
    // folder.
    app.world().programDir = folder.path();
    EXPECT_THROW(app.call("quillmere", {}, 1), RuntimeError);
    EXPECT_TRUE(app.graphics().figures().empty());
}

TEST(WindowData, GeneratedFilesHoldWhatTheWindowsNeed) {
    const matfile::Contents main = matfile::load(fs::path(QM_BIN_DIR) / "quillmere.mat");
    // Colour tables: one colour per row, three components, each from 0 to 1. A NaN fails the range
    // check too, as both comparisons are false for it.
    for (const char* name : {"mat0", "mat12", "mat14"}) {
        const Value& colours = main.get(name);
        EXPECT_EQ(colours.cols(), 3u) << name;
        EXPECT_GT(colours.rows(), 0u) << name;
        for (double c : colours.numbers()) {
            EXPECT_TRUE(c >= 0 && c <= 1) << name;
        }
    }
    EXPECT_EQ(main.get("mat0").rows(), 64u);
    EXPECT_TRUE(main.get("mat1").isChar());
    for (const char* name : {"mat3", "mat9", "mat10", "mat15"}) {
        EXPECT_EQ(main.get(name).numel(), 4u) << name;
    }
    EXPECT_EQ(main.get("mat13").numel(), 3u);

    const Value& state = main.get("mat2");
    // These two stop the test at once, because the element reads below rely on a cell of four.
    ASSERT_TRUE(state.isCell());
    ASSERT_EQ(state.numel(), 4u);
    EXPECT_EQ(state.cellAt(1).text(), "IDLE");
    // The type is checked along with emptiness, since an empty text or cell would also count as
    // empty.
    EXPECT_TRUE(state.cellAt(2).isDouble() && state.cellAt(2).isEmpty());
    const Value& records = state.cellAt(3);
    ASSERT_TRUE(records.isStruct());
    EXPECT_EQ(records.numel(), 1u);
    // The names are compared as a list, so their order counts as well.
    EXPECT_EQ(records.fieldNames(),
              (std::vector<std::string>{"uo", "g", "m", "b", "c", "w", "gam"}));
    for (const Value& field : records.fieldsOf(1)) EXPECT_TRUE(field.isEmpty());
    EXPECT_TRUE(state.cellAt(4).isEmpty());

    const matfile::Contents dialog = matfile::load(fs::path(QM_BIN_DIR) / "SaveLoad_Fig.mat");
    EXPECT_EQ(dialog.get("mat0").cols(), 3u);
    EXPECT_TRUE(dialog.get("mat1").isChar());
    EXPECT_TRUE(dialog.has("mat2"));
    EXPECT_GE(dialog.get("mat3").texts().size(), 6u);
    EXPECT_EQ(dialog.get("mat4").texts(), std::vector<std::string>{"."});
}

// The buttons lie beside Stop without overlapping one another, and the navy frame lies behind
// every control of the panel.
TEST(WindowData, ButtonsBesideStopAndTheFrameBehindThePanel) {
    App app;
    auto& g = app.graphics();
    struct Box {
        double left, bottom, width, height;
        double right() const { return left + width; }
        double top() const { return bottom + height; }
    };
    auto boxOf = [&](Handle h) {
        const Value p = g.get(h, "Position");
        return Box{p.number(1), p.number(2), p.number(3), p.number(4)};
    };
    // Two controls share this tag, so control() would report a failure here. The size check guards
    // starts[1].
    const auto starts = app.findAll("Pushbutton_start");
    ASSERT_EQ(starts.size(), 2u);
    const std::vector<Box> buttons = {boxOf(starts[0]), boxOf(app.control("Pushbutton_continue")),
                                      boxOf(app.control("Pushbutton_stop")), boxOf(starts[1])};
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // Starting at i + 1 takes each pair once and never compares a button with itself: six
        // pairs for four buttons.
        for (std::size_t j = i + 1; j < buttons.size(); ++j) {
            const Box& a = buttons[i];
            const Box& b = buttons[j];
            // Two boxes are apart when one ends before the other begins on at least one axis.
            // Shared edges are allowed: a right edge at 30 and a left edge at 30 pass, while a
            // left edge at 29 needs vertical separation.
            const bool apart = a.right() <= b.left || b.right() <= a.left ||
                               a.top() <= b.bottom || b.top() <= a.bottom;
            EXPECT_TRUE(apart) << "buttons " << i << " and " << j << " overlap";
        }
    }
    const Box frame = boxOf(app.control("Frame1"));
    const auto controls = g.object(app.window()).children();
    for (Handle h : controls) {
        // Menus and axes are skipped, as is the frame itself, which would be compared with its own
        // box.
        if (g.object(h).type() != ObjectType::Control || h == app.control("Frame1")) continue;
        const Box b = boxOf(h);
        EXPECT_TRUE(b.left >= frame.left && b.right() <= frame.right() &&
                    b.bottom >= frame.bottom && b.top() <= frame.top())
            << g.object(h).string("Tag") << " lies outside the frame";
    }
}

}  // namespace
}  // namespace qm

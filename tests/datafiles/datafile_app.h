// The whole program in a fresh temporary working directory, with helpers for the file dialog:
// opening it from the menus as the user does, its controls, and the user's actions on them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/app_fixture.h"
#include "support/temp_folder.h"

namespace qm::datafiles::testing {

using graphics::Handle;

inline const std::vector<std::string> kFields = {"uo", "g", "m", "b", "c", "w", "gam"};
inline const std::vector<std::string> kGridTags = {
    "EditText_maximum_time", "EditText_number_of_time_steps", "EditText_maximum_x",
    "EditText_number_of_x_intervals"};
inline const std::vector<std::string> kRecordTags = {
    "EditText_uo",     "EditText_growth_rate",       "EditText_morality_rate",
    "EditText_reproduction_rate", "EditText_inflow", "EditText_weighing_function",
    "EditText_Probability"};

// n records whose field f of record i holds "<f><i>", so that every text tells its origin.
inline Value namedRecords(std::size_t n) {
    Value r = Value::structArray(kFields, 1, n);
    for (std::size_t i = 1; i <= n; ++i) {
        for (const std::string& f : kFields) r.setField(i, f, Value::text(f + std::to_string(i)));
    }
    return r;
}

inline void touch(const std::filesystem::path& file, const std::string& content = "x") {
    std::ofstream(file) << content;
}

// The main window byte for byte: every object in it, its drawings included, with every property
// as set, in the order of the tree; and the current figure.
struct WholeWindow {
    std::vector<std::pair<Handle, std::vector<std::pair<std::string, Value>>>> objects;
    Handle currentFigure = 0;

    static WholeWindow of(qm::testing::App& app) {
        WholeWindow w;
        const graphics::Graphics& g = app.graphics();
        std::vector<Handle> pending = {app.window()};
        while (!pending.empty()) {
            const Handle h = pending.back();
            pending.pop_back();
            w.objects.emplace_back(h, g.object(h).properties());
            for (Handle child : g.object(h).children()) pending.push_back(child);
        }
        w.currentFigure = g.gcf();
        return w;
    }
    friend bool operator==(const WholeWindow&, const WholeWindow&) = default;
};

// A window with two populations whose results are drawn, the second selected.
inline void windowShowingResults(qm::testing::App& app) {
    app.type("EditText_number_of_populations", "2");
    app.call("Default");
    app.type("EditText_number_of_time_steps", "12");
    app.type("EditText_number_of_x_intervals", "10");
    app.call("Start_quillmere");
    app.select("PopupMenu_populations", 2);
}

class DataFileTest : public ::testing::Test {
protected:
    // The working directory of the test: the start directory of every dialog it opens.
    std::filesystem::path home() const { return std::filesystem::canonical(folder.path()); }
    graphics::Graphics& g() { return app.graphics(); }

    // Every open file dialog, in creation order.
    std::vector<Handle> dialogs() { return g().findobj(0, "Tag", Value::text("Fig_saveload")); }

    // Chooses "&Save" (uimenu1) or "&Load" (uimenu2) and returns the dialog it opened.
    Handle open(const char* menu) {
        const std::vector<Handle> before = dialogs();
        app.press(menu);
        for (Handle d : dialogs()) {
            if (std::find(before.begin(), before.end(), d) == before.end()) return d;
        }
        ADD_FAILURE() << menu << " opened no file dialog; output:\n" << app.output();
        return 0;
    }
    Handle openForSaving() { return open("uimenu1"); }
    Handle openForLoading() { return open("uimenu2"); }

    Handle part(Handle dialog, const char* tag) {
        const std::vector<Handle> found = g().findobj(dialog, "Tag", Value::text(tag));
        EXPECT_EQ(found.size(), 1u) << tag;
        return found.empty() ? 0 : found.front();
    }
    Value get(Handle dialog, const char* tag, const char* property) {
        return g().get(part(dialog, tag), property);
    }
    std::string text(Handle dialog, const char* tag) {
        return get(dialog, tag, "String").text();
    }
    std::vector<std::string> entries(Handle dialog, const char* tag) {
        const Value v = get(dialog, tag, "String");
        return v.isEmpty() ? std::vector<std::string>{} : v.texts();
    }
    Value datadir(Handle dialog) { return g().get(dialog, "UserData"); }

    // The user's actions: a property set as the user sets it, then the control's callback.
    void pick(Handle dialog, const char* tag, double index) {
        g().setFromUser(part(dialog, tag), "Value", Value::scalar(index));
        g().dispatchCallback(part(dialog, tag));
    }
    void type(Handle dialog, const char* tag, const std::string& typed) {
        const Handle field = part(dialog, tag);
        g().setFromUser(field, "String", Value::text(typed));
        if (!g().object(field).string("Callback").empty()) g().dispatchCallback(field);
    }
    void pressOk(Handle dialog) { g().dispatchCallback(part(dialog, "Pushbutton_ok")); }

    // Saves or loads `file` through a dialog, typed as the user types it.
    void saveThroughDialog(const std::filesystem::path& file) {
        const Handle d = openForSaving();
        type(d, "EditText_curdir", file.parent_path().string());
        type(d, "EditText_file", file.filename().string());
        pressOk(d);
    }
    void loadThroughDialog(const std::filesystem::path& file) {
        const Handle d = openForLoading();
        type(d, "EditText_curdir", file.parent_path().string());
        type(d, "EditText_file", file.filename().string());
        pressOk(d);
    }

    qm::testing::TempFolder folder{"datafiles", qm::testing::TempFolder::Enter::Yes};
    qm::testing::App app;
};

}  // namespace qm::datafiles::testing

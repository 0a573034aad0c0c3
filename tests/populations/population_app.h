// The whole program with helpers for the population commands: window states made to measure,
// the records, the population menu, the record edit fields and the dialogs opened by an action.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/app_fixture.h"

namespace qm::populations::testing {

inline const std::vector<std::string> kFields = {"uo", "g", "m", "b", "c", "w", "gam"};
inline const std::vector<std::string> kEditTags = {
    "EditText_uo",     "EditText_growth_rate",       "EditText_morality_rate",
    "EditText_reproduction_rate", "EditText_inflow", "EditText_weighing_function",
    "EditText_Probability"};
inline const char* const kCount = "EditText_number_of_populations";
inline const char* const kMenu = "PopupMenu_populations";

// n records whose field f of record i holds "<f><i>" (u o 1, g1, ...), so that every text
// tells where it came from.
inline Value namedRecords(std::size_t n) {
    Value r = Value::structArray(kFields, 1, n);
    for (std::size_t i = 1; i <= n; ++i) {
        for (const std::string& f : kFields) r.setField(i, f, Value::text(f + std::to_string(i)));
    }
    return r;
}

inline Value windowState(Value records, Value results = Value::empty()) {
    return Value::cellRow({Value::text("IDLE"), Value::row({1.5, 150, 1, 100}), std::move(records),
                           std::move(results)});
}

struct Dialog {
    std::string message;
    bool red = false;
};

// One main window, built afresh for each case.
class PopulationWindow {
public:
    graphics::Graphics& g() { return app.graphics(); }

    Value records() { return app.param().cellAt(3); }
    std::vector<std::string> menuEntries() {
        return g().object(app.control(kMenu)).stringEntries();
    }
    double selection() { return app.value(kMenu); }
    // The three rate labels, growth first.
    std::vector<std::string> labels() {
        return {app.text("StaticText_growth_rate"), app.text("StaticText_morality_rate"),
                app.text("StaticText_reproduction_rate")};
    }
    std::vector<std::string> fieldTexts() {
        std::vector<std::string> texts;
        for (const std::string& tag : kEditTags) texts.push_back(app.text(tag));
        return texts;
    }

    // Sets a control's String as code does: no callback.
    void setString(const std::string& tag, const std::string& text) {
        g().set(app.control(tag), "String", Value::text(text));
    }
    void setSelection(double k) { g().set(app.control(kMenu), "Value", Value::scalar(k)); }

    // The dialogs that `action` opened, with their message and whether they are red.
    template <typename Action>
    std::vector<Dialog> dialogsOpenedBy(Action action) {
        const std::vector<graphics::Handle> before = g().figures();
        action();
        std::vector<Dialog> opened;
        for (graphics::Handle f : g().figures()) {
            if (std::find(before.begin(), before.end(), f) != before.end()) continue;
            const auto box = g().findobj(f, "Tag", Value::text("MessageBox"));
            Dialog d;
            d.message = box.empty() ? std::string() : g().get(box.front(), "String").text();
            d.red = g().get(f, "Color") == Value::row({1, 0, 0});
            opened.push_back(d);
        }
        return opened;
    }

    // A state of `before` named records, a menu of as many entries with `selected` chosen, and
    // record fields showing texts of their own.
    void prepare(std::size_t before, double selected, Value results = Value::empty()) {
        app.setParam(windowState(namedRecords(before), std::move(results)));
        std::vector<std::string> entries;
        for (std::size_t i = 1; i <= before; ++i) {
            entries.push_back("Population " + std::to_string(i));
        }
        g().set(app.control(kMenu), "String", Value::textCell(entries));
        setSelection(selected);
        for (const std::string& tag : kEditTags) setString(tag, "shown " + tag);
    }

    qm::testing::App app;
};

}  // namespace qm::populations::testing

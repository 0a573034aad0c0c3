// The messages that a user meets in the main window name what the user sees there: a field by
// its label, the population menu, a population by its number, the main window's state. None
// names a Tag or one of the program's variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "datafiles/datafile_texts.h"
#include "engine/engine_texts.h"
#include "params/entry_texts.h"
#include "populations/population_texts.h"
#include "shell/labels.h"
#include "support/app_fixture.h"

namespace qm {
namespace {

using graphics::Handle;
using testing::App;

// Words a message must never hold: Tag prefixes, and the names of the program's variables and
// record fields.
const std::regex kInternalWord(
    "EditText_|PopupMenu_|StaticText_|Radiobutton_|Pushbutton_|Fig_|Axes_|Listbox_|\\bTag\\b|"
    "\\b(param|pop_param|Ptotal|Pvar|w_has_x|var_order|tmax|tsteps|xmax|xintv|num_pop|"
    "uo|gam)\\b|'[ugmbcw]'");

// The messages of the error dialogs that `action` opened.
std::vector<std::string> dialogsOpenedBy(App& app, const std::function<void()>& action) {
    graphics::Graphics& g = app.graphics();
    const std::vector<Handle> before = g.figures();
    action();
    std::vector<std::string> messages;
    for (Handle f : g.figures()) {
        if (std::find(before.begin(), before.end(), f) != before.end()) continue;
        for (Handle box : g.findobj(f, "Tag", Value::text("MessageBox"))) {
            messages.push_back(g.get(box, "String").text());
        }
    }
    return messages;
}

// The button with this label: Start and Default share their Tag.
Handle button(App& app, std::string_view label) {
    for (Handle h : app.findAll("Pushbutton_start")) {
        if (app.graphics().get(h, "String").text() == label) return h;
    }
    ADD_FAILURE() << "no button " << label;
    return 0;
}

// The main window with the default parameter set for `populations` populations.
void defaults(App& app, int populations) {
    app.type("EditText_number_of_populations", std::to_string(populations));
    app.press(button(app, shell::labels::kDefault));
}

// Sets a field's text as the user leaves it, without its callback (a text that the field's own
// check refused stays in the field).
void leave(App& app, std::string_view tag, std::string_view text) {
    app.graphics().setFromUser(app.control(tag), "String", Value::text(text));
}

struct MessageCase {
    std::string what;
    std::function<void(App&)> prepare;  // before the action
    std::function<void(App&)> action;   // what the user does last
    std::string names;                  // the words the message must hold
};

std::vector<MessageCase> cases() {
    namespace labels = shell::labels;
    const auto start = [](App& app) { app.press(button(app, labels::kStart)); };
    std::vector<MessageCase> all;
    // Each grid field left without a number stops the run with its label.
    const std::pair<const char*, std::string_view> grid[] = {
        {"EditText_maximum_time", labels::kMaximumTime},
        {"EditText_number_of_time_steps", labels::kNumberOfTimeSteps},
        {"EditText_maximum_x", labels::kMaximumSize},
        {"EditText_number_of_x_intervals", labels::kNumberOfSizeIntervals},
    };
    for (const auto& [tag, label] : grid) {
        const std::string field = "field \"" + std::string(label) + "\"";
        all.push_back({std::string("no number in ") + tag,
                       [tag](App& app) {
                           defaults(app, 1);
                           leave(app, tag, "abc");
                       },
                       start, "The " + field + " gives no number"});
        // Two numbers pass the field's own check but cannot be stored as one.
        all.push_back({std::string("two numbers in ") + tag, [](App& app) { defaults(app, 1); },
                       [tag](App& app) { app.type(tag, "1 2"); },
                       "the " + field + " takes one number, not 2."});
    }
    const std::string count = "field \"Number of Populations\"";
    all.push_back({"too many populations", {},
                   [](App& app) { app.type("EditText_number_of_populations", "1001"); },
                   "Too many populations: the " + count + " allows at most 1000."});
    all.push_back({"two counts", {},
                   [](App& app) { app.type("EditText_number_of_populations", "1 5"); },
                   "The " + count + " must hold one number."});
    all.push_back({"a count that is no whole number", {},
                   [](App& app) { app.type("EditText_number_of_populations", "2.5"); },
                   "the " + count + " holds 2.5"});
    all.push_back({"Default with too many populations", {},
                   [](App& app) {
                       leave(app, "EditText_number_of_populations", "5000");
                       app.press(button(app, labels::kDefault));
                   },
                   "the " + count + " allows at most 1000, and it holds 5000."});
    all.push_back({"more populations than settings",
                   [](App& app) {
                       defaults(app, 2);
                       leave(app, "EditText_number_of_populations", "3");
                   },
                   start,
                   "the " + count + " asks for 3 populations, and the main window's state "
                                    "holds the settings of 2."});
    all.push_back({"a probability row of the wrong length",
                   [](App& app) {
                       defaults(app, 2);
                       app.type("EditText_Probability", "0.1 0.2 0.3");
                   },
                   start,
                   "The field \"" + std::string(labels::kProbability) +
                       "\" of population 1 gives 3 numbers"});
    all.push_back({"a rate of two numbers",
                   [](App& app) {
                       defaults(app, 1);
                       app.type("EditText_growth_rate", "[1 2]*x");
                   },
                   start, "The field \"Growth Rate\" of population 1 gives a 1x2"});
    all.push_back({"a selection beyond the populations",
                   [](App& app) { defaults(app, 2); },
                   [](App& app) {
                       Value state = app.param();
                       Value records = state.cellAt(3);
                       records.resizeRow(1);
                       state.setCell(3, records);
                       app.setParam(state);
                       app.select("PopupMenu_populations", 2);
                   },
                   "population 2 is selected in the population menu, and the main window's "
                   "state holds the settings of 1 population."});
    all.push_back({"a malformed state",
                   [](App& app) {
                       Value state = app.param();
                       state.setCell(3, Value::cellRow({Value::scalar(1)}));
                       app.setParam(state);
                   },
                   [](App& app) { app.select("PopupMenu_populations", 1); },
                   "The main window's state holds a 1x1 cell array where the settings of the "
                   "populations belong."});
    all.push_back({"Continue on another size grid",
                   [](App& app) {
                       defaults(app, 1);
                       app.press(button(app, labels::kStart));
                       app.type("EditText_number_of_x_intervals", "50");
                   },
                   [](App& app) { app.press("Pushbutton_continue"); },
                   "the saved results have 101 size points, and the field \"Maximum Size\" and "
                   "the field \"Number of Size intervals\" now give 51."});
    return all;
}

TEST(UserMessages, NameWhatTheUserSeesAndNoInternalName) {
    for (const MessageCase& c : cases()) {
        SCOPED_TRACE(c.what);
        App app;
        if (c.prepare) c.prepare(app);
        const std::vector<std::string> messages = dialogsOpenedBy(app, [&] { c.action(app); });
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find(c.names), std::string::npos) << messages[0];
        EXPECT_FALSE(std::regex_search(messages[0], kInternalWord)) << messages[0];
    }
}

// Every control that a command looks up by its Tag has words of its own, which a message about
// a missing control uses in place of the Tag.
TEST(UserMessages, EveryControlLookedUpHasUserWords) {
    std::vector<std::string_view> tags = {
        engine::texts::kMainWindow,    engine::texts::kPopulations,
        engine::texts::kNumberOfPopulations, engine::texts::kMaximumTime,
        engine::texts::kNumberOfTimeSteps,   engine::texts::kMaximumX,
        engine::texts::kNumberOfXIntervals,  engine::texts::kStatusBar,
        engine::texts::kAxesDensity,   engine::texts::kAxesMoment,
        engine::texts::kContinuous,    populations::texts::kGrowthLabel,
        populations::texts::kMoralityLabel,  populations::texts::kReproductionLabel,
        datafiles::texts::kDialogTag,  datafiles::texts::kFrame,
        datafiles::texts::kFiles,      datafiles::texts::kTitle,
        datafiles::texts::kDirectories,      datafiles::texts::kFileName,
        datafiles::texts::kOk,         datafiles::texts::kCurrentDirectory,
    };
    for (std::string_view tag : populations::texts::kRecordEditTags) tags.push_back(tag);
    const auto store = params::makeStoreParametersTexts();
    for (const auto& f : store->numberFields) tags.push_back(f.tag);
    for (const auto& f : store->formulaFields) tags.push_back(f.tag);
    for (std::string_view tag : tags) {
        SCOPED_TRACE(tag);
        const std::string words = shell::labels::control(tag);
        EXPECT_NE(words, "control");
        EXPECT_FALSE(std::regex_search(words, kInternalWord)) << words;
        EXPECT_EQ(shell::labels::controlCountFault(engine::texts::kMainWindow, tag, 0),
                  "The main window has no " + words + ".");
    }
    for (std::string_view field : populations::texts::kRecordFields) {
        EXPECT_NE(shell::labels::setting(field), "setting") << field;
    }
}

// A control that is gone is named by its label when a command looks for it.
TEST(UserMessages, AMissingFieldIsNamedByItsLabel) {
    App app;
    defaults(app, 1);
    app.graphics().set(app.control("EditText_maximum_time"), "Tag", Value::text("gone"));
    const std::vector<std::string> messages =
        dialogsOpenedBy(app, [&] { app.press(button(app, shell::labels::kStart)); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "The main window has no field \"Maximum Time\".");
}

// The main window opens with the labels that the messages quote.
TEST(UserMessages, TheWindowShowsTheLabelsThatMessagesQuote) {
    App app;
    namespace labels = shell::labels;
    const std::pair<const char*, std::string_view> shown[] = {
        {"StaticText_maximum_time", labels::kMaximumTime},
        {"StaticText_number_of_time_steps", labels::kNumberOfTimeSteps},
        {"StaticText_maximum_x", labels::kMaximumSize},
        {"StaticText_number_of_x_intervals", labels::kNumberOfSizeIntervals},
        {"StaticText_number_of_populations", labels::kNumberOfPopulations},
        {"StaticText_growth_rate", labels::kGrowthRate},
        {"StaticText_Probability", labels::kProbability},
    };
    for (const auto& [tag, label] : shown) EXPECT_EQ(app.text(tag), label) << tag;
}

}  // namespace
}  // namespace qm

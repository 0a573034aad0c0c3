// The vocabulary of Store_Parameters, word for word: users see these texts, typos included.
#include "params/entry_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::params {
namespace {

// Rows are compared by index, so the order of the fields is checked along with their texts, and
// moving a field fails here even if no word changes.
TEST(EntryTexts, NumberFieldsInDispatchOrder) {
    struct Row {
        std::string tag;
        std::string message;
        // Empty for a field whose number goes into the grid settings; only the probability has a
        // record field, "gam".
        std::string recordField;
        // Counts from 1 within the grid settings row, and 0 means that the field has no place
        // there. A maximum x of 2 entered into an empty row gives 0, 0, 2, because its position is
        // 3.
        std::size_t gridPosition;
    };
    const std::vector<Row> rows = {
        {"EditText_Probability", "The probability must be between 0 and 1!", "gam", 0},
        {"EditText_maximum_time", "The maximum time must be a positive number!", "", 1},
        {"EditText_number_of_time_steps", "The # of time steps must be a positive integer!", "", 2},
        {"EditText_maximum_x", "The maximum x must be a positive number!", "", 3},
        {"EditText_number_of_x_intervals", "The # of x divisions must be a positive integer!", "",
         4},
    };
    const auto texts = makeStoreParametersTexts();
    // An assertion rather than an expectation, because the loop indexes both lists by the same k
    // and would read past the end of a shorter one.
    ASSERT_EQ(texts->numberFields.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const NumberFieldTexts& f = texts->numberFields[k];
        EXPECT_EQ(f.tag, rows[k].tag);
        EXPECT_EQ(f.message, rows[k].message);
        EXPECT_EQ(f.recordField, rows[k].recordField);
        EXPECT_EQ(f.gridPosition, rows[k].gridPosition);
    }
}

// The order matters beyond this test: ComposedRateMessages finds the three rates at indices 1 to
// 3.
TEST(EntryTexts, FormulaFieldsInDispatchOrder) {
    struct Row {
        std::string tag;
        std::string recordField;
        std::vector<std::string> variables;
        std::string empty;
        // For the three rates this is the wording for a single population; the wordings for other
        // counts are checked in ComposedRateMessages.
        std::string name;
        // Kept apart from the syntax text because the two can differ: for the inflow, "t+(" is
        // reported with this command's "equation", but the constant "2*" with the "function" of
        // the syntax text.
        std::string failureCommand;
        std::string negative;
        std::string syntax;
    };
    // Every text is written out in full, since a row does not use one name throughout: the last
    // one has "Weighting Function" in three messages and "Weighing function" in the negative one.
    const std::vector<Row> rows = {
        {"EditText_uo", "uo", {"x"}, "The Initial Population Distribution is empty!",
         "The Initial Population Distribution equation only depends on x!",
         "set(errordlg('There is a syntax error in the Initial Population Distribution "
         "function'),'Color','Red')",
         "Initial Population Distribution function must be nonnegative",
         "There is a syntax error in the Initial Population Distribution function"},
        {"EditText_growth_rate", "g", {"x"}, "The Growth Rate is empty!",
         "The Growth Rate has variables of x and P1 only!",
         "set(errordlg('There is a syntax error in the Growth Rate function'),'Color','Red')",
         "Growth Rate function must be nonnegative",
         "There is a syntax error in the Growth Rate function"},
        {"EditText_morality_rate", "m", {"x"}, "The Mortality Rate is empty!",
         "The Mortality Rate has variables of x and P1 only!",
         "set(errordlg('There is a syntax error in the Mortality Rate function'),'Color','Red')",
         "Mortality Rate function must be nonnegative",
         "There is a syntax error in the Mortality Rate function"},
        {"EditText_reproduction_rate", "b", {"x"}, "The Reprodcution Rate is empty!",
         "The Reproduction Rate has variables of x and P1 only!",
         "set(errordlg('There is a syntax error in the Reproduction Rate function'),'Color',"
         "'Red')",
         "Reproduction Rate function must be nonnegative",
         "There is a syntax error in the Reproduction Rate function"},
        {"EditText_inflow", "c", {"t"}, "The Inflow of Zero-Sized is empty!",
         "The Inflow of Zero-Sized equation only depends on t!",
         "set(errordlg('There is a syntax error in the Inflow of Zero-Sized equation'),'Color',"
         "'Red')",
         "Inflow of Zero-Sized function must be nonnegative",
         "There is a syntax error in the Inflow of Zero-Sized function"},
        {"EditText_weighing_function", "w", {"x", "y"}, "The Weighting Function is empty!",
         "The Weighting Function depends on x and y only!",
         "set(errordlg('There is a syntax error in the Weighting Function'),'Color','Red')",
         "Weighing function must be nonnegative",
         "There is a syntax error in the Weighting Function"},
    };
    const auto texts = makeStoreParametersTexts();
    ASSERT_EQ(texts->formulaFields.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const FormulaFieldTexts& f = texts->formulaFields[k];
        // Names the field in each failure below, which would otherwise show only the differing
        // texts.
        SCOPED_TRACE(rows[k].tag);
        EXPECT_EQ(f.tag, rows[k].tag);
        EXPECT_EQ(f.recordField, rows[k].recordField);
        // The names are held as a cell of texts, so the expected list is converted before
        // comparing; their order counts, x before y.
        EXPECT_EQ(f.variables, Value::textCell(rows[k].variables));
        EXPECT_EQ(f.emptyMessage, rows[k].empty);
        EXPECT_EQ(f.nameMessage, rows[k].name);
        EXPECT_EQ(f.failureCommand, rows[k].failureCommand);
        EXPECT_EQ(f.negativeMessage, rows[k].negative);
        EXPECT_EQ(f.syntaxMessage, rows[k].syntax);
    }
}

TEST(EntryTexts, ComposedRateMessages) {
    const auto texts = makeStoreParametersTexts();
    const std::vector<std::string> two = {
        "The Growth Rate has variables of x, P1 and P2 only!",
        "The Mortality Rate has variables of x, P1 and P2 only!",
        "The Reproduction Rate has variables of x, P1 and P2 only!",
    };
    const std::vector<std::string> three = {
        "The Growth Rate has variables of x, P1, P2,...P3 only!",
        "The Mortality Rate has variables of x, P1, P2,...P3 only!",
        "The Reproduction Rate has variables of x, P1, P2,...P3 only!",
    };
    for (std::size_t k = 0; k < two.size(); ++k) {
        // Index 0 is the initial distribution, so k = 0, 1, 2 reach growth, mortality and
        // reproduction.
        const FormulaFieldTexts& f = texts->formulaFields[k + 1];
        EXPECT_EQ(f.rule, NameRule::Rate);
        EXPECT_EQ(f.nameMessageTwo, two[k]);
        // The count is inserted between a prefix of the field's own and a tail shared by all
        // fields. The prefix has to end in "...P" and the tail has to be " only!", so a count of
        // 12 reads "...P12 only!".
        EXPECT_EQ(f.nameMessagePrefix + "3" + texts->countTail, three[k]);
    }
}

TEST(EntryTexts, FeedbackAndLookups) {
    const auto texts = makeStoreParametersTexts();
    EXPECT_EQ(texts->commandName, "Store_Parameters");
    EXPECT_EQ(texts->mainWindowTag, "Fig_multiple_population");
    EXPECT_EQ(texts->statusBarTag, "StaticText_status_bar");
    EXPECT_EQ(texts->populationsTag, "PopupMenu_populations");
    EXPECT_EQ(texts->numberOfPopulationsTag, "EditText_number_of_populations");
    // Also serves as a marker: an accepted entry clears the status bar only while it still shows
    // this text, so "Simulation Finished" stays.
    EXPECT_EQ(texts->correctYourError, "PLEASE CORRECT YOUR ERROR");
    EXPECT_EQ(texts->populationPrefix, "P");
    // Elements of the window state count from 1; element 1 holds the run status, such as "IDLE".
    EXPECT_EQ(texts->gridSettingsElement, 2u);
    EXPECT_EQ(texts->popParamElement, 3u);
}

}  // namespace
}  // namespace qm::params

/*
 * Fills the table of fixed texts, codes and field rules that one run of Store_Parameters works
 * from. The three rate fields are composed by a helper from the name of the rate, the other fields
 * are written out in full, and a last pass adds to each formula field a message built from its
 * Tag. The order of the two field arrays matters, because the command compares the callback object
 * with their entries in turn and checks the first that matches.
 */
#include "params/entry_texts.h"

#include "formula/toolkit.h"
#include "shell/labels.h"

namespace qm::params {

namespace {

// The message goes between single quotes unescaped, so it must hold no apostrophe: one would end
// the quoted text early and break the command just when an error has to be shown. The command text
// opens the dialog and colours it in one expression.
std::string redErrorCommand(const std::string& message) {
    return "set(errordlg('" + message + "'),'Color','Red')";
}

// The three rate fields differ only in the name they give the rate (and in one typo).
FormulaFieldTexts rateField(std::string tag, std::string recordField, const std::string& rate,
                            std::string emptyMessage) {
    // admissibleNames stays empty here, since the rate rule judges names by the populations and
    // does not read that list.
    FormulaFieldTexts f;
    f.tag = std::move(tag);
    f.recordField = std::move(recordField);
    f.rule = NameRule::Rate;
    // Only the fixed part of the list: before the test evaluation the command appends the
    // population names that occur in the typed text.
    f.variables = Value::textCell({"x"});
    f.emptyMessage = std::move(emptyMessage);
    f.nameMessage = "The " + rate + " has variables of x and P1 only!";
    f.nameMessageTwo = "The " + rate + " has variables of x, P1 and P2 only!";
    // Used for any count other than 1 or 2. With a count of 5 the Growth Rate message ends "x, P1,
    // P2,...P5 only!".
    f.nameMessagePrefix = "The " + rate + " has variables of x, P1, P2,...P";
    f.syntaxMessage = "There is a syntax error in the " + rate + " function";
    // Reads syntaxMessage, so it has to come after the line that sets it.
    f.failureCommand = redErrorCommand(f.syntaxMessage);
    f.negativeMessage = rate + " function must be nonnegative";
    return f;
}

}  // namespace

// The table is writable only while it is filled here; the caller gets a pointer to const. The
// registered command keeps that pointer, and each run borrows the table by reference.
std::shared_ptr<const StoreParametersTexts> makeStoreParametersTexts() {
    auto t = std::make_shared<StoreParametersTexts>();

    t->commandName = "Store_Parameters";
    t->tagProperty = "Tag";
    t->mainWindowTag = "Fig_multiple_population";
    t->statusBarTag = "StaticText_status_bar";
    t->populationsTag = "PopupMenu_populations";
    t->numberOfPopulationsTag = "EditText_number_of_populations";

    t->userData = "UserData";
    t->stringProperty = "String";
    t->valueProperty = "Value";
    t->colorProperty = "Color";
    t->backgroundColor = "BackgroundColor";
    t->foregroundColor = "ForegroundColor";
    t->red = "Red";
    t->white = "White";
    t->black = "Black";

    // Also serves as a marker: after an accepted entry the status bar is cleared only if it shows
    // exactly this text.
    t->correctYourError = "PLEASE CORRECT YOUR ERROR";
    t->emptyText = "";
    // The rate messages spell P1 and P2 out themselves, so a new prefix must be changed there too.
    t->populationPrefix = "P";
    t->countTail = " only!";
    t->pvarName = "Pvar";

    t->gridSettingsElement = 2;
    t->popParamElement = 3;

    // A run starts with this code and stores a field only while it still holds. The result of
    // myEval is compared with it as well, so it must stay equal to what myEval returns on success,
    // and the codes below must differ from it.
    t->accepted = 0;
    t->emptyCode = 1;
    t->numberCode = 2;
    t->nameCode = 3;
    t->evaluationCode = 4;

    // The rule decides the destination: Probability stores the typed text under recordField, while
    // the others store the converted number at gridPosition. An accepted 50 for the time steps
    // thus becomes element 2 of the grid settings.
    t->numberFields = {
        NumberFieldTexts{.tag = "EditText_Probability",
                         .rule = NumberRule::Probability,
                         .message = "The probability must be between 0 and 1!",
                         .recordField = "gam"},
        NumberFieldTexts{.tag = "EditText_maximum_time",
                         .rule = NumberRule::Positive,
                         .message = "The maximum time must be a positive number!",
                         .gridPosition = 1},
        NumberFieldTexts{.tag = "EditText_number_of_time_steps",
                         .rule = NumberRule::PositiveInteger,
                         .message = "The # of time steps must be a positive integer!",
                         .gridPosition = 2},
        NumberFieldTexts{.tag = "EditText_maximum_x",
                         .rule = NumberRule::Positive,
                         .message = "The maximum x must be a positive number!",
                         .gridPosition = 3},
        NumberFieldTexts{.tag = "EditText_number_of_x_intervals",
                         .rule = NumberRule::PositiveInteger,
                         .message = "The # of x divisions must be a positive integer!",
                         .gridPosition = 4},
    };

    // In a plain field, admissibleNames and variables must hold the same names, in whatever order:
    // a name admitted but not listed in variables would not be replaced by a value in the test
    // evaluation.
    t->formulaFields = {
        FormulaFieldTexts{
            .tag = "EditText_uo",
            .recordField = "uo",
            .rule = NameRule::Plain,
            .admissibleNames = {"x"},
            .variables = Value::textCell({"x"}),
            .emptyMessage = "The Initial Population Distribution is empty!",
            .nameMessage = "The Initial Population Distribution equation only depends on x!",
            .failureCommand = redErrorCommand(
                "There is a syntax error in the Initial Population Distribution function"),
            .negativeMessage = "Initial Population Distribution function must be nonnegative",
            .syntaxMessage =
                "There is a syntax error in the Initial Population Distribution function",
        },
        rateField("EditText_growth_rate", "g", "Growth Rate", "The Growth Rate is empty!"),
        rateField("EditText_morality_rate", "m", "Mortality Rate", "The Mortality Rate is empty!"),
        rateField("EditText_reproduction_rate", "b", "Reproduction Rate",
                  "The Reprodcution Rate is empty!"),
        FormulaFieldTexts{
            .tag = "EditText_inflow",
            .recordField = "c",
            .rule = NameRule::Plain,
            .admissibleNames = {"t"},
            .variables = Value::textCell({"t"}),
            .emptyMessage = "The Inflow of Zero-Sized is empty!",
            .nameMessage = "The Inflow of Zero-Sized equation only depends on t!",
            // The failure command says "equation" where the message for a formula without
            // identifiers says "function"; users see either wording, depending on the path.
            .failureCommand =
                redErrorCommand("There is a syntax error in the Inflow of Zero-Sized equation"),
            .negativeMessage = "Inflow of Zero-Sized function must be nonnegative",
            .syntaxMessage = "There is a syntax error in the Inflow of Zero-Sized function",
        },
        FormulaFieldTexts{
            .tag = "EditText_weighing_function",
            .recordField = "w",
            .rule = NameRule::Plain,
            .admissibleNames = {"y", "x"},
            .variables = Value::textCell({"x", "y"}),
            .emptyMessage = "The Weighting Function is empty!",
            .nameMessage = "The Weighting Function depends on x and y only!",
            .failureCommand = redErrorCommand("There is a syntax error in the Weighting Function"),
            .negativeMessage = "Weighing function must be nonnegative",
            .syntaxMessage = "There is a syntax error in the Weighting Function",
        },
    };
    // Runs once the array is filled, because it needs each Tag. The text ends in a colon and a
    // space since the command appends the limit's own message.
    for (FormulaFieldTexts& f : t->formulaFields) {
        f.limitMessage = "With values such as " + std::string(formula::kLongestValueText) +
                         " in place of its variables, the formula of the " +
                         shell::labels::control(f.tag) + " cannot be evaluated: ";
    }
    return t;
}

}  // namespace qm::params

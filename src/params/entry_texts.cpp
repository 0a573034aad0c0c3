#include "params/entry_texts.h"

namespace qm::params {

namespace {

std::string redErrorCommand(const std::string& message) {
    return "set(errordlg('" + message + "'),'Color','Red')";
}

FormulaFieldTexts plainField(std::string tag, std::string recordField,
                             std::vector<std::string> admissible, std::vector<std::string> variables,
                             std::string emptyMessage, std::string nameMessage,
                             std::string failureMessage, std::string negativeMessage,
                             std::string syntaxMessage) {
    FormulaFieldTexts f;
    f.tag = std::move(tag);
    f.recordField = std::move(recordField);
    f.rule = NameRule::Plain;
    f.admissibleNames = std::move(admissible);
    f.variables = Value::textCell(variables);
    f.emptyMessage = std::move(emptyMessage);
    f.nameMessage = std::move(nameMessage);
    f.failureCommand = redErrorCommand(failureMessage);
    f.negativeMessage = std::move(negativeMessage);
    f.syntaxMessage = std::move(syntaxMessage);
    return f;
}

// The three rate fields differ only in the name they give the rate (and in one typo).
FormulaFieldTexts rateField(std::string tag, std::string recordField, const std::string& rate,
                            std::string emptyMessage) {
    FormulaFieldTexts f;
    f.tag = std::move(tag);
    f.recordField = std::move(recordField);
    f.rule = NameRule::Rate;
    f.admissibleNames = {"x"};
    f.variables = Value::textCell({"x"});
    f.emptyMessage = std::move(emptyMessage);
    f.nameMessage = "The " + rate + " has variables of x and P1 only!";
    f.nameMessageTwo = "The " + rate + " has variables of x, P1 and P2 only!";
    f.nameMessagePrefix = "The " + rate + " has variables of x, P1, P2,...P";
    f.syntaxMessage = "There is a syntax error in the " + rate + " function";
    f.failureCommand = redErrorCommand(f.syntaxMessage);
    f.negativeMessage = rate + " function must be nonnegative";
    return f;
}

NumberFieldTexts numberField(std::string tag, NumberRule rule, std::string message,
                             std::string recordField, std::size_t gridPosition) {
    NumberFieldTexts f;
    f.tag = std::move(tag);
    f.rule = rule;
    f.message = std::move(message);
    f.recordField = std::move(recordField);
    f.gridPosition = gridPosition;
    return f;
}

}  // namespace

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

    t->correctYourError = "PLEASE CORRECT YOUR ERROR";
    t->emptyText = "";
    t->populationPrefix = "P";
    t->countTail = " only!";
    t->pvarName = "Pvar";

    t->gridSettingsElement = 2;
    t->popParamElement = 3;

    t->accepted = 0;
    t->emptyCode = 1;
    t->numberCode = 2;
    t->nameCode = 3;
    t->evaluationCode = 4;

    t->numberFields = {
        numberField("EditText_Probability", NumberRule::Probability,
                    "The probability must be between 0 and 1!", "gam", 0),
        numberField("EditText_maximum_time", NumberRule::Positive,
                    "The maximum time must be a positive number!", "", 1),
        numberField("EditText_number_of_time_steps", NumberRule::PositiveInteger,
                    "The # of time steps must be a positive integer!", "", 2),
        numberField("EditText_maximum_x", NumberRule::Positive,
                    "The maximum x must be a positive number!", "", 3),
        numberField("EditText_number_of_x_intervals", NumberRule::PositiveInteger,
                    "The # of x divisions must be a positive integer!", "", 4),
    };

    t->formulaFields = {
        plainField("EditText_uo", "uo", {"x"}, {"x"},
                   "The Initial Population Distribution is empty!",
                   "The Initial Population Distribution equation only depends on x!",
                   "There is a syntax error in the Initial Population Distribution function",
                   "Initial Population Distribution function must be nonnegative",
                   "There is a syntax error in the Initial Population Distribution function"),
        rateField("EditText_growth_rate", "g", "Growth Rate", "The Growth Rate is empty!"),
        rateField("EditText_morality_rate", "m", "Mortality Rate", "The Mortality Rate is empty!"),
        rateField("EditText_reproduction_rate", "b", "Reproduction Rate",
                  "The Reprodcution Rate is empty!"),
        // The failure command says "equation" where the message for a formula without
        // identifiers says "function"; users see either wording, depending on the path.
        plainField("EditText_inflow", "c", {"t"}, {"t"}, "The Inflow of Zero-Sized is empty!",
                   "The Inflow of Zero-Sized equation only depends on t!",
                   "There is a syntax error in the Inflow of Zero-Sized equation",
                   "Inflow of Zero-Sized function must be nonnegative",
                   "There is a syntax error in the Inflow of Zero-Sized function"),
        plainField("EditText_weighing_function", "w", {"y", "x"}, {"x", "y"},
                   "The Weighting Function is empty!",
                   "The Weighting Function depends on x and y only!",
                   "There is a syntax error in the Weighting Function",
                   "Weighing function must be nonnegative",
                   "There is a syntax error in the Weighting Function"),
    };
    return t;
}

}  // namespace qm::params

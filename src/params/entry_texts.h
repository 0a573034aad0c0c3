// The vocabulary of Store_Parameters: every Tag, property and colour name, message, failure
// command and number that the command uses. The logic spells none of these itself, so that a
// reworded message is changed in one place and the tests can read the expected texts from here.
//
// The table is built once, when the command is registered, and shared read-only by every run.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "runtime/value.h"

namespace qm::params {

// How a formula field judges the identifiers of its text.
enum class NameRule {
    Plain,  // every identifier must be one of the field's admissible names
    Rate,   // "x", the weighted populations P1..Pn, and chains of them (see checks.h)
};

struct FormulaFieldTexts {
    std::string tag;
    std::string recordField;  // "uo", "g", "m", "b", "c", "w"
    NameRule rule = NameRule::Plain;
    // Plain rule: the names an identifier may equal. The rate rule has its own (checks.h).
    std::vector<std::string> admissibleNames;
    // The names handed to Find_Var and My_Eval (rate fields append the entries of Pvar).
    Value variables;
    std::string emptyMessage;
    // Plain fields: the one message for an inadmissible name. Rate fields: the messages for one
    // and for two populations, and the prefix that the count and `countTail` complete.
    std::string nameMessage;
    std::string nameMessageTwo{};
    std::string nameMessagePrefix{};
    std::string failureCommand;  // handed to My_Eval; opens the red syntax-error dialog
    std::string negativeMessage;
    std::string syntaxMessage;  // a formula without identifiers that does not evaluate
    // A formula that a run would refuse for the evaluator's limits of length or nesting, once
    // value texts stand for its variables; the limit's own message follows.
    std::string limitMessage{};
};

// What a number field accepts.
enum class NumberRule {
    Probability,      // every element within 0..1, both included
    Positive,         // every element above 0
    PositiveInteger,  // every element above 0 and whole
};

struct NumberFieldTexts {
    std::string tag;
    NumberRule rule = NumberRule::Positive;
    std::string message;  // shown for an empty text and for a rejected number alike
    // Probability: the record field receiving the text; grid fields: the position (1..4) in the
    // grid settings receiving the number.
    std::string recordField{};
    std::size_t gridPosition = 0;
};

struct StoreParametersTexts {
    std::string commandName;  // the name in the function table and in the arity messages

    // Windows and controls found by Tag.
    std::string tagProperty;
    std::string mainWindowTag;
    std::string statusBarTag;
    std::string populationsTag;
    std::string numberOfPopulationsTag;

    // Property and colour names.
    std::string userData;
    std::string stringProperty;
    std::string valueProperty;
    std::string colorProperty;
    std::string backgroundColor;
    std::string foregroundColor;
    std::string red;
    std::string white;
    std::string black;

    // Feedback.
    std::string correctYourError;
    std::string emptyText;

    // Names of the weighted populations: the prefix joined with the population number.
    std::string populationPrefix;
    std::string countTail;  // closes the composed message of a rate field

    // The name of the working value whose reads warn while it is unset.
    std::string pvarName;

    // Positions inside `param`.
    std::size_t gridSettingsElement = 0;
    std::size_t popParamElement = 0;

    // Result codes of a check.
    double accepted = 0;
    double emptyCode = 0;
    double numberCode = 0;
    double nameCode = 0;
    double evaluationCode = 0;

    // The eleven fields in the order in which the edited field is looked for: the five number
    // fields, then the six formula fields.
    std::array<NumberFieldTexts, 5> numberFields;
    std::array<FormulaFieldTexts, 6> formulaFields;
};

// Builds the table. Called once per registration; the command keeps the result.
std::shared_ptr<const StoreParametersTexts> makeStoreParametersTexts();

}  // namespace qm::params

#include "params/store_parameters.h"

#include <array>
#include <cmath>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "formula/toolkit.h"
#include "params/checks.h"
#include "params/entry_texts.h"
#include "runtime/expr/budget.h"
#include "runtime/expr/stack_room.h"
#include "shell/labels.h"

namespace qm::params {

namespace {

using graphics::Handle;
namespace labels = shell::labels;

// One run of the command: the working values it prepares, the check of the edited field, the
// feedback and the write-back.
class StoreParameters {
public:
    StoreParameters(World& world, const StoreParametersTexts& texts)
        : world_(world), g_(world.graphics), t_(texts), pvar_(Value(), texts.populationPrefix) {}

    void run() {
        prepare();
        dispatch();
        feedback();
        g_.set(mainWindow_, t_.userData, parameters_);
    }

private:
    void prepare() {
        mainWindow_ = labels::onlyWindow(
            g_.findobj(0, t_.tagProperty, Value::text(t_.mainWindowTag)), t_.mainWindowTag);
        statusBar_ = inside(t_.statusBarTag);
        const Handle populations = inside(t_.populationsTag);
        const Handle numberOfPopulations = inside(t_.numberOfPopulationsTag);
        for (std::size_t k = 0; k < t_.numberFields.size(); ++k) {
            numberFieldHandles_[k] =
                g_.findobj(mainWindow_, t_.tagProperty, Value::text(t_.numberFields[k].tag));
        }
        for (std::size_t k = 0; k < t_.formulaFields.size(); ++k) {
            formulaFieldHandles_[k] =
                g_.findobj(mainWindow_, t_.tagProperty, Value::text(t_.formulaFields[k].tag));
        }
        parameters_ = g_.get(mainWindow_, t_.userData);
        value_ = g_.get(callbackObject(), t_.stringProperty);
        currentPopulation_ = g_.get(populations, t_.valueProperty);
        numPopulations_ =
            world_.evaluator.str2num(g_.get(numberOfPopulations, t_.stringProperty).text());
        pvar_ = PopulationNames(numPopulations_, t_.populationPrefix);
        error_ = t_.accepted;
    }

    // The first field, in the order of the table, that is the callback object selects the one
    // check that runs; no field at all runs none.
    void dispatch() {
        const Handle edited = callbackObject();
        auto is = [edited](const std::vector<Handle>& found) {
            return found.size() == 1 && found.front() == edited;
        };
        for (std::size_t k = 0; k < t_.numberFields.size(); ++k) {
            if (is(numberFieldHandles_[k])) return checkNumberField(t_.numberFields[k]);
        }
        for (std::size_t k = 0; k < t_.formulaFields.size(); ++k) {
            if (is(formulaFieldHandles_[k])) return checkFormulaField(t_.formulaFields[k]);
        }
    }

    void checkNumberField(const NumberFieldTexts& field) {
        if (value_.isEmpty()) return reject(field.message, t_.emptyCode);
        const std::optional<Value> number = acceptedNumber(field.rule);
        if (!number) return reject(field.message, t_.numberCode);
        if (field.rule == NumberRule::Probability) {
            storeRecordField(field.recordField);
        } else {
            Value grid = parameters_.cellAt(t_.gridSettingsElement);
            storeGridPosition(grid, field.gridPosition, *number, field.tag);
            parameters_.setCell(t_.gridSettingsElement, std::move(grid));
        }
    }

    // The number of a number field's text, unless the field's rule rejects it. Converting the
    // text and judging its numbers are one evaluation with one budget, so that a check ends in
    // the time the budget allows however large the value: a text whose value cannot be made and
    // judged within it, or that nests deeper than the stack allows, gives no number, as a text
    // that str2num cannot convert.
    std::optional<Value> acceptedNumber(NumberRule rule) const {
        const expr::EvaluationBudget budget;
        try {
            Value number = world_.evaluator.str2num(value_.text());
            if (!numberRejected(rule, number)) return number;
        } catch (const expr::FormulaTooLarge&) {
        } catch (const expr::NestedTooDeeply&) {
        }
        return std::nullopt;
    }

    void checkFormulaField(const FormulaFieldTexts& field) {
        if (value_.isEmpty()) {
            reject(field.emptyMessage, t_.emptyCode);
        } else {
            const std::string text = value_.text();
            const std::vector<std::string> names = symvar(text);
            if (names.empty()) {
                evaluateConstant(field, text);
            } else if (!namesAdmissible(field, names)) {
                reject(nameMessage(field), t_.nameCode);
            } else {
                testEvaluate(field, text);
            }
        }
        if (error_ == t_.accepted) storeRecordField(field.recordField);
    }

    bool namesAdmissible(const FormulaFieldTexts& field, const std::vector<std::string>& names) {
        if (field.rule == NameRule::Plain)
            return plainNamesAdmissible(names, field.admissibleNames);
        return rateNamesAdmissible(names,
                                   [this]() -> const PopulationNames& { return readPvar(); });
    }

    std::string nameMessage(const FormulaFieldTexts& field) const {
        if (field.rule == NameRule::Plain) return field.nameMessage;
        if (allEqual(numPopulations_, 1)) return field.nameMessage;
        if (allEqual(numPopulations_, 2)) return field.nameMessageTwo;
        return field.nameMessagePrefix + countText(numPopulations_) + t_.countTail;
    }

    // A formula with identifiers: every admissible variable becomes 0, and My_Eval announces a
    // failure itself, through the field's failure command. Before that, the text is measured
    // as a run may splice it, each variable its longest and negative value text, against the
    // evaluator's limits of length and nesting: what a run would refuse for them is refused
    // here with the limit's own message. Any variable may be negative in a run: P1..Pn
    // wherever a density is, and x, y and t as well, since Start reads the grid fields as
    // they stand, a rejected Maximum Size of -1 included.
    void testEvaluate(const FormulaFieldTexts& field, const std::string& text) {
        Value variables = field.variables;
        if (field.rule == NameRule::Rate) {
            std::vector<std::string> names = field.variables.texts();
            for (std::string& p : readPvar().occurringIn(text)) names.push_back(std::move(p));
            variables = Value::textCell(names);
        }
        const formula::Occurrences found = formula::findVar(value_, variables);
        if (const std::optional<std::string> fault = formula::spliceLimitFault(text, found)) {
            return reject(field.limitMessage + *fault, t_.evaluationCode);
        }
        error_ = formula::myEval(world_.evaluator, value_, Value::text(field.failureCommand),
                                 variables, found.varOrder(), found.pos(),
                                 formula::TestWork::AsRun);
    }

    // A formula without identifiers is a constant; whatever fails while it is evaluated, tested
    // or announced as negative is reported as the field's syntax error. Its evaluation and the
    // test of its sign draw on one budget, closed before a dialog opens.
    void evaluateConstant(const FormulaFieldTexts& field, const std::string& text) {
        try {
            if (negativeConstant(text)) {
                showRedError(field.negativeMessage);
                error_ = t_.evaluationCode;
            }
        } catch (const std::exception&) {
            reject(field.syntaxMessage, t_.evaluationCode);
        }
    }

    bool negativeConstant(const std::string& text) const {
        const expr::EvaluationBudget budget;
        return allNegative(world_.evaluator.evaluate(text, Reach::Formula));
    }

    void reject(const std::string& message, double code) {
        showRedError(message);
        error_ = code;
    }

    void showRedError(const std::string& message) {
        const Handle dialog = g_.errordlg(message);
        g_.set(dialog, t_.colorProperty, Value::text(t_.red));
    }

    // The text as typed goes into one field of the selected population's record.
    void storeRecordField(const std::string& recordField) {
        Value records = parameters_.cellAt(t_.popParamElement);
        const std::size_t k = selectedRecord(records);
        records.setField(k, recordField, value_);
        parameters_.setCell(t_.popParamElement, std::move(records));
    }

    std::size_t selectedRecord(const Value& records) const {
        const double k = currentPopulation_.scalarValue("The selection of the population menu");
        if (!(k >= 1) || k != std::floor(k)) {
            throw RuntimeError(
                "The selection of the population menu must be a positive whole number.");
        }
        if (!records.isStruct() || k > static_cast<double>(records.numel())) {
            throw RuntimeError(labels::selectionBeyondFault(
                num2str(k), records.isStruct() ? records.numel() : 0));
        }
        return static_cast<std::size_t>(k);
    }

    void feedback() {
        if (error_ != t_.accepted) {
            g_.set(callbackObject(), t_.backgroundColor, Value::text(t_.red));
            g_.set(callbackObject(), t_.foregroundColor, Value::text(t_.white));
            g_.set(statusBar_, t_.stringProperty, Value::text(t_.correctYourError));
            g_.set(statusBar_, t_.backgroundColor, Value::text(t_.red));
            g_.set(statusBar_, t_.foregroundColor, Value::text(t_.white));
            return;
        }
        g_.set(callbackObject(), t_.backgroundColor, Value::text(t_.white));
        g_.set(callbackObject(), t_.foregroundColor, Value::text(t_.black));
        // Only the error text is cleared: a run's step number or final message keeps its place.
        if (isText(g_.get(statusBar_, t_.stringProperty), t_.correctYourError)) {
            g_.set(statusBar_, t_.stringProperty, Value::text(t_.emptyText));
            g_.set(statusBar_, t_.backgroundColor, Value::text(t_.white));
            g_.set(statusBar_, t_.foregroundColor, Value::text(t_.black));
        }
    }

    // Pvar is read, not merely consulted: while it was never built, each read says so.
    const PopulationNames& readPvar() {
        if (!pvar_.isSet()) {
            warnUnsetVariable(world_.out, t_.pvarName);
        }
        return pvar_;
    }

    Handle callbackObject() const {
        const Handle h = g_.gcbo();
        if (h == 0) {
            throw RuntimeError(t_.commandName +
                               " found no callback object: it runs only as the "
                               "callback of a parameter field.");
        }
        return h;
    }

    Handle inside(const std::string& tag) const {
        return labels::onlyControl(g_.findobj(mainWindow_, t_.tagProperty, Value::text(tag)),
                                   t_.mainWindowTag, tag);
    }

    // strcmp: the same characters, and a character row at all.
    static bool isText(const Value& v, const std::string& text) {
        return v.isChar() && v.rows() <= 1 && v.text() == text;
    }

    World& world_;
    graphics::Graphics& g_;
    const StoreParametersTexts& t_;

    Handle mainWindow_ = 0;
    Handle statusBar_ = 0;
    std::array<std::vector<Handle>, 5> numberFieldHandles_;
    std::array<std::vector<Handle>, 6> formulaFieldHandles_;
    Value parameters_;
    Value value_;
    Value currentPopulation_;
    Value numPopulations_;
    PopulationNames pvar_;
    double error_ = 0;
};

}  // namespace

FunctionEntry storeParametersEntry(World& world) {
    auto texts = makeStoreParametersTexts();
    FunctionEntry entry;
    entry.name = texts->commandName;
    entry.declaredInputs = 0;
    entry.declaredOutputs = 0;
    entry.reach = Reach::Command;
    entry.body = [&world, texts](const Args&, int) {
        StoreParameters(world, *texts).run();
        return Outputs{};
    };
    return entry;
}

}  // namespace qm::params

// Start_quillmere: run control, run set-up, the initial state, the continuation and the time
// loop with its stop and finish.
//
// One command is one Run. Everything it reads from the main window it reads at the moments the
// run states (the fields once, the state again after every pause); everything it writes back
// is the copy of the state read at the last pause with the run status and the results replaced.
// It catches nothing: an error after "ACTIVE" is written leaves "ACTIVE" for Stop to clear.
//
// The set-up and every step are computed on the run's own thread, while this thread, the
// user-interface thread, keeps the windows painted and runs the user's actions as they come: a
// formula may cost minutes at every point. After every turn of the event loop the run reads the
// state again, as after a pause, and a run status "IDLE" stops it there and then: a step that has
// not begun its implicit solve is dropped (its work left to end at its next charge, unseen), so
// Stop keeps every complete step, as Stop in a pause does. The run's own values change only on
// its thread, between the turns, and no callback ever sees them: callbacks see the window state,
// which the run writes only at a stop or at the end; a Start in a turn finds "ACTIVE" and ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_texts.h"
#include "engine/formulas.h"
#include "engine/memory_guard.h"
#include "engine/plots.h"
#include "engine/run_thread.h"
#include "engine/simulation.h"
#include "engine/start_quillmere.h"
#include "formula/prepared.h"
#include "runtime/expr/budget.h"
#include "runtime/expr/number_text.h"
#include "runtime/expr/operations.h"
#include "runtime/expr/parser.h"
#include "shell/labels.h"

namespace qm::engine {

namespace {

using graphics::Handle;
namespace labels = shell::labels;

// The number of elements of a:b (step 1), as the platform's colon makes it: the number of
// passes of a loop over it.
double colonCount(double a, double b) { return expr::colonLength(a, 1, b); }

// The first element of a value as a loop bound sees it: none for an empty value.
std::optional<double> firstNumber(const Value& v) {
    if (v.isEmpty()) return std::nullopt;
    if (v.isDouble()) return v.number(1);
    if (v.isChar()) return static_cast<unsigned char>(v.chars()[0]);
    return std::nullopt;
}

// A field value that the run needs as one number; `field` is the field's Tag.
double fieldNumber(const Value& v, std::string_view field) {
    if (const std::optional<double> n = formula::singleNumber(v)) return *n;
    throw RuntimeError(
        "The " + labels::control(field) + " gives " +
        (v.isEmpty() ? std::string("no number") : "a " + describeShape(v) + " value") +
        "; the simulation needs one number there.");
}

// strcmp(status, 'IDLE'), compared in place: the test runs at every pause.
bool isIdle(const Value& status) {
    if (!status.isChar() || status.rows() != 1) return false;
    const std::span<const char> chars = status.chars();
    return std::string_view(chars.data(), chars.size()) == texts::kIdle;
}

// Element k of a cell assigned as the platform does: a row grows to hold it.
void setElement(Value& cell, std::size_t k, Value v) {
    if (cell.numel() < k) cell.resizeRow(k);
    cell.setCell(k, std::move(v));
}

// `w_has_x`: one of the names found in the weighting text is exactly "x".
bool namesX(const Value& varOrder) {
    if (!varOrder.isCell()) return false;
    for (const Value& name : varOrder.cells()) {
        if (name.isChar() && name.rows() == 1 && name.text() == texts::kX) return true;
    }
    return false;
}

// Every "<=" of a weighting text becomes "<" (the Continuous switch is off).
Value strictWeighting(const Value& w, std::size_t population) {
    if (w.isEmpty()) return w;
    if (!w.isChar() || w.rows() != 1) {
        throw RuntimeError("The " + labels::setting(texts::kFieldW) + " of population " +
                           std::to_string(population) + " holds a " + describeShape(w) +
                           " array, not a text.");
    }
    const std::string text = w.text();
    std::string edited;
    edited.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        edited += text[k];
        if (text[k] == '<' && k + 1 < text.size() && text[k + 1] == '=') ++k;
    }
    return Value::text(edited);
}

// How long the user-interface thread looks for the end of a quick piece of work before it waits
// for it with the event loop turning (a set-up, which most runs make in a millisecond, or a
// step), and how long it gives work that the user has stopped to end at its next charge before
// the run stops without it.
constexpr std::chrono::microseconds kQuickSetUp{1500};
constexpr std::chrono::microseconds kQuickWork{30};
constexpr std::chrono::milliseconds kStoppingWork{30};
// A step whose rates take about the same time at every step is computed on this thread once the
// step before took less than this, a quarter of the longest the event loop may wait: handing it
// to the run's thread would cost a wake-up of this thread at every step.
constexpr std::chrono::milliseconds kStepHere{25};

// A set-up that is quick by its size (quickSetUp) is made on this thread: handing it to the
// run's thread would cost a wake-up of each thread. Any other is made on the run's thread from
// the start, so that no set-up is ever made twice. A quick one holds: texts of this many
// characters in all, a grid of this many points, in each text arrays of this many numbers in all
// (see quickTree); and it makes or sums this many numbers (result rows, weighting matrices and
// the weighted populations of the first row), and evaluates formulas of this many characters
// times points, a few milliseconds of work at most.
constexpr std::size_t kQuickTexts = 100000;
constexpr double kQuickPoints = 1024;
constexpr double kQuickArrays = 2000;
constexpr double kQuickNumbers = 1 << 20;
constexpr double kQuickCharacterPoints = 1 << 24;

// Whether no operation of a text can take long. Only an operation on a large array can, and the
// arrays a text makes are made by a colon, by str2num, by ones, zeros, Inf and NaN with sizes, by
// brackets and by texts in quotes: a quick text makes none but from literal sizes, brackets and
// quotes, `arrays` numbers in all at most, so that no product of them (the largest array that
// operations on them can make) passes a million numbers.
bool quickTree(const expr::Node& n, double& arrays) {
    using expr::NodeKind;
    switch (n.kind) {
        case NodeKind::Range: return false;
        case NodeKind::Text: arrays -= static_cast<double>(n.name.size()); break;
        case NodeKind::MatrixRow: arrays -= static_cast<double>(n.children.size()); break;
        case NodeKind::Call:
            if (n.name == "str2num") return false;
            if (!n.children.empty() && (n.name == "ones" || n.name == "zeros" || n.name == "Inf" ||
                                        n.name == "inf" || n.name == "NaN" || n.name == "nan")) {
                double numbers = 1;
                for (const expr::NodePtr& size : n.children) {
                    if (size->kind != NodeKind::Number) return false;
                    numbers *= std::max(size->number, 0.0);
                }
                if (n.children.size() == 1) numbers *= numbers;
                arrays -= numbers;
            }
            break;
        default: break;
    }
    if (!(arrays >= 0)) return false;
    return std::all_of(n.children.begin(), n.children.end(),
                       [&arrays](const expr::NodePtr& c) { return quickTree(*c, arrays); });
}

// The run's threads end an evaluation at its next charge once the run is stopped. What the work
// then throws is never looked at.
class StopWatch final : public expr::ChargeWatch {
public:
    explicit StopWatch(const std::atomic<bool>& stopped) : stopped_(stopped) {}
    void charged() override {
        if (stopped_.load(std::memory_order_relaxed)) throw RuntimeError("The run was stopped.");
    }

private:
    const std::atomic<bool>& stopped_;
};

class Run {
public:
    Run(World& world, const EngineOptions& options, bool continuing, RunThreads& threads)
        : world_(world), options_(options), continuing_(continuing), threads_(threads) {}
    ~Run() {
        if (!thread_) return;
        stopped_.store(true);
        if (inHand_.valid()) inHand_.wait();
        threads_.giveBack(std::move(thread_));
    }

    void execute() {
        if (!begin()) return;
        thread_ = threads_.take();
        try {
            const Clock::time_point began = Clock::now();
            const bool here = quickSetUp();
            if (here) {
                firstRows();
            } else if (compute([this] { firstRows(); }, kQuickSetUp) == Ending::Stopped) {
                // Nothing is computed yet: the stored results stay as they are.
                status(texts::kStoppedByUser);
                settle();
                return;
            }
            addPhase(options_.phases, &RunPhases::setUp, began);
            startState_ = Value();  // nothing reads it again: the results it holds may go
            // A step takes no more than the set-up, which made the same weighted populations
            // once besides everything else: after a set-up made here, the first step is too.
            timeLoop(here ? Clock::duration::zero() : Clock::now() - began);
        } catch (...) {
            settle();
            throw;
        }
        settle();
    }

private:
    // --- the run's thread ------------------------------------------------------------------------

    enum class Ending { Done, Stopped };
    using Clock = std::chrono::steady_clock;

    // Runs `work` on the run's thread while this thread turns the event loop; after every turn
    // the state is read again, and a run status "IDLE" stops the work: left to end at its next
    // charge (abandoned_), unless it has begun the implicit step, whose end it awaits. The work's
    // errors reach the caller.
    Ending compute(std::function<void()> work, std::chrono::microseconds quick = kQuickWork) {
        stepping_ = false;
        abandoned_ = false;
        inHand_ = thread_->start([this, work = std::move(work)] {
            const expr::WatchCharges watching(&watch_);
            work();
        });
        if (!thread_->endsWithin(quick)) {
            while (!g().waitWorking(inHand_)) {
                param_ = stateAfterPause();
                if (isIdle(cellElement(param_, 1, labels::kWindowState))) return stopWork();
            }
        }
        inHand_.get();
        return Ending::Done;
    }

    Ending stopWork() {
        {
            const std::lock_guard<std::mutex> lock(phase_);
            stopped_.store(true);
            abandoned_ = !stepping_;
        }
        if (!abandoned_) {
            g().waitPainting(inHand_);
            inHand_.get();
        } else if (inHand_.wait_for(kStoppingWork) == std::future_status::ready) {
            abandoned_ = false;  // it ended at a charge: everything is the run's again
        }
        return Ending::Stopped;
    }

    // Called by the step's work before it changes the rows: false when the run is stopped.
    bool beginStep() {
        const std::lock_guard<std::mutex> lock(phase_);
        if (stopped_.load()) return false;
        stepping_ = true;
        return true;
    }

    // Lets the work in hand end, with the windows painting and the user's actions kept for
    // afterwards, before anything that it reads goes.
    void settle() {
        if (!inHand_.valid()) return;
        stopped_.store(true);
        g().waitPainting(inHand_);
        inHand_ = {};
    }

    graphics::Graphics& g() { return world_.graphics; }

    Handle find(Handle start, std::string_view tag) {
        const std::vector<Handle> found = g().findobj(start, texts::kTag, Value::text(tag));
        return start == 0 ? labels::onlyWindow(found, tag)
                          : labels::onlyControl(found, texts::kMainWindow, tag);
    }

    Value fieldValue(Handle field) {
        return world_.evaluator.str2num(g().get(field, texts::kString).text());
    }

    // The whole state again, after a pause. A main window that the user closed in the pause
    // ends the run with a run-time error, as any failed read of it does; the message says what
    // happened, where the platform would only call the handle invalid.
    Value stateAfterPause() {
        if (!g().exists(window_)) {
            throw RuntimeError("The main window was closed during the run; the run ends without "
                               "storing its results.");
        }
        return g().get(window_, texts::kUserData);
    }

    void status(std::string_view text) { g().set(statusBar_, texts::kString, Value::text(text)); }

    // --- run control: from the press of the button to "ACTIVE" --------------------------------

    bool begin() {
        window_ = find(0, texts::kMainWindow);
        param_ = g().get(window_, texts::kUserData);
        if (!isIdle(cellElement(param_, 1, labels::kWindowState))) return false;

        popup_ = find(window_, texts::kPopulations);
        numberOfPopulations_ = find(window_, texts::kNumberOfPopulations);
        maximumTime_ = find(window_, texts::kMaximumTime);
        numberOfTimeSteps_ = find(window_, texts::kNumberOfTimeSteps);
        maximumX_ = find(window_, texts::kMaximumX);
        numberOfXIntervals_ = find(window_, texts::kNumberOfXIntervals);
        statusBar_ = find(window_, texts::kStatusBar);
        axesDensity_ = find(window_, texts::kAxesDensity);
        axesMoment_ = find(window_, texts::kAxesMoment);
        cont_ = find(window_, texts::kContinuous);

        status(texts::kInitializing);
        numPop_ = fieldValue(numberOfPopulations_);
        tmax_ = fieldValue(maximumTime_);
        tsteps_ = fieldValue(numberOfTimeSteps_);
        xmax_ = fieldValue(maximumX_);
        xintv_ = fieldValue(numberOfXIntervals_);
        contValue_ = g().get(cont_, texts::kValue);

        setElement(param_, 1, Value::text(texts::kActive));
        g().set(window_, texts::kUserData, param_);
        // What the set-up reads of the state: the run's thread never touches param_, which the
        // turns of the event loop read again meanwhile.
        startState_ = param_;

        popParam_ = cellElement(param_, 3, labels::kWindowState);
        const std::optional<double> count = firstNumber(numPop_);
        const double n = count ? colonCount(1, *count) : 0;
        ensureMemory(RunSize{.populations = n, .points = 1, .rows = 1});
        n_ = static_cast<std::size_t>(n);
        probability_.assign(n_ * n_, 0.0);
        return true;
    }

    // --- run set-up ------------------------------------------------------------------------------

    // The set-up and the rows of the initial state or of the continuation.
    void firstRows() {
        setUp();
        if (continuing_) {
            continuation();
        } else {
            initialState();
        }
    }

    // A Start on the prepared path, on a small grid, whose formula texts are short and make no
    // large array, and whose rows, weighting matrices and formulas are few numbers: its set-up
    // takes a millisecond or so, and no operation of it takes long.
    bool quickSetUp() const {
        if (continuing_ || options_.evaluation != EngineOptions::Evaluation::Prepared) return false;
        const auto single = [](const Value& v) {
            return (v.numel() == 1 ? firstNumber(v) : std::nullopt).value_or(std::nan(""));
        };
        const double points = single(xintv_) + 1;
        const double steps = single(tsteps_);
        if (!(points <= kQuickPoints) || std::isnan(steps)) return false;
        const double n = static_cast<double>(n_);
        // Every weighting counted as a full matrix, whether it uses x or not.
        double numbers = n * (2 * (1 + colonCount(1, steps)) * points + points * points);
        double characterPoints = 0;
        if (!(numbers <= kQuickNumbers)) return false;
        std::set<std::pair<std::string, std::string_view>> distinct;  // with the field
        std::size_t characters = 0;
        for (std::size_t record = 1; record <= n_; ++record) {
            if (!popParam_.isStruct() || record > popParam_.numel()) return false;
            for (const std::string_view field : {texts::kFieldUo, texts::kFieldG, texts::kFieldM,
                                                 texts::kFieldB, texts::kFieldC, texts::kFieldW,
                                                 texts::kFieldGam}) {
                const Value& text = popParam_.field(record, field);
                if (text.isEmpty()) continue;
                if (!text.isChar() || text.rows() != 1) return false;
                if (!distinct.emplace(text.text(), field).second) continue;
                characters += text.numel();
                if (characters > kQuickTexts) return false;
                if (field == texts::kFieldW) {
                    numbers += points * points;
                    characterPoints += static_cast<double>(text.numel()) * points * points;
                } else if (field == texts::kFieldUo) {
                    characterPoints += static_cast<double>(text.numel()) * points;
                }
            }
        }
        if (!(numbers <= kQuickNumbers && characterPoints <= kQuickCharacterPoints)) return false;
        try {
            for (const auto& [text, field] : distinct) {
                double arrays = kQuickArrays;
                const bool row = field == texts::kFieldGam;
                if (!quickTree(*(row ? expr::parseMatrixBody(text) : expr::parse(text)), arrays)) {
                    return false;
                }
            }
        } catch (const RuntimeError&) {
            return false;  // the run's thread meets the error where the run states it
        }
        return true;
    }

    void setUp() {
        // The Continuous switch off: the condition CONT == 0 holds for a non-empty value whose
        // every element is 0.
        bool strict = !contValue_.isEmpty() && contValue_.isDouble();
        if (strict) {
            for (double v : contValue_.numbers()) strict = strict && v == 0;
        }

        setting_.populations.resize(n_);
        std::vector<Value> gam(n_);
        std::vector<std::string> rateNames{std::string(texts::kX)};
        for (std::size_t i = 0; i < n_; ++i) {
            const std::size_t record = i + 1;
            if (!popParam_.isStruct() || record > popParam_.numel()) {
                throw RuntimeError("Index exceeds matrix dimensions: the " +
                                   labels::control(texts::kNumberOfPopulations) + " asks for " +
                                   labels::populationCount(n_) + ", and the " +
                                   std::string(labels::kWindowState) + " holds the settings of " +
                                   std::to_string(popParam_.isStruct() ? popParam_.numel() : 0) +
                                   ".");
            }
            PopulationFormulas& f = setting_.populations[i];
            f.uo.text = popParam_.field(record, texts::kFieldUo);
            f.g.text = popParam_.field(record, texts::kFieldG);
            f.m.text = popParam_.field(record, texts::kFieldM);
            f.b.text = popParam_.field(record, texts::kFieldB);
            f.c.text = popParam_.field(record, texts::kFieldC);
            f.w.text = popParam_.field(record, texts::kFieldW);
            gam[i] = popParam_.field(record, texts::kFieldGam);
            if (strict) f.w.text = strictWeighting(f.w.text, record);
            rateNames.push_back(std::string(texts::kWeightedPrefix) + std::to_string(record));
        }
        setting_.rateNames = Value::textCell(rateNames);

        const Value sizeNames = nameList(texts::kSizeNames);
        const Value timeNames = nameList(texts::kTimeNames);
        const Value weightingNames = nameList(texts::kWeightingNames);
        FoundOccurrences found;
        for (std::size_t i = 0; i < n_; ++i) {
            PopulationFormulas& f = setting_.populations[i];
            findVar(f.uo, sizeNames, NameList::Size, found);
            findVar(f.g, setting_.rateNames, NameList::Rates, found);
            findVar(f.m, setting_.rateNames, NameList::Rates, found);
            findVar(f.b, setting_.rateNames, NameList::Rates, found);
            findVar(f.c, timeNames, NameList::Time, found);
            findVar(f.w, weightingNames, NameList::Weighting, found);
            f.wHasX = namesX(f.w.varOrder);
            probabilityRow(i, gam[i]);
        }

        const double xmax = fieldNumber(xmax_, texts::kMaximumX);
        const double xintv = fieldNumber(xintv_, texts::kNumberOfXIntervals);
        dx_ = xmax / xintv;
        const double points = colonCount(1, xintv + 1);
        guardMemory(points);
        x_ = expr::colonRange(0, dx_, xmax, expr::kMaxGridElements);
        N_ = static_cast<std::size_t>(points);
        if (x_.numel() != N_) {
            throw RuntimeError("The " + labels::control(texts::kMaximumX) + " (" + num2str(xmax) +
                               ") and the " + labels::control(texts::kNumberOfXIntervals) + " (" +
                               num2str(xintv) + ") give " + std::to_string(x_.numel()) +
                               " size points, but the simulation needs " + std::to_string(N_) +
                               ", one more than the number of intervals.");
        }
        const auto xs = x_.numbers();
        setting_.x.assign(xs.begin(), xs.end());
        setting_.dx = dx_;
        dt_ = fieldNumber(tmax_, texts::kMaximumTime) /
              fieldNumber(tsteps_, texts::kNumberOfTimeSteps);
        setting_.dt = dt_;

        formulas_ = options_.evaluation == EngineOptions::Evaluation::Text
                        ? textFormulas(world_, setting_)
                        : preparedFormulas(world_, setting_);
    }

    // The occurrences of one formula, through Find_Var's entry point. Find_Var depends on its
    // two inputs alone, so a text met again with the same list takes the occurrences found the
    // first time, sharing their storage: with the Default set every population has the same
    // texts, and a thousand populations would otherwise scan three thousand rate texts of up to
    // ten thousand characters and keep as many copies of their two thousand occurrences. A text
    // that shares its storage with one met before (the Default set gives every population the
    // same values) is known without even reading it, so that the set-up stays linear in the
    // populations although the rate texts grow with them.
    struct FoundOccurrences {
        std::map<std::pair<NameList, std::string_view>, RunFormula> byText;
        std::map<std::pair<NameList, const void*>, const RunFormula*> byStorage;
    };
    void findVar(RunFormula& f, const Value& names, NameList list, FoundOccurrences& found) {
        const bool text = f.text.isChar() && f.text.rows() == 1;
        const auto take = [&f](const RunFormula& known) {
            f.text = known.text;
            f.varOrder = known.varOrder;
            f.pos = known.pos;
        };
        if (text) {
            const auto shared = found.byStorage.find({list, f.text.storageId()});
            if (shared != found.byStorage.end()) return take(*shared->second);
            const std::span<const char> chars = f.text.chars();
            const auto known =
                found.byText.find({list, std::string_view(chars.data(), chars.size())});
            if (known != found.byText.end()) {
                found.byStorage.emplace(std::pair{list, f.text.storageId()}, &known->second);
                return take(known->second);
            }
        }
        Outputs out = world_.program.call("Find_Var", {f.text, names}, 2);
        if (out.size() < 2) throw RuntimeError("Find_Var returned fewer than two outputs.");
        f.varOrder = std::move(out[0]);
        f.pos = std::move(out[1]);
        if (!text) return;
        // Keyed by the characters of the stored copy, which lives as long as the map.
        const RunFormula& stored = f;
        const std::span<const char> chars = stored.text.chars();
        const auto [at, added] = found.byText.emplace(
            std::pair{list, std::string_view(chars.data(), chars.size())}, stored);
        found.byStorage.emplace(std::pair{list, f.text.storageId()}, &at->second);
    }

    // Row i of the probability matrix from the numbers of record i's probability text.
    void probabilityRow(std::size_t i, const Value& text) {
        if (!text.isEmpty() && !(text.isChar() && text.rows() == 1)) {
            throw RuntimeError("The " + labels::setting(texts::kFieldGam) + " of population " +
                               std::to_string(i + 1) + " holds a " + describeShape(text) +
                               " array, not a text.");
        }
        const Value row = world_.evaluator.str2num(text.isEmpty() ? "" : text.text());
        std::vector<double> numbers;
        if (row.isDouble()) {
            numbers.assign(row.numbers().begin(), row.numbers().end());
        } else if (row.isChar()) {
            for (char c : row.chars()) numbers.push_back(static_cast<unsigned char>(c));
        }
        // One number fills the row, as an assignment of one number to a whole row does; any
        // other count than one per population cannot make a row, the empty one included.
        if (numbers.size() == 1) numbers.assign(n_, numbers.front());
        if (numbers.size() != n_) {
            throw RuntimeError("The " + labels::setting(texts::kFieldGam) + " of population " +
                               std::to_string(i + 1) + " gives " + std::to_string(numbers.size()) +
                               " numbers; the simulation needs one number per population (" +
                               std::to_string(n_) + " in all).");
        }
        std::copy(numbers.begin(), numbers.end(), probability_.begin() + i * n_);
    }

    // The populations whose weighting matrix is N x N (their weighting uses x).
    std::size_t fullWeightings() const {
        std::size_t count = 0;
        for (const PopulationFormulas& f : setting_.populations) count += f.wHasX ? 1 : 0;
        return count;
    }

    // The whole run must fit in memory before its grids and rows are made.
    void guardMemory(double points) {
        RunSize size{.populations = static_cast<double>(n_), .points = points};
        size.fullWeightings = static_cast<double>(fullWeightings());
        size.textPath = options_.evaluation == EngineOptions::Evaluation::Text;
        const std::optional<double> steps =
            tsteps_.numel() == 1 ? firstNumber(tsteps_) : std::nullopt;
        double stored = 1;
        if (continuing_) stored = storedRowsHint();
        size.rows = stored + (steps ? colonCount(stored, stored + *steps) : 0);
        ensureMemory(size);
    }

    // The rows of the stored density of population 1, when there are stored results.
    double storedRowsHint() {
        if (startState_.numel() < 4) return 0;
        const Value& results = startState_.cellAt(4);
        if (!results.isCell() || results.numel() < 3) return 0;
        const Value& u = results.cellAt(3);
        if (!u.isCell() || u.isEmpty()) return 0;
        return static_cast<double>(u.cellAt(1).rows());
    }

    // The run's simulation, ready for its weighting matrices.
    void startSimulation() {
        sim_ = std::make_unique<Simulation>(n_, N_, dx_, dt_, probability_, options_.threads);
        sim_->timePhases(options_.phases);
        sim_->expectFullWeightings(fullWeightings());
        formulas_->follow(*sim_);
    }

    // --- initial state (Start) -------------------------------------------------------------------

    void initialState() {
        tBegin_ = 1;
        t_ = expr::colonRange(0, dt_, fieldNumber(tmax_, texts::kMaximumTime),
                               expr::kMaxGridElements);
        tEnd_ = fieldNumber(tsteps_, texts::kNumberOfTimeSteps);
        const std::size_t rows = 1 + static_cast<std::size_t>(colonCount(tBegin_, tEnd_));

        startSimulation();
        sim_->reserveResults(rows);
        for (std::size_t i = 0; i < n_; ++i) {
            PopulationRows& p = sim_->population(i);
            formulas_->initialState(i, p.u.appendRow(), p.w);
            p.ptotal.appendRow();
            sim_->prepare();
            sim_->updateWeighted(i, 0, 0);
        }
    }

    // --- continuation (Continue) -----------------------------------------------------------------

    void continuation() {
        const Value& results = cellElement(startState_, 4, labels::kWindowState);
        if (results.isEmpty()) {
            throw RuntimeError("Index exceeds matrix dimensions: there are no stored results to "
                               "continue. Start a run first.");
        }
        storedU_ = cellElement(results, 3, labels::kSavedResults);
        storedPtotal_ = cellElement(results, 4, labels::kSavedResults);
        const double tsteps = fieldNumber(tsteps_, texts::kNumberOfTimeSteps);

        startSimulation();
        std::size_t R = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            PopulationRows& p = sim_->population(i);
            formulas_->weighting(i, p.w);
            const Value& u = storedMatrix(storedU_, i, labels::kDensities);
            if (i == 0) R = u.rows();
            const Value& ptotal = storedMatrix(storedPtotal_, i, labels::kTotals);
            if (u.rows() != R || ptotal.rows() != R || ptotal.cols() != u.cols()) {
                throw RuntimeError(
                    "The saved results do not fit together: population " + std::to_string(i + 1) +
                    " has " + describeShape(u) + " population densities and " +
                    describeShape(ptotal) + " total populations, and population 1 has " +
                    std::to_string(R) + " rows.");
            }
            if (i == 0) {
                sim_->reserveResults(R + static_cast<std::size_t>(colonCount(R, R + tsteps)));
            }
            p.u.load(u);
            p.ptotal.load(ptotal);
            sim_->prepare();
            sim_->updateWeighted(i, R - 1, R - 1);
        }
        if (n_ == 0) R = cellElement(storedU_, 1, labels::kDensities).rows();
        // The populations beyond the run are stored again beside the new size grid, so they
        // must fit it as well: else the stored x would no longer describe them.
        for (std::size_t i = n_; i < storedU_.numel(); ++i) {
            storedMatrix(storedU_, i, labels::kDensities);
        }
        for (std::size_t i = n_; i < storedPtotal_.numel(); ++i) {
            storedMatrix(storedPtotal_, i, labels::kTotals);
        }
        tBegin_ = static_cast<double>(R);
        t_ = expr::colonRange(0, dt_, (tBegin_ + tsteps) * dt_, expr::kMaxGridElements);
        tEnd_ = tBegin_ + tsteps;
    }

    // The stored matrix of population i, which must be a density row per stored time over the
    // current size grid.
    const Value& storedMatrix(const Value& cell, std::size_t i, std::string_view name) {
        const Value& m = cellElement(cell, static_cast<double>(i + 1), name);
        if (!m.isDouble() || m.rows() == 0) {
            throw RuntimeError("Index exceeds matrix dimensions: the saved " + std::string(name) +
                               " of population " + std::to_string(i + 1) + " are a " +
                               describeShape(m) + " array without a last row.");
        }
        if (m.cols() != N_) {
            throw RuntimeError("Matrix dimensions must agree: the saved results have " +
                               std::to_string(m.cols()) + " size points, and the " +
                               labels::control(texts::kMaximumX) + " and the " +
                               labels::control(texts::kNumberOfXIntervals) + " now give " +
                               std::to_string(N_) + ".");
        }
        return m;
    }

    // --- the time loop -------------------------------------------------------------------------

    void timeLoop(Clock::duration lastStep) {
        const Value steps = expr::colonRange(tBegin_, 1, tEnd_, expr::kMaxGridElements);
        // The stored results keep one time per row: a grid that cannot give them (an empty one
        // for a negative or NaN number of time steps) fails here, before any step.
        const double rows = tBegin_ + static_cast<double>(steps.numel());
        if (static_cast<double>(t_.numel()) != rows) {
            throw RuntimeError("The " + labels::control(texts::kMaximumTime) + " and the " +
                               labels::control(texts::kNumberOfTimeSteps) + " give " +
                               std::to_string(t_.numel()) + " times, but the run keeps " +
                               num2str(rows) + " rows of population densities, one for each "
                               "time.");
        }
        rates_.resize(n_);
        for (StepRates& r : rates_) {
            r.g.resize(N_);
            r.b.resize(N_);
            r.m.resize(N_);
            r.d.resize(N_);
        }
        for (const double k : steps.numbers()) {
            status(num2str(k));
            g().drawnow();
            param_ = stateAfterPause();
            if (isIdle(cellElement(param_, 1, labels::kWindowState))) {
                stop();
                return;
            }
            if (k > static_cast<double>(t_.numel())) {
                throw RuntimeError("Index exceeds matrix dimensions: the " +
                                   labels::control(texts::kMaximumTime) + " and the " +
                                   labels::control(texts::kNumberOfTimeSteps) + " give " +
                                   std::to_string(t_.numel()) + " times, and step " + num2str(k) +
                                   " needs time " + num2str(k) + ".");
            }
            const double tk = t_.number(static_cast<std::size_t>(k));
            // The work reads only what outlives a stop and an error: members, and `tk` copied.
            const auto step = [this, tk] {
                const RunPhases::Clock::time_point began = phaseStart(options_.phases);
                const std::string failure = formulas_->rates(tk, *sim_, rates_);
                addPhase(options_.phases, &RunPhases::rates, began);
                if (!failure.empty()) throw RuntimeError(failure);
                if (beginStep()) sim_->step(rates_);
            };
            const Clock::time_point began = Clock::now();
            if (formulas_->steadyRates() && lastStep < kStepHere) {
                step();
            } else if (compute(step) == Ending::Stopped) {
                stop();
                return;
            }
            lastStep = Clock::now() - began;
        }
        finish();
    }

    // --- stop and finish -----------------------------------------------------------------------

    // The results as cells of the state: the run's populations, and on Continue the stored
    // populations beyond them as they were. Undefined when the run has none (a Start without
    // populations), which reads as [] with the platform's warning. The run's rows are kept as
    // the values hold them, so the values take them over without a copy: a thousand populations
    // on the Default grid hold a quarter of a gigabyte of rows. While work that the user stopped
    // still ends on the run's thread, the latest rows, which it may read, are kept until it has
    // ended.
    Value resultCell(const Value& stored, const std::vector<Value>& results, bool densities) {
        Value cell;
        if (continuing_) {
            cell = stored;
        } else if (n_ > 0) {
            cell = Value::cell(1, n_);
        }
        for (std::size_t i = 0; i < n_; ++i) {
            cell.setCell(i + 1, results[2 * i + (densities ? 0 : 1)]);
            if (!abandoned_) {
                sim_->population(i).u.reset(0, 0);
                sim_->population(i).ptotal.reset(0, 0);
            }
        }
        return cell;
    }

    // Both result cells. At the finish every row is where the values hold it, and they are made
    // here at once. After a stop the columns close up over the rows never added, hundreds of
    // megabytes to move in a long run: that is done on the run's thread with the windows painting
    // meanwhile, unless stopped work still holds that thread.
    std::pair<Value, Value> resultCells(bool finished) {
        std::pair<Value, Value> cells;
        const auto make = [this, &cells] {
            const std::vector<Value> results =
                n_ > 0 ? sim_->takeResults() : std::vector<Value>();
            cells.first = resultCell(storedU_, results, true);
            cells.second = resultCell(storedPtotal_, results, false);
        };
        if (finished || abandoned_) {
            make();
            return cells;
        }
        inHand_ = thread_->start(make);
        g().waitPainting(inHand_);
        std::exchange(inHand_, {}).get();
        return cells;
    }

    double currentPopulation() {
        const Value v = g().get(popup_, texts::kValue);
        if (v.isDouble() && v.numel() == 1) return v.number(1);
        throw RuntimeError("The selection of the " + labels::control(texts::kPopulations) +
                           " is a " + describeShape(v) + " array, not one population.");
    }

    // w_has_x(p): a run without populations never set it, and each read says so.
    bool wHasX(double p) const {
        if (n_ == 0) {
            warnUnsetVariable(world_.out, texts::kWHasXName);
            throw RuntimeError("Index exceeds matrix dimensions: the run has no populations, so "
                               "it has no " + labels::setting(texts::kFieldW) + " of population " +
                               num2str(p) + ".");
        }
        if (p >= 1 && p <= static_cast<double>(n_) && p == std::floor(p)) {
            return setting_.populations[static_cast<std::size_t>(p) - 1].wHasX;
        }
        throw RuntimeError("Index exceeds matrix dimensions: population " + num2str(p) +
                           " was not simulated in this run, so the run has no " +
                           labels::setting(texts::kFieldW) + " of it.");
    }

    // `u` and `Ptotal` as the run left them: undefined when it has none, and the plots read them
    // again, each read with its warning.
    void plot(double p, const Value& times, const Value& u, const Value& ptotal) {
        drawResults(world_, axesDensity_, axesMoment_, p, x_, times, u, ptotal,
                    [this, p] { return wHasX(p); }, ResultPlotStyle{texts::kTotalSuffix, true});
    }

    void stop() {
        setElement(param_, 1, Value::text(texts::kIdle));
        const double p = currentPopulation();
        const RunPhases::Clock::time_point began = phaseStart(options_.phases);
        const auto [u, ptotal] = resultCells(false);
        addPhase(options_.phases, &RunPhases::storing, began);
        const Value uRead = readVariable(world_, u, texts::kUName);
        const Value& selected = cellElement(uRead, p, labels::kDensities);
        if (selected.cols() == 0) {
            throw RuntimeError("Index exceeds matrix dimensions: the population densities of "
                               "population " + num2str(p) + " hold no size point.");
        }
        const std::size_t numStop = selected.rows();
        if (numStop > t_.numel()) {
            throw RuntimeError("Index exceeds matrix dimensions: the run has " +
                               std::to_string(t_.numel()) + " times, and the population densities "
                               "hold " + std::to_string(numStop) + " rows.");
        }
        const auto times = t_.numbers();
        const Value cut = Value::row(std::vector<double>(times.begin(), times.begin() + numStop));
        setElement(param_, 4,
                   Value::cellRow({x_, cut, u, readVariable(world_, ptotal, texts::kPtotalName)}));
        g().set(window_, texts::kUserData, param_);
        plot(p, cut, u, ptotal);
        status(texts::kStoppedByUser);
    }

    void finish() {
        setElement(param_, 1, Value::text(texts::kIdle));
        const RunPhases::Clock::time_point began = phaseStart(options_.phases);
        const auto [u, ptotal] = resultCells(true);
        addPhase(options_.phases, &RunPhases::storing, began);
        setElement(param_, 4, Value::cellRow({x_, t_, readVariable(world_, u, texts::kUName),
                                              readVariable(world_, ptotal, texts::kPtotalName)}));
        g().set(window_, texts::kUserData, param_);
        const double p = currentPopulation();
        plot(p, t_, u, ptotal);
        status(texts::kFinished);
    }

    World& world_;
    EngineOptions options_;
    bool continuing_;
    RunThreads& threads_;

    Handle window_ = 0, popup_ = 0, numberOfPopulations_ = 0, maximumTime_ = 0;
    Handle numberOfTimeSteps_ = 0, maximumX_ = 0, numberOfXIntervals_ = 0, statusBar_ = 0;
    Handle axesDensity_ = 0, axesMoment_ = 0, cont_ = 0;

    Value param_;
    Value numPop_, tmax_, tsteps_, xmax_, xintv_, contValue_;
    Value popParam_;
    std::size_t n_ = 0;
    std::vector<double> probability_;

    FormulaSetting setting_;
    std::unique_ptr<RunFormulas> formulas_;
    double dx_ = 0, dt_ = 0;
    std::size_t N_ = 0;
    Value x_;
    Value t_;
    double tBegin_ = 0, tEnd_ = 0;
    Value storedU_, storedPtotal_;
    std::unique_ptr<Simulation> sim_;
    std::vector<StepRates> rates_;  // of the step being computed

    // The state as the run wrote it with "ACTIVE", for the set-up.
    Value startState_;
    // The stop of the work on the run's thread: asked by this thread, seen by every charge of
    // the run's evaluations; `stepping_` (under phase_) once a step's work changes the rows.
    std::atomic<bool> stopped_{false};
    StopWatch watch_{stopped_};
    std::mutex phase_;
    bool stepping_ = false;
    // The work stopped has not ended yet: it may still read the rows and use the workers.
    bool abandoned_ = false;
    std::shared_future<void> inHand_;
    // Given back once the work in hand has ended, before anything it reads goes.
    std::unique_ptr<RunThread> thread_;
};

}  // namespace

FunctionEntry startQuillmereEntry(World& world, EngineOptions options) {
    FunctionEntry entry;
    entry.name = std::string(texts::kEntryName);
    entry.declaredInputs = -1;
    entry.declaredOutputs = 0;
    entry.reach = Reach::Command;
    auto threads = std::make_shared<RunThreads>();
    entry.body = [&world, options, threads](const Args& args, int) {
        Run(world, options, args.count() > 0, *threads).execute();
        return Outputs{};
    };
    return entry;
}

}  // namespace qm::engine

// A seeded "monkey": for each seed, a few hundred random user actions on the whole headless
// program (typed texts of every kind into the parameter fields and the number-of-populations
// field, Start, Continue, Stop, Default, population picks, the Continuous switch, the file
// dialog saving into and loading from a temporary folder, damaged files, and actions queued
// into the pauses of a run), with the program's invariants checked after every action.
//
// A failure names the seed, the step and the last actions, so that a finding replays exactly:
//   QM_MONKEY_SEEDS=17 bin/test_monkey
//
// For manual soak runs only (the test itself runs a fixed, small set of seeds):
//   QM_MONKEY_SEEDS=1-500 QM_MONKEY_STEPS=600 bin/test_monkey
// QM_MONKEY_SEEDS takes one seed ("17"), a range ("1-500") or a list ("3,17,40-45");
// QM_MONKEY_STEPS the number of actions per seed. QM_MONKEY_VERBOSE=1 prints what each seed did
// and the slow actions; QM_MONKEY_TRACE=1 prints every action as it happens.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formula/prepared.h"
#include "runtime/expr/number_text.h"
#include "runtime/expr/operations.h"
#include "runtime/matfile/matfile.h"
#include "support/app_fixture.h"
#include "support/temp_folder.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using graphics::Handle;

// Taken when QM_MONKEY_STEPS or QM_MONKEY_SEEDS is unset or empty. A plain test run then plays
// seeds 1 to 16 with 250 steps each, 4000 in all; actions queued into pauses and the final run of
// stillWorks come on top.
constexpr int kDefaultSteps = 250;
constexpr int kDefaultSeeds = 16;

// The largest run the monkey lets start without a Stop queued into its first pause, in rough
// point operations (populations x steps x (N^2 + 10 N)); it keeps the sanitizer build quick.
constexpr double kRunBudget = 2.5e5;

// Items are split at commas and must start with a decimal number, since std::stoull throws where
// it finds none. The result feeds the instantiation of the tests at the end of the file, so it is
// settled before the first seed runs.
std::vector<std::uint64_t> seedsToRun() {
    const char* chosen = std::getenv("QM_MONKEY_SEEDS");
    std::vector<std::uint64_t> seeds;
    if (chosen == nullptr || *chosen == '\0') {
        for (std::uint64_t s = 1; s <= kDefaultSeeds; ++s) seeds.push_back(s);
        return seeds;
    }
    std::stringstream list(chosen);
    std::string item;
    while (std::getline(list, item, ',')) {
        // For "40-45" the dash is at 2, so first is 40 and last is 45. For "17" there is no dash:
        // find gives npos, substr(0, npos) is the whole item, and last equals first.
        const std::size_t dash = item.find('-');
        const std::uint64_t first = std::stoull(item.substr(0, dash));
        const std::uint64_t last =
            dash == std::string::npos ? first : std::stoull(item.substr(dash + 1));
        // Both ends belong to the range. A range whose end lies below its start adds no seed.
        for (std::uint64_t s = first; s <= last; ++s) seeds.push_back(s);
    }
    return seeds;
}

// std::atoi gives 0 for a text that does not begin with a number. The loop of actions is then
// skipped, and a seed does just the start-up check and the final run of stillWorks.
int stepsPerSeed() {
    const char* steps = std::getenv("QM_MONKEY_STEPS");
    return steps != nullptr && *steps != '\0' ? std::atoi(steps) : kDefaultSteps;
}

// A text as the log shows it: printable, short.
std::string shown(const std::string& text) {
    // The bytes are read as unsigned char so that those above 127 stay positive: the shift and the
    // mask below then give indexes from 0 to 15. The byte 0xff comes out as \xff.
    std::string out;
    for (unsigned char c : text.substr(0, 60)) {
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // The size is that of the whole text, not of the 60 bytes shown, so that a log line tells a
    // long text from a short one with the same start.
    if (text.size() > 60) out += "...(" + std::to_string(text.size()) + " chars)";
    return "\"" + out + "\"";
}

// Why a seed ends early: an invariant is broken (the failure is already reported).
struct Broken {};

// The order counts: typeFormula draws an index into this list and uses the same index in its own
// list of record fields, kFields. A tag added or moved here needs the same change there, or texts
// are compared with the wrong field.
const std::vector<std::string> kRecordTags = {
    "EditText_uo",     "EditText_growth_rate",       "EditText_morality_rate",
    "EditText_reproduction_rate", "EditText_inflow", "EditText_weighing_function",
    "EditText_Probability"};
// The order counts here too: smallGridText and gridText take an index into this list, and
// keepRunSmall passes such indexes as plain numbers, 3 for the x intervals and 0 for the maximum
// time.
const std::vector<std::string> kGridTags = {
    "EditText_maximum_time", "EditText_number_of_time_steps", "EditText_maximum_x",
    "EditText_number_of_x_intervals"};

// What the standard library's exceptions say, and what the run-time says for an allocation that
// failed: an error report holding one of these means a fault got past the checks of the program.
const std::vector<std::string> kInternalMarkers = {
    "vector::", "basic_string", "_M_", "std::", "bad_alloc", "bad_function", "out_of_range",
    "stoi", "stod", "map::at", "length_error", "invalid_argument", "Out of memory.",
    "while evaluating the text"};

// One seed's user, with a program and a temporary folder of its own. An action draws its choices
// from rng_, logs what it does, drives app_ as a user would and then calls check. A broken rule
// ends in fail, which reports it with the last log lines and throws Broken up to run. All choices
// come from one generator, so a draw added, dropped or moved changes what an existing seed does
// from there on.
class Monkey {
public:
    Monkey(std::uint64_t seed, int steps)
        : seed_(seed), steps_(steps), rng_(seed), startDir_(fs::current_path()) {
        // The browsed folder lies one level below the temporary folder, so that a file name such
        // as "../up.mat" still ends up inside what is removed with it. The folder sub gives the
        // dialog a directory to step into.
        home_ = folder_.path() / "home";
        fs::create_directories(home_ / "sub");
        // Entries the dialog lists and the loads may pick that are no MAT-file at all.
        std::ofstream(home_ / "notes.mat") << "not a MAT-file";
        // The stream is opened and closed at once, which leaves a file of zero bytes.
        std::ofstream(home_ / "empty.mat");
        // This name holds a line break and the next one bytes that are not valid UTF-8. The list
        // of files has to show both, and a load may pick them.
        std::ofstream(home_ / "new\nline.mat") << "x";
        std::ofstream(home_ / "\xff\xfe.mat") << "x";
        fs::create_directories(home_ / "dir.mat");
        // The link's target is not created here, so following the link fails although the folder
        // lists it.
        fs::create_symlink(home_ / "nowhere", home_ / "dangling.mat");
        ::mkfifo((home_ / "fifo.mat").c_str(), 0600);
    }

    void run() {
        try {
            // Looks at the untouched program first, with step_ still 0, so that a fault of the
            // start is not blamed on the first action.
            check("start-up");
            const bool verbose = std::getenv("QM_MONKEY_VERBOSE") != nullptr;
            for (step_ = 1; step_ <= steps_; ++step_) {
                const auto begin = std::chrono::steady_clock::now();
                act();
                closeDialogsWhenMany();
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
                // The line printed is the last one logged, which need not be the first thing the
                // step did: a start that typed smaller values before the run shows its press of
                // the button.
                if (verbose && took.count() > 0.5) {
                    std::cout << "seed " << seed_ << " step " << step_ << " took " << took.count()
                              << " s: " << recent_.back() << "\n";
                }
            }
            // Reached only when all the steps kept the rules. step_ is steps_ + 1 by now, and the
            // log lines of the final run carry that number.
            stillWorks();
        } catch (const Broken&) {
        }
        // Stands after the catch, so that a seed that ended early prints its counts as well.
        if (std::getenv("QM_MONKEY_VERBOSE") != nullptr) {
            std::cout << "seed " << seed_ << ": " << stats_.finished << " runs finished, "
                      << stats_.stopped << " stopped, " << stats_.nested << " inside a pause, "
                      << stats_.queued << " actions in pauses, " << stats_.saves << " saves, "
                      << stats_.loads << " loads\n";
        }
    }

private:
    // --- randomness ------------------------------------------------------------------------

    std::size_t below(std::size_t n) {
        // Gives 0 to n - 1, both included. n must be at least 1: for 0 the upper end would wrap
        // round to the largest size_t. Callers that draw from a list of the program therefore test
        // it for being empty first.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <class T>
    const T& oneOf(const std::vector<T>& options) {
        // The reference points into the list passed in, which must not be empty. commandText
        // passes a local list, and this works because its result is a std::string by value, copied
        // before the list goes.
        return options[below(options.size())];
    }

    // --- texts a user may type -------------------------------------------------------------

    std::string smallGridText(std::size_t k) {
        // One row for each entry of kGridTags, in that order. The sizes matter to keepRunSmall,
        // which types values from here to shorten a run: at most 10 intervals, thus 11 size
        // points, and at most 10 time steps.
        static const std::vector<std::vector<std::string>> small = {
            {"0.1", "0.2", "0.5", "1", "1.5", "0.05"},
            {"1", "2", "3", "5", "8", "10"},
            {"0.5", "1", "2", "3"},
            {"1", "2", "4", "5", "8", "10"}};
        return oneOf(small[k]);
    }

    std::string numberText() {
        // Plain numbers stand beside forms that parse to something else or to nothing: values that
        // overflow a double (1e400) or are subnormal (1e-320), values just outside the 32-bit
        // integers (4294967297 is 2^32 + 1, -2147483649 is -2^31 - 1), vectors, texts, empties and
        // broken syntax.
        static const std::vector<std::string> numbers = {
            "0", "1", "3", "12", "1000", "1001", "2.5", "-1", "1e308", "-1e308", "1e400", "NaN",
            "Inf", "-Inf", "nan", "1e-320", "0.1", "-0", "+5", "5;", "[3]", "[1 2]", "1,2",
            "1 2 3", "99999999999999999999", "0x10", "1e5", "2^60", "3+", "((4))", "1/0", "0/0",
            "'a'", "''", "[]", "{}", "1e", ".", "--1", "1..2", "3 % note", "[1;2]", "1e-5",
            "4294967297", "-2147483649", "0.000001", "7/3", "pi", "eps", "true", "ans"};
        return oneOf(numbers);
    }

    // The tags not named below, those of the growth, morality and reproduction rates, share the
    // list of rates. Nothing relies on these texts being accepted: P12, for one, names a
    // population that may not exist, and typeFormula looks at the stored text only when nothing
    // was refused.
    std::string validFormula(const std::string& tag) {
        static const std::vector<std::string> density = {
            "x", "1", "exp(-x)", "x.^2", "sin(x)+1", "(x<=0.5)", "0", "2*x.*(1-x)", "abs(x-1)"};
        static const std::vector<std::string> rate = {
            "1", "x", "P1", "0.1*P1", "1+x.*P1", "exp(-P2)", "P1+P2+P3", "P12", "1/(1+x)",
            "abs(x-0.5)", "0", "x.*exp(-P1)", "P1.^2", "2", "max(x,P1)", "0.5*(x<1)"};
        static const std::vector<std::string> inflow = {"0", "t", "sin(t)", "1", "t.^2", "exp(-t)"};
        static const std::vector<std::string> weighting = {
            "1", "x<=y", "(x<=y).*y", "y", "x.*y", "exp(-y)", "y<=x", "(y<=x)+(x<=y)", "0"};
        static const std::vector<std::string> probability = {
            "1", "0.5", "1 0", "0 1 0", "[1 1 1]", "0.3", "1 0 0", "0", "0.25 0.75"};
        if (tag == "EditText_uo") return oneOf(density);
        if (tag == "EditText_inflow") return oneOf(inflow);
        if (tag == "EditText_weighing_function") return oneOf(weighting);
        if (tag == "EditText_Probability") return oneOf(probability);
        return oneOf(rate);
    }

    // Makes one to three edits, each of which drops a character, inserts one from noise or doubles
    // a short piece. The position may be the end of the text, where only the insertion does
    // anything; the other two leave the text alone there, and also when it has become empty.
    std::string typo(std::string text) {
        static const std::string noise = "()[]{}+-*/^.,;:'\"<>=~&|!@#$%xytP0123456789 ";
        const int edits = 1 + static_cast<int>(below(3));
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = text.empty() ? 0 : below(text.size() + 1);
            switch (below(3)) {
                case 0:
                    if (!text.empty() && at < text.size()) text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, noise[below(noise.size())]);
                    break;
                // Doubles one to three characters in place. With "x.^2", position 1 and length 2,
                // the piece ".^" goes in before itself and gives "x.^.^2". substr cuts the length
                // at the end of the text.
                default:
                    if (!text.empty() && at < text.size())
                        text.insert(at, text.substr(at, 1 + below(3)));
                    break;
            }
        }
        return text;
    }

    // Without balance one closing bracket is left out: depth 3 gives "(((x))". The depth must then
    // be at least 1, as depth - 1 would wrap round for 0.
    std::string nested(std::size_t depth, bool balanced) {
        std::string text(depth, '(');
        text += "x";
        text += std::string(balanced ? depth : depth - 1, ')');
        return text;
    }

    // The text starts with one character and grows by two, so its length is odd and does not
    // exceed the one drawn: 1000 gives 999 characters. 99999 and 100001 are met exactly, one on
    // either side of 100000.
    std::string longText() {
        static const std::vector<std::size_t> lengths = {1000, 20000, 99999, 100001, 150000};
        const std::size_t length = oneOf(lengths);
        std::string text = "x";
        while (text.size() + 2 <= length) text += chance(0.5) ? "+x" : "*1";
        return text;
    }

    std::string commandText() {
        // The path lies in the browsed folder, so that a save command would write there if a field
        // ever ran its text. It differs from seed to seed, which is why the list below is not
        // static as the others are.
        const std::string file = (home_ / "cmd.mat").string();
        const std::vector<std::string> commands = {
            "Default", "Stop_Simulation", "Start_quillmere", "Start_quillmere('Continue')",
            "Save_Population_Data('" + file + "')", "Load_Population_Data('" + file + "')",
            "set(gcf,'Color','red')", "set(0,'CurrentFigure',1)", "close(gcf)", "quillmere",
            "errordlg('x')", "Call_SaveLoad_Fig('SAVE')", "SaveLoad('OK')",
            "Change_Number_of_Populations", "Switch_Populations", "Store_Parameters",
            "Find_Var('x',{'x'})", "MyInline('x',{'x'},{'1'})", "eval('1')", "get(gcbo)",
            "findobj('Tag','Fig_multiple_population')", "My_Eval('x')", "isnumber('1')", "cla",
            "mesh(1)", "drawnow", "title('t')", "x; Default", "[Default]"};
        return oneOf(commands);
    }

    // Half of the texts come from the fixed list, the rest are 1 to 20 random bytes from 1 to 255.
    // A zero byte therefore comes only from the fixed list, where the length is given because a
    // plain literal would end at that byte.
    std::string strangeBytes() {
        static const std::vector<std::string> fixed = {
            "\xc3\xa9", "x\xff", std::string("x\0y", 3), std::string(1, '\0'), "\xe2\x80\x8bx",
            "\x7f", "x\ty", "x\ny", "\r", "\xef\xbb\xbf" "1", "\xd0\x9f" "1"};
        if (chance(0.5)) return oneOf(fixed);
        std::string text;
        const std::size_t n = 1 + below(20);
        for (std::size_t k = 0; k < n; ++k) text += static_cast<char>(1 + below(255));
        return text;
    }

    std::string anyText() {
        static const std::vector<std::string> blanks = {"", " ", "   ", "\t"};
        static const std::vector<std::string> quotes = {"'",  "''",   "'abc'", "\"",
                                                        "x'", "'x''", "\"1\"", "'1'"};
        static const std::vector<std::string> special = {
            "1e308*10", "1e400", "NaN", "Inf", "-Inf", "-1", "0/0", "x/0", "-x", "NaN*x",
            "Inf*P1", "-1e308", "1e-320*x", "ones(1e5)", "zeros(1e9,1e9)", "1:1e12", "x(2)",
            "x(0)", "x{1}", "P0", "P1001", "Pvar", "y", "t", "P1(1)", "x.'"};
        // In percent: 20 special values, 10 blanks, 10 quotes, 10 nested brackets, 8 long texts,
        // 17 commands, 15 strange bytes and 10 numbers.
        const std::size_t k = below(100);
        if (k < 20) return oneOf(special);
        if (k < 30) return oneOf(blanks);
        if (k < 40) return oneOf(quotes);
        if (k < 50) {
            // The depths 199, 200 and 201 test both sides of 200, and one nesting in five lacks
            // its last bracket.
            static const std::vector<std::size_t> depths = {50, 199, 200, 201, 1000, 5000};
            return nested(oneOf(depths), chance(0.8));
        }
        if (k < 58) return longText();
        if (k < 75) return commandText();
        if (k < 90) return strangeBytes();
        return numberText();
    }

    std::string formulaText(const std::string& tag) {
        // In percent: 45 formulas as they are, 17 with typing errors and 38 of any other kind, so
        // that runs still have a fair chance to find usable fields.
        const std::size_t k = below(100);
        if (k < 45) return validFormula(tag);
        if (k < 62) return typo(validFormula(tag));
        return anyText();
    }

    std::string gridText(std::size_t k) {
        // Three texts in four are small usable values. The rest is split evenly between numbers of
        // all forms and any text at all.
        if (chance(0.75)) return smallGridText(k);
        return chance(0.5) ? numberText() : anyText();
    }

    std::string populationText() {
        static const std::vector<std::string> counts = {
            "0",   "1",  "2",       "3",    "4",   "12",   "1000", "1001", "2.5", "-1",
            "",    " ",  "abc",     "NaN",  "Inf", "-Inf", "1 2",  "[3]",  "3.0", "1e3",
            "0.5", "P1", "Default", "\xff", "1.5", "'3'",  "3;",   "2+1",  "10"};
        if (chance(0.85)) {
            // The second draw happens only for the two largest counts, three quarters of which
            // become "3".
            const std::string n = oneOf(counts);
            // The largest counts are fine but slow later actions: keep them rare.
            if ((n == "1000" || n == "1e3") && !chance(0.25)) return "3";
            return n;
        }
        return anyText();
    }

    // --- the main window -----------------------------------------------------------------------

    graphics::Graphics& g() { return app_.graphics(); }
    World& world() { return app_.world(); }

    Handle control(const std::string& tag) {
        // The count must be exactly one. fail throws, so front below is not reached with an empty
        // list, and a control that was lost or made twice is reported by its tag.
        const std::vector<Handle> found = app_.findAll(tag);
        if (found.size() != 1)
            fail("the main window has " + std::to_string(found.size()) + " controls tagged " + tag);
        return found.front();
    }
    // Start and Default share a Tag; they are told apart by their labels.
    Handle button(const std::string& label) {
        // The labels decide, so this loop finds Start and Default; Stop and Continue have tags of
        // their own and are looked up by them after it.
        for (Handle h : app_.findAll("Pushbutton_start")) {
            if (g().get(h, "String").text() == label) return h;
        }
        if (label == "Stop") return control("Pushbutton_stop");
        if (label == "Continue") return control("Pushbutton_continue");
        fail("no button labelled " + label);
        return 0;
    }
    std::string fieldText(const std::string& tag) { return g().get(control(tag), "String").text(); }

    void type(const std::string& tag, const std::string& text) {
        // Logged before the program sees the text, so that a failure or a crash inside the command
        // has its cause as the last line.
        log(tag + " <- " + shown(text));
        app_.type(control(tag), text);
    }
    void press(const std::string& label) {
        log("press " + label);
        app_.press(button(label));
    }

    // --- actions -------------------------------------------------------------------------------

    void act() {
        // In percent: 22 formulas, 12 grid fields, 6 population counts, 9 Start, 5 Continue, 5
        // Stop, 4 Default, 5 picks, 3 switches, 5 saves, 5 loads, 3 steps in a dialog, 2 damaged
        // files, 2 closings of error dialogs, and 12 runs with actions queued into their pauses.
        const std::size_t k = below(100);
        if (k < 22) return typeFormula();
        if (k < 34) return typeGrid();
        if (k < 40) return typePopulations();
        if (k < 49) return start(false);
        if (k < 54) return start(true);
        if (k < 59) return stop();
        if (k < 63) return pressDefault();
        if (k < 68) return selectPopulation();
        if (k < 71) return toggleContinuous();
        if (k < 76) return throughDialog("uimenu1", 0.4);
        if (k < 81) return throughDialog("uimenu2", 0.75);
        if (k < 84) return browseDialog();
        if (k < 86) return writeDamagedFile();
        if (k < 88) return closeErrorDialogs();
        return runWithQueuedActions();
    }

    // After everything: Stop, two populations, the default set on a small grid and Start run to
    // the end, as on a fresh window.
    void stillWorks() {
        // A run that ended before its first pause leaves its queued actions waiting. They are let
        // run here, because in the pauses of the final run they could stop it or change its
        // fields.
        if (app_.frontEnd().pending() > 0) {
            log("drawnow: the actions still queued");
            g().drawnow();
            check("the actions still queued");
        }
        for (Handle d : fileDialogs()) g().closeFromUser(d);
        closeErrorDialogs();
        // Stop goes first because a run may have been left ACTIVE, and Stop must make that IDLE.
        // Two populations are set before Default is pressed, and the grid is typed after it, so
        // that the small values are the ones the run uses.
        press("Stop");
        type("EditText_number_of_populations", "2");
        press("Default");
        for (std::size_t k = 0; k < kGridTags.size(); ++k) type(kGridTags[k], smallGridText(k));
        g().setFromUser(control("Radiobutton_cont"), "Value", Value::scalar(1));
        press("Start");
        check("the final Start");
        if (fieldText("StaticText_status_bar") != "Simulation Finished") {
            fail("the final Start on the default set ended with " +
                 shown(fieldText("StaticText_status_bar")));
        }
        // The count typed above must still hold after the whole run.
        if (recordCount() != 2)
            fail("the final run has " + std::to_string(recordCount()) + " records");
    }

    // One of the actions a user can take while a run pauses.
    void actDuringRun() {
        // In percent: 25 formulas, 13 grid fields, 8 population counts, 16 Stop, 6 Default, 8
        // picks, 4 switches, 6 saves, 6 loads and 8 starts. Stop weighs more than in act, since
        // stopping a run from its own pause is the case of interest. Steps in an open dialog,
        // damaged files and further batches of queued actions are left out.
        const std::size_t k = below(100);
        if (k < 25) return typeFormula();
        if (k < 38) return typeGrid();
        if (k < 46) return typePopulations();
        if (k < 62) return stop();
        if (k < 68) return pressDefault();
        if (k < 76) return selectPopulation();
        if (k < 80) return toggleContinuous();
        if (k < 86) return throughDialog("uimenu1", 0.4);
        if (k < 92) return throughDialog("uimenu2", 0.75);
        return start(chance(0.5));  // after a Stop this starts a run inside the pause
    }

    void typeFormula() {
        const std::size_t field = below(kRecordTags.size());
        const std::string& tag = kRecordTags[field];
        const std::string text =
            tag == "EditText_Probability" && chance(0.4) ? numberText() : formulaText(tag);
        // The length of the output and the number of error dialogs are taken before the typing,
        // for refusedSince to compare with afterwards.
        const std::size_t output = app_.output().size();
        const std::size_t dialogs = errorDialogs().size();
        type(tag, text);
        check("typing into " + tag);
        if (refusedSince(output, dialogs)) return;
        // Accepted: the text as typed in the selected population's record.
        static const char* const kFields[] = {"uo", "g", "m", "b", "c", "w", "gam"};
        const Value records = app_.param().cellAt(3);
        // The popup's Value is the index of the selected population, counted from 1 as the cells
        // and records are. It is read after the typing and tells which record must hold the text.
        const double k = g().get(control("PopupMenu_populations"), "Value").scalarValue();
        const Value stored = records.field(static_cast<std::size_t>(k), kFields[field]);
        if (!stored.isChar() || stored.text() != text) {
            fail("the accepted " + shown(text) + " was stored as " + describe(stored) +
                 " in record " + num2str(k));
        }
    }

    // A command refused what it was given: it reported an error or opened an error dialog.
    bool refusedSince(std::size_t output, std::size_t dialogs) {
        // The search starts at the old length of the output, so that an earlier error does not
        // count as a refusal of this command. This needs an output that only grows. Any change in
        // the number of dialogs counts, not only a rise.
        return app_.output().find("RuntimeError", output) != std::string::npos ||
               errorDialogs().size() != dialogs;
    }

    void typeGrid() {
        const std::size_t k = below(kGridTags.size());
        type(kGridTags[k], gridText(k));
        check("typing into " + kGridTags[k]);
    }

    void typePopulations() {
        // Taken before the typing: what a count must lead to depends on how many records there
        // were.
        const Value before = app_.param();
        const std::size_t output = app_.output().size();
        const std::size_t dialogs = errorDialogs().size();
        const std::string text = populationText();
        type("EditText_number_of_populations", text);
        check("typing the number of populations");
        if (!refusedSince(output, dialogs)) checkRecordCount(before, text);
    }

    void start(bool continuing) {
        // A user who wants a run to go through: the default set on a small grid, and Stop
        // after a run that failed.
        if (chance(0.3)) {
            press("Default");
            for (std::size_t k = 0; k < kGridTags.size(); ++k) type(kGridTags[k], smallGridText(k));
        }
        const Value p = app_.param();
        // While the status is ACTIVE a start may be turned down. Stop is pressed in six of ten
        // such cases, and the others try the button as things stand.
        if (p.isCell() && p.numel() == 4 && isText(p.cellAt(1), "ACTIVE") && chance(0.6)) {
            press("Stop");
        }
        // Must come after the typing and the Stop above and directly before the press, because it
        // judges the fields as the run will find them.
        keepRunSmall(continuing);
        press(continuing ? "Continue" : "Start");
        check(continuing ? "Continue" : "Start");
        // Read once the press has returned. A run that was refused or failed shows another text
        // and counts as neither finished nor stopped; nested counts any start made from a pause,
        // however it ended.
        const std::string status = fieldText("StaticText_status_bar");
        if (status == "Simulation Finished") ++stats_.finished;
        if (status == "Simulation Stop By User") ++stats_.stopped;
        if (inQueue_) ++stats_.nested;
    }

    void stop() {
        press("Stop");
        check("Stop");
        const Value p = app_.param();
        // check accepts ACTIVE as well, so the stricter rule stands here: after Stop, even one
        // pressed in a pause, the status must be IDLE.
        if (p.isCell() && p.numel() == 4 && !isText(p.cellAt(1), "IDLE")) {
            fail("Stop left the run status " + describe(p.cellAt(1)));
        }
    }

    void pressDefault() {
        press("Default");
        check("Default");
    }

    void selectPopulation() {
        const Handle menu = control("PopupMenu_populations");
        // A user picks one of the entries shown, and none when there is none.
        const std::size_t entries = g().object(menu).stringEntries().size();
        // Also keeps below from being called with 0.
        if (entries == 0) return;
        const double index = static_cast<double>(1 + below(entries));
        log("pick population " + num2str(index));
        // The value is set before the callback is dispatched, so that the callback finds the new
        // pick, as after a real click.
        g().setFromUser(menu, "Value", Value::scalar(index));
        g().dispatchCallback(menu);
        check("picking a population");
    }

    void toggleContinuous() {
        const double v = chance(0.5) ? 0 : 1;
        log("Continuous <- " + num2str(v));
        // Only the value is set and no callback is dispatched, unlike for the menu of populations.
        g().setFromUser(control("Radiobutton_cont"), "Value", Value::scalar(v));
        check("the Continuous switch");
    }

    void closeErrorDialogs() {
        log("close the error dialogs");
        // The loop goes over a list of handles found beforehand, so closing a dialog does not
        // disturb it.
        for (Handle d : errorDialogs()) g().closeFromUser(d);
        check("closing error dialogs");
    }

    void closeDialogsWhenMany() {
        // Errors are frequent here, and each lookup by Tag covers the open windows. More than 25
        // error dialogs or more than 3 file dialogs are therefore closed, all of that kind at
        // once.
        if (errorDialogs().size() > 25) closeErrorDialogs();
        const std::vector<Handle> open = fileDialogs();
        if (open.size() > 3) {
            for (Handle d : open) g().closeFromUser(d);
        }
    }

    std::vector<Handle> errorDialogs() {
        return g().findobj(0, "Tag", Value::text("Msgbox_Error Dialog"));
    }
    std::vector<Handle> fileDialogs() { return g().findobj(0, "Tag", Value::text("Fig_saveload")); }

    // A few actions queued now, so that they run in the first pause of the run that follows.
    void runWithQueuedActions() {
        const std::size_t count = 1 + below(3);
        log("queue " + std::to_string(count) + " actions");
        for (std::size_t k = 0; k < count; ++k) {
            // The action draws its choices when it runs, not now. If the start below fails before
            // a pause, the action waits for a later one or for stillWorks. The lambda keeps a
            // pointer to this object, which owns app_ and with it the queue.
            app_.frontEnd().queue([this] { queuedAction(); });
        }
        start(chance(0.3));
    }

    void queuedAction() {
        // The flag is already set when an action in a pause started a run and that run paused in
        // turn. The inner action then leaves the flag and the handling of exceptions to the outer
        // call; clearing the flag here would end the outer action's mark too early.
        if (inQueue_) return actDuringRun();  // queued actions that run inside a nested run
        inQueue_ = true;
        ++stats_.queued;
        log("(in a pause)");
        try {
            actDuringRun();
        } catch (const Broken&) {
            // Reported already, so it is passed on to end the seed, with the flag cleared first.
            inQueue_ = false;
            throw;
        } catch (const std::exception& e) {
            // Kept rather than thrown on, since the run that paused stands between this action and
            // the test and might take the exception for one of its own. The next check finds the
            // text and fails with it.
            queuedEscape_ = e.what();
        } catch (...) {
            queuedEscape_ = "an exception of unknown type";
        }
        inQueue_ = false;
    }

    // --- keeping runs short ----------------------------------------------------------------------

    // What the engine will read from a field, as it reads it.
    std::optional<double> fieldNumber(const std::string& tag) {
        return formula::singleNumber(world().evaluator.str2num(fieldText(tag)));
    }

    std::size_t recordCount() {
        const Value p = app_.param();
        // Without a third cell, or with something other than records in it, the count is 0. That
        // lets callers ask before they know the form of param.
        if (!p.isCell() || p.numel() < 3 || !p.cellAt(3).isStruct()) return 0;
        return p.cellAt(3).numel();
    }

    // Before a run: types small values where the fields would make a long one, or (when only
    // the steps are many) lets the run start and queues a Stop into its first pause.
    void keepRunSmall(bool continuing) {
        const Value count = world().evaluator.str2num(fieldText("EditText_number_of_populations"));
        double n = 0;
        // The number of populations is the length of the range from 1 to the field's first number:
        // 2.5 gives 2.
        if (!count.isEmpty() && count.isDouble()) n = expr::colonLength(1, 1, count.number(1));
        // A quoted text counts by the code of its first character: '3' gives 51, which the limit
        // by the records below then cuts down.
        if (!count.isEmpty() && count.isChar()) n = static_cast<unsigned char>(count.chars()[0]);
        // A run fails at the first population without a record.
        n = std::min(n, static_cast<double>(recordCount() + 1));
        if (n > 12) {
            type("EditText_number_of_populations", "3");
            n = 3;
        }
        const std::optional<double> xintv = fieldNumber("EditText_number_of_x_intervals");
        // The size grid has one point more than intervals, so 10 intervals give 11 points. A field
        // that is no single number counts as 0, and a Continue is reckoned with one step more.
        const std::optional<double> tsteps = fieldNumber("EditText_number_of_time_steps");
        const double points = xintv ? expr::colonLength(1, 1, *xintv + 1) : 0;
        double steps = tsteps ? expr::colonLength(1, 1, *tsteps) : 0;
        if (continuing && tsteps) steps += 1;
        // Without populations the size grid is still made and stored.
        const double perStep = std::max(n, 1.0) * (points * points + 10 * points);
        // So many size points that the memory guard must refuse the run before it allocates.
        if (points >= 1e11 && chance(0.5)) return;
        // Room for 40 steps is asked for, so the work per step may be at most 6250. Three
        // populations with 50 points need 3 x (2500 + 500) = 9000 and get a small grid. The
        // comparison is negated so that a NaN counts as too much as well.
        if (!(perStep * 40 <= kRunBudget)) {
            type("EditText_number_of_x_intervals", smallGridText(3));
            type("EditText_maximum_x", smallGridText(2));
            // Reckons again with the new fields. This ends, since 12 populations with 11 points
            // need 12 x (121 + 110) = 2772 per step, and 40 times that is 110880, within the
            // budget.
            return keepRunSmall(continuing);
        }
        // Three populations, 11 points and 10 steps make 693 x 11 = 7623 and run untouched.
        if (perStep * (steps + 1) <= kRunBudget) return;
        // Up to a million steps the run may begin (its time grid is made first) and stop at its
        // first pause; beyond, the grid itself would take long to make.
        if (steps <= 1e6 && chance(0.5)) {
            log("queue Stop");
            app_.frontEnd().queue([this] {
                log("(in a pause) press Stop");
                app_.press(button("Stop"));
            });
        } else {
            type("EditText_number_of_time_steps", smallGridText(1));
            type("EditText_maximum_time", smallGridText(0));
        }
    }

    // --- the file dialog -------------------------------------------------------------------------

    Handle openDialog(const char* menu) {
        // Other file dialogs may be open already, so the new one is known by not being in the list
        // taken before the menu was used.
        const std::vector<Handle> before = fileDialogs();
        log(std::string("menu ") + menu);
        app_.press(app_.control(menu));
        check(std::string("opening the file dialog from ") + menu);
        for (Handle d : fileDialogs()) {
            if (std::find(before.begin(), before.end(), d) == before.end()) return d;
        }
        fail(std::string(menu) + " opened no file dialog");
        return 0;
    }

    Handle part(Handle dialog, const char* tag) {
        const std::vector<Handle> found = g().findobj(dialog, "Tag", Value::text(tag));
        if (found.size() != 1) fail(std::string("the file dialog has no single ") + tag);
        return found.front();
    }

    void dialogType(Handle dialog, const char* tag, const std::string& text) {
        log(std::string("dialog ") + tag + " <- " + shown(text));
        const Handle field = part(dialog, tag);
        g().setFromUser(field, "String", Value::text(text));
        // A field without a callback just keeps its new text; dispatching is left to those that
        // have one.
        if (!g().object(field).string("Callback").empty()) g().dispatchCallback(field);
        check(std::string("typing into the dialog's ") + tag);
    }

    void dialogPick(Handle dialog, const char* tag, double index) {
        log(std::string("dialog ") + tag + " pick " + num2str(index));
        const Handle list = part(dialog, tag);
        g().setFromUser(list, "Value", Value::scalar(index));
        g().dispatchCallback(list);
        check(std::string("picking in the dialog's ") + tag);
    }

    std::string browseDirectory(Handle dialog) {
        const Value datadir = g().get(dialog, "UserData");
        // Anything but a cell that starts with a text gives an empty path. browsesHome then says
        // no, because an empty text does not begin with the temporary folder's path.
        if (!datadir.isCell() || datadir.isEmpty() || !datadir.cellAt(1).isChar()) return {};
        return datadir.cellAt(1).text();
    }

    // The dialog browses the temporary folder (or below it): nothing is read or written
    // elsewhere.
    bool browsesHome(Handle dialog) {
        const std::string where = browseDirectory(dialog);
        // canonical resolves links on the way to the temporary folder, so the comparison uses the
        // folder's real path. rfind with position 0 tests for a prefix and does not search further
        // along.
        const std::string root = fs::canonical(folder_.path()).string();
        return where.rfind(root, 0) == 0;
    }

    void browseToHome(Handle dialog) {
        const std::string target = chance(0.85) ? home_.string() : (home_ / "sub").string();
        dialogType(dialog, "EditText_curdir", target);
    }

    std::string fileNameText() {
        // Beside plain names there are names in other folders, a missing folder, blanks, a zero
        // byte (the length 8 keeps what follows it), a name of 304 bytes, longer than the 255
        // common on Linux file systems, and the odd entries made by the constructor and the
        // damaged files.
        static const std::vector<std::string> names = {
            "a.mat", "b.mat", "c.MAT", "data 1.mat", "\xc3\xa9t\xc3\xa9.mat", "", " ", "sub",
            "sub/x.mat", "missing/x.mat", "../up.mat", "*.mat", "a", "notes.mat", ".mat",
            std::string("nul\0.mat", 8), std::string(300, 'n') + ".mat", "damaged.mat",
            "crafted.mat", "truncated.mat", "empty.mat", "dir.mat", "dangling.mat", "fifo.mat"};
        return oneOf(names);
    }

    void chooseFile(Handle dialog, double pickChance) {
        if (chance(pickChance)) {
            const std::size_t files =
                g().object(part(dialog, "Listbox_files")).stringEntries().size();
            // With an empty list nothing is picked, and the dialog keeps the file name it had.
            if (files > 0)
                dialogPick(dialog, "Listbox_files", static_cast<double>(1 + below(files)));
        } else {
            dialogType(dialog, "EditText_file", fileNameText());
        }
    }

    void okIfHome(Handle dialog) {
        if (!g().exists(dialog)) return;
        // Tries once to lead the dialog back and gives up if it is still elsewhere, so that OK is
        // not pressed on a folder outside the temporary one.
        if (!browsesHome(dialog)) browseToHome(dialog);
        if (!g().exists(dialog) || !browsesHome(dialog)) return;
        log("dialog OK");
        // Read before OK, because the title goes with the dialog when it closes.
        const bool loading =
            g().get(part(dialog, "StaticText_title"), "String").text() == "LOADING DATA";
        g().dispatchCallback(part(dialog, "Pushbutton_ok"));
        check("OK in the file dialog");
        // A dialog still open has not finished its save or load, so it is not counted and the
        // counts below are not compared.
        if (g().exists(dialog)) return;
        ++(loading ? stats_.loads : stats_.saves);
        // Loaded: the number field, the menu and the records tell one count.
        const std::size_t entries =
            g().object(control("PopupMenu_populations")).stringEntries().size();
        if (loading && (fieldText("EditText_number_of_populations") !=
                            std::to_string(recordCount()) ||
                        entries != recordCount())) {
            fail("after a load the number field shows " +
                 shown(fieldText("EditText_number_of_populations")) + ", the menu has " +
                 std::to_string(entries) + " entries and there are " +
                 std::to_string(recordCount()) + " records");
        }
    }

    // Save ("uimenu1") or Load ("uimenu2") as a user does it: open, browse to the folder, name
    // or pick a file, OK (or, now and then, close the dialog instead).
    void throughDialog(const char* menu, double pickChance) {
        const Handle d = openDialog(menu);
        browseToHome(d);
        chooseFile(d, pickChance);
        // One dialog in ten is closed without OK, after a folder and perhaps a file were chosen.
        if (chance(0.9)) {
            okIfHome(d);
        } else {
            log("dialog closed");
            g().closeFromUser(d);
        }
    }

    // Browsing in an open dialog (or a new one): the directory popup, the lists, OK.
    void browseDialog() {
        const std::vector<Handle> open = fileDialogs();
        // Without an open dialog a new one is made; with one, three times in ten another is opened
        // beside it.
        const Handle d = open.empty() || chance(0.3)
                             ? openDialog(chance(0.5) ? "uimenu1" : "uimenu2")
                             : oneOf(open);
        const std::size_t k = below(4);
        if (k == 0) {
            const std::size_t dirs =
                g().object(part(d, "PopupMenu_directory")).stringEntries().size();
            if (dirs > 0)
                dialogPick(d, "PopupMenu_directory", static_cast<double>(1 + below(dirs)));
        } else if (k == 1) {
            // Some of these lead out of the temporary folder or to no folder at all. That only
            // browses: okIfHome leads the dialog back before it presses OK.
            static const std::vector<std::string> typed = {
                "", "/", "nowhere", "..", ".", "\xff", std::string(5000, 'd')};
            dialogType(d, "EditText_curdir", chance(0.5) ? home_.string() : oneOf(typed));
        } else if (k == 2) {
            chooseFile(d, 0.4);
        } else {
            okIfHome(d);
        }
    }

    // A damaged file in the browsed folder for the loads to find: cut short, bytes flipped,
    // or a sound MAT-file whose variables have other forms than a saved one.
    void writeDamagedFile() {
        std::vector<fs::path> saved;
        for (const auto& entry : fs::directory_iterator(home_)) {
            // The forms with an error code do not throw on an entry such as the dangling link.
            std::error_code ignored;
            // Keeps out the folder and the fifo, whose opening for reading would wait for a
            // writer, and the tiny files made by the constructor. Crafted and damaged files of
            // more than 200 bytes may be taken and damaged again.
            if (entry.path().extension() == ".mat" && entry.is_regular_file(ignored) &&
                entry.file_size(ignored) > 200) {
                saved.push_back(entry.path());
            }
        }
        // The order in which a folder lists its entries is not fixed. Without sorting, the same
        // draw could pick another file when a seed is replayed.
        std::sort(saved.begin(), saved.end());
        const std::size_t k = below(3);
        if (k < 2 && !saved.empty()) {
            std::ifstream in(oneOf(saved), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            if (k == 0) {
                // The new length is below the old one, so at least one byte is lost; it may be 0.
                bytes.resize(below(bytes.size()));
                log("write truncated.mat");
                std::ofstream(home_ / "truncated.mat", std::ios::binary) << bytes;
            } else {
                // The mask is 1 to 255 and not 0, so each of the four flips alters the byte it
                // hits. Two flips may hit the same byte.
                for (int f = 0; f < 4; ++f)
                    bytes[below(bytes.size())] ^= static_cast<char>(1 + below(255));
                log("write damaged.mat");
                std::ofstream(home_ / "damaged.mat", std::ios::binary) << bytes;
            }
            return;
        }
        writeCraftedFile();
    }

    void writeCraftedFile() {
        Value param = app_.param();
        // The cases below set cells 1, 3 and 4, so they need a param of four elements to start
        // from.
        if (!param.isCell() || param.numel() != 4)
            param = Value::cellRow(
                {Value::text("IDLE"), Value::empty(), Value::empty(), Value::empty()});
        Value tmax = Value::text("1");
        Value cont = Value::scalar(1);
        std::vector<matfile::Variable> extra;
        bool withTsteps = true;
        // Each case spoils one thing and leaves the rest as the program has it now, so that a load
        // meets one odd form at a time. The cells count from 1: status, then records in 3 and
        // results in 4.
        const std::size_t k = below(14);
        std::string what;
        switch (k) {
            case 0:
                param = Value::scalar(5);
                what = "param a number";
                break;
            case 1:
                param = Value::cellRow({Value::text("IDLE"), Value::empty(), Value::empty()});
                what = "param of 3 elements";
                break;
            case 2:
                param.setCell(1, Value::text("idle"));
                what = "status idle";
                break;
            case 3:
                param.setCell(1, Value::scalar(1));
                what = "status a number";
                break;
            case 4:
                param.setCell(3, Value::scalar(7));
                what = "records a number";
                break;
            case 5:
                param.setCell(3, Value::structArray({"uo", "g"}, 1, 2));
                what = "records of two fields";
                break;
            case 6:
                param.setCell(4, Value::cellRow({Value::text("x"), Value::scalar(1)}));
                what = "results of two texts";
                break;
            case 7:
                // There are 2 size points and 3 times, but the matrices are 2 by 2. By the rule of
                // checkResults this may stand: the 2 columns match the points, and 2 rows are no
                // more than 3 times.
                param.setCell(4, Value::cellRow({Value::row({0, 1}), Value::row({0, 1, 2}),
                                                 Value::cellRow({Value::zeros(2, 2)}),
                                                 Value::cellRow({Value::zeros(2, 2)})}));
                what = "results of mismatched sizes";
                break;
            case 8:
                tmax = Value::scalar(1.5);
                what = "tmax a number";
                break;
            case 9:
                cont = Value::text("on");
                what = "CONT a text";
                break;
            case 10:
                withTsteps = false;
                what = "no tsteps";
                break;
            case 11:
                extra.emplace_back("other", Value::zeros(3, 3));
                what = "an extra variable";
                break;
            case 12:
                // A status that check accepts, without a run behind it: after such a load the
                // program looks as if a run were under way.
                param.setCell(1, Value::text("ACTIVE"));
                what = "status ACTIVE";
                break;
            default:
                param = Value::cell(2, 2);
                what = "param a 2x2 cell";
                break;
        }
        std::vector<matfile::Variable> vars;
        vars.emplace_back("param", param);
        vars.emplace_back("tmax", tmax);
        if (withTsteps) vars.emplace_back("tsteps", Value::text("3"));
        vars.emplace_back("xmax", Value::text("1"));
        vars.emplace_back("xintv", Value::text("4"));
        vars.emplace_back("CONT", cont);
        for (auto& v : extra) vars.push_back(std::move(v));
        log("write crafted.mat: " + what);
        matfile::save(home_ / "crafted.mat", vars);
    }

    // --- invariants ------------------------------------------------------------------------------

    static bool isText(const Value& v, std::string_view text) {
        // The test for one row comes before the text is compared, so a character array of several
        // rows is not taken for a status.
        return v.isChar() && v.rows() == 1 && v.text() == text;
    }
    static std::string describe(const Value& v) {
        if (v.isChar() && v.rows() <= 1) return shown(v.text());
        return describeShape(v) + " " + v.className();
    }

    void check(const std::string& after) {
        // Comes first, so that an exception kept by queuedAction is named as the cause before its
        // effects on the state are. The text is cleared before fail throws, and so is reported
        // once.
        if (!queuedEscape_.empty()) {
            const std::string what = queuedEscape_;
            queuedEscape_.clear();
            fail("an exception escaped an action in a pause: " + what);
        }
        if (fs::current_path() != startDir_) {
            fail("the working directory changed to " + fs::current_path().string() + " after " +
                 after);
        }
        if (!g().exists(app_.window())) fail("the main window is gone after " + after);
        const Value p = app_.param();
        // The form is tested before the cells are read. fail does not return, so the lines below
        // can count on four cells.
        if (!p.isCell() || p.numel() != 4) fail("param is a " + describe(p) + " after " + after);
        const Value& status = p.cellAt(1);
        if (!isText(status, "IDLE") && !isText(status, "ACTIVE")) {
            fail("the run status is " + describe(status) + " after " + after);
        }
        checkResults(p.cellAt(4), after);
        // Only what was written since the last check is searched. A check made in a pause takes
        // its part of the output first, so an error is put down to the action nearest to it, and
        // the check after the whole run sees the rest.
        const std::string out = app_.output().substr(outputSeen_);
        outputSeen_ = app_.output().size();
        for (const std::string& marker : kInternalMarkers) {
            if (out.find(marker) != std::string::npos) {
                fail("an internal error reached the user after " + after + ":\n" +
                     out.substr(0, 2000));
            }
        }
    }

    // Stored results: a row {x, t, u, Ptotal} whose matrices have one column per point of x,
    // and one row per time of t up to the rows they computed: a Continue with fewer populations
    // than were stored keeps the others with their own rows.
    void checkResults(const Value& results, const std::string& after) {
        if (results.isEmpty()) return;
        if (!results.isCell() || results.numel() != 4) {
            fail("the stored results are a " + describe(results) + " after " + after);
        }
        const std::size_t points = results.cellAt(1).numel();
        const std::size_t times = results.cellAt(2).numel();
        const Value& u = results.cellAt(3);
        const Value& ptotal = results.cellAt(4);
        // Results that hold the two grids but no matrices yet are accepted.
        if (u.isEmpty() && ptotal.isEmpty()) return;
        if (!u.isCell() || !ptotal.isCell() || u.numel() != ptotal.numel()) {
            fail("the stored u and Ptotal are " + describe(u) + " and " + describe(ptotal) +
                 " after " + after);
        }
        for (std::size_t i = 1; i <= u.numel(); ++i) {
            const Value& density = u.cellAt(i);
            const Value& weighted = ptotal.cellAt(i);
            // With 11 size points and 5 times, matrices of 5 by 11 or 3 by 11 fit, while 6 by 11
            // or 5 by 10 do not. The density and its weighted total must also have the same number
            // of rows as each other.
            const bool fits = density.isDouble() && weighted.isDouble() &&
                              density.cols() == points && weighted.cols() == points &&
                              density.rows() == weighted.rows() && density.rows() <= times;
            if (!fits) {
                fail("the stored results of population " + std::to_string(i) + " are " +
                     describeShape(density) + " and " + describeShape(weighted) + " beside " +
                     std::to_string(points) + " size points and " + std::to_string(times) +
                     " times, after " + after);
            }
        }
    }

    // After an accepted number of populations: as many records and menu entries as it says.
    void checkRecordCount(const Value& before, const std::string& typed) {
        const Value n = world().evaluator.str2num(typed);
        // A text that gives no number says nothing about the count.
        if (n.isEmpty()) return;
        const double v = n.number(1);
        const std::size_t old =
            before.isCell() && before.numel() >= 3 ? before.cellAt(3).numel() : 0;
        // Up to the old count the number is rounded down, and below 1 it means none: with 5
        // records, 2.5 leaves 2 and -1 leaves 0. Above it the number must be met exactly: with 2
        // records, 3 must give 3, while 2.5 or NaN equals no count and so fails here unless it was
        // refused.
        const double expected = v <= static_cast<double>(old) ? (v >= 1 ? std::floor(v) : 0) : v;
        if (static_cast<double>(recordCount()) != expected) {
            fail("after " + shown(typed) + " there are " + std::to_string(recordCount()) +
                 " population records (" + std::to_string(old) + " before)");
        }
        const std::size_t entries =
            g().object(control("PopupMenu_populations")).stringEntries().size();
        if (static_cast<double>(entries) != expected) {
            fail("after " + shown(typed) + " the population menu has " + std::to_string(entries) +
                 " entries");
        }
    }

    // --- reporting ---------------------------------------------------------------------------

    void log(const std::string& what) {
        recent_.push_back(std::to_string(step_) + ": " + what);
        // std::endl flushes, so that after a crash or a hang the last line printed is the action
        // that was under way.
        if (trace_) std::cout << recent_.back() << std::endl;
        // Keeps the last 30 lines, which fail prints as the trail to the fault.
        if (recent_.size() > 30) recent_.erase(recent_.begin());
    }

    [[noreturn]] void fail(const std::string& what) {
        std::string trail;
        for (const std::string& line : recent_) trail += "  " + line + "\n";
        // ADD_FAILURE marks the test as failed but does not leave the function; the throw below
        // does that. The report is thus made before the exception passes through any code of the
        // program that might catch it.
        ADD_FAILURE() << "seed " << seed_ << ", step " << step_ << ": " << what
                      << "\nlast actions:\n"
                      << trail << "output tail:\n"
                      << app_.output().substr(
                             app_.output().size() > 1500 ? app_.output().size() - 1500 : 0);
        throw Broken{};
    }

    std::uint64_t seed_;
    int steps_;
    // The standard fixes the numbers of this generator but not how the distributions turn them
    // into choices. A seed therefore replays the same actions only with the same standard library.
    std::mt19937_64 rng_;
    // Initialised before app_, so it is the working directory from before the program was set up.
    fs::path startDir_;
    // Declared before app_ and so destroyed after it: the folder is still there while the program
    // shuts down.
    testing::TempFolder folder_{"monkey"};
    fs::path home_;
    testing::App app_;
    int step_ = 0;
    // True while an action runs in a pause, including the runs that it starts itself.
    bool inQueue_ = false;
    bool trace_ = std::getenv("QM_MONKEY_TRACE") != nullptr;
    std::string queuedEscape_;
    // The length of the output that earlier checks have searched.
    std::size_t outputSeen_ = 0;
    std::vector<std::string> recent_;
    struct {
        int finished = 0, stopped = 0, nested = 0, queued = 0, saves = 0, loads = 0;
    } stats_;
};

class MonkeyTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(MonkeyTest, RandomUserActionsKeepTheProgramWorking) {
    Monkey monkey(GetParam(), stepsPerSeed());
    // Broken is handled inside run. What arrives here is an exception that came out of the program
    // or the test itself, and it is reported with the seed that replays it.
    try {
        monkey.run();
    } catch (const std::exception& e) {
        FAIL() << "seed " << GetParam() << ": an exception escaped: " << e.what();
    }
}

// Each seed becomes a test of its own, so one that fails does not keep the others from running.
// The tests are numbered by their place in the list and not by seed: with QM_MONKEY_SEEDS=17 the
// only test ends in /0, and so the messages name the seed.
INSTANTIATE_TEST_SUITE_P(Seeds, MonkeyTest, ::testing::ValuesIn(seedsToRun()));

}  // namespace
}  // namespace qm

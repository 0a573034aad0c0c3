// Change_Number_of_Populations as the user drives it: a number typed into the
// number-of-populations field, then the field's callback. What changes is read back: the
// records in the window state, the population menu, the rate labels, the dialogs and standard
// output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "population_app.h"
#include "populations/populations.h"

namespace qm::populations {
namespace {

using testing::Dialog;
using testing::kCount;
using testing::kFields;
using testing::kMenu;
using testing::namedRecords;
using testing::PopulationWindow;
using testing::windowState;

// Types numbers into the number-of-populations field and checks that records, menu, labels,
// dialogs and output follow. Tests put a window into a known state with prepare or setParam, take
// a Snapshot where nothing may change, and then run the command. Going through type runs the
// field's callback, while setString followed by a direct call lets a test see the exception
// itself. Three outcomes are told apart: a number that is taken, a refusal with a dialog, and a
// run-time error. The last tests cover the arity checks and the registration of both population
// commands.
std::vector<std::string> labelsEnding(const std::string& tail) {
    return {"Growth Rate, g" + tail, "Morality Rate, m" + tail, "Reproduction Rate, b" + tail};
}

// Everything the command may change, to prove that it changed nothing.
struct Snapshot {
    // Reads the window at construction, so it has to be taken after the set-up and before the
    // command under test.
    explicit Snapshot(PopulationWindow& w)
        : param(w.app.param()),
          menuString(w.g().get(w.app.control(kMenu), "String")),
          menuValue(w.g().get(w.app.control(kMenu), "Value")),
          labels(w.labels()),
          fields(w.fieldTexts()) {}

    // Reads the same five things again from the live window; w has to be the window the snapshot
    // was taken from.
    void expectSameIn(PopulationWindow& w) const {
        EXPECT_EQ(w.app.param(), param);
        EXPECT_EQ(w.g().get(w.app.control(kMenu), "String"), menuString);
        EXPECT_EQ(w.g().get(w.app.control(kMenu), "Value"), menuValue);
        EXPECT_EQ(w.labels(), labels);
        EXPECT_EQ(w.fieldTexts(), fields);
    }

    // The whole window state, records included, so a change in any cell of it is noticed.
    Value param;
    Value menuString;
    Value menuValue;
    std::vector<std::string> labels;
    std::vector<std::string> fields;
};

// A record added by growth has the full field list in the same order, with a 0-by-0 double in each
// field. The ASSERT leaves just this helper; the calling test goes on.
void expectEmptyRecord(const Value& records, std::size_t i) {
    ASSERT_EQ(records.fieldNames(), kFields);
    for (const std::string& f : kFields) {
        const Value& v = records.field(i, f);
        EXPECT_TRUE(v.isDouble() && v.rows() == 0 && v.cols() == 0)
            << "record " << i << " field " << f << " is " << describeShape(v);
    }
}

// Each field holds its own name and record number, such as "g2" in field g of record 2, so a
// record that was shifted, swapped or overwritten is noticed.
void expectNamedRecord(const Value& records, std::size_t i) {
    for (const std::string& f : kFields) {
        EXPECT_EQ(records.field(i, f), Value::text(f + std::to_string(i)))
            << "record " << i << " field " << f;
    }
}

// One row of the table. For example {"4", 2, 2, 4, 2, ...} starts with two records and population
// 2 selected, types 4, and expects four records with population 2 still selected.
struct CountCase {
    const char* typed;
    std::size_t before;  // records (and menu entries) before
    double selected;     // menu Value before
    std::size_t after;   // records after; as many menu entries unless `noEntries`
    // Stays as it was when the records grow or the text gives no number; otherwise it is 1.
    double selectedAfter;
    const char* labelTail;  // what follows g, m and b in the labels
    bool noEntries;         // the entry list is never filled: no entries, and a warning
};

// The label repeats the typed value, not the record count: "2.5" leaves two records but reads
// P2.5, and "-2" leaves none but reads P-2. The dots appear for values other than 1 and 2, so "0"
// gives P1,...,P0.
const std::vector<CountCase> kCountCases = {
    {"3", 1, 1, 3, 1, "(x,P1,...,P3)", false},
    {"4", 2, 2, 4, 2, "(x,P1,...,P4)", false},  // growth leaves the selection where it was
    {"2", 3, 3, 2, 1, "(x,P1,P2)", false},
    {"3", 3, 2, 3, 1, "(x,P1,...,P3)", false},  // the same number moves the selection to 1
    {"1", 3, 1, 1, 1, "(x,P1)", false},
    {"10", 1, 1, 10, 1, "(x,P1,...,P10)", false},
    {"12", 13, 5, 12, 1, "(x,P1,...,P12)", false},
    {"0", 2, 2, 0, 1, "(x,P1,...,P0)", true},
    {"-2", 2, 2, 0, 1, "(x,P1,...,P-2)", true},
    {"-Inf", 2, 2, 0, 1, "(x,P1,...,P-Inf)", true},
    {"no number", 2, 2, 2, 2, "(x,P1,...,P)", true},
    {"2.5", 3, 3, 2, 1, "(x,P1,...,P2.5)", false},  // not above the records: cut to 1:2.5
    {"2*2", 1, 1, 4, 1, "(x,P1,...,P4)", false},    // str2num evaluates
    {"  2 ", 1, 1, 2, 1, "(x,P1,P2)", false},
    {"0", 0, 1, 0, 1, "(x,P1,...,P0)", true},
    {"2", 0, 1, 2, 1, "(x,P1,P2)", false},  // after 0, records come back all empty
};

TEST(ChangeNumberOfPopulations, RecordsMenuAndLabelsFollowTheTypedNumber) {
    for (const CountCase& c : kCountCases) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\" with " + std::to_string(c.before) +
                     " records, population " + std::to_string(int(c.selected)) + " selected");
        PopulationWindow w;
        w.prepare(c.before, c.selected);
        const Snapshot before(w);

        const std::vector<Dialog> dialogs = w.dialogsOpenedBy([&] { w.app.type(kCount, c.typed); });

        EXPECT_TRUE(dialogs.empty());
        const Value records = w.records();
        ASSERT_TRUE(records.isStruct());
        ASSERT_EQ(records.numel(), c.after);
        for (std::size_t i = 1; i <= c.after; ++i) {
            // Records that existed before keep their contents, whether the number grew or shrank.
            // Going from 2 to 4, records 1 and 2 are named and 3 and 4 are empty; from 3 to 2,
            // both that remain are named.
            if (i <= c.before) {
                expectNamedRecord(records, i);
            } else {
                expectEmptyRecord(records, i);
            }
        }
        std::vector<std::string> entries;
        if (!c.noEntries) {
            for (std::size_t i = 1; i <= c.after; ++i) {
                entries.push_back("Population " + std::to_string(i));
            }
        }
        EXPECT_EQ(w.menuEntries(), entries);
        EXPECT_EQ(w.selection(), c.selectedAfter);
        EXPECT_EQ(w.labels(), labelsEnding(c.labelTail));
        // The record fields and the rest of the state are not the command's business.
        EXPECT_EQ(w.fieldTexts(), before.fields);
        // Cell 3 is left out because it holds the records, which the command is meant to change.
        for (std::size_t k : {1u, 2u, 4u}) {
            EXPECT_EQ(w.app.param().cellAt(k), before.param.cellAt(k));
        }
        // An accepted text stays exactly as typed, so "  2 " keeps its blanks and "2*2" is not
        // replaced by 4.
        EXPECT_EQ(w.app.text(kCount), c.typed);
        if (c.noEntries) {
            EXPECT_EQ(w.app.output(), "Warning: The variable 'populations' is used before it is "
                                      "set; it reads as empty.\n");
        } else {
            EXPECT_EQ(w.app.output(), "");
        }
    }
}

TEST(ChangeNumberOfPopulations, EmptyTextChangesNothingAndSaysNothing) {
    PopulationWindow w;
    w.prepare(3, 2);
    const Snapshot before(w);
    // Unlike "no number", which rewrites the labels and prints a warning, an empty text ends
    // without any effect.
    EXPECT_TRUE(w.dialogsOpenedBy([&] { w.app.type(kCount, ""); }).empty());
    before.expectSameIn(w);
    EXPECT_EQ(w.app.output(), "");
}

TEST(ChangeNumberOfPopulations, WholeStartupWindowGrowsFromItsOneRecord) {
    PopulationWindow w;
    // No prepare here: the one record is what startup itself leaves, and its contents must survive
    // the growth.
    const Value first = w.records();
    ASSERT_EQ(first.numel(), 1u);
    w.app.type(kCount, "3");
    EXPECT_EQ(w.records().numel(), 3u);
    for (const std::string& f : kFields) EXPECT_EQ(w.records().field(1, f), first.field(1, f));
    EXPECT_EQ(w.menuEntries(),
              (std::vector<std::string>{"Population 1", "Population 2", "Population 3"}));
    EXPECT_EQ(w.labels(), labelsEnding("(x,P1,...,P3)"));
}

TEST(ChangeNumberOfPopulations, LargestAllowedNumberIsTaken) {
    PopulationWindow w;
    w.prepare(1, 1);
    // The cast makes to_string give plain digits; for a floating-point value it would append
    // decimals, and the expected entry and label would not match.
    const std::string largest = std::to_string(static_cast<int>(kMaxPopulations));
    w.app.type(kCount, largest);
    EXPECT_EQ(w.records().numel(), static_cast<std::size_t>(kMaxPopulations));
    const std::vector<std::string> entries = w.menuEntries();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kMaxPopulations));
    EXPECT_EQ(entries.back(), "Population " + largest);
    EXPECT_EQ(w.labels(), labelsEnding("(x,P1,...,P" + largest + ")"));
}

// A text that is refused with a dialog, and the exact message expected for it.
struct RefusalCase {
    const char* typed;
    const char* message;
};

const char* const kTooMany =
    "Too many populations: the field \"Number of Populations\" allows at most 1000.";
const char* const kNotOne = "The field \"Number of Populations\" must hold one number.";

// The limit is checked before wholeness, so 1000.5 counts as too many. The second row holds values
// that are not one number: a row, a column, a text of three characters, and 'a', which is a single
// element but still a character.
const std::vector<RefusalCase> kRefusals = {
    {"1001", kTooMany},  {"1e9", kTooMany},   {"Inf", kTooMany},   {"1000.5", kTooMany},
    {"1 5", kNotOne},    {"[2;3]", kNotOne},  {"'abc'", kNotOne},  {"'a'", kNotOne},
};

TEST(ChangeNumberOfPopulations, RefusedNumberShowsOneRedDialogAndChangesNothing) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
        PopulationWindow w;
        w.prepare(3, 2);
        const Snapshot before(w);
        const std::vector<Dialog> dialogs = w.dialogsOpenedBy([&] { w.app.type(kCount, c.typed); });
        // Fatal on purpose, since the next lines read dialogs[0].
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].message, c.message);
        EXPECT_TRUE(dialogs[0].red);
        before.expectSameIn(w);
        EXPECT_EQ(w.app.output(), "");
        EXPECT_EQ(w.app.text(kCount), "3") << "the field shows the number in force again";
    }
}

// The data-file loader asks before it writes: the answer is the refusal the field would show.
TEST(ChangeNumberOfPopulations, RefusalIsToldWithoutRunningTheCommand) {
    PopulationWindow w;
    // Evaluates the text as the field would and asks for the refusal alone; an empty answer means
    // the number is taken.
    const auto refusalOf = [&](const char* typed) {
        return populationCountRefusal(w.app.world().evaluator.str2num(typed));
    };
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(refusalOf(c.typed), c.message);
    }
    // Being taken does not mean being a usable count: "no number", "-3" and "2.5" pass here too,
    // and the command handles them in its own way.
    for (const char* taken : {"", "no number", "0", "-3", "2.5", "1000"}) {
        SCOPED_TRACE(taken);
        EXPECT_EQ(refusalOf(taken), "");
    }
}

// A number above the records that is no index (not whole, or NaN) is refused as an assignment
// at such an index is: a run-time error before anything is set.
TEST(ChangeNumberOfPopulations, NumberAboveTheRecordsThatIsNoIndexFailsBeforeAnySet) {
    for (const char* typed : {"3.5", "NaN", "0.5"}) {
        SCOPED_TRACE(typed);
        PopulationWindow w;
        // 0.5 lies above the records only when there are none; with three records it would count
        // as a cut, not as growth. For 3.5, three records are enough.
        w.prepare(std::string(typed) == "0.5" ? 0 : 3, 1);
        const Snapshot before(w);
        // Sets the text without running the callback, so that the direct call below is the first
        // to act on it and its exception reaches the test.
        w.setString(kCount, typed);
        EXPECT_THROW(changeNumberOfPopulations(w.app.world()), RuntimeError);
        before.expectSameIn(w);
        // Through the callback the failure is reported, and still nothing has changed.
        w.app.type(kCount, typed);
        EXPECT_NE(w.app.output().find("positive whole numbers"), std::string::npos);
        before.expectSameIn(w);
        // After the failure the field shows the number of records in force again, not the text
        // that was typed.
        EXPECT_EQ(w.app.text(kCount), std::string(typed) == "0.5" ? "0" : "3");
    }
}

// Every other command reads the number of populations from the field. After a refused number
// it reads the number in force: Start runs to its end, and the rate fields admit only the
// weighted populations that exist.
TEST(ChangeNumberOfPopulations, AfterARefusedNumberEveryCommandSeesTheRecordsInForce) {
    const std::string tooMany = std::to_string(static_cast<int>(kMaxPopulations) + 1);
    // The two texts fail by different routes: the number above the maximum is refused with a
    // dialog, while 1.5, above the single record and not whole, raises a run-time error. Both must
    // leave the field at 1.
    for (const std::string& typed : {tooMany, std::string("1.5")}) {
        SCOPED_TRACE("typed \"" + typed + "\"");
        PopulationWindow w;
        w.app.call("Default");
        w.setString("EditText_maximum_time", "0.1");
        w.setString("EditText_number_of_time_steps", "5");
        w.setString("EditText_number_of_x_intervals", "10");
        w.app.type(kCount, typed);
        EXPECT_EQ(w.app.text(kCount), "1");
        ASSERT_EQ(w.records().numel(), 1u);

        // Start has to run through to IDLE with the one record that exists, although a larger
        // number was just typed.
        w.app.call("Start_quillmere");
        EXPECT_EQ(w.app.text("StaticText_status_bar"), "Simulation Finished");
        EXPECT_EQ(w.app.param().cellAt(1).text(), "IDLE");

        const Value growth = w.records().field(1, "g");
        w.app.type("EditText_growth_rate", "P2");
        EXPECT_EQ(w.app.text("StaticText_status_bar"), "PLEASE CORRECT YOUR ERROR");
        EXPECT_EQ(w.records().field(1, "g"), growth);
        // P1 is accepted in the same field right after P2 was rejected, which shows that the
        // rejection came from the number of populations and not from the form of the text.
        w.app.type("EditText_growth_rate", "P1");
        EXPECT_EQ(w.records().field(1, "g"), Value::text("P1"));
    }
}

TEST(ChangeNumberOfPopulations, RecordsOfAnotherShapeAreCutButNeverGrown) {
    PopulationWindow w;
    // Three records with a field list of their own; only the first has a value in uo, which marks
    // it for the check after the cut.
    Value foreign = Value::structArray({"uo", "g"}, 1, 3);
    foreign.setField(1, "uo", Value::text("kept"));
    w.app.setParam(windowState(foreign));
    const Snapshot before(w);
    w.setString(kCount, "5");
    // Growing to 5 would need records that fit this foreign array, and it fails before anything is
    // set.
    EXPECT_THROW(changeNumberOfPopulations(w.app.world()), RuntimeError);
    before.expectSameIn(w);

    // Cutting adds no record, so the foreign field list does not matter and record 1 keeps its
    // value.
    w.setString(kCount, "1");
    changeNumberOfPopulations(w.app.world());
    ASSERT_EQ(w.records().numel(), 1u);
    EXPECT_EQ(w.records().field(1, "uo"), Value::text("kept"));
}

TEST(ChangeNumberOfPopulations, StateWithoutRecordsGrowsFromAnEmptyArray) {
    PopulationWindow w;
    // The cell for the records holds an empty value instead of a struct array; growth still has to
    // build two complete records from it.
    w.app.setParam(windowState(Value::empty()));
    w.app.type(kCount, "2");
    ASSERT_EQ(w.records().numel(), 2u);
    expectEmptyRecord(w.records(), 1);
    expectEmptyRecord(w.records(), 2);
}

// --- entry points of both commands ------------------------------------------------------------

struct ArityCase {
    std::vector<Value> inputs;
    int nargout;
    const char* ending;
};

TEST(PopulationEntryPoints, TestOutputsFirstThenInputs) {
    // The middle case breaks both limits at once and expects the message about outputs, which
    // fixes the order of the two checks.
    const std::vector<ArityCase> cases = {
        {{}, 1, " was called with more than the declared number of outputs (0)."},
        {{Value::scalar(1)}, 1, " was called with more than the declared number of outputs (0)."},
        {{Value::text("a")}, 0, " was called with more than the declared number of inputs (0)."},
    };
    for (const char* name : {"Change_Number_of_Populations", "Switch_Populations"}) {
        for (const ArityCase& c : cases) {
            SCOPED_TRACE(std::string(name) + c.ending);
            PopulationWindow w;
            w.prepare(2, 2);
            // Two records against a typed 1: if the count command ran in spite of the arity error,
            // it would cut a record and the snapshot would differ.
            w.setString(kCount, "1");
            const Snapshot before(w);
            try {
                w.app.call(name, c.inputs, c.nargout);
                ADD_FAILURE() << "no arity error";
            } catch (const RuntimeError& e) {
                EXPECT_EQ(e.what(), std::string("Run-time Error: File: ") + name +
                                        " Line: 1 Column: 1 The function \"" + name + "\"" +
                                        c.ending);
            }
            before.expectSameIn(w);
        }
    }
}

TEST(PopulationEntryPoints, AreEntriesFourteenAndFifteen) {
    PopulationWindow w;
    const auto& entries = w.app.world().program.entries();
    // Guards the indexing below, which counts from 0: entry fourteen is entries[13].
    ASSERT_GE(entries.size(), 15u);
    EXPECT_EQ(entries[13].name, "Change_Number_of_Populations");
    EXPECT_EQ(entries[14].name, "Switch_Populations");
    for (std::size_t k : {13u, 14u}) {
        // Zero inputs and outputs are the limits that the arity messages quote as (0).
        EXPECT_EQ(entries[k].declaredInputs, 0);
        EXPECT_EQ(entries[k].declaredOutputs, 0);
    }
}

}  // namespace
}  // namespace qm::populations

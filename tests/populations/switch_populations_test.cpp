// Switch_Populations as the user drives it: an entry picked in the population menu. The record
// edit fields show the selected record; the two axes show its stored results, read back from
// the graphics model (the drawn surface or curve, titles, labels, Tags).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "population_app.h"
#include "populations/populations.h"

namespace qm::populations {
namespace {

using graphics::Handle;
using graphics::ObjectType;
using testing::kCount;
using testing::kEditTags;
using testing::kFields;
using testing::kMenu;
using testing::namedRecords;
using testing::PopulationWindow;
using testing::windowState;

// Expected title colour as an RGB row. Colours read back from the graphics model are compared in
// this form, even where they were set by name: OnlyTheTextsChange sets "red" and reads {1, 0, 0}.
const Value kBlue = Value::row({0, 0, 1});

// Stored results of `populations` populations over 3 sizes and 2 times. Every number tells its
// population, time row and size column, so a plot of the wrong matrix or column shows.
Value storedResults(std::size_t populations) {
    // One matrix per population is collected in each list, so position p in either list belongs to
    // population p.
    std::vector<Value> u, Ptotal;
    for (std::size_t p = 1; p <= populations; ++p) {
        std::vector<double> density, weighted;
        // Value::matrix takes its numbers column by column, so the size loop must be the outer
        // one. Swapping the loops would still fill 2 by 3 numbers but scatter them over the wrong
        // cells.
        for (std::size_t j = 1; j <= 3; ++j) {      // columns: sizes
            for (std::size_t r = 1; r <= 2; ++r) {  // rows: times
                // For population 2, time row 1 and size column 3 this gives 200 + 10 + 3 = 213,
                // and the weighted list gets -213. The sign tells the two kinds of matrix apart
                // when a plot reads the wrong one.
                density.push_back(100.0 * p + 10.0 * r + j);
                weighted.push_back(-(100.0 * p + 10.0 * r + j));
            }
        }
        u.push_back(Value::matrix(2, 3, density));
        Ptotal.push_back(Value::matrix(2, 3, weighted));
    }
    // The order of the cells matters, and cellAt counts from 1: sizes (drawn as XData), times
    // (YData), then one cell of density matrices and one of weighted matrices. The lengths 3 and 2
    // must match the columns and rows built above.
    return Value::cellRow({Value::row({0, 0.5, 1}), Value::row({0, 0.1}), Value::cellRow(u),
                           Value::cellRow(Ptotal)});
}

// What one axes shows: its drawings and texts.
struct AxesView {
    // Kept as handles in the order of the axes' children. Other children, such as texts, are left
    // out, so the size of this list is the number of plots.
    std::vector<Handle> drawings;  // surfaces and lines
    std::string title, xlabel, ylabel;
    Value titleColor, titleFontSize;
};

// Finds the axes by Tag on each call instead of keeping a handle, so it also checks that a redraw
// leaves exactly one axes with that Tag. The check is an EXPECT because an ASSERT cannot be used
// in a function that returns a value; after a failure the caller gets an empty view.
AxesView view(PopulationWindow& w, const char* tag) {
    graphics::Graphics& g = w.g();
    const std::vector<Handle> found = w.app.findAll(tag);
    EXPECT_EQ(found.size(), 1u) << tag << " is not found by its Tag";
    AxesView v;
    if (found.size() != 1) return v;
    const Handle axes = found.front();
    for (Handle h : g.object(axes).children()) {
        const ObjectType type = g.object(h).type();
        if (type == ObjectType::Surface || type == ObjectType::Line) v.drawings.push_back(h);
    }
    // Title, XLabel and YLabel hold the handle of a text object, not the text itself, so the
    // String is read in a second step. A label without an object counts as an empty string.
    const auto labelText = [&](const char* role) {
        const Value label = g.get(axes, role);
        return label.isEmpty() ? std::string() : g.get(label.number(1), "String").text();
    };
    v.title = labelText("Title");
    v.xlabel = labelText("XLabel");
    v.ylabel = labelText("YLabel");
    const Value title = g.get(axes, "Title");
    if (!title.isEmpty()) {
        v.titleColor = g.get(title.number(1), "Color");
        v.titleFontSize = g.get(title.number(1), "FontSize");
    }
    return v;
}

// Compares the drawings by handle, not by their data: equal handles mean that the same graphics
// objects are still in the axes.
void expectSameView(const AxesView& a, const AxesView& b) {
    EXPECT_EQ(a.drawings, b.drawings);
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.xlabel, b.xlabel);
    EXPECT_EQ(a.ylabel, b.ylabel);
}

// Gives a property of the sole drawing in a view. The size is tested before the index, so an empty
// view is reported as a failure and not read out of bounds.
const Value& drawing(PopulationWindow& w, const AxesView& v, ObjectType type, const char* data) {
    // Static because the function returns a reference: the failure path needs a Value that
    // outlives the call.
    static const Value none;
    if (v.drawings.size() != 1 || w.g().object(v.drawings[0]).type() != type) {
        ADD_FAILURE() << "expected exactly one drawing of type " << graphics::typeName(type);
        return none;
    }
    return w.g().object(v.drawings[0]).property(data);
}

// --- the record edit fields --------------------------------------------------------------------

struct ShownCase {
    // Value put into all seven fields of the selected record.
    Value stored;
    // Text expected in all seven edit fields, blanks included.
    std::string shown;
};

TEST(SwitchPopulations, FieldsShowTheSelectedRecordExactlyAsStored) {
    // Texts must come through unchanged, with outer blanks, quotes, percent signs and backslashes.
    // The three kinds of empty value all show as "". Numbers go through num2str, which pads the
    // columns of a row to one width: in the last case 1000.5 needs 6 characters plus 2 blanks, so
    // -2 is set right in 8 characters and has 6 blanks before it.
    const std::vector<ShownCase> cases = {
        {Value::text("  (0.2*(y<=x)+(y>x))*y  "), "  (0.2*(y<=x)+(y>x))*y  "},
        {Value::text("a'b\"c %d \\n"), "a'b\"c %d \\n"},
        {Value::empty(), ""},
        {Value::text(""), ""},
        {Value::zeros(1, 0), ""},
        {Value::scalar(0.5), "0.5"},
        {Value::scalar(3), "3"},
        // a row of numbers, as another tool may write a record: num2str's text of the row
        {Value::row({0.5, 0.25}), "0.5  0.25"},
        {Value::row({1, 2, 3}), "1  2  3"},
        {Value::row({-1, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}),
         "-1  NaN  Inf"},
        {Value::row({0.1, 1000.5, -2}), "0.1  1000.5      -2"},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE("stored " + describeShape(c.stored) + " shown as \"" + c.shown + "\"");
        PopulationWindow w;
        Value records = namedRecords(3);
        // Records 1 and 3 keep their named texts, so showing a neighbour of record 2 would fail
        // the comparison.
        for (const std::string& f : kFields) records.setField(2, f, c.stored);
        w.app.setParam(windowState(records));
        // Typing the number brings the menu to three entries; entry 2 has to exist before it can
        // be picked.
        w.app.type(kCount, "3");
        w.app.select(kMenu, 2);
        EXPECT_EQ(w.fieldTexts(), std::vector<std::string>(7, c.shown));
        EXPECT_EQ(w.app.output(), "");
    }
}

// A matrix shows one text row per row of the matrix, as num2str gives them.
TEST(SwitchPopulations, MatrixFieldShowsOneTextRowPerRow) {
    PopulationWindow w;
    Value records = namedRecords(2);
    // The numbers are given column by column: the rows are 1, 0.5 and 30, -4.
    records.setField(2, "gam", Value::matrix(2, 2, {1, 30, 0.5, -4}));
    w.app.setParam(windowState(records));
    w.app.type(kCount, "2");
    w.app.select(kMenu, 2);
    // The first column is 2 characters wide for "30" and the second takes 5, so both rows have 7
    // characters. The loop below indexes both by the same c and relies on that.
    const std::string rows[] = {" 1  0.5", "30   -4"};
    std::string columnMajor;
    for (std::size_t c = 0; c < rows[0].size(); ++c) {
        // A character matrix is stored by columns as well, so the characters of the two rows
        // alternate: blank, '3', '1', '0' and so on.
        for (const std::string& row : rows) columnMajor += row[c];
    }
    EXPECT_EQ(w.g().get(w.app.control("EditText_Probability"), "String"),
              Value::charMatrix(2, 7, columnMajor));
    EXPECT_EQ(w.app.text("EditText_uo"), "uo2");
}

// A record written by another tool with a numeric row in its probability field: every field
// follows the selection and the stored results are drawn again.
TEST(SwitchPopulations, RecordWithANumericRowIsShownAndRedrawn) {
    PopulationWindow w;
    Value records = namedRecords(2);
    records.setField(2, "gam", Value::row({0.25, 0.75}));
    w.app.setParam(windowState(records, storedResults(2)));
    w.app.type(kCount, "2");
    // Population 1 is picked first, so the texts and titles checked after the second pick must
    // have come from that pick.
    w.app.select(kMenu, 1);
    EXPECT_EQ(w.app.text("EditText_Probability"), "gam1");

    w.app.select(kMenu, 2);

    EXPECT_EQ(w.fieldTexts(), (std::vector<std::string>{"uo2", "g2", "m2", "b2", "c2", "w2",
                                                        "0.25  0.75"}));
    const AxesView density = view(w, "Axes_population_density");
    EXPECT_EQ(drawing(w, density, ObjectType::Surface, "ZData"),
              storedResults(2).cellAt(3).cellAt(2));
    EXPECT_EQ(density.title, "Population 2:  Population Density");
    // The weighting text of this record is "w2", which has no x, so the moment plot takes its
    // curve form. The title is the same for both forms.
    EXPECT_EQ(view(w, "Axes_population_moment").title, "Population 2:  Population Moment");
    EXPECT_EQ(w.app.output(), "");
}

TEST(SwitchPopulations, FieldsFollowTheRecordOrder) {
    PopulationWindow w;
    w.prepare(3, 1);
    w.app.select(kMenu, 3);
    std::vector<std::string> expected;
    // kFields and kEditTags run in parallel, so "g3" is expected in the growth field. A swapped
    // pair of fields or a wrong record would both show in the text.
    for (const std::string& f : kFields) expected.push_back(f + "3");
    EXPECT_EQ(w.fieldTexts(), expected);
}

TEST(SwitchPopulations, RecordJustAddedShowsSevenEmptyFields) {
    PopulationWindow w;
    w.prepare(1, 1);
    // Raises the number from 1 to 3, which adds records 2 and 3 with empty fields.
    w.app.type(kCount, "3");
    EXPECT_EQ(w.fieldTexts()[0], "shown EditText_uo");  // the new number refreshes no field
    w.app.select(kMenu, 3);
    EXPECT_EQ(w.fieldTexts(), std::vector<std::string>(7, ""));
    // Going back shows the stored "gam1" and not the "shown ..." text from prepare, so the field
    // was filled from the record.
    w.app.select(kMenu, 1);
    EXPECT_EQ(w.fieldTexts()[6], "gam1");
}

TEST(SwitchPopulations, OnlyTheTextsChange) {
    PopulationWindow w;
    w.prepare(2, 1);
    // A field an earlier entry rejected, and a status bar with a run's text.
    const Handle growth = w.app.control("EditText_growth_rate");
    w.g().set(growth, "BackgroundColor", Value::text("red"));
    w.g().set(growth, "ForegroundColor", Value::text("white"));
    const Handle status = w.app.control("StaticText_status_bar");
    w.g().set(status, "String", Value::text("Simulation Finished"));
    // Taken before the selection, for the comparison at the end: switching reads the window state
    // but must not write to it.
    const Value param = w.app.param();

    w.app.select(kMenu, 2);

    EXPECT_EQ(w.app.text("EditText_growth_rate"), "g2");
    // The rejected entry's colours stay although the text has been replaced; a switch does not
    // validate the field or reset its look.
    EXPECT_EQ(w.g().get(growth, "BackgroundColor"), Value::row({1, 0, 0}));
    EXPECT_EQ(w.g().get(growth, "ForegroundColor"), Value::row({1, 1, 1}));
    EXPECT_EQ(w.app.text("StaticText_status_bar"), "Simulation Finished");
    EXPECT_EQ(w.selection(), 2);
    EXPECT_EQ(w.app.param(), param);
    EXPECT_EQ(w.app.output(), "");
}

TEST(SwitchPopulations, SelectionBeyondTheRecordsFailsBeforeAnyFieldChanges) {
    PopulationWindow w;
    w.prepare(1, 1);
    w.setSelection(2);  // as after loading a file with fewer records
    const std::vector<std::string> shown = w.fieldTexts();
    // A direct call lets the error reach the test, while the same failure through the menu
    // callback further down ends as text in the output. Both ways are needed to cover the two
    // paths.
    EXPECT_THROW(switchPopulations(w.app.world()), RuntimeError);
    EXPECT_EQ(w.fieldTexts(), shown);
    w.app.press(kMenu);  // through the callback: reported, and still no field changed
    EXPECT_NE(w.app.output().find("Index exceeds matrix dimensions"), std::string::npos);
    EXPECT_EQ(w.fieldTexts(), shown);
}

TEST(SwitchPopulations, RecordLackingAFieldStopsAtThatField) {
    PopulationWindow w;
    w.prepare(1, 1);
    Value records = Value::structArray({"uo", "g", "m", "w"}, 1, 1);
    // The record lacks b, c and gam. Fields are filled in the order uo, g, m, b, c, w, gam, so the
    // switch stops at b, and the existing w is not reached either.
    for (const char* f : {"uo", "g", "m", "w"}) records.setField(1, f, Value::text(f));
    // Results are supplied although the call fails, so that a redraw would have something to draw;
    // the unchanged view then shows that the error came before the plots.
    w.app.setParam(windowState(records, storedResults(1)));
    const AxesView density = view(w, "Axes_population_density");

    EXPECT_THROW(switchPopulations(w.app.world()), RuntimeError);

    // The three texts already written stay: a failure halfway is not rolled back.
    EXPECT_EQ(w.fieldTexts(),
              (std::vector<std::string>{"uo", "g", "m", "shown EditText_reproduction_rate",
                                        "shown EditText_inflow", "shown EditText_weighing_function",
                                        "shown EditText_Probability"}));
    expectSameView(view(w, "Axes_population_density"), density);
}

TEST(SwitchPopulations, DirectCallNeedsNoCallbackObject) {
    PopulationWindow w;
    // prepare sets the menu's Value without a callback, so the function has to read the selection
    // from the menu itself.
    w.prepare(2, 2);
    switchPopulations(w.app.world());
    EXPECT_EQ(w.app.text("EditText_uo"), "uo2");
}

// --- the re-plot ---------------------------------------------------------------------------------

TEST(SwitchPopulations, WithoutStoredResultsBothAxesStayAsTheyWere) {
    PopulationWindow w;
    w.prepare(2, 1);
    const AxesView density = view(w, "Axes_population_density");
    const AxesView moment = view(w, "Axes_population_moment");
    w.app.select(kMenu, 2);
    expectSameView(view(w, "Axes_population_density"), density);
    expectSameView(view(w, "Axes_population_moment"), moment);
    // A redraw would title the moment axes "Population Moment". The different title here, taken
    // before the selection, makes an unwanted redraw visible in the comparison above.
    EXPECT_EQ(density.title, "Population 1:  Population Density");
    EXPECT_EQ(moment.title, "Population 1:  Total Population");
}

struct WeightingCase {
    const char* w;
    // True when the moment plot is a surface over sizes and times, false when it is a curve over
    // the times.
    bool surface;
};

// The form of the moment plot follows Find_Var's x: a letter before or after hides it.
const std::vector<WeightingCase> kWeightings = {
    {"(0.2*(y<=x)+(y>x))*y", true},
    {"2*x", true},
    {"2x", true},
    {"(y<=x)", true},
    {"x", true},
    {"exp(-y)*y", false},  // the only x stands inside exp
    {"max(y,1)", false},
    {"xy", false},
    {"y", false},
    {"", false},
};

TEST(SwitchPopulations, RedrawsTheSelectedPopulationAsSurfaceOrCurve) {
    for (const WeightingCase& c : kWeightings) {
        SCOPED_TRACE(std::string("weighting \"") + c.w + "\"");
        PopulationWindow w;
        Value records = namedRecords(3);
        // An empty weighting is stored as an empty value, not as a text of length 0. The first
        // character of "" is the terminating zero, which selects that branch.
        records.setField(2, "w", c.w[0] ? Value::text(c.w) : Value::empty());
        w.app.setParam(windowState(records, storedResults(3)));
        w.app.type(kCount, "3");

        // The middle one of three populations, so that taking the first or the last matrix would
        // show.
        w.app.select(kMenu, 2);

        const Value results = storedResults(3);
        const AxesView density = view(w, "Axes_population_density");
        // The density is a surface whatever the weighting is; the form changes in the moment axes
        // alone.
        EXPECT_EQ(drawing(w, density, ObjectType::Surface, "ZData"), results.cellAt(3).cellAt(2));
        EXPECT_EQ(drawing(w, density, ObjectType::Surface, "XData"), results.cellAt(1));
        EXPECT_EQ(drawing(w, density, ObjectType::Surface, "YData"), results.cellAt(2));
        EXPECT_EQ(density.title, "Population 2:  Population Density");
        EXPECT_EQ(density.titleColor, kBlue);
        EXPECT_EQ(density.titleFontSize, Value::scalar(10));
        EXPECT_EQ(density.xlabel, "x");
        EXPECT_EQ(density.ylabel, "t");

        const AxesView moment = view(w, "Axes_population_moment");
        const Value& Ptotal = results.cellAt(4).cellAt(2);
        if (c.surface) {
            EXPECT_EQ(drawing(w, moment, ObjectType::Surface, "ZData"), Ptotal);
            EXPECT_EQ(moment.xlabel, "x");
            EXPECT_EQ(moment.ylabel, "t");
        } else {
            EXPECT_EQ(drawing(w, moment, ObjectType::Line, "XData"), results.cellAt(2));
            // The curve is column 1 of the weighted matrix, the values at size 0 over time. For
            // population 2 these are -(200 + 10 + 1) = -211 and -(200 + 20 + 1) = -221.
            EXPECT_EQ(drawing(w, moment, ObjectType::Line, "YData"),
                      Value::row({Ptotal.number(1, 1), Ptotal.number(2, 1)}));
            EXPECT_EQ(moment.xlabel, "t");
            EXPECT_EQ(moment.ylabel, "");  // the curve sets no y label
        }
        EXPECT_EQ(moment.title, "Population 2:  Population Moment");
        EXPECT_EQ(moment.titleColor, kBlue);
        EXPECT_EQ(moment.titleFontSize, Value::scalar(10));

        // The main window is current, with the moment axes as its current axes.
        EXPECT_EQ(w.g().gcf(), w.app.window());
        EXPECT_EQ(w.g().currentAxes(), w.app.control("Axes_population_moment"));
        EXPECT_EQ(w.app.output(), "");  // no plot handle is shown
    }
}

TEST(SwitchPopulations, PopulationBeyondTheStoredResultsDrawsNothing) {
    PopulationWindow w;
    w.app.setParam(windowState(namedRecords(2), storedResults(2)));
    // The number is now 3 while the records and results were made for 2. Population 3 gets an
    // empty record but has no matrices.
    w.app.type(kCount, "3");
    // Puts a redrawn plot into both axes first, to be compared after the selection that draws
    // nothing.
    w.app.select(kMenu, 1);
    const AxesView density = view(w, "Axes_population_density");
    const AxesView moment = view(w, "Axes_population_moment");

    w.app.select(kMenu, 3);
    EXPECT_EQ(w.fieldTexts(), std::vector<std::string>(7, ""));
    expectSameView(view(w, "Axes_population_density"), density);
    expectSameView(view(w, "Axes_population_moment"), moment);

    // Skipping a population without results is not an error, and the next selection that has
    // results draws as usual.
    w.app.select(kMenu, 2);
    EXPECT_EQ(view(w, "Axes_population_density").title, "Population 2:  Population Density");
    EXPECT_EQ(w.app.output(), "");
}

TEST(SwitchPopulations, FewerPopulationsThanTheRunStillDrawTheirResults) {
    PopulationWindow w;
    w.app.setParam(windowState(namedRecords(3), storedResults(3)));
    // The number is lowered after results for three populations were stored. Population 2 is still
    // within both, so its matrix is drawn from the longer list.
    w.app.type(kCount, "2");
    w.app.select(kMenu, 2);
    const AxesView density = view(w, "Axes_population_density");
    EXPECT_EQ(drawing(w, density, ObjectType::Surface, "ZData"),
              storedResults(3).cellAt(3).cellAt(2));
}

TEST(SwitchPopulations, MalformedStoredResultsFailBeforeAnythingIsDrawn) {
    // The first value is no cell at all. The second has sizes, times and densities but lacks the
    // fourth cell, so it must fail before the density is plotted, not when the moment plot is due.
    const std::vector<Value> malformed = {
        Value::scalar(7),
        Value::cellRow({Value::row({0, 1}), Value::row({0}), Value::cellRow({Value::zeros(1, 2)})}),
    };
    for (const Value& results : malformed) {
        SCOPED_TRACE(describeShape(results));
        PopulationWindow w;
        w.prepare(1, 1, results);
        const AxesView density = view(w, "Axes_population_density");
        const AxesView moment = view(w, "Axes_population_moment");
        EXPECT_THROW(switchPopulations(w.app.world()), RuntimeError);
        EXPECT_EQ(w.app.text("EditText_uo"), "uo1");  // the first half has run
        expectSameView(view(w, "Axes_population_density"), density);
        expectSameView(view(w, "Axes_population_moment"), moment);
    }
}

TEST(SwitchPopulations, SizesThatDisagreeStopAtTheFailingPlot) {
    PopulationWindow w;
    Value results = storedResults(1);
    Value Ptotal = Value::cellRow({Value::zeros(5, 5)});
    // The weighted matrix is 5 by 5 while there are 3 sizes and 2 times. The density matrix keeps
    // its fitting 2 by 3 shape, so the first plot succeeds and the second fails.
    results.setCell(4, Ptotal);
    Value records = namedRecords(1);
    // A weighting with x selects the surface form, which needs the sizes and the times to agree
    // with the matrix.
    records.setField(1, "w", Value::text("x*y"));
    // No number is typed and nothing is picked: the new window already has population 1 chosen, as
    // the title below shows.
    w.app.setParam(windowState(records, results));

    EXPECT_THROW(switchPopulations(w.app.world()), RuntimeError);

    EXPECT_EQ(view(w, "Axes_population_density").title, "Population 1:  Population Density");
    EXPECT_EQ(view(w, "Axes_population_density").drawings.size(), 1u);
    // The moment axes must still be found by its Tag after its plot has failed, or later plots
    // could not find it.
    EXPECT_EQ(w.app.findAll("Axes_population_moment").size(), 1u);
}

// --- after real runs ----------------------------------------------------------------------------

// Two populations with the Default set on a small grid, ready to start.
void prepareRun(PopulationWindow& w) {
    w.app.type(kCount, "2");
    w.app.call("Default");
    // The grid is set after Default, so whatever that writes into these fields cannot replace the
    // small values.
    w.setString("EditText_maximum_time", "0.1");
    w.setString("EditText_number_of_time_steps", "5");
    w.setString("EditText_number_of_x_intervals", "10");
}

TEST(SwitchPopulationsAfterARun, RaisedNumberDrawsOnlyThePopulationsOfTheRun) {
    PopulationWindow w;
    prepareRun(w);
    w.app.call("Start_quillmere");
    // An ASSERT, because without a finished run there are no results for the rest of the test to
    // read.
    ASSERT_EQ(w.app.text("StaticText_status_bar"), "Simulation Finished");
    const Value results = w.app.param().cellAt(4);
    // The output length after the run is the baseline: the run may print, so later checks ask for
    // no growth instead of an empty output.
    const std::size_t printed = w.app.output().size();

    // The run covered two populations, so the third has a record but no results.
    w.app.type(kCount, "3");
    const AxesView density = view(w, "Axes_population_density");
    const AxesView moment = view(w, "Axes_population_moment");
    w.app.select(kMenu, 3);
    expectSameView(view(w, "Axes_population_density"), density);
    expectSameView(view(w, "Axes_population_moment"), moment);

    w.app.select(kMenu, 2);
    const AxesView redrawn = view(w, "Axes_population_density");
    EXPECT_EQ(redrawn.title, "Population 2:  Population Density");
    EXPECT_EQ(drawing(w, redrawn, ObjectType::Surface, "ZData"), results.cellAt(3).cellAt(2));
    const AxesView weighted = view(w, "Axes_population_moment");
    EXPECT_EQ(weighted.title, "Population 2:  Population Moment");
    EXPECT_EQ(drawing(w, weighted, ObjectType::Surface, "ZData"), results.cellAt(4).cellAt(2));
    EXPECT_EQ(w.app.output().size(), printed);  // the switch prints nothing

    // The form follows the weighting text stored now: without x, the curve at size 0.
    w.app.type("EditText_weighing_function", "exp(-y)*y");
    // The typed text must have gone into the record of the selected population, 2, or the next
    // selection would still see the old weighting.
    ASSERT_EQ(w.records().field(2, "w"), Value::text("exp(-y)*y"));
    // Picking the entry that is already selected runs the switch again. The results are still
    // those of the run; the new weighting text changes which form they are drawn in, not their
    // numbers.
    w.app.select(kMenu, 2);
    const Value& Ptotal = results.cellAt(4).cellAt(2);
    std::vector<double> atSizeZero;
    // The number of times comes from the run, so column 1 is collected over all rows of the
    // matrix.
    for (std::size_t r = 1; r <= Ptotal.rows(); ++r) atSizeZero.push_back(Ptotal.number(r, 1));
    const AxesView curve = view(w, "Axes_population_moment");
    EXPECT_EQ(drawing(w, curve, ObjectType::Line, "YData"), Value::row(atSizeZero));
    EXPECT_EQ(curve.xlabel, "t");
    EXPECT_EQ(w.app.output().size(), printed);
}

TEST(SwitchPopulationsAfterARun, StoppedRunDrawsOnlyTheComputedTimes) {
    PopulationWindow w;
    prepareRun(w);
    // The press is queued before the start, because the call below returns after the run has ended
    // and would leave no moment to press the button.
    w.app.frontEnd().queue([&w] { w.app.press("Pushbutton_stop"); });
    w.app.call("Start_quillmere");
    ASSERT_EQ(w.app.text("StaticText_status_bar"), "Simulation Stop By User");
    const Value times = w.app.param().cellAt(4).cellAt(2);
    // Five time steps give six times in a full run, the start included. Fewer than six shows that
    // the stored times were cut at the stop.
    ASSERT_LT(times.numel(), 6u);

    w.app.select(kMenu, 1);
    const AxesView density = view(w, "Axes_population_density");
    // The surface must use the shortened times, so no rows appear for steps that were not
    // computed.
    EXPECT_EQ(drawing(w, density, ObjectType::Surface, "YData"), times);
    EXPECT_EQ(density.title, "Population 1:  Population Density");
}

}  // namespace
}  // namespace qm::populations

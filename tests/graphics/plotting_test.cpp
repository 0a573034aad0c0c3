/*
 * Drives the plotting commands on a figure with two axes and reads the results back through
 * handles. The fixture's constructor builds the figure and both axes before each test. mesh, plot,
 * title and the label commands are given no axes here, so most tests first call setCurrentAxes to
 * say where the drawing goes. Many checks compare an axes' children with the four label texts it
 * began with, which shows both what was drawn and what was removed.
 */
#include "fixture.h"

namespace qm::graphics::testing {
namespace {

// The main window's two axes, each with its four hidden label texts, as the program makes them.
class PlottingTest : public GraphicsTest {
protected:
    PlottingTest() {
        window = g.figure({});
        upper = labelledAxes("Axes_population_density");
        lower = labelledAxes("Axes_population_moment");
    }

    // Each text is made a child of the axes, and its handle is then stored as a number in the
    // property named by role. So children() starts with these four, and a drawing made later comes
    // fifth.
    Handle labelledAxes(const char* tag) {
        const Handle a = g.axes(window, {{"Tag", Value::text(tag)}});
        for (const char* role : {"XLabel", "YLabel", "ZLabel", "Title"}) {
            const Handle t = g.text(a, {{"HandleVisibility", Value::text("off")}});
            g.set(a, role, Value::scalar(t));
        }
        g.set(g.get(a, "Title").number(1), "String", Value::text("Population 1:  Total"));
        return a;
    }

    // Types come in the order of children(), so comparing the result checks number and order
    // together.
    std::vector<ObjectType> childTypes(Handle a) {
        std::vector<ObjectType> types;
        for (Handle h : g.object(a).children()) types.push_back(g.object(h).type());
        return types;
    }

    Handle window = 0, upper = 0, lower = 0;
};

// What childTypes gives for an axes on which nothing is drawn.
const std::vector<ObjectType> kLabelsOnly(4, ObjectType::Text);

TEST_F(PlottingTest, AxesOfAHandleMakesItAndItsFigureCurrent) {
    const Handle other = g.figure({});
    EXPECT_EQ(g.gcf(), other);
    // The new figure has no axes, and asking for the current one gives 0 instead of making one.
    EXPECT_EQ(g.currentAxes(), 0);
    g.setCurrentAxes(upper);
    EXPECT_EQ(g.gcf(), window);
    EXPECT_EQ(g.currentAxes(), upper);
    EXPECT_EQ(g.get(window, "CurrentAxes"), Value::scalar(upper));
    EXPECT_THROW(g.setCurrentAxes(window), RuntimeError);
}

TEST_F(PlottingTest, MeshMakesASurfaceOfZOverXAndY) {
    g.setCurrentAxes(upper);
    const Value x = Value::row({0, 0.5, 1});
    const Value t = Value::row({0, 0.1});
    // Two rows by three columns: x has one value for each column, t one for each row.
    const Value z = Value::matrix(2, 3, {1, 2, 3, 4, 5, 6});
    const Handle s = g.mesh(x, t, z);
    EXPECT_EQ(g.object(s).type(), ObjectType::Surface);
    EXPECT_EQ(g.object(s).parent(), upper);
    EXPECT_EQ(g.get(s, "XData"), x);
    EXPECT_EQ(g.get(s, "YData"), t);
    EXPECT_EQ(g.get(s, "ZData"), z);
    EXPECT_EQ(g.get(upper, "View"), Value::row({-37.5, 30}));
    EXPECT_TRUE(childTypes(lower) == kLabelsOnly);
}

TEST_F(PlottingTest, MeshRefusesShapesThatDoNotFitZ) {
    g.setCurrentAxes(upper);
    const Value z = Value::zeros(2, 3);
    struct Case {
        Value x, y, z;
    };
    // For a z of 2 by 3, vectors x and y must have 3 and 2 values. The third and fourth cases have
    // fitting x and y, so there only the empty or text z can be the cause of the error.
    const std::vector<Case> cases = {
        {Value::row({1, 2}), Value::row({1, 2}), z},         // x too short
        {Value::row({1, 2, 3}), Value::row({1, 2, 3}), z},   // y too long
        {Value::row({1, 2, 3}), Value::row({1, 2}), Value::empty()},
        {Value::row({1, 2, 3}), Value::row({1, 2}), Value::textCell({"a"})},
        {Value::zeros(3, 2), Value::row({1, 2}), z},         // a matrix x of the wrong size
        {Value::text("abc"), Value::row({1, 2}), z},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(g.mesh(c.x, c.y, c.z), RuntimeError) << describeShape(c.x);
    }
    // A refused mesh must leave no surface behind. This has to be checked before the valid calls
    // below, which do draw.
    EXPECT_TRUE(childTypes(upper) == kLabelsOnly);
    // Matrices of Z's size and one-row surfaces are fine.
    EXPECT_NO_THROW(g.mesh(z, z, z));
    EXPECT_NO_THROW(g.mesh(Value::row({1, 2, 3}), Value::scalar(0), Value::zeros(1, 3)));
}

TEST_F(PlottingTest, PlotMakesALineAndReplacesEarlierDrawings) {
    g.setCurrentAxes(lower);
    // The surface gives plot something to replace, as no cla stands between the two calls.
    g.mesh(Value::row({1, 2}), Value::row({1, 2}), Value::zeros(2, 2));
    // x is a row and y a column: only their lengths must agree, and YData reads back as a row.
    const Handle line = g.plot(Value::row({0, 1, 2}), Value::column({3, 4, 5}));
    EXPECT_EQ(g.object(line).type(), ObjectType::Line);
    EXPECT_EQ(g.get(line, "YData"), Value::row({3, 4, 5}));
    // plot also turns the axes to the flat view; mesh had left it at -37.5, 30.
    EXPECT_EQ(g.get(lower, "View"), Value::row({0, 90}));
    std::vector<ObjectType> expected = kLabelsOnly;
    expected.push_back(ObjectType::Line);
    EXPECT_TRUE(childTypes(lower) == expected);

    EXPECT_THROW(g.plot(Value::row({1, 2}), Value::row({1, 2, 3})), RuntimeError);
    EXPECT_THROW(g.plot(Value::zeros(2, 2), Value::zeros(2, 2)), RuntimeError);
}

TEST_F(PlottingTest, ClaRemovesDrawingsAndKeepsTitleAndLabels) {
    g.setCurrentAxes(upper);
    g.mesh(Value::row({1, 2}), Value::row({1, 2}), Value::zeros(2, 2));
    // This has the same type as the labels, but no label property holds its handle and it is not
    // hidden, so cla must delete it.
    const Handle loose = g.text(upper, {{"String", Value::text("note")}});
    const Handle title = g.get(upper, "Title").number(1);
    g.set(title, "String", Value::text("Population 1:  Total"));
    // Forgets the events of the setup, so that the count below is of cla's alone.
    frontEnd.events.clear();
    g.cla();
    EXPECT_TRUE(childTypes(upper) == kLabelsOnly);
    EXPECT_FALSE(g.exists(loose));
    EXPECT_EQ(g.get(title, "String"), Value::text("Population 1:  Total"));
    EXPECT_EQ(frontEnd.events.size(), 2u);  // the surface and the loose text, nothing else
    EXPECT_THROW(g.cla(window), RuntimeError);
}

TEST_F(PlottingTest, ANewPlotTakesTheOldTitleAndLabelsAway) {
    g.setCurrentAxes(upper);
    g.mesh(Value::row({1, 2}), Value::row({1, 2}), Value::zeros(2, 2));
    g.title(Value::text("surface"), {});
    g.xlabel(Value::text("x"));
    g.ylabel(Value::text("t"));
    // A curve where the surface was: labelled afresh by its caller, with no y label left over.
    g.cla();
    // The earlier test shows that cla keeps the title's string, so it is plot that empties it. The
    // text objects stay, and the loop below still reaches them through the label properties.
    g.plot(Value::row({0, 1}), Value::row({2, 3}));
    g.xlabel(Value::text("t"));
    for (const char* role : {"Title", "YLabel", "ZLabel"}) {
        EXPECT_EQ(g.get(g.get(upper, role).number(1), "String").text(), "") << role;
    }
    EXPECT_EQ(g.get(g.get(upper, "XLabel").number(1), "String").text(), "t");
}

TEST_F(PlottingTest, TitleAndLabelsWriteTheExistingTexts) {
    g.setCurrentAxes(upper);
    const Handle title = g.get(upper, "Title").number(1);
    const Handle made = g.title(Value::text("Population 2:  Population Density"),
                                {{"Color", Value::text("blue")},
                                 {"FontSize", Value::scalar(10)},
                                 {"Units", Value::text("normalized")}});
    // The title is rewritten in place: a second text would leave the old one among the children
    // and make five of them, not four.
    EXPECT_EQ(made, title);
    EXPECT_EQ(g.get(title, "String"), Value::text("Population 2:  Population Density"));
    // The colour name is stored as its red, green and blue parts.
    EXPECT_EQ(g.get(title, "Color"), Value::row({0, 0, 1}));
    EXPECT_EQ(g.get(title, "FontSize"), Value::scalar(10));

    const Handle x = g.xlabel(Value::text("x"));
    const Handle y = g.ylabel(Value::text("t"));
    EXPECT_EQ(g.get(upper, "XLabel"), Value::scalar(x));
    EXPECT_EQ(g.get(upper, "YLabel"), Value::scalar(y));
    EXPECT_EQ(g.get(y, "String"), Value::text("t"));
    EXPECT_EQ(g.object(upper).children().size(), 4u);
    EXPECT_THROW(g.title(Value::scalar(3)), RuntimeError);
}

TEST_F(PlottingTest, LabelsAreMadeWhenTheAxesHasNone) {
    // A newly made axes becomes the current one, so title needs no setCurrentAxes here.
    const Handle bare = g.axes(window, {});
    const Handle t = g.title(Value::text("Hello"));
    EXPECT_EQ(g.object(t).parent(), bare);
    EXPECT_EQ(g.get(bare, "Title"), Value::scalar(t));
    EXPECT_EQ(g.get(t, "HandleVisibility"), Value::text("off"));
    const Handle x = g.xlabel(Value::text("x"));
    EXPECT_EQ(g.get(bare, "XLabel"), Value::scalar(x));
    // Only the title and the x label were asked for; the other two are not made along with them.
    EXPECT_EQ(g.object(bare).children().size(), 2u);
}

TEST_F(PlottingTest, PlottingWithoutAxesMakesThem) {
    std::ostringstream sink;
    HeadlessFrontEnd headless;
    // Starts without the fixture's figure, so plot has to make both figure and axes, and that
    // figure gets number 1. The sink and the front end are declared first and therefore outlive
    // it.
    Graphics fresh(headless, sink);
    const Handle line = fresh.plot(Value::row({1, 2}), Value::row({3, 4}));
    const Handle axes = fresh.object(line).parent();
    EXPECT_EQ(fresh.object(axes).type(), ObjectType::Axes);
    EXPECT_EQ(fresh.figureOf(axes), 1);
}

}  // namespace
}  // namespace qm::graphics::testing

// Picking a population in the real window whose record holds a row of numbers, as a record
// written by another tool may: the fields show it as text and the stored results are redrawn.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/qt_window.h"

namespace qm {
namespace {

using graphics::Handle;

const std::vector<std::string> kFields = {"uo", "g", "m", "b", "c", "w", "gam"};

// Two records whose texts tell where they came from; population 2's probability row is numbers.
Value records() {
    Value r = Value::structArray(kFields, 1, 2);
    for (std::size_t i = 1; i <= 2; ++i) {
        for (const std::string& f : kFields) r.setField(i, f, Value::text(f + std::to_string(i)));
    }
    r.setField(2, "gam", Value::row({0.25, 0.75}));
    r.setField(2, "w", Value::text("x*y"));
    return r;
}

// Results of a run of two populations over 3 sizes and 2 times.
Value results() {
    std::vector<Value> u, Ptotal;
    for (double p = 1; p <= 2; ++p) {
        u.push_back(Value::matrix(2, 3, {p, p + 1, p + 2, p + 3, p + 4, p + 5}));
        Ptotal.push_back(Value::matrix(2, 3, {-p, -p, -p, -p, -p, -p}));
    }
    return Value::cellRow({Value::row({0, 0.5, 1}), Value::row({0, 0.1}), Value::cellRow(u),
                           Value::cellRow(Ptotal)});
}

class SwitchPopulationsQtTest : public testing::QtWindowTest {};

TEST_F(SwitchPopulationsQtTest, NumericRowIsShownAndTheResultsRedrawn) {
    Value state = world.graphics.get(window, "UserData");
    state.setCell(3, records());
    state.setCell(4, results());
    world.graphics.set(window, "UserData", state);
    typeInto("EditText_number_of_populations", "2");

    auto* menu = widget<QComboBox>("PopupMenu_populations");
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->count(), 2);
    menu->setFocus();
    QTest::keyClick(menu, Qt::Key_Down);  // the user picks "Population 2"
    QCoreApplication::processEvents();

    auto* probability = widget<QLineEdit>("EditText_Probability");
    ASSERT_NE(probability, nullptr);
    EXPECT_EQ(probability->text(), "0.25  0.75");
    EXPECT_EQ(widget<QLineEdit>("EditText_growth_rate")->text(), "g2");
    // The redrawn upper axes show population 2.
    const Value title =
        world.graphics.get(world.graphics.get(control("Axes_population_density"), "Title")
                               .scalarValue(),
                           "String");
    EXPECT_EQ(title.text(), "Population 2:  Population Density");
    EXPECT_EQ(out.str(), "");

    // A look at the window, for a person checking the run.
    if (const char* folder = std::getenv("QM_TEST_ARTIFACTS")) {
        frontEnd.widget(window)->grab().save(QString(folder) + "/switch-numeric-row.png");
    }
}

}  // namespace
}  // namespace qm

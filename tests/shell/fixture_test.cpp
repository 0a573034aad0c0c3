// The shared fixture acts as the user does: a typed text reaches the field's command with the
// field as the callback object, and a pressed button runs its callback text.
#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace qm {
namespace {

using testing::AppTest;

TEST_F(AppTest, TypingRunsTheFieldsCommandOnThatField) {
    app.type("EditText_maximum_time", "2.5");
    EXPECT_EQ(app.text("EditText_maximum_time"), "2.5");
    EXPECT_EQ(app.param().cellAt(2).number(1), 2.5);

    app.type("EditText_number_of_time_steps", "-3");
    EXPECT_EQ(app.text("StaticText_status_bar"), "PLEASE CORRECT YOUR ERROR");
}

TEST_F(AppTest, PressingAButtonRunsItsCallbackText) {
    app.press(app.findAll("Pushbutton_start").at(1));  // Default
    EXPECT_EQ(app.text("EditText_number_of_time_steps"), "150");
    EXPECT_EQ(app.output(), "");
}

}  // namespace
}  // namespace qm

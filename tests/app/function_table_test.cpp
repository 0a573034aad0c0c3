/*
 * Pins down the program's function table as an App started without a window holds it. One test
 * compares the entries position by position with a literal list, another looks at their local
 * functions, and the last asks the separate platform table for a few names. Each test builds its
 * own App, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app_fixture.h"

namespace qm {
namespace {

using testing::App;

TEST(FunctionTable, TwentyTwoEntriesInTheirOrderWithTheirDeclaredNumbers) {
    struct Row {
        const char* name;
        int inputs;
        int outputs;
    };
    // The position in this list is part of the check: a new command must be inserted here at the
    // same place as in the table, or every row after it fails too.
    const std::vector<Row> rows = {
        {"quillmere", 0, 1},
        {"Default", 0, 0},
        {"Stop_Simulation", 0, 0},
        {"Call_SaveLoad_Fig", 1, 0},
        {"SaveLoad_Fig", 0, 1},
        {"SaveLoad", -1, 0},
        {"Load_Population_Data", 1, 0},
        {"Save_Population_Data", 1, 0},
        {"Start_quillmere", -1, 0},
        {"MyInline", 5, 1},
        {"My_Eval", 5, 1},
        {"isnumber", 1, 1},
        {"Find_Var", 2, 2},
        {"Change_Number_of_Populations", 0, 0},
        {"Switch_Populations", 0, 0},
        {"Store_Parameters", 0, 0},
        {"cla", -1, 1},
        {"mesh", -1, 1},
        {"title", -2, 1},
        {"xlabel", -2, 1},
        {"ylabel", -2, 1},
        {"parseparams", 1, 2},
    };
    App app(App::Start::WithoutWindow);
    const auto& entries = app.world().program.entries();
    // Must stop the test on a mismatch, since the loop indexes entries by the row count and would
    // read past the end of a shorter table.
    ASSERT_EQ(entries.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(k + 1);
        EXPECT_EQ(entries[k].name, rows[k].name);
        EXPECT_EQ(entries[k].declaredInputs, rows[k].inputs);
        EXPECT_EQ(entries[k].declaredOutputs, rows[k].outputs);
        EXPECT_TRUE(entries[k].body) << rows[k].name;
    }
}

TEST(FunctionTable, OnlySaveLoadHasALocalFunction) {
    App app(App::Start::WithoutWindow);
    for (const FunctionEntry& e : app.world().program.entries()) {
        // The whole name is compared, so SaveLoad_Fig and Call_SaveLoad_Fig must still have no
        // locals.
        if (e.name != "SaveLoad") {
            EXPECT_TRUE(e.locals.empty()) << e.name;
        }
    }
}

// The commands of the windows are reached from callback texts; the platform's window functions
// are reached too, from failure commands such as set(errordlg(...),'Color','Red').
TEST(FunctionTable, PlatformFunctionsAreRegistered) {
    App app(App::Start::WithoutWindow);
    for (const char* name : {"set", "get", "findobj", "errordlg"}) {
        EXPECT_NE(app.world().platform.find(name), nullptr) << name;
    }
}

}  // namespace
}  // namespace qm

// The run harness bench/run_datafile: a data file in, the run, a data file out, and the time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "datafile_app.h"
#include "datafiles/datafiles.h"
#include "runtime/matfile/matfile.h"

namespace qm::datafiles {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::DataFileTest;

struct Finished {
    int status = -1;
    std::string output;
};

class RunDatafile : public DataFileTest {
protected:
    void SetUp() override {
        if (!fs::exists(harness())) GTEST_SKIP() << harness() << " is not built";
        app.call("Default");
        app.type("EditText_number_of_time_steps", "9");
        app.type("EditText_number_of_x_intervals", "8");
    }
    static fs::path harness() { return fs::path(QM_BIN_DIR) / "run_datafile"; }

    Finished run(const std::string& arguments) {
        Finished f;
        FILE* pipe = ::popen((harness().string() + " " + arguments + " 2>&1").c_str(), "r");
        if (pipe == nullptr) return f;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) f.output += buffer;
        const int raw = ::pclose(pipe);
        f.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return f;
    }
    void save(const std::string& name) {
        savePopulationData(app.world(), Value::text((home() / name).string()));
    }
};

TEST_F(RunDatafile, RunsTheFileAndSavesTheResults) {
    save("in.mat");
    const Finished f = run("in.mat out.mat");  // relative to the working directory
    EXPECT_EQ(f.status, 0) << f.output;
    EXPECT_THAT(f.output, ContainsRegex("run seconds: [0-9]+\\.[0-9]+\n$"));

    const Value param = matfile::load(home() / "out.mat").get("param");
    EXPECT_EQ(param.cellAt(1), Value::text("IDLE"));
    const Value results = param.cellAt(4);
    ASSERT_TRUE(results.isCell() && results.numel() == 4);
    EXPECT_EQ(results.cellAt(1).numel(), 9u);   // the size grid: 8 intervals
    EXPECT_EQ(results.cellAt(2).numel(), 10u);  // the times: 9 steps
    // Everything else comes through unchanged.
    const matfile::Contents in = matfile::load(home() / "in.mat");
    const matfile::Contents out = matfile::load(home() / "out.mat");
    for (const char* name : {"tmax", "tsteps", "xmax", "xintv", "CONT"}) {
        EXPECT_EQ(out.get(name), in.get(name)) << name;
    }
    EXPECT_EQ(param.cellAt(3), in.get("param").cellAt(3));
}

// Start does nothing while the run status is "ACTIVE": there is no run to time, and the harness
// says so instead of reporting one.
TEST_F(RunDatafile, AFileSavedDuringARunIsNotRunAgain) {
    Value state = app.param();
    state.setCell(1, Value::text("ACTIVE"));
    app.setParam(state);
    save("in.mat");
    const Finished f = run("in.mat out.mat");
    EXPECT_EQ(f.status, 1) << f.output;
    EXPECT_EQ(f.output,
              "The run did not start: in.mat was saved while a simulation ran, and its run status "
              "\"ACTIVE\" makes Start do nothing until Stop is pressed. Nothing was saved to "
              "out.mat.\n");
    EXPECT_FALSE(fs::exists(home() / "out.mat"));
}

TEST_F(RunDatafile, ErrorsAreReportedWithStatusOne) {
    save("in.mat");
    fs::create_directory(home() / "dir.mat");
    const struct {
        const char* arguments;
        const char* says;
    } cases[] = {
        {"missing.mat out.mat", "missing.mat"},
        {"in.mat dir.mat", "dir.mat"},
        {"in.mat no/such/out.mat", "no/such/out.mat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Finished f = run(c.arguments);
        EXPECT_EQ(f.status, 1);
        EXPECT_THAT(f.output, HasSubstr("Exception!  File: "));
        EXPECT_THAT(f.output, HasSubstr(c.says));
    }
    EXPECT_EQ(run("only-one.mat").status, 2);
}

}  // namespace
}  // namespace qm::datafiles

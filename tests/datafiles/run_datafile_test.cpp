// The run harness bench/run_datafile: a data file in, the run, a data file out, and the time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "datafile_app.h"
#include "datafiles/datafiles.h"
#include "runtime/matfile/matfile.h"
#include "support/address_space.h"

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

    // `environment` comes before the command: "NAME=VALUE ...".
    Finished run(const std::string& arguments, const std::string& environment = "") {
        Finished f;
        FILE* pipe = ::popen(
            (environment + " " + harness().string() + " " + arguments + " 2>&1").c_str(), "r");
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
    // What the harness says when it runs IN to OUT within `addressSpace` bytes of address space.
    static Finished runWithin(std::uint64_t addressSpace, const char* in, const char* out) {
        Finished f;
        int channel[2];
        if (::pipe(channel) != 0) return f;
        const pid_t child = ::fork();
        if (child < 0) return f;
        if (child == 0) {
            const rlimit limit{addressSpace, addressSpace};
            if (::setrlimit(RLIMIT_AS, &limit) != 0 || ::dup2(channel[1], STDOUT_FILENO) < 0) {
                ::_exit(3);
            }
            ::execl(harness().c_str(), harness().c_str(), in, out, static_cast<char*>(nullptr));
            ::_exit(4);
        }
        ::close(channel[1]);
        char buffer[4096];
        for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
            f.output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(channel[0]);
        int status = 0;
        if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
            f.status = WEXITSTATUS(status);
        }
        return f;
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

// The address space a run takes is what it allocates, the same from run to run, and the memory
// guard knows it: from the smallest limit under which a run passes, every larger limit passes
// too, and under every smaller one the guard refuses the run with its own message before it
// starts. (Each thread that allocates would otherwise reserve 64 MiB for an arena of its own, or
// none where the room is lacking, so that a run could fail under a limit a little larger than
// one it passes under; and the stacks of the run's workers would take room the guard had given
// to the run's memory.) The run: one population with a weighting matrix of 3001 x 3001 points
// (72 MB) and two steps.
TEST_F(RunDatafile, ALargerAddressSpaceNeverFailsWhereASmallerOnePasses) {
    if (!qm::testing::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit here";
    app.type("EditText_number_of_time_steps", "2");
    app.type("EditText_number_of_x_intervals", "3000");
    save("in.mat");
    constexpr std::uint64_t kStep = std::uint64_t{16} << 20;
    const auto passes = [](const Finished& f) { return f.status == 0; };
    std::uint64_t low = 0, high = 128;  // in steps: high passes, low does not
    ASSERT_TRUE(passes(runWithin(high * kStep, "in.mat", "out.mat")));
    while (high - low > 1) {
        const std::uint64_t middle = (low + high) / 2;
        (passes(runWithin(middle * kStep, "in.mat", "out.mat")) ? high : low) = middle;
    }
    for (std::uint64_t more = 1; more <= 8; ++more) {
        EXPECT_TRUE(passes(runWithin((high + more) * kStep, "in.mat", "out.mat")))
            << "passes in " << high * 16 << " MiB, fails in " << (high + more) * 16 << " MiB";
    }
    for (std::uint64_t less = 1; less <= 4 && less < high; ++less) {
        const Finished f = runWithin((high - less) * kStep, "in.mat", "out.mat");
        EXPECT_THAT(f.output, HasSubstr("The simulation needs")) << (high - less) * 16 << " MiB";
    }
}

// A growth rate that multiplies matrices at every point of every step, on the run's workers:
// products large enough that the BLAS would share them among threads of its own if it were
// let to.
constexpr const char* kMultiplyingGrowthRate =
    "5*(P1)*exp(-2*(P1))*(1-x)*(1+sum(sum(ones(80,60)*(x*ones(60,80))))/1e6)";

// With another BLAS preloaded (the single-threaded OpenBLAS, itself or its libblas or liblapack,
// as cluster users preload it to keep the BLAS to one thread), whose names are those of the BLAS
// the program loads, a run that multiplies matrices gives the same results as without.
TEST_F(RunDatafile, AnotherBlasPreloadedChangesNoResult) {
    const fs::path serial = fs::path(QM_OPENBLAS_DIR).parent_path() / "openblas-serial";
    if (!fs::exists(serial / "libopenblas.so.0")) {
        GTEST_SKIP() << "the single-threaded build is not installed";
    }
    app.type("EditText_growth_rate", kMultiplyingGrowthRate);
    save("in.mat");
    const Finished alone = run("in.mat alone.mat");
    ASSERT_EQ(alone.status, 0) << alone.output;
    const Value results = matfile::load(home() / "alone.mat").get("param").cellAt(4);
    for (const char* library : {"libopenblas.so.0", "libblas.so.3", "liblapack.so.3"}) {
        SCOPED_TRACE(library);
        fs::remove(home() / "beside.mat");
        // Under AddressSanitizer, its runtime must come first among the libraries of the
        // process, and a preloaded library comes before it.
        const Finished f = run("in.mat beside.mat",
                               "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" "
                               "LD_PRELOAD='" + (serial / library).string() + "'");
        ASSERT_EQ(f.status, 0) << f.output;
        EXPECT_EQ(matfile::load(home() / "beside.mat").get("param").cellAt(4), results);
    }
}

// Under any address-space limit, a run whose workers multiply matrices ends: it passes, or it is
// refused, before it starts or as out of memory. (The BLAS maps a work buffer of 128 MiB for
// each thread inside it, and where it cannot, tries again for ever; a run that hangs is ended
// by the test's time-out.)
TEST_F(RunDatafile, ARunThatMultipliesEndsUnderAnyAddressSpaceLimit) {
    if (!qm::testing::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit here";
    app.type("EditText_growth_rate", kMultiplyingGrowthRate);
    save("in.mat");
    for (std::uint64_t mib = 128; mib <= 2048; mib += 64) {
        const Finished f = runWithin(mib << 20, "in.mat", "out.mat");
        if (f.status == 0) continue;
        EXPECT_EQ(f.status, 1) << mib << " MiB: " << f.output;
        EXPECT_THAT(f.output, ContainsRegex("The simulation needs|Out of memory"))
            << mib << " MiB: " << f.output;
    }
    EXPECT_EQ(runWithin(std::uint64_t{4096} << 20, "in.mat", "out.mat").status, 0);
}

}  // namespace
}  // namespace qm::datafiles

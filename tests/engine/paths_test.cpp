// The prepared path against the reference: for every parameter set both store the same bits,
// and for every failing one both fail with the same message at the same place.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine_app.h"
#include "support/long_texts.h"

namespace qm::engine {
namespace {

using testing::EngineApp;
using testing::sameBits;

struct ParameterSet {
    const char* name;
    const char* populations;
    std::vector<std::vector<const char*>> records;  // uo, g, m, b, c, w, gam; empty: Default
    double continuous;
    bool fails = false;
    const char* failure = "";  // when not empty: the message the run fails with
};

void PrintTo(const ParameterSet& set, std::ostream* os) {
    *os << set.name;
}

const char* const kFields[] = {"uo", "g", "m", "b", "c", "w", "gam"};

struct Outcome {
    Value state;
    std::string status;
    std::string error;
    std::string output;
};

Outcome run(const ParameterSet& set, EngineOptions::Evaluation evaluation, bool andContinue) {
    EngineApp app;
    app.useEngine({evaluation, 2});
    app.setText("EditText_number_of_populations", set.populations);
    if (set.records.empty()) app.pressDefault();
    for (std::size_t i = 0; i < set.records.size(); ++i) {
        for (std::size_t f = 0; f < 7; ++f) app.setRecord(i + 1, kFields[f], set.records[i][f]);
    }
    app.grid("0.08", "8", "1.3", "17", set.continuous);
    Outcome outcome;
    try {
        app.start();
        if (andContinue) {
            app.setText("EditText_number_of_time_steps", "3");
            app.continueRun();
        }
    } catch (const RuntimeError& e) {
        outcome.error = e.what();
    }
    outcome.state = app.param();
    outcome.status = app.text("StaticText_status_bar");
    outcome.output = app.output();
    return outcome;
}

// The longest sum that the growth field accepts, one far beyond it, and a growth whose signs
// nest as deep as the evaluator allows only while the weighted population is not negative.
const std::string kLongestSum = qm::testing::joined("x", 4000, "+");
const std::string kLongSum = qm::testing::joined("x", 6000, "+");
const std::string kDeepSigns = std::string(199, '-') + "P1";

class Paths : public ::testing::TestWithParam<ParameterSet> {};

TEST_P(Paths, PreparedStoresTheReferencesBitsAndErrors) {
    for (bool andContinue : {false, true}) {
        const Outcome text = run(GetParam(), EngineOptions::Evaluation::Text, andContinue);
        const Outcome prepared = run(GetParam(), EngineOptions::Evaluation::Prepared, andContinue);
        EXPECT_EQ(text.error.empty(), !GetParam().fails) << text.error;
        if (*GetParam().failure != '\0') {
            EXPECT_EQ(text.error, GetParam().failure);
        }
        EXPECT_EQ(prepared.error, text.error);
        EXPECT_EQ(prepared.status, text.status);
        EXPECT_EQ(prepared.output, text.output);
        EXPECT_TRUE(sameBits(prepared.state.cellAt(4), text.state.cellAt(4)));
        EXPECT_EQ(prepared.state.cellAt(1).text(), text.state.cellAt(1).text());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, Paths,
    ::testing::Values(
        ParameterSet{"Default", "1", {}, 1}, ParameterSet{"DefaultThree", "3", {}, 1},
        ParameterSet{"DefaultStrict", "2", {}, 0},
        // Negative densities and weighted populations: the value texts of negative numbers.
        ParameterSet{"Odd",
                     "2",
                     {{"sin(10*x)", "1+P1^2-P2/3", "abs(P1-x)", "x*(x>0.3)", "t^2", "exp(-(x-y)^2)",
                       "0.25 0.75"},
                      {"-x.^2+0.5", "2-x", "P2*P2", "1/(1+x)", "1-t", "y<=0.5", "1 0"}},
                     0},
        // Constants, a text in quotes and a weighting in neither x nor y.
        ParameterSet{
            "Constants", "1", {{"2", "0.5+0*length('abc')", "1e-3", "3", "0.125", "2", "1"}}, 1},
        // A rate that becomes two numbers beyond x = 0.5 fails there, on both paths alike.
        ParameterSet{"RateFailsPartWay",
                     "1",
                     {{"1", "ones(1,1+(x>0.5))", "0", "1", "0", "y", "1"}},
                     1,
                     true},
        // Weighted populations of negative NaN: the growth reads them back from the value text
        // "NaN", and the next densities keep the sign of that NaN.
        ParameterSet{"NaNWeighted", "1", {{"1", "1+0*P1", "0", "0", "1", "-NaN*y", "1"}}, 1},
        // Populations that share some formulas and not others: the formulas evaluated once
        // for several populations give each of them the reference's numbers.
        ParameterSet{"SharedAndDistinct",
                     "4",
                     {{"1+x", "1+P1-P2", "P3*x", "x", "t", "x*y", "0.25 0.25 0.25 0.25"},
                      {"1+x", "1+P1-P2", "0.5", "x", "t", "x*y", "0.5 0.5 0 0"},
                      {"2-x", "1+P1-P2", "P3*x", "x", "1", "y", "0 0 1 0"},
                      {"1+x", "P4", "P3*x", "x*P2", "t", "x*y", "1 0 0 0"}},
                     1},
        ParameterSet{"InflowNotANumber", "1", {{"1", "1", "0", "1", "[1 2]", "y", "1"}}, 1, true},
        ParameterSet{"UnknownName", "1", {{"1", "1", "0", "1", "0", "y*z", "1"}}, 1, true},
        ParameterSet{"EmptyFormula", "1", {{"1", "", "0", "1", "0", "y", "1"}}, 1, true},
        // Matrix products and arrays of a negative size in every formula.
        ParameterSet{"Products",
                     "1",
                     {{"sum(sum(((1:7)'/3)*((1:5)/7)))*x", "1+P1*([0.1 0.2]*[0.3;0.4])",
                       "x+sum(ones(1,-1))", "sum(sum(zeros(-1,2)))+x/3", "t*([1 2]*[0.5;0.25])",
                       "exp(-(x-y)^2)*([1 1]*[0.5;0.5])", "ones(1,-2)*ones(-2,1)+1"}},
                     1},
        // A product beyond the bound on work is refused, on both paths with its message.
        ParameterSet{"ProductTooLarge",
                     "1",
                     {{"1", "x+0*sum(sum(ones(11585,75)*ones(75,11585)))", "0", "1", "0", "y",
                       "1"}},
                     1,
                     true},
        // Reductions, sizes and brackets of per-point numbers, left to the evaluator point by
        // point, beside steps over the grid.
        ParameterSet{"PointByPoint",
                     "2",
                     {{"mean([x 1])", "sum(x)+P1*max([x P2 0.5])", "[x 1]*[0.25;0.5]",
                       "numel(P1)*x", "sum(0:t)", "sum(y:x)/(1+x)", "0.5 0.5"},
                      {"1", "abs(prod([P1 P2]))", "length(x)", "x", "1", "y", "0.5 0.5"}},
                     1},
        // Parts that depend on no variable, evaluated once per run: texts in quotes, str2num of
        // them, and arrays that per-point parts reduce, in every formula, beside program calls
        // and variables in quotes that send a formula to the text path.
        ParameterSet{"ConstantParts",
                     "2",
                     {{"x+0*length('a')+0*sum(ones(1,1e3))", "(10/str2num('sum(ones(1,2^10))'))",
                       "sum(ones(1,50)*x)/50+P2*str2num('[1 2]')*[1;0]",
                       "max([x 'a'])/97+0*sum(ones(1,300))", "t+str2num('1')",
                       "sum([x y]+0*sum(ones(1,1e3)))", "0.5 0.5"},
                      {"length('x')+x", "isnumber('12')*[1;1]*P1+x", "1/str2num('4')", "x",
                       "str2num('t')+0*t", "y*numel('abc')", "0.5 0.5"}},
                     1},
        // Near the evaluator's limits: the longest sum runs as a program; one that the value
        // texts of this grid take beyond the length, or a negative P1 beyond the depth, is
        // refused on both paths at the same point with the same message.
        ParameterSet{"LongestSum", "1", {{"1", kLongestSum.c_str(), "x", "1", "0", "y", "1"}}, 1},
        ParameterSet{"SumTooLong",
                     "1",
                     {{"1", kLongSum.c_str(), "x", "1", "0", "y", "1"}},
                     1,
                     true,
                     "The text is too long: 125999 characters, at most 100000 are accepted."},
        ParameterSet{"DeepSignsNegative",
                     "1",
                     {{"-1", kDeepSigns.c_str(), "0", "1", "0", "y", "1"}},
                     1,
                     true,
                     "The text is nested too deeply at column 201: at most 200 levels of "
                     "parentheses, brackets, signs and calls."}),
    [](const ::testing::TestParamInfo<ParameterSet>& info) { return info.param.name; });

}  // namespace
}  // namespace qm::engine

// The evaluator's costs on the engine's path: one rate formula evaluated per grid point and
// step, value texts made and read back, and the fast 15-digit rounding.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/expr/evaluator.h"
#include "runtime/expr/number_text.h"
#include "runtime/expr/parser.h"

namespace {

// Numbers in [0, 3) times the given magnitude.
std::vector<double> sampleValues(double magnitude = 1.0) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values(1024);
    for (double& v : values) v = unit(random) * 3.0 * magnitude;
    return values;
}

void BM_EvaluateRateFormula(benchmark::State& state) {
    std::ostringstream out;
    const qm::Evaluator evaluator({}, out);
    const std::string text = "5*(0.5)*exp(-2*(0.5))*(1-(0.25))";
    for (auto _ : state) benchmark::DoNotOptimize(evaluator.evaluate(text, qm::Reach::Formula));
}
BENCHMARK(BM_EvaluateRateFormula);

void BM_ParseRateFormula(benchmark::State& state) {
    const std::string text = "5*(0.5)*exp(-2*(0.5))*(1-(0.25))";
    for (auto _ : state) benchmark::DoNotOptimize(qm::expr::parse(text));
}
BENCHMARK(BM_ParseRateFormula);

void BM_Str2numProbabilityRow(benchmark::State& state) {
    std::ostringstream out;
    const qm::Evaluator evaluator({}, out);
    for (auto _ : state) benchmark::DoNotOptimize(evaluator.str2num("0.5 0.25 0.25"));
}
BENCHMARK(BM_Str2numProbabilityRow);

void BM_Num2str15(benchmark::State& state) {
    const std::vector<double> values = sampleValues();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::num2str(values[i++ & 1023], 15));
    }
}
BENCHMARK(BM_Num2str15);

void BM_RoundTo15(benchmark::State& state) {
    const std::vector<double> values = sampleValues();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(qm::roundTo15(values[i++ & 1023]));
}
BENCHMARK(BM_RoundTo15);

// Populations that die out or grow large leave the range around 1.
void BM_RoundTo15At(benchmark::State& state, double magnitude) {
    const std::vector<double> values = sampleValues(magnitude);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(qm::roundTo15(values[i++ & 1023]));
}
BENCHMARK_CAPTURE(BM_RoundTo15At, 1e-20, 1e-20);
BENCHMARK_CAPTURE(BM_RoundTo15At, 1e-5, 1e-5);
BENCHMARK_CAPTURE(BM_RoundTo15At, 0.3, 0.3);
BENCHMARK_CAPTURE(BM_RoundTo15At, 1e20, 1e20);

// Every decimal exponent of the normal range at once.
void BM_RoundTo15AllMagnitudes(benchmark::State& state) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> exponent(-307.0, 308.0);
    std::vector<double> values(1024);
    for (double& v : values) v = std::pow(10.0, exponent(random));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(qm::roundTo15(values[i++ & 1023]));
}
BENCHMARK(BM_RoundTo15AllMagnitudes);

}  // namespace

BENCHMARK_MAIN();

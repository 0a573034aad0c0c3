// The evaluator's costs on the engine's path: one rate formula evaluated per grid point and
// step, value texts made and read back, and the fast 15-digit rounding.
#include <benchmark/benchmark.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/expr/evaluator.h"
#include "runtime/expr/number_text.h"
#include "runtime/expr/parser.h"

namespace {

std::vector<double> sampleValues() {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values(1024);
    for (double& v : values) v = unit(random) * 3.0;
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

}  // namespace

BENCHMARK_MAIN();

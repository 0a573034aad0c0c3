// The text path against the prepared form of the default growth rate, per point.
//
// MyInline splices value texts and evaluates the text at every point; the prepared form
// evaluates the whole size grid in one pass. Compare items_per_second (points per second).
// allocs_per_call counts the allocations of one call once the buffers are in place.
//
//   BM_FindVarDefaultGrowth/n   Find_Var on Default's growth text for n populations, with the
//                               rate list x, P1, ..., Pn (2n + 1 occurrences)
//   BM_LongSumRun/plain/K       the growth rate x+x+...+x of K terms as a Default run takes it:
//                               prepared once, then evaluated at the 101 size points in each of
//                               150 steps. 4000 terms is the longest sum that the growth field
//                               accepts (99,999 characters spliced with the longest value
//                               texts); 3700 and 3710 lay either side of a cliff where preparing
//                               gave way to splicing texts at every point (a whole Default run:
//                               0.05 s and 38 s).
//   BM_LongSumRun/afterASum/K   sum(x)+x+...+x: the reduction, which no step takes, left to the
//                               evaluator point by point, the rest over the grid (a whole
//                               Default run of 3990 terms took 46 s on the text path).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "formula/prepared.h"
#include "formula/toolkit.h"
#include "runtime/expr/operations.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Every allocation is counted; GCC cannot see that this new and delete pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qm::formula {
namespace {

const std::string kGrowth = "5*(P1)*exp(-2*(P1))*(1-x)";
const std::vector<std::string> kNames = {"x", "P1"};

struct Bench {
    std::ostringstream out;
    FunctionTable program;
    Evaluator evaluator{{&program}, out};
    Bench() {
        for (FunctionEntry& e : toolkitEntries(evaluator)) program.add(std::move(e));
    }
};

// One call of MyInline through its entry point, as the engine's text path makes it per point.
void BM_MyInlinePerPoint(benchmark::State& state) {
    Bench b;
    const Occurrences found = findVar(kGrowth, kNames);
    const std::vector<Value> inputs = {
        Value::text(kGrowth), Value::textCell(kNames),
        Value::textCell({num2str(0.25, 15), num2str(0.123456789012345, 15)}), found.varOrder(),
        found.pos()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.program.call("MyInline", inputs, 1));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MyInlinePerPoint);

// The prepared form over a size grid of N points, with per-point x and P1.
void BM_PreparedGrid(benchmark::State& state) {
    Bench b;
    const auto n = static_cast<std::size_t>(state.range(0));
    const Value grid = expr::colonRange(0, 1.0 / static_cast<double>(n - 1), 1);
    std::vector<double> x, p;
    for (std::size_t j = 0; j < n; ++j) {
        x.push_back(roundTo15(grid.numbers()[j]));
        p.push_back(roundTo15(0.3 + grid.numbers()[j] / 7));
    }
    PreparedFormula f(b.evaluator, kGrowth, kNames, findVar(kGrowth, kNames));
    if (!f.vectorised()) state.SkipWithError("the growth rate fell back to the text path");
    const std::vector<SlotValues> inputs = {SlotValues::each(x), SlotValues::each(p)};
    std::vector<double> out(n);
    f.evaluate(inputs, out);
    const long before = allocations.load();
    for (auto _ : state) {
        f.evaluate(inputs, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_call"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
}
BENCHMARK(BM_PreparedGrid)->Arg(101)->Arg(1001);

// Preparing once per run: find the occurrences, splice, parse and compile.
void BM_Prepare(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        PreparedFormula f(b.evaluator, kGrowth, kNames, findVar(kGrowth, kNames));
        benchmark::DoNotOptimize(f.vectorised());
    }
}
BENCHMARK(BM_Prepare);

void BM_LongSumRun(benchmark::State& state, const char* head) {
    Bench b;
    const auto terms = static_cast<int>(state.range(0));
    std::string sum = std::string(head) + "x";
    for (int k = 1; k < terms; ++k) sum += "+x";
    const std::vector<std::string> names = {"x", "P1"};
    constexpr std::size_t kPoints = 101;
    constexpr int kSteps = 150;
    std::vector<double> x, p(kPoints, 0.5);
    for (std::size_t j = 0; j < kPoints; ++j) x.push_back(roundTo15(0.01 * static_cast<double>(j)));
    const std::vector<SlotValues> inputs = {SlotValues::each(x), SlotValues::each(p)};
    std::vector<double> out(kPoints);
    for (auto _ : state) {
        PreparedFormula f(b.evaluator, sum, names, findVar(sum, names));
        if (!f.vectorised()) state.SkipWithError("the sum fell back to the text path");
        for (int step = 0; step < kSteps; ++step) f.evaluate(inputs, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK_CAPTURE(BM_LongSumRun, plain, "")
    ->Arg(3700)
    ->Arg(3710)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LongSumRun, afterASum, "sum(x)+")->Arg(3990)->Unit(benchmark::kMillisecond);

void BM_FindVarDefaultGrowth(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> names{"x"};
    std::string sum = "P1";
    for (int i = 1; i <= n; ++i) names.push_back("P" + std::to_string(i));
    for (int i = 2; i <= n; ++i) sum += "+P" + std::to_string(i);
    const std::string growth = "5*(" + sum + ")*exp(-2*(" + sum + "))*(1-x)";
    for (auto _ : state) benchmark::DoNotOptimize(findVar(growth, names));
    state.SetBytesProcessed(state.iterations() * static_cast<long>(growth.size()));
}
BENCHMARK(BM_FindVarDefaultGrowth)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm::formula

BENCHMARK_MAIN();

// The hot path allocates nothing: once a run is set up, the rates of a step (prepared) and the
// step itself (solve, weighted populations on the workers) reuse what they have.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <thread>

#include "engine/formulas.h"
#include "engine/simulation.h"
#include "formula/toolkit.h"
#include "support/app_fixture.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace qm::engine {
namespace {

RunFormula formulaOf(const char* text, const std::vector<std::string>& names) {
    const formula::Occurrences found = formula::findVar(text, names);
    return {Value::text(text), found.varOrder(), found.pos()};
}

// On a fixed number of threads, and on the threads that the machine's load leaves (which it reads
// while the run steps).
class HotPath : public ::testing::TestWithParam<unsigned> {};

TEST_P(HotPath, StepsAllocateNothing) {
    qm::testing::App app(qm::testing::App::Start::WithoutWindow);
    const std::size_t n = 2, N = 600;
    const std::vector<std::string> rateNames{"x", "P1", "P2"};
    FormulaSetting setting;
    setting.rateNames = Value::textCell(rateNames);
    setting.dx = 1.0 / (N - 1);
    setting.dt = 0.01;
    for (std::size_t j = 0; j < N; ++j) setting.x.push_back(static_cast<double>(j) * setting.dx);
    for (std::size_t i = 0; i < n; ++i) {
        PopulationFormulas f;
        f.uo = formulaOf("3*exp(-10*(x-.01)^2)", {"x"});
        f.g = formulaOf("5*(P1+P2)*exp(-2*(P1+P2))*(1-x)", rateNames);
        f.m = formulaOf("(P1+P2)/(1+P1+P2)", rateNames);
        f.b = formulaOf("0.2*exp(-0.2*(P1+P2))*x", rateNames);
        f.c = formulaOf("1+t", {"t"});
        f.w = formulaOf(i == 0 ? "(0.2*(y<=x)+(y>x))*y" : "y^2", {"x", "y"});
        f.wHasX = i == 0;
        setting.populations.push_back(f);
    }
    auto formulas = preparedFormulas(app.world(), setting);
    Simulation sim(n, N, setting.dx, setting.dt, {0.5, 0.5, 0.5, 0.5}, GetParam());
    formulas->follow(sim);
    for (std::size_t i = 0; i < n; ++i) {
        PopulationRows& p = sim.population(i);
        p.u.reset(N, 12);
        p.ptotal.reset(N, 12);
        formulas->initialState(i, p.u.appendRow(), p.w);
        p.ptotal.appendRow();
        sim.prepare();
        sim.updateWeighted(i, 0, 0);
    }
    std::vector<StepRates> rates(n);
    for (StepRates& r : rates) {
        for (auto* v : {&r.g, &r.b, &r.m, &r.d}) v->resize(N);
    }
    const auto step = [&](int k) {
        ASSERT_EQ(formulas->rates(k * setting.dt, sim, rates), "");
        sim.step(rates);
    };
    step(0);  // the first evaluation sizes the programs' buffers
    counting = true;
    for (int k = 1; k <= 10; ++k) {
        step(k);
        // Long enough apart that the load is read again.
        if (GetParam() == 0) std::this_thread::sleep_for(TeamPlanner::kInterval);
    }
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(sim.population(1).u.rows(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Threads, HotPath, ::testing::Values(4u, 0u));

}  // namespace
}  // namespace qm::engine

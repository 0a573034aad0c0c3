// The scheme against solutions derived by hand, with rates that are constant in size and time:
//  - pure transport (g = G, m = b = 0, no inflow): u(x,t) = u0(x - G t);
//  - total population with constant rates and weighting 1 (every newborn enters at size 0 with
//    g u(0) = B P): P' = (B - M) P, so P(t) = P(0) exp((B - M) t). Summing the rows of the step
//    system gives the scheme's own law P_(k+1) = P_k (1 + dt B) / (1 + dt M) while nothing
//    reaches the largest size.
// Halving dx and dt must halve the error: the scheme is first order.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "engine/simulation.h"

namespace qm::engine {
namespace {

struct Rates {
    double g, m, b;
};

// Runs `steps` steps of one population on [0, xmax] with `intervals` intervals, weighting 1.
// Returns the simulation so tests can look at every row.
std::unique_ptr<Simulation> run(const std::function<double(double)>& u0, Rates rates, double xmax,
                                std::size_t intervals, double tmax, std::size_t steps) {
    const std::size_t n = intervals + 1;
    const double dx = xmax / intervals, dt = tmax / steps;
    auto sim = std::make_unique<Simulation>(1, n, dx, dt, std::vector<double>{1.0}, 1);
    PopulationRows& p = sim->population(0);
    p.u.reset(n, steps + 1);
    p.ptotal.reset(n, steps + 1);
    std::span<double> first = p.u.appendRow();
    for (std::size_t j = 0; j < n; ++j) first[j] = u0(j * dx);
    p.ptotal.appendRow();
    p.w.setUniform(std::vector<double>(n, 1.0));
    sim->prepare();
    sim->updateWeighted(0, 0, 0);

    StepRates r;
    r.g.assign(n, rates.g);
    r.m.assign(n, rates.m);
    r.b.assign(n, rates.b);
    r.d.assign(n, diagonalTerm(dt, dx, rates.g, rates.m));
    r.c = 0;
    for (std::size_t k = 0; k < steps; ++k) sim->step(std::span<const StepRates>(&r, 1));
    return sim;
}

double bump(double x) {
    // Smooth, and zero near size 0 and beyond 0.7.
    if (x <= 0.1 || x >= 0.7) return 0;
    const double s = std::sin(std::numbers::pi * (x - 0.1) / 0.6);
    return s * s * s * s;
}

double gaussian(double x) {
    return std::exp(-200 * (x - 0.2) * (x - 0.2));
}

// log2 of the ratio of successive errors: 1 for a first-order method.
std::vector<double> orders(const std::vector<double>& errors) {
    std::vector<double> result;
    for (std::size_t k = 1; k < errors.size(); ++k) {
        result.push_back(std::log2(errors[k - 1] / errors[k]));
    }
    return result;
}

TEST(Convergence, PureTransportIsFirstOrder) {
    const double G = 1, T = 0.25;
    std::vector<double> errors;
    for (std::size_t intervals : {200, 400, 800, 1600, 3200}) {
        auto sim = run(bump, {G, 0, 0}, 1.0, intervals, T, intervals / 4);
        const RowStore& u = sim->population(0).u;
        const std::span<const double> last = u.row(u.rows() - 1);
        const double dx = 1.0 / intervals;
        double error = 0;
        for (std::size_t j = 0; j < last.size(); ++j) {
            error += dx * std::abs(last[j] - bump(j * dx - G * T));
        }
        errors.push_back(error);
    }
    for (double order : orders(errors)) {
        EXPECT_GT(order, 0.85);
        EXPECT_LT(order, 1.15);
    }
    EXPECT_LT(errors.back(), 0.01);
}

TEST(Convergence, TotalPopulationGrowsAsTheSchemesOwnLawExactly) {
    const Rates rates{0.5, 0.3, 1.2};
    const std::size_t intervals = 400, steps = 200;
    const double T = 1, dt = T / steps;
    auto sim = run(gaussian, rates, 2.0, intervals, T, steps);
    const RowStore& p = sim->population(0).ptotal;
    const double factor = (1 + dt * rates.b) / (1 + dt * rates.m);
    for (std::size_t k = 1; k < p.rows(); ++k) {
        // Weighting 1: every size point holds the whole population.
        EXPECT_EQ(p.at(k, 0), p.at(k, intervals));
        EXPECT_NEAR(p.at(k, 0) / p.at(k - 1, 0), factor, 1e-13) << k;
    }
}

TEST(Convergence, TotalPopulationApproachesTheExponentialAtFirstOrder) {
    const Rates rates{0.5, 0.3, 1.2};
    const double T = 1, p0 = std::sqrt(std::numbers::pi / 200);  // the integral of gaussian
    std::vector<double> errors;
    for (std::size_t steps : {50, 100, 200, 400, 800}) {
        auto sim = run(gaussian, rates, 2.0, 2 * steps, T, steps);
        const RowStore& p = sim->population(0).ptotal;
        const double exact = p0 * std::exp((rates.b - rates.m) * T);
        errors.push_back(std::abs(p.row(p.rows() - 1)[0] - exact) / exact);
    }
    for (double order : orders(errors)) {
        EXPECT_GT(order, 0.9);
        EXPECT_LT(order, 1.1);
    }
}

}  // namespace
}  // namespace qm::engine

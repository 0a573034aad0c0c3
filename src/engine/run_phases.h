// Where the time of runs goes, phase by phase, for the benchmarks: a run given a RunPhases adds
// the wall time of each of its phases to it. Nothing of a run depends on it.
#pragma once

#include <atomic>
#include <chrono>

namespace qm::engine {

struct RunPhases {
    using Clock = std::chrono::steady_clock;

    Clock::duration setUp{};      // "ACTIVE" written to the first step: grids, formulas, weighting
                                  // matrices, result rows, the first weighted populations
    Clock::duration rates{};      // the inflows and rates of every step
    Clock::duration solves{};     // the births and the implicit solves
    Clock::duration weighting{};  // the weighted populations of the new rows, their rows written
                                  // to the results' columns within
    Clock::duration storing{};    // the results handed to the window state at the stop or finish
    // The threads' time writing rows to the results' columns, summed over the threads.
    std::atomic<Clock::rep> columnWrites{0};
};

// The time now where phases are timed, else nothing (no reading of the clock).
inline RunPhases::Clock::time_point phaseStart(const RunPhases* phases) {
    return phases != nullptr ? RunPhases::Clock::now() : RunPhases::Clock::time_point();
}

// Adds the time since `start` to `phase` of `phases`, where phases are timed.
inline void addPhase(RunPhases* phases, RunPhases::Clock::duration RunPhases::*phase,
                     RunPhases::Clock::time_point start) {
    if (phases != nullptr) phases->*phase += RunPhases::Clock::now() - start;
}

}  // namespace qm::engine

// The populations of one run as numbers: their densities and weighted populations row by row,
// their weighting matrices, and the implicit step that adds one row to all of them.
//
// It knows nothing of windows or formula texts: the command evaluates the rates (by splicing
// value texts or through prepared formulas) and hands them over as numbers, so that tests can
// drive the scheme with rates of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/run_phases.h"
#include "engine/scheme.h"
#include "engine/usable_cpus.h"
#include "engine/worker_pool.h"

namespace qm::engine {

// The rates of one population at the known row k (every vector has one entry per size point).
struct StepRates {
    std::vector<double> g;
    std::vector<double> b;
    std::vector<double> m;
    std::vector<double> d;  // diagonalTerm(dt, dx, g, m) at every point
    double c = 0;           // the inflow C(t_k)
};

struct PopulationRows {
    RowStore u;       // densities, row r at time t(r)
    RowStore ptotal;  // weighted populations
    // Set by the caller, then taken over by Simulation::prepare.
    WeightingMatrix w;
};

class Simulation {
public:
    // `probability` is n x n, row-major: entry (i,l) at [i*n + l]. `threads` counts the calling
    // thread: that many work on every step; 0 reads the CPUs that the process may use, once,
    // and steps work with those that other programs leave free. A pool is started only when
    // the work of a step (its weighted populations for every population a matrix serves, its
    // rates and solves) is large enough to gain from it, and results never depend on it.
    Simulation(std::size_t populations, std::size_t points, double dx, double dt,
               std::vector<double> probability, unsigned threads);
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    double dx() const { return dx_; }
    double dt() const { return dt_; }
    std::size_t points() const { return points_; }
    std::size_t populations() const { return populations_.size(); }
    PopulationRows& population(std::size_t i) { return populations_[i]; }  // 0-based
    const PopulationRows& population(std::size_t i) const { return populations_[i]; }
    // The weighting matrix that population i uses (after prepare).
    const WeightingMatrix& weighting(std::size_t i) const;

    // Starts the workers before the weighting matrices are made, when `count` populations will
    // have full N x N matrices worth them: making them is then shared out too. (prepare()
    // starts them once the matrices are there otherwise.)
    void expectFullWeightings(std::size_t count);

    // Starts the workers now, for formulas that take long enough at every point to gain from
    // them (else they start once the work of a step is worth them).
    void startWorkers() { startPool(); }

    // Takes over the weighting matrices set since the last call. Populations whose matrices are
    // the same bit for bit share one, which a step then reads once for all of them; the worker
    // pool starts once the work of a step makes it worth its cost.
    void prepare();

    // The threads that parallel() may spread tasks over (1 without a pool).
    unsigned threads() const { return pool_ ? pool_->size() : 1; }

    // Runs task(0) ... task(count - 1) on the worker pool when there is one, else in order on
    // this thread. Tasks must not throw and must not depend on one another; they run under the
    // calling thread's watch of charges (a stopped run ends their evaluations too). `followed`:
    // this thread hands out more tasks within microseconds (the rest of a step). One thread at
    // a time.
    template <class F>
    void parallel(std::size_t count, const F& task, bool followed = false) {
        runParallel(count, TaskRef(task), followed);
    }

    // The weighted populations of population i from its density row r, written over row q of
    // its weighted populations (which must exist).
    void updateWeighted(std::size_t i, std::size_t r, std::size_t q);

    // Called with (i, first, last) by the task that has just written the weighted populations
    // of population i at the size points [first, last) (a whole row when the weighting does not
    // use x), on whichever thread ran it: what depends on them point by point is then done
    // side by side, while they are still in that thread's caches.
    using RowsWritten = std::function<void(std::size_t i, std::size_t first, std::size_t last)>;
    void onWeightedRows(RowsWritten written) { rowsWritten_ = std::move(written); }

    // Resets the densities and weighted populations of every population with room for
    // `reservedRows` rows, all of them in one block that is made ready here, side by side where
    // there are workers: the set-up, not the steps, meets the first touch of its pages. The rows
    // wait in batches before they reach their columns: a few rows, so that a column takes them
    // together, when the waiting rows of every population take no more room than the results
    // of one (the memory a run takes stays within what it took when the results were copied
    // once they were complete); else one.
    void reserveResults(std::size_t reservedRows);

    // One implicit step: from the last row of every density (they all have the same number of
    // rows) to the next, then the weighted populations of the new rows. `rates` holds one entry
    // per population.
    void step(std::span<const StepRates> rates);

    // The densities and weighted populations of every population as values, in this order:
    // u of population 1, its weighted populations, u of population 2, ... They keep the memory
    // of the results where it lies; the room of rows never added (a stopped run) goes back to
    // the system. The latest rows stay readable.
    std::vector<Value> takeResults();

    // Adds the time of the solves and of the weighted populations of every step to `phases`.
    void timePhases(RunPhases* phases) { phases_ = phases; }

private:
    // The populations weighted by one matrix, with the rows of the batch being computed.
    struct Group {
        std::size_t matrix;
        std::vector<std::size_t> members;
        std::vector<const double*> in;
        std::vector<double*> out;
    };
    // Rows [first, last) of the weighted populations of one group: one unit of work. Every task
    // writes its own entries only.
    struct Task {
        const Group* group;
        std::size_t first;
        std::size_t last;
    };
    void startPool();
    std::size_t stepWork() const;
    void runParallel(std::size_t count, TaskRef task, bool followed);
    void addTasks(const Group& group);
    void runTasks(bool followed);

    double dx_;
    double dt_;
    std::size_t points_;
    std::vector<double> probability_;
    unsigned threads_;
    std::optional<TeamPlanner> planner_;  // with threads = 0
    std::vector<PopulationRows> populations_;
    std::vector<WeightingMatrix> matrices_;
    std::vector<std::size_t> matrixOf_;
    std::size_t prepared_ = 0;
    std::vector<Group> groups_;
    Group single_;
    std::vector<double> birthSums_;
    std::vector<const double*> birthRates_;  // b of every population, for the births sums
    std::vector<const double*> birthRows_;   // row k of every population
    // The first population whose probability row is that of population i, the populations that
    // are first with their row, and the births of those in the step being computed.
    std::vector<std::size_t> sameRow_;
    std::vector<std::size_t> distinctRows_;
    std::vector<double> births_;
    std::vector<Task> tasks_;
    std::unique_ptr<WorkerPool> pool_;
    RowsWritten rowsWritten_;
    RunPhases* phases_ = nullptr;
    std::span<double> results_;  // the block of reserveResults
};

}  // namespace qm::engine

#include "engine/simulation.h"

#include <algorithm>

#include "engine/worker_pool.h"

namespace qm::engine {

namespace {

// Below this many weighting-matrix entries per step the work of a step takes a few
// microseconds, less than handing it to other threads costs.
constexpr std::size_t kThreadedEntries = std::size_t{1} << 18;
// Rows of a full weighting matrix per task: a task's accumulators stay in the first-level
// cache, and a 1001-point grid still gives every one of eight threads work.
constexpr std::size_t kRowsPerTask = 128;

}  // namespace

Simulation::Simulation(std::size_t populations, std::size_t points, double dx, double dt,
                       std::vector<double> probability, unsigned threads)
    : dx_(dx),
      dt_(dt),
      points_(points),
      probability_(std::move(probability)),
      threads_(threads == 0 ? WorkerPool::coreCount() : threads),
      populations_(populations),
      birthSums_(populations, 0.0) {}

Simulation::~Simulation() = default;

void Simulation::prepareThreads() {
    std::size_t entries = 0;
    std::size_t tasks = 0;
    for (const PopulationRows& p : populations_) {
        if (p.w.hasX()) entries += p.w.size() * p.w.size();
        tasks += p.w.hasX() ? (points_ + kRowsPerTask - 1) / kRowsPerTask : 1;
    }
    if (threads_ > 1 && !pool_ && entries >= kThreadedEntries) {
        pool_ = std::make_unique<WorkerPool>(threads_);
    }
    tasks_.reserve(tasks);
}

void Simulation::addWeightedTasks(std::size_t i, std::size_t from, std::size_t into) {
    const bool split = pool_ && populations_[i].w.hasX();
    const std::size_t block = split ? kRowsPerTask : std::max<std::size_t>(points_, 1);
    for (std::size_t first = 0; first < points_; first += block) {
        tasks_.push_back({i, from, into, first, std::min(points_, first + block)});
    }
}

void Simulation::runWeightedTasks() {
    const auto run = [this](std::size_t k) {
        const TaskRange& t = tasks_[k];
        PopulationRows& p = populations_[t.population];
        p.w.weightedRows(p.u.row(t.from), dx_, t.first, t.last, p.ptotal.mutableRow(t.into));
    };
    if (pool_) {
        pool_->run(tasks_.size(), run);
    } else {
        for (std::size_t k = 0; k < tasks_.size(); ++k) run(k);
    }
    tasks_.clear();
}

void Simulation::updateWeighted(std::size_t i, std::size_t r, std::size_t q) {
    addWeightedTasks(i, r, q);
    runWeightedTasks();
}

void Simulation::step(std::span<const StepRates> rates) {
    const std::size_t n = populations_.size();
    // Births read row k of every population, so every sum is taken before any new row exists.
    for (std::size_t l = 0; l < n; ++l) {
        const RowStore& u = populations_[l].u;
        birthSums_[l] = birthsSum(rates[l].b, u.row(u.rows() - 1));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const StepRates& r = rates[i];
        RowStore& u = populations_[i].u;
        const double baby =
            births(dx_, std::span<const double>(probability_).subspan(i * n, n), birthSums_);
        const std::span<const double> known = u.row(u.rows() - 1);
        solveStep(dt_, dx_, r.c + baby, r.g, r.d, known, u.appendRow());
    }
    // The weighted populations of every new row, in one batch.
    for (std::size_t i = 0; i < n; ++i) {
        PopulationRows& p = populations_[i];
        p.ptotal.appendRow();
        addWeightedTasks(i, p.u.rows() - 1, p.ptotal.rows() - 1);
    }
    runWeightedTasks();
}

}  // namespace qm::engine

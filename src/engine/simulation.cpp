#include "engine/simulation.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "runtime/expr/budget.h"

namespace qm::engine {

namespace {

// Below this many numbers worked on per step (see stepWork) a step takes a few microseconds,
// less than handing it to other threads costs.
constexpr std::size_t kThreadedWork = std::size_t{1} << 18;
// What a step does at every size point of every population besides its weighted populations:
// the copies of its rates, the diagonal term and the solve.
constexpr std::size_t kRatesWork = 4;
// Rows of a full weighting matrix per task: one panel (its sums stay in registers while it
// streams through once), so that a 1001-point grid gives eight threads some eight tasks each
// and a thread that is held up leaves little for the others to wait for.
constexpr std::size_t kRowsPerTask = WeightingMatrix::kPanelRows;
// Results from this many numbers on (4 MB) are made ready before the steps fill them; below, the
// few pages cost less than the calls. They are made in parts of one huge page (2 MiB).
constexpr std::size_t kLargeResults = std::size_t{1} << 19;
constexpr std::size_t kChunk = std::size_t{1} << 18;

}  // namespace

Simulation::Simulation(std::size_t populations, std::size_t points, double dx, double dt,
                       std::vector<double> probability, unsigned threads)
    : dx_(dx),
      dt_(dt),
      points_(points),
      probability_(std::move(probability)),
      threads_(threads == 0 ? usableCpus() : threads),
      populations_(populations),
      birthSums_(populations, 0.0),
      birthRates_(populations),
      birthRows_(populations) {
    if (threads == 0) planner_.emplace(systemCpuSources());
    matrixOf_.reserve(populations);
    matrices_.reserve(populations);
    // The probability rows that are the same bit for bit (the Default set gives every
    // population the same row), so that a step sums the births of each only once.
    const std::size_t n = populations;
    births_.assign(n, 0.0);
    sameRow_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = probability_.data() + i * n;
        const auto same =
            std::find_if(distinctRows_.begin(), distinctRows_.end(), [&](std::size_t d) {
                return std::memcmp(probability_.data() + d * n, row, n * sizeof(double)) == 0;
            });
        sameRow_[i] = same != distinctRows_.end() ? *same : i;
        if (same == distinctRows_.end()) distinctRows_.push_back(i);
    }
}

Simulation::~Simulation() = default;

const WeightingMatrix& Simulation::weighting(std::size_t i) const {
    return matrices_[matrixOf_[i]];
}

void Simulation::prepare() {
    for (; prepared_ < populations_.size(); ++prepared_) {
        WeightingMatrix& w = populations_[prepared_].w;
        if (w.size() == 0 && points_ != 0) break;  // not set yet
        const auto same = std::find_if(matrices_.begin(), matrices_.end(),
                                       [&](const WeightingMatrix& m) { return m.sameAs(w); });
        if (same != matrices_.end()) {
            matrixOf_.push_back(static_cast<std::size_t>(same - matrices_.begin()));
            groups_[matrixOf_.back()].members.push_back(prepared_);
        } else {
            matrixOf_.push_back(matrices_.size());
            groups_.push_back(Group{matrices_.size(), {prepared_}, {}, {}});
            matrices_.push_back(std::move(w));
        }
        w = WeightingMatrix();
    }
    std::size_t tasks = 0;
    for (Group& group : groups_) {
        const WeightingMatrix& m = matrices_[group.matrix];
        tasks += m.hasX() ? (points_ + kRowsPerTask - 1) / kRowsPerTask : 1;
        group.in.reserve(group.members.size());
        group.out.reserve(group.members.size());
    }
    if (stepWork() >= kThreadedWork) startPool();
    tasks_.reserve(std::max(tasks, populations_.size()));
}

// The numbers that a step works on: every entry of a weighting matrix once for each population
// it serves (a shared matrix is read once, but each of its populations has its own sums), and the
// rates and the solve of every population at every point.
std::size_t Simulation::stepWork() const {
    std::size_t work = populations_.size() * points_ * kRatesWork;
    for (const Group& group : groups_) {
        const WeightingMatrix& m = matrices_[group.matrix];
        work += (m.hasX() ? m.size() * m.size() : m.size()) * group.members.size();
    }
    return work;
}

void Simulation::reserveResults(std::size_t reservedRows) {
    constexpr std::size_t kBatch = RowStore::kMaxBatch;
    const std::size_t batch =
        2 * populations_.size() * (kBatch + 1) <= reservedRows ? kBatch : 1;
    std::vector<RowStore*> stores;
    for (PopulationRows& p : populations_) {
        stores.push_back(&p.u);
        stores.push_back(&p.ptotal);
    }
    const std::span<double> block = RowStore::resetTogether(stores, points_, reservedRows, batch);
    results_ = block;
    if (block.size() < kLargeResults) return;
    const std::size_t chunks = (block.size() + kChunk - 1) / kChunk;
    parallel(chunks, [block](std::size_t k) {
        makePages(block.subspan(k * kChunk, std::min(kChunk, block.size() - k * kChunk)));
    });
}

std::vector<Value> Simulation::takeResults() {
    std::vector<Value> values;
    values.reserve(2 * populations_.size());
    if (results_.empty()) {
        for (PopulationRows& p : populations_) {
            values.push_back(p.u.takeValue());
            values.push_back(p.ptotal.takeValue());
        }
        return values;
    }
    // Closed up in the order of the block, from its start: what is left at its end is room that
    // no row took.
    double* to = results_.data();
    for (PopulationRows& p : populations_) {
        for (RowStore* rows : {&p.u, &p.ptotal}) {
            const std::size_t numbers = rows->rows() * rows->cols();
            values.push_back(rows->takeValueAt(to));
            to += numbers;
        }
    }
    releasePages({to, static_cast<std::size_t>(results_.data() + results_.size() - to)});
    results_ = {};
    return values;
}

void Simulation::expectFullWeightings(std::size_t count) {
    if (count > 0 && points_ * points_ * count >= kThreadedWork) startPool();
}

void Simulation::startPool() {
    if (threads_ > 1 && !pool_) pool_ = std::make_unique<WorkerPool>(threads_);
}

void Simulation::addTasks(const Group& group) {
    const bool full = matrices_[group.matrix].hasX();
    const std::size_t block = full ? kRowsPerTask : std::max<std::size_t>(points_, 1);
    for (std::size_t first = 0; first < points_; first += block) {
        tasks_.push_back({&group, first, std::min(points_, first + block)});
    }
}

void Simulation::runParallel(std::size_t count, TaskRef task, bool followed) {
    if (pool_ && count > 1) {
        // The planner reads the machine's load only now and then; between its readings this
        // costs a look at the clock.
        if (planner_) {
            pool_->setTeam(planner_->team(TeamPlanner::Clock::now(), 1 + pool_->awake()));
        }
        expr::ChargeWatch* const watch = expr::currentWatch();
        const auto watched = [watch, task](std::size_t k) {
            const expr::WatchCharges watching(watch);
            task(k);
        };
        pool_->run(count, watched, followed);
    } else {
        for (std::size_t k = 0; k < count; ++k) task(k);
    }
}

void Simulation::runTasks(bool followed) {
    // A task that has written the weighted populations of its size points writes the waiting
    // rows of its populations to the same columns, when a batch of them is due.
    for (const Task& t : tasks_) {
        if (t.first != 0) continue;  // each group once
        for (const std::size_t i : t.group->members) {
            for (RowStore* rows : {&populations_[i].u, &populations_[i].ptotal}) {
                if (rows->flushDue()) rows->makeColumns();
            }
        }
    }
    parallel(tasks_.size(), [this](std::size_t k) {
        const Task& t = tasks_[k];
        matrices_[t.group->matrix].weightedRows(t.group->in, dx_, t.first, t.last, t.group->out);
        for (const std::size_t i : t.group->members) {
            if (rowsWritten_) rowsWritten_(i, t.first, t.last);
        }
        const RunPhases::Clock::time_point began = phaseStart(phases_);
        for (const std::size_t i : t.group->members) {
            for (RowStore* rows : {&populations_[i].u, &populations_[i].ptotal}) {
                if (rows->flushDue()) rows->flushColumns(t.first, t.last);
            }
        }
        if (phases_ != nullptr) {
            phases_->columnWrites += (RunPhases::Clock::now() - began).count();
        }
    }, followed);
    for (const Task& t : tasks_) {
        if (t.first != 0) continue;  // each group once
        for (const std::size_t i : t.group->members) {
            for (RowStore* rows : {&populations_[i].u, &populations_[i].ptotal}) {
                if (rows->flushDue()) rows->flushed();
            }
        }
    }
    tasks_.clear();
}

void Simulation::updateWeighted(std::size_t i, std::size_t r, std::size_t q) {
    PopulationRows& p = populations_[i];
    single_.matrix = matrixOf_[i];
    single_.members.assign(1, i);
    single_.in.assign(1, p.u.row(r).data());
    single_.out.assign(1, p.ptotal.mutableRow(q).data());
    addTasks(single_);
    runTasks(false);
}

void Simulation::step(std::span<const StepRates> rates) {
    const std::size_t n = populations_.size();
    // Births read row k of every population, so every sum is taken before any new row exists.
    for (std::size_t l = 0; l < n; ++l) {
        const RowStore& u = populations_[l].u;
        birthRates_[l] = rates[l].b.data();
        birthRows_[l] = u.row(u.rows() - 1).data();
    }
    const RunPhases::Clock::time_point began = phaseStart(phases_);
    birthsSums(birthRates_, birthRows_, points_, birthSums_);
    const auto birthsInto = [this, n](std::size_t i) {
        return births(dx_, std::span<const double>(probability_).subspan(i * n, n), birthSums_);
    };
    // Populations with the same probability row get the same births: each distinct row's once.
    const bool shared = distinctRows_.size() < n;
    if (shared) {
        parallel(distinctRows_.size(), [this, &birthsInto](std::size_t d) {
            births_[distinctRows_[d]] = birthsInto(distinctRows_[d]);
        }, true);
    }
    // The new rows are added first, so that the solves, one task per population, each write
    // their own row only.
    for (std::size_t i = 0; i < n; ++i) populations_[i].u.appendRow();
    parallel(n, [this, rates, shared, &birthsInto](std::size_t i) {
        RowStore& u = populations_[i].u;
        const StepRates& r = rates[i];
        const double baby = shared ? births_[sameRow_[i]] : birthsInto(i);
        solveStep(dt_, dx_, r.c + baby, r.g, r.d, u.row(u.rows() - 2), u.mutableRow(u.rows() - 1));
    }, true);
    const RunPhases::Clock::time_point solved = phaseStart(phases_);
    if (phases_ != nullptr) phases_->solves += solved - began;
    // The weighted populations of every new row, in one batch.
    for (std::size_t i = 0; i < n; ++i) populations_[i].ptotal.appendRow();
    for (Group& group : groups_) {
        group.in.clear();
        group.out.clear();
        for (std::size_t i : group.members) {
            PopulationRows& p = populations_[i];
            group.in.push_back(p.u.row(p.u.rows() - 1).data());
            group.out.push_back(p.ptotal.mutableRow(p.ptotal.rows() - 1).data());
        }
        addTasks(group);
    }
    // The next step's rates follow after the pause between steps.
    runTasks(true);
    addPhase(phases_, &RunPhases::weighting, solved);
}

}  // namespace qm::engine

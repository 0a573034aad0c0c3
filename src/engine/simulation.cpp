#include "engine/simulation.h"

#include <algorithm>

#include "runtime/expr/budget.h"

namespace qm::engine {

namespace {

// Below this many weighting-matrix entries per step the work of a step takes a few
// microseconds, less than handing it to other threads costs.
constexpr std::size_t kThreadedEntries = std::size_t{1} << 18;
// Rows of a full weighting matrix per task: one panel (its sums stay in registers while it
// streams through once), so that a 1001-point grid gives eight threads some eight tasks each
// and a thread that is held up leaves little for the others to wait for.
constexpr std::size_t kRowsPerTask = WeightingMatrix::kPanelRows;
// Numbers per task when new memory is made ready side by side: 1 MB.
constexpr std::size_t kChunk = std::size_t{1} << 17;
// Results from this many numbers on (4 MB) are made ready before they are filled; below, the
// few pages cost less than the calls.
constexpr std::size_t kLargeResult = std::size_t{1} << 19;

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
}

Simulation::~Simulation() = default;

const WeightingMatrix& Simulation::weighting(std::size_t i) const {
    return matrices_[matrixOf_[i]];
}

void Simulation::prepare() {
    const std::size_t from = prepared_;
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
    std::size_t entries = 0;
    std::size_t tasks = 0;
    for (Group& group : groups_) {
        const WeightingMatrix& m = matrices_[group.matrix];
        entries += m.hasX() ? m.size() * m.size() : 0;
        tasks += m.hasX() ? (points_ + kRowsPerTask - 1) / kRowsPerTask : 1;
        group.in.reserve(group.members.size());
        group.out.reserve(group.members.size());
    }
    if (entries >= kThreadedEntries) startPool();
    tasks_.reserve(std::max(tasks, populations_.size()));
    touchRows(from, prepared_);
}

// With workers, the pages of the rows that the steps will write are made now, side by side:
// on one thread a step would stop at every new page of its rows, and the first touch of a page
// costs microseconds. Without workers they are made where they are first written, as before.
void Simulation::touchRows(std::size_t first, std::size_t last) {
    if (!pool_ || first >= last) return;
    std::vector<std::span<double>> chunks;
    for (std::size_t i = first; i < last; ++i) {
        for (RowStore* rows : {&populations_[i].u, &populations_[i].ptotal}) {
            const std::span<double> numbers = rows->unwritten();
            for (std::size_t k = 0; k < numbers.size(); k += kChunk) {
                chunks.push_back(numbers.subspan(k, std::min(kChunk, numbers.size() - k)));
            }
        }
    }
    parallel(chunks.size(), [&chunks](std::size_t k) { makePages(chunks[k]); });
}

void Simulation::expectFullWeightings(std::size_t count) {
    if (count > 0 && points_ * points_ >= kThreadedEntries) startPool();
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

Value Simulation::toValue(const RowStore& rows, bool sideBySide) {
    const auto share = [this, sideBySide](std::size_t count, const auto& task) {
        if (sideBySide) return parallel(count, task);
        for (std::size_t k = 0; k < count; ++k) task(k);
    };
    const std::size_t count = rows.rows() * rows.cols();
    std::vector<double> columnMajor = reserveNumbers(count);
    if (count >= kLargeResult) {
        // The new value's pages made first, huge where the system has them and side by side
        // where there are workers: filling it would stop at every page. (It is a stored
        // result, kept whole as long as the window keeps it.)
        const std::span<double> room(columnMajor.data(), count);
        adviseHugePages(room);
        share((count + kChunk - 1) / kChunk, [room](std::size_t k) {
            makePages(room.subspan(k * kChunk, std::min(kChunk, room.size() - k * kChunk)));
        });
    }
    columnMajor.resize(count);
    const std::size_t cols = rows.cols();
    const std::size_t parts = std::min<std::size_t>(4 * std::size_t{threads()}, cols);
    share(parts, [&](std::size_t p) {
        rows.copyColumns(cols * p / parts, cols * (p + 1) / parts, columnMajor);
    });
    return Value::matrix(rows.rows(), cols, std::move(columnMajor));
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
    parallel(tasks_.size(), [this](std::size_t k) {
        const Task& t = tasks_[k];
        matrices_[t.group->matrix].weightedRows(t.group->in, dx_, t.first, t.last, t.group->out);
        if (rowsWritten_) {
            for (const std::size_t i : t.group->members) rowsWritten_(i, t.first, t.last);
        }
    }, followed);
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
    birthsSums(birthRates_, birthRows_, points_, birthSums_);
    // The new rows are added first, so that the solves, one task per population, each write
    // their own row only.
    for (std::size_t i = 0; i < n; ++i) populations_[i].u.appendRow();
    parallel(n, [this, rates, n](std::size_t i) {
        RowStore& u = populations_[i].u;
        const StepRates& r = rates[i];
        const double baby =
            births(dx_, std::span<const double>(probability_).subspan(i * n, n), birthSums_);
        solveStep(dt_, dx_, r.c + baby, r.g, r.d, u.row(u.rows() - 2), u.mutableRow(u.rows() - 1));
    }, true);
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
}

}  // namespace qm::engine

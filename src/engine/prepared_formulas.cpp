// The fast evaluation: every distinct formula prepared once per run and evaluated over the
// whole size grid at once, with the numbers that the value texts stand for (roundTo15 of the
// size points, the times and the weighted populations). Populations whose formulas are the same
// (the Default set gives all of them the same texts) share one prepared formula, and a step
// evaluates each distinct inflow and rate once for all of them: the rate lists do not depend on
// the population.
//
// The evaluations come in another order than the reference's, but give its numbers; so when a
// prepared evaluation fails, the whole stretch (one population's initial state, one
// weighting matrix, one step's rates) is evaluated again on the reference path, which raises
// the reference's first error at the reference's point, or finds the inflow that the step
// cannot take.
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "engine/engine_texts.h"
#include "engine/formulas.h"
#include "engine/memory_guard.h"
#include "formula/prepared.h"
#include "runtime/expr/budget.h"
#include "runtime/expr/number_text.h"

namespace qm::engine {

namespace {

using formula::PreparedFormula;
using formula::SlotValues;

// The fewest size points of one task that evaluates the rates over part of the grid.
constexpr std::size_t kRateBlock = 64;
// Parts of the grid per thread for the rates of a step: more even out a thread that the
// system holds up; fewer cost less per evaluation.
constexpr std::size_t kRatePartsPerThread = 2;
// The same for formulas that leave a part to the evaluator point by point: a point takes
// microseconds at least, so that parts of a single point pay, and more of them even out the
// points that cost more than others.
constexpr std::size_t kCostlyPartsPerThread = 8;
// What one evaluation of a formula may hold: what its budget lets it make.
constexpr double kMostBytesOfAnEvaluation = expr::kMaxEvaluationWork * sizeof(double);

std::vector<std::string> namesOf(std::span<const std::string_view> names) {
    return {names.begin(), names.end()};
}

// Two formulas of a run with the same text, the same list of names and the same occurrences
// give the same numbers from the same inputs; the storage of the occurrences is shared when
// set-up found them once for both.
bool sameFormula(const RunFormula& a, const RunFormula& b) {
    const auto same = [](const Value& u, const Value& v) {
        return (u.storageId() == v.storageId() && u.kind() == v.kind() && u.rows() == v.rows() &&
                u.cols() == v.cols()) ||
               u == v;
    };
    return same(a.text, b.text) && same(a.varOrder, b.varOrder) && same(a.pos, b.pos);
}

class PreparedFormulas final : public RunFormulas {
public:
    PreparedFormulas(World& world, const FormulaSetting& setting)
        : world_(world), setting_(setting) {
        const std::size_t N = setting.x.size();
        const std::size_t n = setting.populations.size();
        x_.resize(N);
        for (std::size_t j = 0; j < N; ++j) x_[j] = roundTo15(setting.x[j]);
        rateNames_ = setting.rateNames.texts();
        sizeNames_ = namesOf(texts::kSizeNames);
        timeNames_ = namesOf(texts::kTimeNames);
        weightingNames_ = namesOf(texts::kWeightingNames);
        for (const PopulationFormulas& f : setting.populations) {
            Uses u;
            u.uo = use(f.uo, NameList::Size, sizeNames_);
            u.g = use(f.g, NameList::Rates, rateNames_);
            u.m = use(f.m, NameList::Rates, rateNames_);
            u.b = use(f.b, NameList::Rates, rateNames_);
            u.c = use(f.c, NameList::Time, timeNames_);
            u.w = use(f.w, NameList::Weighting, weightingNames_);
            uses_.push_back(u);
        }
        pin_.assign(n, std::vector<double>(N));
        rateInputs_.reserve(n + 1);
        // Programs call none of the program's own functions, so copies of them evaluate parts
        // of the grid side by side, the parts they leave to the evaluator too: it keeps nothing
        // of its own, and every thread's evaluations draw on their own budget.
        vectorised_ = true;
        for (const Uses& u : uses_) {
            for (const std::size_t k : {u.c, u.g, u.b, u.m}) {
                const bool program =
                    distinct_[k].formula.has_value() && distinct_[k].formula->vectorised();
                vectorised_ = vectorised_ && program;
                costlyRates_ = costlyRates_ || (program && pointByPoint(k));
                distinct_[k].rate = true;
            }
        }
        for (std::size_t k = 0; k < distinct_.size(); ++k) {
            if (distinct_[k].rate) rates_.push_back(k);
            costly_ = costly_ || pointByPoint(k);
        }
    }

    bool steadyRates() const override { return vectorised_ && !costlyRates_; }

    void initialState(std::size_t i, std::span<double> u0, WeightingMatrix& w) override {
        try {
            const SlotValues x = SlotValues::each(x_);
            evaluateInParts(uses_[i].uo, std::span<const SlotValues>(&x, 1), u0);
            preparedWeighting(i, w);
        } catch (const RuntimeError&) {
            text().initialState(i, u0, w);
        }
    }

    void weighting(std::size_t i, WeightingMatrix& w) override {
        try {
            preparedWeighting(i, w);
        } catch (const RuntimeError&) {
            text().weighting(i, w);
        }
    }

    // The weighted populations enter the rates rounded, as their value texts read back: each
    // latest row is rounded where it is computed, part by part, by the thread that computed it.
    void follow(Simulation& sim) override {
        sim_ = &sim;
        // Formulas that cost microseconds at every point gain from the workers however small
        // the grid, as many at once as the memory left holds.
        if (costly_) {
            sim.startWorkers();
            evaluationsInMemory_ = static_cast<std::size_t>(
                std::clamp(availableMemory(systemMemorySources()) / kMostBytesOfAnEvaluation, 1.0,
                           static_cast<double>(sim.threads())));
        }
        sim.onWeightedRows([this, &sim](std::size_t l, std::size_t first, std::size_t last) {
            const RowStore& p = sim.population(l).ptotal;
            const std::span<const double> row = p.row(p.rows() - 1);
            for (std::size_t j = first; j < last; ++j) pin_[l][j] = roundTo15(row[j]);
        });
    }

    std::string rates(double tk, Simulation& sim, std::vector<StepRates>& out) override {
        const std::size_t n = uses_.size();
        out_ = &out;
        rateInputs_.clear();
        rateInputs_.push_back(SlotValues::each(x_));
        for (std::size_t l = 0; l < n; ++l) rateInputs_.push_back(SlotValues::each(pin_[l]));
        time_ = SlotValues::all(roundTo15(tk));
        failed_ = false;
        // Every distinct formula once, then its numbers to every population that has it. The
        // programs over the grid touch nothing shared, so with workers they run side by side,
        // each over its own part of the grid.
        const std::size_t parts = gridParts(sim);
        for (std::size_t p = 0; p < partInputs_.size(); ++p) {
            // The same names over the part's points only.
            const auto [first, last] = part(p);
            for (std::size_t q = 0; q < rateInputs_.size(); ++q) {
                partInputs_[p][q] =
                    SlotValues::each(rateInputs_[q].perPoint.subspan(first, last - first));
            }
        }
        if (vectorised_) {
            // One batch: each part of the grid evaluates every distinct formula over its points,
            // then hands the numbers of its points to every population, while they are still
            // in its caches. (Where any part fails, the reference below redoes them all.)
            sim.parallel(parts, [this](std::size_t p) {
                try {
                    for (const std::size_t k : rates_) evaluateRate(k, p);
                } catch (...) {
                    failed_ = true;
                    return;
                }
                for (std::size_t i = 0; i < uses_.size(); ++i) populationRates(i, part(p));
            }, true);
            if (failed_) return text().rates(tk, sim, out);
            return {};
        }
        try {
            for (const std::size_t k : rates_) evaluateRate(k, 0);
        } catch (const RuntimeError&) {
            failed_ = true;
        }
        if (failed_) return text().rates(tk, sim, out);
        // The step follows at once.
        sim.parallel(n * parts, [this, parts](std::size_t task) {
            populationRates(task / parts, part(task % parts));
        }, true);
        return {};
    }

private:
    // One distinct formula of the run: prepared once, and for the rates the numbers of the
    // step being set up.
    struct Distinct {
        const RunFormula* source = nullptr;
        NameList names = NameList::Size;
        const std::vector<std::string>* list = nullptr;
        std::optional<PreparedFormula> formula;
        bool rate = false;            // an inflow or a rate, evaluated at every step
        bool inflow = false;          // evaluated at the time of the step, else over the grid
        std::vector<double> numbers;  // the latest numbers of a rate
        // Further copies of a vectorised rate, one for each part of the grid beyond the first:
        // a prepared formula evaluates on one thread at a time.
        std::vector<PreparedFormula> copies;
    };

    // Which distinct formula each formula of a population is.
    struct Uses {
        std::size_t uo = 0, g = 0, m = 0, b = 0, c = 0, w = 0;
    };

    // The distinct formula that `f` is, prepared when it is met first. A text that cannot even
    // be prepared is left to the reference path, which raises its error where the run first
    // evaluates it.
    std::size_t use(const RunFormula& f, NameList names, const std::vector<std::string>& list) {
        // A text that shares its storage with one met before is found without reading it: the
        // rate texts of many populations grow with their number.
        auto& sharing = byStorage_[f.text.storageId()];
        for (const std::size_t k : sharing) {
            if (distinct_[k].names == names && sameFormula(*distinct_[k].source, f)) return k;
        }
        const std::string key = f.text.isChar() && f.text.rows() == 1 ? f.text.text() : "";
        auto& candidates = byText_[key];
        for (const std::size_t k : candidates) {
            if (distinct_[k].names == names && sameFormula(*distinct_[k].source, f)) {
                sharing.push_back(k);
                return k;
            }
        }
        Distinct d;
        d.source = &f;
        d.names = names;
        d.list = &list;
        d.inflow = names == NameList::Time;
        d.formula = prepare(f, list);
        candidates.push_back(distinct_.size());
        sharing.push_back(distinct_.size());
        distinct_.push_back(std::move(d));
        return distinct_.size() - 1;
    }

    std::optional<PreparedFormula> prepare(const RunFormula& f,
                                           const std::vector<std::string>& list) {
        try {
            return PreparedFormula(world_.evaluator, f.text.isEmpty() ? "" : f.text.text(), list,
                                   formula::Occurrences::fromValues(f.varOrder, f.pos));
        } catch (const RuntimeError&) {
        }
        return std::nullopt;
    }

    PreparedFormula& formula(std::size_t k) {
        std::optional<PreparedFormula>& f = distinct_[k].formula;
        if (!f) throw RuntimeError("The formula cannot be prepared.");
        return *f;
    }

    // The parts of the panels of a weighting matrix built with workers: a few for every
    // thread, so that they even out; the copies of the formula they need are made at once.
    std::size_t panelParts(std::size_t k, std::size_t panels) {
        if (sim_->threads() < 2) return 1;
        const std::size_t parts = std::max<std::size_t>(
            1, std::min<std::size_t>(2 * sim_->threads(), withinMemory(k, panels)));
        makeCopies(k, parts);
        return parts;
    }

    // At most `parts` parts of formula k at once, and no more than the memory left can hold
    // when it leaves parts to the evaluator: each of those may hold what an evaluation may make.
    std::size_t withinMemory(std::size_t k, std::size_t parts) const {
        if (!pointByPoint(k)) return parts;
        return std::min(parts, std::max<std::size_t>(1, evaluationsInMemory_));
    }

    // Copies of distinct formula k, so that `parts` threads can each evaluate their own. They
    // share what its preparation evaluated once.
    void makeCopies(std::size_t k, std::size_t parts) {
        Distinct& d = distinct_[k];
        while (d.copies.size() + 1 < parts) d.copies.push_back(formula(k));
    }

    PreparedFormula& copy(std::size_t k, std::size_t part) {
        return part == 0 ? formula(k) : distinct_[k].copies[part - 1];
    }

    bool pointByPoint(std::size_t k) const {
        const std::optional<PreparedFormula>& f = distinct_[k].formula;
        return f && f->evaluatesPointByPoint();
    }

    // Distinct formula k at the points of `out`, in parts side by side when it leaves a part to
    // the evaluator point by point and there are workers. A part that fails fails the whole,
    // which the reference then evaluates.
    void evaluateInParts(std::size_t k, std::span<const SlotValues> inputs, std::span<double> out) {
        const std::size_t points = out.size();
        std::size_t parts = 1;
        if (pointByPoint(k) && sim_ != nullptr && sim_->threads() > 1) {
            parts = withinMemory(k, std::min(points, kCostlyPartsPerThread * sim_->threads()));
            makeCopies(k, parts);
        }
        if (parts <= 1) return formula(k).evaluate(inputs, out);
        std::atomic<bool> failed{false};
        sim_->parallel(parts, [&](std::size_t p) {
            const std::size_t first = points * p / parts;
            const std::size_t count = points * (p + 1) / parts - first;
            std::vector<SlotValues> mine(inputs.begin(), inputs.end());
            for (SlotValues& in : mine) {
                if (!in.perPoint.empty()) in.perPoint = in.perPoint.subspan(first, count);
            }
            try {
                copy(k, p).evaluate(mine, out.subspan(first, count));
            } catch (...) {
                failed = true;
            }
        });
        if (failed) throw RuntimeError("The formula cannot be evaluated in parts.");
    }

    // Size points [first, last) of part `p` of the grid in parts_ parts.
    struct Part {
        std::size_t first;
        std::size_t last;
    };
    Part part(std::size_t p) const {
        const std::size_t N = x_.size();
        return {N * p / parts_, N * (p + 1) / parts_};
    }

    // The parts of the grid that a step's rates are shared in: one without workers (or when
    // the formulas fall back to texts); else enough for every thread of the pool to take a few
    // tasks, none smaller than kRateBlock points. The copies and buffers they need are made at
    // the first step; after it, a step allocates nothing.
    std::size_t gridParts(const Simulation& sim) {
        if (parts_ != 0) return parts_;
        const std::size_t N = x_.size();
        parts_ = 1;
        if (vectorised_ && sim.threads() > 1 && !rates_.empty()) {
            parts_ = costlyRates_
                         ? std::min({kCostlyPartsPerThread * sim.threads(), N,
                                     evaluationsInMemory_})
                         : std::min<std::size_t>(kRatePartsPerThread * sim.threads(),
                                                 N / kRateBlock);
            parts_ = std::max<std::size_t>(parts_, 1);
        }
        for (const std::size_t k : rates_) {
            Distinct& d = distinct_[k];
            d.numbers.resize(d.inflow ? 1 : N);
            if (!d.inflow && d.formula) makeCopies(k, parts_);
        }
        if (parts_ > 1) partInputs_.assign(parts_, std::vector<SlotValues>(uses_.size() + 1));
        return parts_;
    }

    // The numbers of one distinct inflow or rate at the step being set up, over part `p` of
    // the grid (an inflow, one number, is evaluated by part 0 alone).
    void evaluateRate(std::size_t k, std::size_t p) {
        Distinct& d = distinct_[k];
        if (d.inflow) {
            if (p == 0) formula(k).evaluate(std::span<const SlotValues>(&time_, 1), d.numbers);
            return;
        }
        if (parts_ == 1) return formula(k).evaluate(rateInputs_, d.numbers);
        const auto [first, last] = part(p);
        copy(k, p).evaluate(partInputs_[p],
                            std::span<double>(d.numbers).subspan(first, last - first));
    }

    // The inflow, the rates and the diagonal terms of population i at the step being set up,
    // over the size points of `points`.
    void populationRates(std::size_t i, Part points) {
        const Uses& u = uses_[i];
        StepRates& r = (*out_)[i];
        if (points.first == 0) r.c = distinct_[u.c].numbers.front();
        const auto copy = [&](std::size_t k, std::vector<double>& to) {
            const std::vector<double>& from = distinct_[k].numbers;
            std::copy(from.begin() + points.first, from.begin() + points.last,
                      to.begin() + points.first);
        };
        copy(u.g, r.g);
        copy(u.b, r.b);
        copy(u.m, r.m);
        for (std::size_t j = points.first; j < points.last; ++j) {
            r.d[j] = diagonalTerm(setting_.dt, setting_.dx, r.g[j], r.m[j]);
        }
    }

    // Column l of a matrix in x and y is the formula at every x_j with y = x_l; without x,
    // entry l of the one row is the formula at y = x_l. A population that shares the weighting
    // formula of the population before it gets a copy of that matrix.
    void preparedWeighting(std::size_t i, WeightingMatrix& w) {
        if (lastWeighting_ && lastWeighting_->first == uses_[i].w) {
            w = lastWeighting_->second;
            return;
        }
        lastWeighting_.reset();
        buildWeighting(i, w);
        // Kept only for a next population with the same formula: the matrix of a large grid is
        // many megabytes to copy.
        if (i + 1 < uses_.size() && uses_[i + 1].w == uses_[i].w) {
            lastWeighting_.emplace(uses_[i].w, w);
        }
    }

    void buildWeighting(std::size_t i, WeightingMatrix& w) {
        const std::size_t N = x_.size();
        const std::size_t k = uses_[i].w;
        PreparedFormula& f = formula(k);
        if (setting_.populations[i].wHasX) {
            w.setFullByPanels(N);
            // The panels in parts, side by side when there are workers, each part with its own
            // copy of the formula, each panel written where the steps will read it; a part that
            // fails sends the whole matrix to the reference, as a failing evaluation does. A
            // formula that splices texts stays on this thread: it may call the program's own
            // functions, which may act.
            const std::size_t panels = w.panels();
            const std::size_t parts = sim_ && f.vectorised() ? panelParts(k, panels) : 1;
            const auto fill = [&](std::size_t p) {
                PanelInputs inputs;
                for (std::size_t q = panels * p / parts; q < panels * (p + 1) / parts; ++q) {
                    fillPanel(copy(k, p), inputs, q, w.panel(q));
                }
            };
            if (parts == 1) {
                fill(0);
            } else {
                std::atomic<bool> failed{false};
                sim_->parallel(parts, [&](std::size_t p) {
                    try {
                        fill(p);
                    } catch (...) {
                        failed = true;
                    }
                });
                if (failed) throw RuntimeError("The weighting function cannot be prepared.");
            }
        } else {
            std::vector<double> row(N);
            const SlotValues inputs[2] = {SlotValues::all(0), SlotValues::each(x_)};
            evaluateInParts(k, inputs, row);
            w.setUniform(std::move(row));
        }
    }

    // The points of one stretch of a panel, as the weighting formula takes them: x of the
    // panel's row and y of the column at every entry, in the panel's own order.
    struct PanelInputs {
        std::vector<double> x;
        std::vector<double> y;
    };
    // Columns of a panel per evaluation: enough points that the program's own cost per call
    // does not count, few enough that its buffers stay in the cache.
    static constexpr std::size_t kPanelColumns = 64;

    // Panel q of a full weighting matrix, evaluated straight into its place: entry (row r,
    // column l) of the panel is the formula at x = x_(q*kPanelRows + r), y = x_l. The rows
    // beyond the grid in the last panel take the last row's x (a point that is evaluated
    // anyway, so no new failure) and are then set to 0.
    void fillPanel(PreparedFormula& f, PanelInputs& in, std::size_t q, std::span<double> panel) {
        constexpr std::size_t kRows = WeightingMatrix::kPanelRows;
        const std::size_t N = x_.size();
        const std::size_t top = q * kRows;
        const std::size_t rows = std::min(kRows, N - top);
        in.x.resize(kRows * kPanelColumns);
        in.y.resize(kRows * kPanelColumns);
        for (std::size_t c = 0; c < kPanelColumns; ++c) {
            for (std::size_t r = 0; r < kRows; ++r) {
                in.x[c * kRows + r] = x_[top + std::min(r, rows - 1)];
            }
        }
        for (std::size_t l0 = 0; l0 < N; l0 += kPanelColumns) {
            const std::size_t columns = std::min(kPanelColumns, N - l0);
            const std::size_t points = columns * kRows;
            for (std::size_t c = 0; c < columns; ++c) {
                std::fill_n(in.y.begin() + static_cast<std::ptrdiff_t>(c * kRows), kRows,
                            x_[l0 + c]);
            }
            const SlotValues inputs[2] = {
                SlotValues::each(std::span<const double>(in.x).first(points)),
                SlotValues::each(std::span<const double>(in.y).first(points))};
            f.evaluate(inputs, panel.subspan(l0 * kRows, points));
            expr::watchPoint();  // a stopped run ends here, however large the grid
        }
        for (std::size_t l = 0; rows < kRows && l < N; ++l) {
            std::fill_n(panel.begin() + static_cast<std::ptrdiff_t>(l * kRows + rows),
                        kRows - rows, 0.0);
        }
    }

    RunFormulas& text() {
        if (!text_) text_ = textFormulas(world_, setting_);
        return *text_;
    }

    World& world_;
    const FormulaSetting& setting_;
    std::vector<double> x_;
    std::vector<Distinct> distinct_;
    std::map<std::string, std::vector<std::size_t>> byText_;
    std::map<const void*, std::vector<std::size_t>> byStorage_;
    std::vector<Uses> uses_;
    std::vector<std::size_t> rates_;  // the distinct inflows and rates
    // The latest weighting matrix built, with the distinct formula it was built from.
    std::optional<std::pair<std::size_t, WeightingMatrix>> lastWeighting_;
    // The latest weighted populations rounded, population by population (see follow()).
    std::vector<std::vector<double>> pin_;
    std::vector<SlotValues> rateInputs_;
    // The parts of the grid that a step's rates are shared in (0 until the first step), and the
    // inputs of each part.
    std::size_t parts_ = 0;
    std::vector<std::vector<SlotValues>> partInputs_;
    std::vector<std::string> rateNames_, sizeNames_, timeNames_, weightingNames_;
    SlotValues time_;
    // The run's simulation (see follow()), and the rates of the step being set up, for the
    // tasks that fill them.
    Simulation* sim_ = nullptr;
    std::vector<StepRates>* out_ = nullptr;
    bool vectorised_ = false;
    // Some inflow or rate, or some formula at all, leaves a part to the evaluator point by point.
    bool costlyRates_ = false;
    bool costly_ = false;
    // Evaluations left to the evaluator that the memory left holds at once.
    std::size_t evaluationsInMemory_ = 1;
    std::atomic<bool> failed_{false};
    std::unique_ptr<RunFormulas> text_;
};

}  // namespace

std::unique_ptr<RunFormulas> preparedFormulas(World& world, const FormulaSetting& setting) {
    return std::make_unique<PreparedFormulas>(world, setting);
}

}  // namespace qm::engine

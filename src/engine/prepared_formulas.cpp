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
#include "formula/prepared.h"
#include "runtime/expr/number_text.h"

namespace qm::engine {

namespace {

using formula::PreparedFormula;
using formula::SlotValues;

// Size points rounded by one task.
constexpr std::size_t kRoundingBlock = 256;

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
        const std::vector<std::string> rateNames = setting.rateNames.texts();
        const std::vector<std::string> sizeNames = namesOf(texts::kSizeNames);
        const std::vector<std::string> timeNames = namesOf(texts::kTimeNames);
        const std::vector<std::string> weightingNames = namesOf(texts::kWeightingNames);
        for (const PopulationFormulas& f : setting.populations) {
            Uses u;
            u.uo = use(f.uo, NameList::Size, sizeNames);
            u.g = use(f.g, NameList::Rates, rateNames);
            u.m = use(f.m, NameList::Rates, rateNames);
            u.b = use(f.b, NameList::Rates, rateNames);
            u.c = use(f.c, NameList::Time, timeNames);
            u.w = use(f.w, NameList::Weighting, weightingNames);
            uses_.push_back(u);
        }
        pin_.assign(n, std::vector<double>(N));
        rateInputs_.reserve(n + 1);
        vectorised_ = true;
        for (const Uses& u : uses_) {
            for (const std::size_t k : {u.c, u.g, u.b, u.m}) {
                // A formula that calls the evaluator point by point stays on this thread, as
                // every other call of the evaluator does.
                vectorised_ = vectorised_ && distinct_[k].formula.has_value() &&
                              distinct_[k].formula->vectorised() &&
                              !distinct_[k].formula->evaluatesPointByPoint();
                distinct_[k].rate = true;
            }
        }
        for (std::size_t k = 0; k < distinct_.size(); ++k) {
            if (distinct_[k].rate) rates_.push_back(k);
        }
    }

    void initialState(std::size_t i, std::span<double> u0, WeightingMatrix& w) override {
        try {
            const SlotValues x = SlotValues::each(x_);
            formula(uses_[i].uo).evaluate(std::span<const SlotValues>(&x, 1), u0);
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

    std::string rates(double tk, Simulation& sim, std::vector<StepRates>& out) override {
        const std::size_t n = uses_.size();
        sim_ = &sim;
        out_ = &out;
        // One rounding of each weighted population per step, shared by every rate, in blocks
        // of size points spread over the workers.
        const std::size_t blocks = (x_.size() + kRoundingBlock - 1) / kRoundingBlock;
        sim.parallel(n * blocks, [this, blocks](std::size_t task) {
            const std::size_t l = task / blocks;
            const RowStore& p = sim_->population(l).ptotal;
            const std::span<const double> last = p.row(p.rows() - 1);
            const std::size_t first = (task % blocks) * kRoundingBlock;
            const std::size_t end = std::min(last.size(), first + kRoundingBlock);
            for (std::size_t j = first; j < end; ++j) pin_[l][j] = roundTo15(last[j]);
        });
        rateInputs_.clear();
        rateInputs_.push_back(SlotValues::each(x_));
        for (std::size_t l = 0; l < n; ++l) rateInputs_.push_back(SlotValues::each(pin_[l]));
        time_ = SlotValues::all(roundTo15(tk));
        failed_ = false;
        // Every distinct formula once, then its numbers to every population that has it. The
        // programs over the grid touch nothing shared, so they run side by side.
        if (vectorised_) {
            sim.parallel(rates_.size(), [this](std::size_t task) {
                try {
                    evaluateRate(rates_[task]);
                } catch (...) {
                    failed_ = true;
                }
            });
        } else {
            try {
                for (const std::size_t k : rates_) evaluateRate(k);
            } catch (const RuntimeError&) {
                failed_ = true;
            }
        }
        if (failed_) return text().rates(tk, sim, out);
        sim.parallel(n, [this](std::size_t i) { populationRates(i); });
        return {};
    }

private:
    // One distinct formula of the run: prepared once, and for the rates the numbers of the
    // step being set up.
    struct Distinct {
        const RunFormula* source = nullptr;
        NameList names = NameList::Size;
        std::optional<PreparedFormula> formula;
        bool rate = false;            // an inflow or a rate, evaluated at every step
        bool inflow = false;          // evaluated at the time of the step, else over the grid
        std::vector<double> numbers;  // the latest numbers of a rate
    };

    // Which distinct formula each formula of a population is.
    struct Uses {
        std::size_t uo = 0, g = 0, m = 0, b = 0, c = 0, w = 0;
    };

    // The distinct formula that `f` is, prepared when it is met first. A text that cannot even
    // be prepared is left to the reference path, which raises its error where the run first
    // evaluates it.
    std::size_t use(const RunFormula& f, NameList names, const std::vector<std::string>& list) {
        const std::string key = f.text.isChar() && f.text.rows() == 1 ? f.text.text() : "";
        auto& candidates = byText_[key];
        for (const std::size_t k : candidates) {
            if (distinct_[k].names == names && sameFormula(*distinct_[k].source, f)) return k;
        }
        Distinct d;
        d.source = &f;
        d.names = names;
        d.inflow = names == NameList::Time;
        try {
            d.formula.emplace(world_.evaluator, f.text.isEmpty() ? "" : f.text.text(), list,
                              formula::Occurrences::fromValues(f.varOrder, f.pos));
        } catch (const RuntimeError&) {
        }
        candidates.push_back(distinct_.size());
        distinct_.push_back(std::move(d));
        return distinct_.size() - 1;
    }

    PreparedFormula& formula(std::size_t k) {
        std::optional<PreparedFormula>& f = distinct_[k].formula;
        if (!f) throw RuntimeError("The formula cannot be prepared.");
        return *f;
    }

    // The numbers of one distinct inflow or rate at the step being set up.
    void evaluateRate(std::size_t k) {
        Distinct& d = distinct_[k];
        d.numbers.resize(d.inflow ? 1 : x_.size());
        if (d.inflow) {
            formula(k).evaluate(std::span<const SlotValues>(&time_, 1), d.numbers);
        } else {
            formula(k).evaluate(rateInputs_, d.numbers);
        }
    }

    // The inflow, the rates and the diagonal terms of population i at the step being set up.
    void populationRates(std::size_t i) {
        const Uses& u = uses_[i];
        StepRates& r = (*out_)[i];
        r.c = distinct_[u.c].numbers.front();
        const auto copy = [&](std::size_t k, std::vector<double>& to) {
            const std::vector<double>& from = distinct_[k].numbers;
            std::copy(from.begin(), from.end(), to.begin());
        };
        copy(u.g, r.g);
        copy(u.b, r.b);
        copy(u.m, r.m);
        for (std::size_t j = 0; j < r.d.size(); ++j) {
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
        lastWeighting_.emplace(uses_[i].w, w);
    }

    void buildWeighting(std::size_t i, WeightingMatrix& w) {
        const std::size_t N = x_.size();
        PreparedFormula& f = formula(uses_[i].w);
        if (setting_.populations[i].wHasX) {
            std::vector<double> entries = reserveNumbers(N * N);
            entries.resize(N * N);
            SlotValues inputs[2] = {SlotValues::each(x_), SlotValues::all(0)};
            for (std::size_t l = 0; l < N; ++l) {
                inputs[1] = SlotValues::all(x_[l]);
                f.evaluate(inputs, std::span<double>(entries).subspan(l * N, N));
            }
            w.setFull(N, std::move(entries));
        } else {
            std::vector<double> row(N);
            const SlotValues inputs[2] = {SlotValues::all(0), SlotValues::each(x_)};
            f.evaluate(inputs, row);
            w.setUniform(std::move(row));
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
    std::vector<Uses> uses_;
    std::vector<std::size_t> rates_;  // the distinct inflows and rates
    // The latest weighting matrix built, with the distinct formula it was built from.
    std::optional<std::pair<std::size_t, WeightingMatrix>> lastWeighting_;
    std::vector<std::vector<double>> pin_;
    std::vector<SlotValues> rateInputs_;
    SlotValues time_;
    // The step whose rates are being evaluated, for the tasks that evaluate them.
    Simulation* sim_ = nullptr;
    std::vector<StepRates>* out_ = nullptr;
    bool vectorised_ = false;
    std::atomic<bool> failed_{false};
    std::unique_ptr<RunFormulas> text_;
};

}  // namespace

std::unique_ptr<RunFormulas> preparedFormulas(World& world, const FormulaSetting& setting) {
    return std::make_unique<PreparedFormulas>(world, setting);
}

}  // namespace qm::engine

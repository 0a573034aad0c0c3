// The fast evaluation: every formula prepared once per run and evaluated over the whole size
// grid at once, with the numbers that the value texts stand for (roundTo15 of the size points,
// the times and the weighted populations).
//
// The evaluations come in another order than the reference's, but give its numbers; so when a
// prepared evaluation fails, the whole stretch (one population's initial state, one
// weighting matrix, one step's rates) is evaluated again on the reference path, which raises
// the reference's first error at the reference's point, or finds the inflow that the step
// cannot take.
#include <algorithm>
#include <atomic>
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

class PreparedFormulas final : public RunFormulas {
public:
    PreparedFormulas(World& world, const FormulaSetting& setting)
        : world_(world), setting_(setting) {
        const std::size_t N = setting.x.size();
        const std::size_t n = setting.populations.size();
        x_.resize(N);
        for (std::size_t j = 0; j < N; ++j) x_[j] = roundTo15(setting.x[j]);
        const std::vector<std::string> rateNames = setting.rateNames.texts();
        for (const PopulationFormulas& f : setting.populations) {
            Prepared p;
            p.uo = prepare(f.uo, namesOf(texts::kSizeNames));
            p.g = prepare(f.g, rateNames);
            p.m = prepare(f.m, rateNames);
            p.b = prepare(f.b, rateNames);
            p.c = prepare(f.c, namesOf(texts::kTimeNames));
            p.w = prepare(f.w, namesOf(texts::kWeightingNames));
            prepared_.push_back(std::move(p));
        }
        pin_.assign(n, std::vector<double>(N));
        rateInputs_.reserve(n + 1);
        vectorised_ = true;
        for (const Prepared& p : prepared_) {
            for (const auto* f : {&p.c, &p.g, &p.b, &p.m}) {
                vectorised_ = vectorised_ && f->has_value() && (*f)->vectorised();
            }
        }
    }

    void initialState(std::size_t i, std::span<double> u0, WeightingMatrix& w) override {
        try {
            const SlotValues x = SlotValues::each(x_);
            use(prepared_[i].uo).evaluate(std::span<const SlotValues>(&x, 1), u0);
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
        const std::size_t n = prepared_.size();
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
        if (vectorised_) {
            // Programs over the grid touch nothing shared, so populations run side by side.
            sim.parallel(n, [this](std::size_t i) {
                try {
                    populationRates(i);
                } catch (...) {
                    failed_ = true;
                }
            });
        } else {
            try {
                for (std::size_t i = 0; i < n; ++i) populationRates(i);
            } catch (const RuntimeError&) {
                failed_ = true;
            }
        }
        if (failed_) return text().rates(tk, sim, out);
        return {};
    }

private:
    struct Prepared {
        std::optional<PreparedFormula> uo, g, m, b, c, w;
    };

    // The inflow, the rates and the diagonal terms of population i at the step being set up.
    void populationRates(std::size_t i) {
        Prepared& p = prepared_[i];
        StepRates& r = (*out_)[i];
        use(p.c).evaluate(std::span<const SlotValues>(&time_, 1), std::span<double>(&r.c, 1));
        use(p.g).evaluate(rateInputs_, r.g);
        use(p.b).evaluate(rateInputs_, r.b);
        use(p.m).evaluate(rateInputs_, r.m);
        for (std::size_t j = 0; j < r.d.size(); ++j) {
            r.d[j] = diagonalTerm(setting_.dt, setting_.dx, r.g[j], r.m[j]);
        }
    }

    // A formula prepared once for the run; a text that cannot even be prepared is left to the
    // reference path, which raises its error where the run first evaluates it.
    std::optional<PreparedFormula> prepare(const RunFormula& f, std::vector<std::string> names) {
        try {
            return PreparedFormula(world_.evaluator, f.text.isEmpty() ? "" : f.text.text(),
                                   std::move(names),
                                   formula::Occurrences::fromValues(f.varOrder, f.pos));
        } catch (const RuntimeError&) {
            return std::nullopt;
        }
    }

    static PreparedFormula& use(std::optional<PreparedFormula>& f) {
        if (!f) throw RuntimeError("The formula cannot be prepared.");
        return *f;
    }

    // Column l of a matrix in x and y is the formula at every x_j with y = x_l; without x,
    // entry l of the one row is the formula at y = x_l.
    void preparedWeighting(std::size_t i, WeightingMatrix& w) {
        const std::size_t N = x_.size();
        PreparedFormula& formula = use(prepared_[i].w);
        if (setting_.populations[i].wHasX) {
            std::vector<double> entries(N * N);
            SlotValues inputs[2] = {SlotValues::each(x_), SlotValues::all(0)};
            for (std::size_t l = 0; l < N; ++l) {
                inputs[1] = SlotValues::all(x_[l]);
                formula.evaluate(inputs, std::span<double>(entries).subspan(l * N, N));
            }
            w.setFull(N, std::move(entries));
        } else {
            std::vector<double> row(N);
            const SlotValues inputs[2] = {SlotValues::all(0), SlotValues::each(x_)};
            formula.evaluate(inputs, row);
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
    std::vector<Prepared> prepared_;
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

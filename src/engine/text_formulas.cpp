// The reference evaluation: every formula value is one call of MyInline through its entry point
// with the value texts of one point, in the order the run states.
#include <optional>
#include <string>

#include "engine/engine_texts.h"
#include "engine/formulas.h"
#include "formula/prepared.h"
#include "runtime/expr/number_text.h"
#include "shell/labels.h"

namespace qm::engine {

namespace {

Value valueText(double v) {
    return Value::text(num2str(v, texts::kValueDigits));
}

// The single number of a formula's value at one point. RuntimeError naming the field that shows
// the formula (by its record field), the population and the point for anything else.
double oneNumber(const Value& v, std::string_view formula, std::size_t population,
                 std::size_t point) {
    if (const std::optional<double> n = formula::singleNumber(v)) return *n;
    throw RuntimeError("The " + shell::labels::setting(formula) + " of population " +
                       std::to_string(population + 1) + " gives a " + describeShape(v) +
                       " value at size point " + std::to_string(point + 1) +
                       "; one number is needed there.");
}

class TextFormulas final : public RunFormulas {
public:
    TextFormulas(World& world, const FormulaSetting& setting)
        : world_(world),
          setting_(setting),
          sizeNames_(nameList(texts::kSizeNames)),
          timeNames_(nameList(texts::kTimeNames)),
          yNames_(nameList(texts::kYNames)),
          weightingNames_(nameList(texts::kWeightingNames)) {
        xs_.reserve(setting.x.size());
        for (double x : setting.x) xs_.push_back(valueText(x));
    }

    void initialState(std::size_t i, std::span<double> u0, WeightingMatrix& w) override {
        const PopulationFormulas& f = setting_.populations[i];
        WeightingBuilder builder(points(), f.wHasX);
        for (std::size_t j = 0; j < points(); ++j) {
            u0[j] = oneNumber(call(f.uo, sizeNames_, Value::cellRow({xs_[j]})), texts::kFieldUo,
                              i, j);
            weightingStep(i, j, builder);
        }
        builder.finish(w);
    }

    void weighting(std::size_t i, WeightingMatrix& w) override {
        WeightingBuilder builder(points(), setting_.populations[i].wHasX);
        for (std::size_t j = 0; j < points(); ++j) weightingStep(i, j, builder);
        builder.finish(w);
    }

    std::string rates(double tk, Simulation& sim, std::vector<StepRates>& out) override {
        const std::size_t n = setting_.populations.size();
        const std::size_t N = points();
        // Value texts of the weighted populations, then one value list per size point, shared
        // by every rate of every population there.
        std::vector<Value> lists(N);
        for (std::size_t j = 0; j < N; ++j) {
            std::vector<Value> list{xs_[j]};
            for (std::size_t l = 0; l < n; ++l) {
                const RowStore& p = sim.population(l).ptotal;
                list.push_back(valueText(p.row(p.rows() - 1)[j]));
            }
            lists[j] = Value::cellRow(std::move(list));
        }
        const Value timeList = Value::cellRow({valueText(tk)});
        std::string inflowFailure;
        for (std::size_t i = 0; i < n; ++i) {
            const PopulationFormulas& f = setting_.populations[i];
            StepRates& r = out[i];
            const Value c = call(f.c, timeNames_, timeList);
            if (const std::optional<double> inflow = formula::singleNumber(c)) {
                r.c = *inflow;
            } else if (inflowFailure.empty()) {
                inflowFailure = "The " + shell::labels::setting(texts::kFieldC) +
                                " of population " + std::to_string(i + 1) + " gives a " +
                                describeShape(c) + " value at time " + num2str(tk) +
                                "; one number is needed there.";
            }
            for (std::size_t j = 0; j < N; ++j) {
                r.g[j] = oneNumber(call(f.g, setting_.rateNames, lists[j]), texts::kFieldG, i, j);
                r.b[j] =
                    oneNumber(call(f.b, setting_.rateNames, lists[j]), texts::kFieldB, i, j);
                r.m[j] = oneNumber(call(f.m, setting_.rateNames, lists[j]), texts::kFieldM, i, j);
                r.d[j] = diagonalTerm(setting_.dt, setting_.dx, r.g[j], r.m[j]);
            }
        }
        return inflowFailure;
    }

private:
    // Collects a weighting matrix step by step: rows of a full matrix, single columns of one
    // whose rows are all equal.
    class WeightingBuilder {
    public:
        WeightingBuilder(std::size_t n, bool full) : n_(n), full_(full) {
            entries_.resize(full ? n * n : n);
        }
        void set(std::size_t j, std::size_t l, double v) { entries_[l * n_ + j] = v; }
        void setColumn(std::size_t j, double v) { entries_[j] = v; }
        void finish(WeightingMatrix& w) {
            if (full_) {
                w.setFull(n_, std::move(entries_));
            } else {
                w.setUniform(std::move(entries_));
            }
        }

    private:
        std::size_t n_;
        bool full_;
        std::vector<double> entries_;
    };

    std::size_t points() const { return setting_.x.size(); }

    Value call(const RunFormula& f, const Value& names, const Value& values) {
        Outputs out =
            world_.program.call("MyInline", {f.text, names, values, f.varOrder, f.pos}, 1);
        if (out.empty()) throw RuntimeError("MyInline returned no value.");
        return std::move(out.front());
    }

    // Step j of the weighting matrix rule: row j of a matrix in x and y, or column j of one in
    // y alone (every row the same).
    void weightingStep(std::size_t i, std::size_t j, WeightingBuilder& builder) {
        const PopulationFormulas& f = setting_.populations[i];
        if (f.wHasX) {
            for (std::size_t l = 0; l < points(); ++l) {
                builder.set(j, l,
                            oneNumber(call(f.w, weightingNames_, Value::cellRow({xs_[j], xs_[l]})),
                                      texts::kFieldW, i, j));
            }
        } else {
            builder.setColumn(j, oneNumber(call(f.w, yNames_, Value::cellRow({xs_[j]})),
                                           texts::kFieldW, i, j));
        }
    }

    World& world_;
    const FormulaSetting& setting_;
    Value sizeNames_, timeNames_, yNames_, weightingNames_;
    std::vector<Value> xs_;
};

}  // namespace

Value nameList(std::span<const std::string_view> names) {
    return Value::textCell(std::vector<std::string>(names.begin(), names.end()));
}

std::unique_ptr<RunFormulas> textFormulas(World& world, const FormulaSetting& setting) {
    return std::make_unique<TextFormulas>(world, setting);
}

}  // namespace qm::engine

#include "runtime/expr/budget.h"

#include <string>

#include "runtime/expr/number_text.h"

namespace qm::expr {

namespace budget_detail {

thread_local State state;

void refuse() {
    throw FormulaTooLarge("The formula is too large: all its operations together would take "
                          "more work than making " + num2str(kMaxEvaluationWork) +
                          " numbers, the most one formula may take.");
}

}  // namespace budget_detail

EvaluationBudget::EvaluationBudget() {
    budget_detail::State& s = budget_detail::state;
    if (s.open) return;
    s = {true, 0};
    owner_ = true;
}

EvaluationBudget::~EvaluationBudget() {
    if (owner_) budget_detail::state = {};
}

double workTaken() {
    const budget_detail::State& s = budget_detail::state;
    return s.open ? s.used : 0;
}

}  // namespace qm::expr

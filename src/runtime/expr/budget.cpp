/*
 * Keeps one work count per thread: the outermost EvaluationBudget opens it at zero, budgets nested
 * within share it, and the outermost closes it again. A separate per-thread watch pointer is
 * swapped in for a scope.
 */
#include "runtime/expr/budget.h"

#include <string>

#include "runtime/expr/number_text.h"

namespace qm::expr {

namespace budget_detail {

thread_local State state;
thread_local ChargeWatch* watch = nullptr;

void refuse() {
    throw FormulaTooLarge("The formula is too large: all its operations together would take "
                          "more work than making " + num2str(kMaxEvaluationWork) +
                          " numbers, the most one formula may take.");
}

}  // namespace budget_detail

EvaluationBudget::EvaluationBudget() {
    budget_detail::State& s = budget_detail::state;
    // A nested budget returns before taking ownership, so its destructor leaves the running count
    // alone.
    if (s.open) return;
    s = {true, 0};
    owner_ = true;
}

EvaluationBudget::~EvaluationBudget() {
    if (owner_) budget_detail::state = {};
}

WatchCharges::WatchCharges(ChargeWatch* watch) : former_(budget_detail::watch) {
    budget_detail::watch = watch;
}

// Restoring the former watch lets scopes nest, provided they end in reverse order.
WatchCharges::~WatchCharges() { budget_detail::watch = former_; }

double workTaken() {
    const budget_detail::State& s = budget_detail::state;
    return s.open ? s.used : 0;
}

}  // namespace qm::expr

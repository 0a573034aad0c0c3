#include "engine/scheme.h"

#include <algorithm>
#include <new>
#include <string>


namespace qm::engine {

namespace {

// acc[j] = W(j,2)*u(2) + ... + W(j,N)*u(N) for j in [first, last), W column-major. The loop
// over j is independent per row, so it vectorises across rows while every row's own sum keeps
// its order. Compiled twice, for AVX2 and for the baseline, with identical arithmetic (no fused
// multiply-add in either).
__attribute__((target_clones("avx2", "default"))) void accumulateRows(
    const double* w, std::size_t n, const double* u, std::size_t first, std::size_t last,
    double* acc) {
    const double* column = w + n;  // column 2
    const double u2 = u[1];
    for (std::size_t j = first; j < last; ++j) acc[j] = column[j] * u2;
    for (std::size_t l = 2; l < n; ++l) {
        column = w + l * n;
        const double ul = u[l];
        for (std::size_t j = first; j < last; ++j) acc[j] = acc[j] + column[j] * ul;
    }
}

// a(2)*b(2) + ... + a(N)*b(N) from the left, starting with the first product rather than with
// 0 so that a sum of negative zeros keeps its sign, as the reference's sum does.
double productSumFrom2(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n < 2) return 0;
    double s = a[1] * b[1];
    for (std::size_t r = 2; r < n; ++r) s = s + a[r] * b[r];
    return s;
}

std::vector<double> reserveNumbers(std::size_t count) {
    try {
        std::vector<double> v;
        v.reserve(count);
        return v;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    throw RuntimeError("Out of memory. The simulation's results need more memory than this "
                       "machine has.");
}

std::size_t checkedCount(std::size_t rows, std::size_t cols) {
    if (cols != 0 && rows > static_cast<std::size_t>(-1) / sizeof(double) / cols) {
        throw RuntimeError("Out of memory. The simulation's results need more memory than this "
                           "machine has.");
    }
    return rows * cols;
}

}  // namespace

// --- RowStore -----------------------------------------------------------------------------------

void RowStore::reset(std::size_t cols, std::size_t reservedRows) {
    data_ = reserveNumbers(checkedCount(reservedRows, cols));
    cols_ = cols;
    rows_ = 0;
    reserved_ = reservedRows;
}

void RowStore::assign(const Value& matrix, std::size_t extraRows) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    const std::span<const double> numbers = matrix.numbers();
    if (rows > static_cast<std::size_t>(-1) - extraRows) {
        throw RuntimeError("Out of memory. The simulation's results need more memory than this "
                           "machine has.");
    }
    reset(cols, rows + extraRows);
    data_.resize(rows * cols);
    for (std::size_t c = 0; c < cols; ++c) {
        const double* from = numbers.data() + c * rows;
        for (std::size_t r = 0; r < rows; ++r) data_[r * cols + c] = from[r];
    }
    rows_ = rows;
}

std::span<const double> RowStore::row(std::size_t r) const {
    return {data_.data() + r * cols_, cols_};
}

std::span<double> RowStore::mutableRow(std::size_t r) { return {data_.data() + r * cols_, cols_}; }

std::span<double> RowStore::appendRow() {
    if (rows_ >= reserved_) {
        throw RuntimeError("Internal error: the results grew beyond the rows reserved for the "
                           "run.");
    }
    // Within the reservation: resize never reallocates, so earlier rows stay where they are.
    data_.resize((rows_ + 1) * cols_);
    ++rows_;
    return mutableRow(rows_ - 1);
}

Value RowStore::toValue() const {
    std::vector<double> columnMajor(rows_ * cols_);
    for (std::size_t r = 0; r < rows_; ++r) {
        const double* from = data_.data() + r * cols_;
        for (std::size_t c = 0; c < cols_; ++c) columnMajor[c * rows_ + r] = from[c];
    }
    return Value::matrix(rows_, cols_, std::move(columnMajor));
}

// --- WeightingMatrix ------------------------------------------------------------------------------

void WeightingMatrix::setFull(std::size_t n, std::vector<double> columnMajor) {
    full_ = true;
    n_ = n;
    entries_ = std::move(columnMajor);
}

void WeightingMatrix::setUniform(std::vector<double> row) {
    full_ = false;
    n_ = row.size();
    entries_ = std::move(row);
}

double WeightingMatrix::at(std::size_t j, std::size_t l) const {
    return full_ ? entries_[(l - 1) * n_ + (j - 1)] : entries_[l - 1];
}

void WeightingMatrix::weightedRows(std::span<const double> u, double dx, std::size_t first,
                                   std::size_t last, std::span<double> out) const {
    if (n_ < 2) {
        for (std::size_t j = first; j < last; ++j) out[j] = dx * 0.0;
        return;
    }
    if (!full_) {
        const double s = productSumFrom2(entries_, u);
        for (std::size_t j = first; j < last; ++j) out[j] = dx * s;
        return;
    }
    accumulateRows(entries_.data(), n_, u.data(), first, last, out.data());
    for (std::size_t j = first; j < last; ++j) out[j] = dx * out[j];
}

// --- the step -------------------------------------------------------------------------------------

double birthsSum(std::span<const double> b, std::span<const double> u) {
    return productSumFrom2(b, u);
}

double births(double dx, std::span<const double> probabilityRow, std::span<const double> sums) {
    double baby = 0;
    for (std::size_t l = 0; l < sums.size(); ++l) baby = baby + (dx * probabilityRow[l]) * sums[l];
    return baby;
}

void solveStep(double dt, double dx, double boundary, std::span<const double> g,
               std::span<const double> d, std::span<const double> known, std::span<double> y) {
    const std::size_t n = y.size();
    if (n == 0) return;
    const double upwind = (-dt) / dx;
    y[0] = boundary / g[0];
    for (std::size_t r = 1; r < n; ++r) y[r] = (known[r] - (upwind * g[r - 1]) * y[r - 1]) / d[r];
}

}  // namespace qm::engine

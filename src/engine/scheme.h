// The numerical core of a run: the implicit upwind step of every population and the weighted
// populations, on plain numbers.
//
// Each population's density u(x,t) obeys
//     u_t + (g u)_x = -m u,        g(0,t) u(0,t) = C(t) + sum_l prob(i,l) * int b_l u_l dx,
// and its weighted population is P(x) = int w(x,y) u(y) dy. On the size grid x_1 = 0 .. x_N
// (step dx) and with the time step dt, row k+1 solves the lower bidiagonal system
//     g(1) U_1 = c + baby,
//     d(r) U_r + ((-dt)/dx) g(r-1) U_(r-1) = u_k(r),     d(r) = (1 + (dt g(r))/dx) + dt m(r),
// with every rate, the inflow and the births taken at the known row k. The integrals are
// rectangle sums over x_2 .. x_N. Every operation below runs in exactly this order, each sum left
// to right from its first term, so results agree with the reference to the last bit; the build
// forbids contracting a*b+c.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "runtime/value.h"

namespace qm::engine {

// Numbers left uninitialised, taken in one piece. A block of two megabytes or more starts on a
// 2 MiB boundary and asks the system to back its whole 2 MiB pages with huge pages: on a virtual
// machine a 4 KiB page costs tens of microseconds to touch first, some fifty times what a huge
// page costs per byte, and a block streamed through at every step then also meets few misses in
// the address translation caches. Its tail, less than one huge page, stays on small pages, so
// that a block never takes more memory than its numbers. A mere hint: where the system has no
// huge pages to give, it gives small ones.
class NumberBlock {
public:
    NumberBlock() = default;
    // RuntimeError `outOfMemory` when the memory cannot be had.
    NumberBlock(std::size_t count, const char* outOfMemory);

    double* data() const { return data_.get(); }
    std::size_t size() const { return count_; }

private:
    struct Free {
        Free() : alignment(std::align_val_t{alignof(double)}) {}
        explicit Free(std::size_t align) : alignment(std::align_val_t{align}) {}
        void operator()(double* p) const { ::operator delete(p, alignment); }
        std::align_val_t alignment;
    };
    std::unique_ptr<double, Free> data_;
    std::size_t count_ = 0;
};

// The rows of one result matrix (densities or weighted populations of one population), kept as
// the window state and the saved file hold the matrix: column by column, with room in every
// column for each row the run can add. The results then become the matrix value as they are,
// without a copy and without touching fresh memory a second time.
//
// The latest rows are kept whole besides, in a small ring of `batch` rows, where a step reads
// them and writes the next one contiguously. They reach their columns `batch` rows at a time
// (flushColumns): a column then takes a few numbers together instead of one scattered number at
// every step. A new row takes the slot of the row `batch` before it, which is in its columns by
// then: with a batch of one, the new row is written over the row it is computed from, as the
// step's forward substitution allows.
class RowStore {
public:
    static constexpr std::size_t kMaxBatch = 8;

    // Empty, `cols` numbers per row, room for `reservedRows` rows; rows wait in the ring until
    // `batch` (at most kMaxBatch) of them are there.
    void reset(std::size_t cols, std::size_t reservedRows, std::size_t batch = 1);
    // Resets every store of `stores` as reset() does, their columns side by side in one block
    // taken at once. Returns the block's numbers, not yet touched.
    static std::span<double> resetTogether(std::span<RowStore* const> stores, std::size_t cols,
                                           std::size_t reservedRows, std::size_t batch);
    // The rows of a stored R x cols matrix into a store reset with cols columns and room for R
    // rows or more. The last one waits in the ring (a continuation writes its weighted
    // populations again).
    void load(const Value& matrix);
    // reset() and load(), with room for `extraRows` more rows.
    void assign(const Value& matrix, std::size_t extraRows, std::size_t batch = 1);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    // One of the latest rows not yet in their columns, or the last row (0-based), contiguous.
    std::span<const double> row(std::size_t r) const;
    std::span<double> mutableRow(std::size_t r);
    // RuntimeError beyond the reserved rows. Writes the waiting rows to their columns first when
    // the ring has no room for another.
    std::span<double> appendRow();
    // Any row's number at column c (0-based), wherever it is kept.
    double at(std::size_t r, std::size_t c) const;

    // Makes the columns of a store reset alone, in a block of its own: all the memory its
    // results will keep. Done by the first flush otherwise.
    void makeColumns();
    bool hasColumns() const { return columns_ != nullptr || reserved_ * cols_ == 0; }
    // A batch of rows waits to be written to its columns.
    bool flushDue() const { return rows_ - flushed_ >= batch_; }
    // Writes the waiting rows to columns [first, last), which must be made; tasks may do so side
    // by side on columns of their own. Then, once every column is written, flushed() says so.
    void flushColumns(std::size_t first, std::size_t last);
    void flushed() { flushed_ = rows_; }
    // The rows as a rows x cols matrix value, every waiting row written first (by the caller
    // with flushColumns, or here). The value takes the columns over where they lie, and the room
    // of rows never added goes back to the system; the latest rows stay readable.
    Value takeValue();
    // The same with the columns closed up at `to` instead, the start of this store's room or a
    // place below it in the same block where nothing is read any more: stores of one block
    // taken in the order of the block leave the room of the rows never added at its end, where
    // it goes back to the system at once. (Pages given back one stretch at a time, between the
    // numbers kept, cost far more.)
    Value takeValueAt(double* to);

private:
    double* slot(std::size_t r) const { return ring_.get() + (r % batch_) * cols_; }

    std::size_t cols_ = 0;
    std::size_t rows_ = 0;
    std::size_t reserved_ = 0;
    std::size_t batch_ = 1;
    std::size_t flushed_ = 0;   // rows [0, flushed_) are in their columns
    std::shared_ptr<NumberBlock> block_;  // holds the columns, maybe beside other stores
    double* columns_ = nullptr;           // column-major, reserved_ numbers per column
    std::unique_ptr<double[]> ring_;  // row r at slot r % batch_
};

// The weighting matrix of one population. Without x every row is the same function of y, so
// only that row is kept and every weighted population of a row is one sum. A full matrix is kept
// in panels of kPanelRows rows, each panel column by column, so that the weighted populations of
// a panel stream through one contiguous block with their sums held in registers.
//
// Copies share the numbers, which do not change once the matrix is made: a population whose
// weighting is that of another costs no memory.
class WeightingMatrix {
public:
    static constexpr std::size_t kPanelRows = 16;

    // Full N x N: entry (j,l) = w(x_j, x_l) at columnMajor[(l-1)*N + (j-1)].
    void setFull(std::size_t n, std::vector<double> columnMajor);
    // Full N x N, its panels written afterwards through panel(), each once, before the matrix is
    // copied or read; the rows of the last panel beyond N must be written too (as zeros).
    void setFullByPanels(std::size_t n);
    std::size_t panels() const { return full_ ? (n_ + kPanelRows - 1) / kPanelRows : 0; }
    // Panel p (rows p*kPanelRows + 1 ...) column by column: entry (p*kPanelRows + r + 1, l + 1)
    // at [l*kPanelRows + r].
    std::span<double> panel(std::size_t p);
    // Rows all equal to `row`: entry (j,l) = row[l-1].
    void setUniform(std::vector<double> row);

    bool hasX() const { return full_; }
    std::size_t size() const { return n_; }
    double at(std::size_t j, std::size_t l) const;  // 1-based

    // The weighted populations of the density row `u` at rows [first, last): out[j] = dx * S_j
    // with S_j = w(j,2)*u(2) + w(j,3)*u(3) + ... + w(j,N)*u(N), summed from the left (S_j = 0
    // when N = 1). Rows are independent, so any split of them gives the same numbers.
    void weightedRows(std::span<const double> u, double dx, std::size_t first, std::size_t last,
                      std::span<double> out) const;
    // The same for several density rows at once (out[p] from u[p]), reading the matrix once.
    // `first` must begin a panel.
    void weightedRows(std::span<const double* const> u, double dx, std::size_t first,
                      std::size_t last, std::span<double* const> out) const;
    // Bit for bit the same matrix (so every product with it is the same too).
    bool sameAs(const WeightingMatrix& other) const;

private:
    std::span<const double> entries() const;

    bool full_ = false;
    std::size_t n_ = 0;
    std::shared_ptr<NumberBlock> entries_;
};

// d = (1 + (dt*g)/dx) + dt*m, in this order.
inline double diagonalTerm(double dt, double dx, double g, double m) {
    return (1 + (dt * g) / dx) + dt * m;
}

// The births sum of one population, b(2)*u(2) + ... + b(N)*u(N) from the left; 0 when N < 2.
double birthsSum(std::span<const double> b, std::span<const double> u);
// The births sums of several populations, sums[p] from b[p] and u[p], each `n` long: the same
// numbers as birthsSum, the sums of a few populations taken side by side so that their chains
// of additions overlap instead of following one another.
void birthsSums(std::span<const double* const> b, std::span<const double* const> u,
                std::size_t n, std::span<double> sums);

// The births into population i: 0 + (dx*prob(i,1))*S_1 + ... + (dx*prob(i,n))*S_n, left to
// right, `probabilityRow` being row i and `sums` the births sums S_l.
double births(double dx, std::span<const double> probabilityRow, std::span<const double> sums);

// Forward substitution of the step system: y(1) = boundary / g(1), y(r) = (u_k(r) -
// (((-dt)/dx)*g(r-1))*y(r-1)) / d(r). `known` is row k (its first entry plays no part).
// A zero pivot gives IEEE infinities or NaN, as the reference's left division does.
void solveStep(double dt, double dx, double boundary, std::span<const double> g,
               std::span<const double> d, std::span<const double> known, std::span<double> y);

}  // namespace qm::engine

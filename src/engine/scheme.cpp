/*
 * Holds a run's numbers and does the arithmetic of its steps. Result rows are appended to a ring
 * of the latest rows and copied in batches to column-major storage, which is finally closed up and
 * handed over as a Value without a second block. Weighting matrices are kept either as one row
 * shared by all rows or as panels of kPanel rows, so that weightedRows can sum several rows and
 * densities in one pass. The births sums and the implicit solve complete the step. Throughout, the
 * order of additions and multiplications is part of the result: regrouping them would change its
 * last bits.
 */
#include "engine/scheme.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace qm::engine {

namespace {

constexpr std::size_t kPanel = WeightingMatrix::kPanelRows;

// Four doubles, added and multiplied element by element (one AVX2 register, or two SSE2 ones);
// each element is an ordinary IEEE double operation.
using Lanes = double __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 4;
// kPanel must be a multiple of kLanes: a remainder would be cut off here and its rows never
// summed.
constexpr std::size_t kChunks = kPanel / kLanes;

// Copying the bytes asks no 32-byte alignment of p, which a cast to Lanes* would.
inline __attribute__((always_inline)) void load(Lanes& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}

// Every lane v exactly (adding v to zeros would turn -0 into +0).
inline __attribute__((always_inline)) void broadcast(Lanes& lanes, double v) {
    lanes = Lanes{v, v, v, v};
}

// sums[p][r] = W(r,2)*u[p](2) + ... + W(r,N)*u[p](N) for the kPanel rows r of one panel and G
// densities, the panel stored column by column. The sums stay in registers while the panel
// streams through once; every row's own sum keeps its order, so working across rows changes no
// bit.
template <int G>
inline __attribute__((always_inline)) void panelSums(const double* panel, std::size_t n,
                                                     const double* const* u,
                                                     double (*sums)[kPanel]) {
    // Needs n of at least 2, because column 2 seeds the sums without a check; weightedRows returns
    // earlier for smaller matrices. Seeding with a product instead of zero keeps the sign of a sum
    // of negative zeros.
    Lanes s[G][kChunks];
    Lanes ul[G];
    Lanes c;
    for (int p = 0; p < G; ++p) broadcast(ul[p], u[p][1]);
    for (std::size_t q = 0; q < kChunks; ++q) {
        load(c, panel + kPanel + q * kLanes);  // column 2
        for (int p = 0; p < G; ++p) s[p][q] = c * ul[p];
    }
    for (std::size_t l = 2; l < n; ++l) {
        const double* column = panel + l * kPanel;
        for (int p = 0; p < G; ++p) broadcast(ul[p], u[p][l]);
        for (std::size_t q = 0; q < kChunks; ++q) {
            load(c, column + q * kLanes);
            for (int p = 0; p < G; ++p) s[p][q] = s[p][q] + c * ul[p];
        }
    }
    for (int p = 0; p < G; ++p) {
        for (std::size_t q = 0; q < kChunks; ++q) std::memcpy(&sums[p][q * kLanes], &s[p][q], 32);
    }
}

// One, two or three densities at a time: as many sums as the registers hold. Compiled for AVX2
// and for the baseline, with the same arithmetic in both (no fused multiply-add). The thread
// sanitizer cannot take a function chosen when the program is loaded: under it, only the
// baseline.
#if defined(__SANITIZE_THREAD__)
#define QM_AVX2_AND_BASELINE
#else
// The loader picks the version that suits the processor. panelSums is forced inline so that its
// body is compiled anew inside each version; as an ordinary call it would keep the baseline's
// instructions.
#define QM_AVX2_AND_BASELINE __attribute__((target_clones("avx2", "default")))
#endif
QM_AVX2_AND_BASELINE void panelSums1(const double* panel, std::size_t n,
                                     const double* const* u, double (*sums)[kPanel]) {
    panelSums<1>(panel, n, u, sums);
}
QM_AVX2_AND_BASELINE void panelSums2(const double* panel, std::size_t n,
                                     const double* const* u, double (*sums)[kPanel]) {
    panelSums<2>(panel, n, u, sums);
}
QM_AVX2_AND_BASELINE void panelSums3(const double* panel, std::size_t n,
                                     const double* const* u, double (*sums)[kPanel]) {
    panelSums<3>(panel, n, u, sums);
}

// a(2)*b(2) + ... + a(N)*b(N) from the left, starting with the first product rather than with
// 0 so that a sum of negative zeros keeps its sign, as the reference's sum does.
double productSumFrom2(std::span<const double> a, std::span<const double> b) {
    // The shorter span sets the length, and with fewer than two entries there is no product, so
    // the sum is 0.
    const std::size_t n = std::min(a.size(), b.size());
    if (n < 2) return 0;
    double s = a[1] * b[1];
    for (std::size_t r = 2; r < n; ++r) s = s + a[r] * b[r];
    return s;
}

constexpr const char* kResultsTooLarge =
    "Out of memory. The simulation's results need more memory than this machine has.";
constexpr const char* kWeightingTooLarge =
    "Out of memory. The weighting matrices need more memory than this machine has.";

// A block of one huge page (2 MiB) or more is taken on whole huge pages: rounded up, it takes
// less than twice its size, and a few huge pages cost far less to touch first than hundreds of
// small ones.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Compares by division because rows * cols could itself wrap round. The limit is in bytes, so a
// count that passes can also be multiplied by sizeof(double).
std::size_t checkedCount(std::size_t rows, std::size_t cols) {
    if (cols != 0 && rows > static_cast<std::size_t>(-1) / sizeof(double) / cols) {
        throw RuntimeError(kResultsTooLarge);
    }
    return rows * cols;
}

}  // namespace

// --- NumberBlock --------------------------------------------------------------------------------

NumberBlock::NumberBlock(std::size_t count, const char* outOfMemory) {
    // kHugePage is subtracted from a count of doubles, which leaves 16 MiB of headroom in bytes,
    // so rounding the size up to a huge page cannot overflow.
    if (count > static_cast<std::size_t>(-1) / sizeof(double) - kHugePage) {
        throw RuntimeError(outOfMemory);
    }
    // An empty block still takes one double, so its data pointer is not null. The numbers are left
    // uninitialised: whoever asks for the block has to write them before reading.
    const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(double);
    const bool huge = bytes >= kHugePage;
    // The deleter carries the alignment, since memory from an aligned operator new must be freed
    // with the same alignment.
    const Free free(huge ? kHugePage : alignof(double));
    data_ = std::unique_ptr<double, Free>(
        static_cast<double*>(::operator new(bytes, free.alignment, std::nothrow)), free);
    if (!data_) throw RuntimeError(outOfMemory);
    count_ = count;
    if (huge) adviseHugePages({data_.get(), bytes / sizeof(double)});
}

// --- RowStore -----------------------------------------------------------------------------------

void RowStore::reset(std::size_t cols, std::size_t reservedRows, std::size_t batch) {
    block_.reset();  // the old rows go before the new ones come
    columns_ = nullptr;
    ring_.reset();
    checkedCount(reservedRows, cols);
    cols_ = cols;
    rows_ = 0;
    reserved_ = reservedRows;
    // The upper bound matters to flushColumns, whose array of row pointers has a fixed size based
    // on kMaxBatch.
    batch_ = std::clamp<std::size_t>(batch, 1, kMaxBatch);
    flushed_ = 0;
    if (cols == 0) return;
    // Only the ring is taken here. The columns come later, from makeColumns or resetTogether.
    ring_.reset(new (std::nothrow) double[checkedCount(batch_, cols)]);
    if (!ring_) throw RuntimeError(kResultsTooLarge);
}

std::span<double> RowStore::resetTogether(std::span<RowStore* const> stores, std::size_t cols,
                                         std::size_t reservedRows, std::size_t batch) {
    const std::size_t each = checkedCount(reservedRows, cols);
    if (each != 0 && stores.size() > static_cast<std::size_t>(-1) / sizeof(double) / each) {
        throw RuntimeError(kResultsTooLarge);
    }
    // Every store lets go of its old rows before the common block is allocated, so that old and
    // new results need not fit in memory together.
    for (RowStore* store : stores) store->reset(cols, reservedRows, batch);
    auto block = std::make_shared<NumberBlock>(stores.size() * each, kResultsTooLarge);
    for (std::size_t k = 0; k < stores.size(); ++k) {
        stores[k]->block_ = block;
        // Each store gets its own stretch of the block: with 100 reserved rows and 50 columns,
        // store 2 begins at number 10000. The shared pointer keeps the block alive as long as one
        // of the stores holds it.
        stores[k]->columns_ = block->data() + k * each;
    }
    return {block->data(), block->size()};
}

void RowStore::load(const Value& matrix) {
    const std::size_t rows = matrix.rows();
    const std::span<const double> numbers = matrix.numbers();
    if (matrix.cols() != cols_ || rows > reserved_) {
        throw RuntimeError("Internal error: the stored results do not fit the rows reserved for "
                           "the run.");
    }
    makeColumns();
    // Copied column by column because the distance between columns changes from `rows` to
    // reserved_, leaving room below each for the rows to come.
    for (std::size_t c = 0; c < cols_; ++c) {
        std::copy_n(numbers.data() + c * rows, rows, columns_ + c * reserved_);
    }
    // The latest rows go to the ring as well, where row finds them: with 5 rows and a batch of 2,
    // rows 3 and 4.
    for (std::size_t r = rows - std::min(rows, batch_); r < rows; ++r) {
        for (std::size_t c = 0; c < cols_; ++c) slot(r)[c] = numbers[c * rows + r];
    }
    rows_ = rows;
    // The last row counts as not yet flushed although its column entries are written, so a change
    // made to it through mutableRow still reaches the columns at the next flush.
    flushed_ = rows == 0 ? 0 : rows - 1;
}

void RowStore::assign(const Value& matrix, std::size_t extraRows, std::size_t batch) {
    const std::size_t rows = matrix.rows();
    if (rows > static_cast<std::size_t>(-1) - extraRows) {
        throw RuntimeError(kResultsTooLarge);
    }
    reset(matrix.cols(), rows + extraRows, batch);
    load(matrix);
}

// Good for the latest batch_ rows; the slot of an older one has been taken over, and at reads it
// from the columns instead.
std::span<const double> RowStore::row(std::size_t r) const {
    return {slot(r), cols_};
}

// Changes to a row before flushed_ stay in the ring, since flushColumns copies from flushed_ on.
std::span<double> RowStore::mutableRow(std::size_t r) {
    return {slot(r), cols_};
}

// The returned row still holds whatever its slot held before, so the caller has to fill all of it.
// With a batch of 4, appending row 4 first flushes rows 0 to 3, then reuses the slot of row 0.
std::span<double> RowStore::appendRow() {
    if (rows_ >= reserved_) {
        throw RuntimeError("Internal error: the results grew beyond the rows reserved for "
                           "the run.");
    }
    // The new row takes the slot of the row `batch_` before it, which must be in its columns
    // by now.
    if (rows_ - flushed_ >= batch_) {
        makeColumns();
        flushColumns(0, cols_);
        flushed();
    }
    ++rows_;
    return mutableRow(rows_ - 1);
}

double RowStore::at(std::size_t r, std::size_t c) const {
    return r >= flushed_ ? slot(r)[c] : columns_[c * reserved_ + r];
}

void RowStore::makeColumns() {
    if (hasColumns()) return;
    block_ = std::make_shared<NumberBlock>(checkedCount(reserved_, cols_), kResultsTooLarge);
    columns_ = block_->data();
}

// Copies the waiting rows for columns `first` up to but not including `last`. The columns must
// exist already. flushed_ is left alone, so the work can be split into separate column ranges,
// with flushed() called once after all of them.
void RowStore::flushColumns(std::size_t first, std::size_t last) {
    const std::size_t waiting = rows_ - flushed_;
    if (waiting == 0) return;
    const double* from[kMaxBatch + 1];
    for (std::size_t k = 0; k < waiting; ++k) from[k] = slot(flushed_ + k);
    double* to = columns_ + flushed_;
    for (std::size_t c = first; c < last; ++c) {
        double* column = to + c * reserved_;
        for (std::size_t k = 0; k < waiting; ++k) column[k] = from[k][c];
    }
}

Value RowStore::takeValue() {
    makeColumns();
    // Kept because takeValueAt clears columns_ and shrinks reserved_, while the tail behind the
    // packed numbers is still to be given back to the system.
    double* const room = columns_;
    const std::size_t unused = reserved_ - rows_;
    Value value = takeValueAt(room);
    if (room != nullptr) releasePages({room + rows_ * cols_, unused * cols_});
    return value;
}

// `to` must lie in the store's own block, which the value takes over, and not above columns_.
// Stores that share a block can thus be packed one behind another, from the first to the last.
Value RowStore::takeValueAt(double* to) {
    if (rows_ > flushed_) {
        makeColumns();
        flushColumns(0, cols_);
        flushed();
    }
    if (cols_ != 0 && (to != columns_ || rows_ < reserved_)) {
        // Each column moves down (or stays): it never lands on a column still to move.
        for (std::size_t c = 0; c < cols_; ++c) {
            // Closes the gaps between columns: with 3 rows used of 10 reserved, column 2 moves
            // from offset 20 to offset 6. Source and target may overlap, hence memmove.
            std::memmove(to + c * rows_, columns_ + c * reserved_, rows_ * sizeof(double));
        }
    }
    Value value = Value::matrixIn(rows_, cols_, std::move(block_),
                                  {to, to == nullptr ? 0 : rows_ * cols_});
    columns_ = nullptr;
    // With no reserved row left, appendRow throws until the next reset, so nothing is written to
    // columns that now belong to the value.
    reserved_ = rows_;
    return value;
}

// --- WeightingMatrix -----------------------------------------------------------------------------

void WeightingMatrix::setFull(std::size_t n, std::vector<double> columnMajor) {
    setFullByPanels(n);
    for (std::size_t p = 0; p < panels(); ++p) {
        const std::span<double> to = panel(p);
        for (std::size_t l = 0; l < n; ++l) {
            for (std::size_t r = 0; r < kPanel; ++r) {
                const std::size_t j = p * kPanel + r;
                // Rows past the matrix are filled with zeros to complete the last panel. Were
                // kPanel 8, a matrix of 10 rows would take two panels, the second with 6 such
                // rows.
                to[l * kPanel + r] = j < n ? columnMajor[l * n + j] : 0.0;
            }
        }
    }
}

// Allocates without filling: the caller writes every panel through panel(p), the padding rows
// included, because sameAs compares them too.
void WeightingMatrix::setFullByPanels(std::size_t n) {
    full_ = true;
    n_ = n;
    const std::size_t panels = (n + kPanel - 1) / kPanel;
    if (n != 0 && panels > static_cast<std::size_t>(-1) / sizeof(double) / kPanel / n) {
        throw RuntimeError(kWeightingTooLarge);
    }
    entries_ = std::make_shared<NumberBlock>(panels * kPanel * n, kWeightingTooLarge);
}

std::span<double> WeightingMatrix::panel(std::size_t p) {
    return {entries_->data() + p * kPanel * n_, kPanel * n_};
}

void WeightingMatrix::setUniform(std::vector<double> row) {
    full_ = false;
    n_ = row.size();
    entries_ = std::make_shared<NumberBlock>(row.size(), kWeightingTooLarge);
    std::copy(row.begin(), row.end(), entries_->data());
}

std::span<const double> WeightingMatrix::entries() const {
    if (!entries_) return {};
    return {entries_->data(), entries_->size()};
}

// Compares bits, not values: +0 and -0 differ, while NaNs with the same bits match. Matrices
// sharing one block are equal without a look at the numbers.
bool WeightingMatrix::sameAs(const WeightingMatrix& other) const {
    const std::span<const double> mine = entries(), theirs = other.entries();
    return full_ == other.full_ && n_ == other.n_ && mine.size() == theirs.size() &&
           (entries_ == other.entries_ || mine.empty() ||
            std::memcmp(mine.data(), theirs.data(), mine.size() * sizeof(double)) == 0);
}

// j and l count from 1. Were kPanel 8 and n_ 10, row 10, column 3 would lie in panel 1 at (1 * 10
// + 2) * 8 + 1 = 97.
double WeightingMatrix::at(std::size_t j, std::size_t l) const {
    const std::span<const double> e = entries();
    if (!full_) return e[l - 1];
    return e[(((j - 1) / kPanel) * n_ + (l - 1)) * kPanel + (j - 1) % kPanel];
}

void WeightingMatrix::weightedRows(std::span<const double> u, double dx, std::size_t first,
                                   std::size_t last, std::span<double> out) const {
    const double* in = u.data();
    double* to = out.data();
    weightedRows(std::span<const double* const>(&in, 1), dx, first, last,
                 std::span<double* const>(&to, 1));
}

// `first` must be a multiple of kPanel, since each pass starts at the top of a panel; `last` may
// fall inside one. Results go to the same row numbers in `out`, so separate ranges of rows can be
// computed independently.
void WeightingMatrix::weightedRows(std::span<const double* const> u, double dx, std::size_t first,
                                   std::size_t last, std::span<double* const> out) const {
    const std::size_t count = u.size();
    if (n_ < 2) {
        for (double* o : out) std::fill(o + first, o + last, dx * 0.0);
        return;
    }
    const std::span<const double> entries = this->entries();
    if (!full_) {
        for (std::size_t p = 0; p < count; ++p) {
            // All rows are alike, so one sum per density serves the whole range.
            const double s = productSumFrom2(entries, std::span<const double>(u[p], n_));
            std::fill(out[p] + first, out[p] + last, dx * s);
        }
        return;
    }
    double sums[3][kPanel];
    for (std::size_t top = first; top < last; top += kPanel) {
        const double* panel = entries.data() + (top / kPanel) * kPanel * n_;
        const std::size_t rows = std::min(kPanel, last - top);
        for (std::size_t p = 0; p < count; p += 3) {
            // Five densities, for instance, go as a group of three and a group of two.
            const std::size_t group = std::min<std::size_t>(3, count - p);
            if (group == 3) {
                panelSums3(panel, n_, u.data() + p, sums);
            } else if (group == 2) {
                panelSums2(panel, n_, u.data() + p, sums);
            } else {
                panelSums1(panel, n_, u.data() + p, sums);
            }
            for (std::size_t q = 0; q < group; ++q) {
                // Stops at `rows`, which drops the sums of padding rows and of rows from `last`
                // on. dx multiplies the finished sum; moving it into the products would round
                // differently.
                for (std::size_t r = 0; r < rows; ++r) out[p + q][top + r] = dx * sums[q][r];
            }
        }
    }
}

// --- the step ------------------------------------------------------------------------------------

double birthsSum(std::span<const double> b, std::span<const double> u) {
    return productSumFrom2(b, u);
}

namespace {

// Advances G independent sums side by side, each in the order productSumFrom2 uses, so grouping
// changes no bit. Needs n of at least 2.
template <std::size_t G>
void birthsSumsOf(const double* const* b, const double* const* u, std::size_t n, double* sums) {
    double s[G];
    for (std::size_t p = 0; p < G; ++p) s[p] = b[p][1] * u[p][1];
    for (std::size_t r = 2; r < n; ++r) {
        for (std::size_t p = 0; p < G; ++p) s[p] = s[p] + b[p][r] * u[p][r];
    }
    for (std::size_t p = 0; p < G; ++p) sums[p] = s[p];
}

}  // namespace

void birthsSums(std::span<const double* const> b, std::span<const double* const> u,
                std::size_t n, std::span<double> sums) {
    const std::size_t count = sums.size();
    if (n < 2) {
        std::fill(sums.begin(), sums.end(), 0.0);
        return;
    }
    std::size_t p = 0;
    // Seven sums, for instance, are done as one group of four and three single ones.
    for (; p + 4 <= count; p += 4) birthsSumsOf<4>(&b[p], &u[p], n, &sums[p]);
    for (; p < count; ++p) birthsSumsOf<1>(&b[p], &u[p], n, &sums[p]);
}

// probabilityRow must be at least as long as sums. With dx 0.1, probabilities 0.5 and 0.5 and sums
// 10 and 20, the result is 0.05 * 10 + 0.05 * 20 = 1.5.
double births(double dx, std::span<const double> probabilityRow, std::span<const double> sums) {
    double baby = 0;
    for (std::size_t l = 0; l < sums.size(); ++l) baby = baby + (dx * probabilityRow[l]) * sums[l];
    return baby;
}

// Solves a system with one diagonal and one subdiagonal from the top down; each y[r] needs the
// finished y[r - 1], so the loop cannot be reordered. g[0] and the used entries of d must not be
// zero, and known[0] and d[0] are not read. With dt 0.1, dx 0.5, g[0] 2, boundary 6, known[1] 5
// and d[1] 1.6, y[0] is 3 and y[1] is (5 + 0.2 * 2 * 3) / 1.6 = 3.875.
void solveStep(double dt, double dx, double boundary, std::span<const double> g,
               std::span<const double> d, std::span<const double> known, std::span<double> y) {
    const std::size_t n = y.size();
    if (n == 0) return;
    const double upwind = (-dt) / dx;
    y[0] = boundary / g[0];
    for (std::size_t r = 1; r < n; ++r) y[r] = (known[r] - (upwind * g[r - 1]) * y[r - 1]) / d[r];
}

}  // namespace qm::engine

/*
 * Implements a dynamically typed array as a kind, a shape and a shared pointer to a variant that
 * holds the elements. The static constructors settle the shape, then build the storage inside a
 * wrapper that turns allocation failures into run-time errors. Reads check the kind, turn 1-based
 * subscripts into offsets and look into the storage; writes do the same but first take a private
 * copy if another value shares it. An undefined value has no storage at all, so the kind has to be
 * tested before the storage is touched. Beside this stand the helpers that reserve large blocks of
 * doubles and advise the system about their pages.
 */
#include "runtime/value.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <variant>

#include <sys/mman.h>
#include <unistd.h>

namespace qm {

namespace {

// One flat vector serves the whole array, so `fields` holds the number of elements times the
// number of names. With 2 names, the element at offset 1 has its fields at 2 and 3. A change to
// either vector has to keep that product.
struct StructData {
    std::vector<std::string> fieldNames;
    std::vector<Value> fields;  // element k's fields at [k * nfields, (k + 1) * nfields)
};

std::string indexMessage(std::size_t k, std::size_t numel) {
    return "Index exceeds matrix dimensions: index " + std::to_string(k) + " of " +
           std::to_string(numel) + " elements.";
}

}  // namespace

// Numbers that lie in a block shared with other values (Value::matrixIn).
struct NumbersInBlock {
    // The owner of the memory that `numbers` points into. The span owns nothing, so copying this
    // struct copies a pointer and a view, never the doubles themselves.
    std::shared_ptr<void> block;
    std::span<double> numbers;
};

// The alternative held has to agree with the kind of the value: a double matrix has either its own
// vector or numbers in a block, and each other kind has exactly one alternative. The accessors
// rely on this when they call std::get after checking only the kind.
struct Value::Storage {
    std::variant<std::vector<double>, std::string, std::vector<Value>, StructData, NumbersInBlock>
        data;
};

namespace {

// The numbers of a double matrix's storage, wherever they lie.
std::span<double> numbersOf(std::variant<std::vector<double>, std::string, std::vector<Value>,
                                         StructData, NumbersInBlock>& data) {
    // The two forms of a double matrix meet here, so the rest of the code sees a span and need not
    // know which one it has. The caller must already have checked that the kind is Double; any
    // other alternative makes std::get throw.
    if (auto* in = std::get_if<NumbersInBlock>(&data)) return in->numbers;
    return std::get<std::vector<double>>(data);
}

}  // namespace

// Checks nothing: whoever calls it must already have matched the storage to the kind and the
// shape.
Value::Value(ValueKind kind, std::size_t rows, std::size_t cols, std::shared_ptr<Storage> storage)
    : kind_(kind), rows_(rows), cols_(cols), storage_(std::move(storage)) {}

namespace {

// The machine's physical memory in bytes: no single array may need more. Asking the allocator
// for more would, at best, fail slowly after swapping and, under some allocators, abort.
std::size_t physicalMemory() {
    // Asked of the system once, on the first call, and kept for the life of the process.
    static const std::size_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        // When the system does not tell, the limit becomes 2^40 bytes (1 TiB), so that arrays are
        // not refused for want of an answer.
        if (pages <= 0 || pageSize <= 0) return static_cast<std::size_t>(1) << 40;
        return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
    }();
    return bytes;
}

std::size_t checkedProduct(std::size_t rows, std::size_t cols) {
    // Every element takes at least 8 bytes (a double, or a Value in a cell).
    const std::size_t maxElements = physicalMemory() / 8;
    // Dividing the limit avoids a product that could wrap: 2^40 x 2^40 would come out as 0 in 64
    // bits and pass for an empty array. The test for zero columns keeps the division defined, and
    // such an array has no elements whatever its rows.
    if (cols != 0 && rows > maxElements / cols) {
        throw OutOfMemory("Out of memory: an array of " + std::to_string(rows) + "x" +
                          std::to_string(cols) + " elements needs more memory than this "
                          "machine has.");
    }
    return rows * cols;
}

// Allocation failures surface as run-time errors, never as crashes.
template <class F>
auto allocating(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        // A standard container throws length_error, which is not a bad_alloc, when asked for more
        // than its max_size, so both need a handler to become OutOfMemory.
        throw OutOfMemory("Out of memory. The array is too large for this machine.");
    } catch (const std::length_error&) {
        throw OutOfMemory("Out of memory. The array is too large for this machine.");
    }
}

// Blocks of this size or more are asked to be backed by huge pages. They are large enough to
// come from a mapping of their own, never from memory the allocator shares with small objects,
// and large enough that their first touch takes a noticeable time (80 ms at 4 KiB a page).
constexpr std::size_t kHugePageBlock = std::size_t{32} << 20;
// The alignment and length that huge page advice is rounded to, 2 MiB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Gives `advice` for the pages of size `page` (a power of two) that lie wholly within `numbers`.
void advise(std::span<const double> numbers, std::uintptr_t page, int advice) {
    const auto begin = reinterpret_cast<std::uintptr_t>(numbers.data());
    // The start is rounded up and the end down, so a page only partly covered is left out. With
    // 4096-byte pages, 10000 bytes from address 5000 end at 15000; the range becomes 8192 to
    // 12288, a single page.
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + numbers.size_bytes()) & ~(page - 1);
    // A span that covers no whole page can leave `last` at or below `first`, and the unsigned
    // difference would then wrap to a huge length.
    if (last > first) {
        // The result is ignored on purpose of this being advice: a refusal by the system does not
        // reach the caller.
        madvise(reinterpret_cast<void*>(first), last - first, advice);  // NOLINT(performance-no-int-to-ptr)
    }
}

}  // namespace

std::vector<double> reserveNumbers(std::size_t count) {
    // Called for its exception alone. Once it passes, the multiplication of `count` by the size of
    // a double further down cannot overflow.
    checkedProduct(count, 1);
    std::vector<double> numbers;
    allocating([&] {
        numbers.reserve(count);
        return 0;
    });
    // The limit of 32 MiB is reached at 4194304 doubles. The advice has to come after the reserve,
    // when the address is known, and before the first write, since it concerns how untouched pages
    // will be backed. Only the address and length of the span are used; no element exists yet.
    if (count * sizeof(double) >= kHugePageBlock) adviseHugePages({numbers.data(), count});
    return numbers;
}

void adviseHugePages(std::span<const double> numbers) {
    advise(numbers, kHugePage, MADV_HUGEPAGE);
}

void makePages(std::span<double> numbers) {
    advise(numbers, static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
}

void releasePages(std::span<double> numbers) {
    // In private anonymous memory this advice discards what the pages hold, so the inward rounding
    // in `advise` matters here: a page shared with neighbouring numbers at either end keeps its
    // contents.
    advise(numbers, static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), MADV_DONTNEED);
}

Value Value::empty() { return zeros(0, 0); }

Value Value::scalar(double v) { return matrix(1, 1, {v}); }

Value Value::zeros(std::size_t rows, std::size_t cols) {
    const std::size_t n = checkedProduct(rows, cols);
    std::vector<double> numbers = reserveNumbers(n);
    // Stays within the reserved room, so nothing is reallocated and the zeros are the first touch
    // of pages already advised.
    numbers.resize(n, 0.0);
    return matrix(rows, cols, std::move(numbers));
}

Value Value::matrix(std::size_t rows, std::size_t cols, std::vector<double> columnMajor) {
    // The vector is taken over as it is, so its length has to equal rows times columns exactly;
    // later offsets are checked against the shape, not against the vector.
    if (checkedProduct(rows, cols) != columnMajor.size()) {
        throw RuntimeError("Matrix of " + std::to_string(rows) + "x" + std::to_string(cols) +
                           " cannot hold " + std::to_string(columnMajor.size()) + " elements.");
    }
    return allocating([&] {
        return Value(ValueKind::Double, rows, cols,
                     std::make_shared<Storage>(Storage{std::move(columnMajor)}));
    });
}

Value Value::matrixIn(std::size_t rows, std::size_t cols, std::shared_ptr<void> block,
                      std::span<double> columnMajor) {
    // Only the count is checked. The caller has to see to it that the span lies in memory that
    // `block` keeps alive, and that it does not overlap the numbers of another value, since writes
    // go straight into it while this value's storage is unshared.
    if (checkedProduct(rows, cols) != columnMajor.size()) {
        throw RuntimeError("Matrix of " + std::to_string(rows) + "x" + std::to_string(cols) +
                           " cannot hold " + std::to_string(columnMajor.size()) + " elements.");
    }
    return allocating([&] {
        return Value(ValueKind::Double, rows, cols,
                     std::make_shared<Storage>(
                         Storage{NumbersInBlock{std::move(block), columnMajor}}));
    });
}

Value Value::row(std::vector<double> elements) {
    // Read before the move: the order in which arguments are evaluated is not fixed, so taking the
    // size within the call could see an emptied vector.
    const std::size_t n = elements.size();
    return matrix(1, n, std::move(elements));
}

Value Value::column(std::vector<double> elements) {
    const std::size_t n = elements.size();
    return matrix(n, 1, std::move(elements));
}

Value Value::text(std::string_view s) {
    // Without this case an empty text would be 1x0, which operator== tells apart from 0x0.
    if (s.empty()) return charMatrix(0, 0, {});
    return charMatrix(1, s.size(), std::string(s));
}

Value Value::charMatrix(std::size_t rows, std::size_t cols, std::string columnMajor) {
    if (checkedProduct(rows, cols) != columnMajor.size()) {
        throw RuntimeError("Character array of " + std::to_string(rows) + "x" +
                           std::to_string(cols) + " cannot hold " +
                           std::to_string(columnMajor.size()) + " characters.");
    }
    return allocating([&] {
        return Value(ValueKind::Char, rows, cols,
                     std::make_shared<Storage>(Storage{std::move(columnMajor)}));
    });
}

Value Value::cell(std::size_t rows, std::size_t cols) {
    const std::size_t n = checkedProduct(rows, cols);
    // The elements start as copies of a single empty value and share its storage; the first write
    // to one of them gives it storage of its own.
    return allocating([&] {
        return Value(ValueKind::Cell, rows, cols,
                     std::make_shared<Storage>(Storage{std::vector<Value>(n, Value::empty())}));
    });
}

Value Value::cellRow(std::vector<Value> elements) {
    const std::size_t n = elements.size();
    return allocating([&] {
        // No elements give 0x0 here, whereas resizeRow(0) leaves a 1x0 array.
        return Value(ValueKind::Cell, n == 0 ? 0 : 1, n,
                     std::make_shared<Storage>(Storage{std::move(elements)}));
    });
}

Value Value::textCell(const std::vector<std::string>& texts) {
    std::vector<Value> elements;
    elements.reserve(texts.size());
    for (const auto& t : texts) elements.push_back(Value::text(t));
    return cellRow(std::move(elements));
}

Value Value::structArray(std::vector<std::string> fieldNames, std::size_t rows, std::size_t cols) {
    const std::size_t n = checkedProduct(rows, cols);
    // Taken before the names are moved away. An array without names has no field values, yet keeps
    // its rows and columns.
    const std::size_t nf = fieldNames.size();
    return allocating([&] {
        StructData s{std::move(fieldNames), std::vector<Value>(n * nf, Value::empty())};
        return Value(ValueKind::Struct, rows, cols, std::make_shared<Storage>(Storage{std::move(s)}));
    });
}

const char* Value::className() const {
    switch (kind_) {
        case ValueKind::Undefined: return "undefined";
        case ValueKind::Double: return "double";
        case ValueKind::Char: return "char";
        case ValueKind::Cell: return "cell";
        case ValueKind::Struct: return "struct";
    }
    return "undefined";
}

// Must not be called on an undefined value, whose pointer is null; callers check the kind first.
const Value::Storage& Value::storage() const { return *storage_; }

Value::Storage& Value::writable() {
    if (storage_.use_count() > 1) {
        // The pointer is replaced only once the copy is complete, so running out of memory leaves
        // the value as it was, still sharing its storage.
        storage_ = allocating([&] {
            // Doubles need a copy of their own kind: copying the storage of numbers in a block
            // would duplicate only the view, and both values would go on writing the same memory.
            // The copy always ends in a vector, no longer tied to the block, and goes through
            // reserveNumbers so that a large one gets huge pages.
            if (kind_ == ValueKind::Double) {
                const std::span<const double> numbers = numbersOf(storage_->data);
                std::vector<double> copy = reserveNumbers(numbers.size());
                copy.assign(numbers.begin(), numbers.end());
                return std::make_shared<Storage>(Storage{std::move(copy)});
            }
            // For cells and structs this copy is shallow: the nested values still share their
            // storage with the original and are cloned one by one when they are written.
            return std::make_shared<Storage>(*storage_);
        });
    }
    return *storage_;
}

void Value::requireKind(ValueKind k, std::string_view operation) const {
    if (kind_ == k) return;
    // An undefined value gets a message of its own, since no conversion of class is at issue.
    if (kind_ == ValueKind::Undefined) {
        throw RuntimeError(std::string(operation) + ": the value is undefined.");
    }
    const char* wanted = k == ValueKind::Double ? "double"
                         : k == ValueKind::Char ? "char"
                         : k == ValueKind::Cell ? "cell"
                                                : "struct";
    throw RuntimeError(std::string(operation) + " requires a " + wanted + " array, not a " +
                       className() + " array.");
}

std::size_t Value::checkedLinear(std::size_t k) const {
    // Zero is rejected before the subtraction, which would otherwise wrap.
    if (k < 1 || k > numel()) throw RuntimeError(indexMessage(k, numel()));
    return k - 1;
}

std::size_t Value::checkedLinear(std::size_t r, std::size_t c) const {
    // Each subscript is checked against its own dimension, because a bad pair can still land
    // inside the array: (4,1) of a 3x4 array would give offset 3, which is element (1,2).
    if (r < 1 || r > rows_ || c < 1 || c > cols_) {
        throw RuntimeError("Index exceeds matrix dimensions: (" + std::to_string(r) + "," +
                           std::to_string(c) + ") of a " + std::to_string(rows_) + "x" +
                           std::to_string(cols_) + " array.");
    }
    // Column-major offset: (2,3) of a 3x4 array is (3 - 1) * 3 + (2 - 1) = 7.
    return (c - 1) * rows_ + (r - 1);
}

// --- doubles ------------------------------------------------------------------------------------

std::span<const double> Value::numbers() const {
    requireKind(ValueKind::Double, "Numeric access");
    return numbersOf(storage_->data);
}

std::span<double> Value::mutableNumbers() {
    requireKind(ValueKind::Double, "Numeric access");
    // The span refers to the storage as it is now. A copy of the value made afterwards shares that
    // storage, so writing on through an old span would change the copy too; ask for the span again
    // after copying.
    return numbersOf(writable().data);
}

double Value::number(std::size_t k) const { return numbers()[checkedLinear(k)]; }

double Value::number(std::size_t r, std::size_t c) const { return numbers()[checkedLinear(r, c)]; }

void Value::setNumber(std::size_t k, double v) {
    // mutableNumbers checks the kind as well; this earlier check makes the message speak of an
    // assignment.
    requireKind(ValueKind::Double, "Numeric assignment");
    mutableNumbers()[checkedLinear(k)] = v;
}

void Value::setNumber(std::size_t r, std::size_t c, double v) {
    requireKind(ValueKind::Double, "Numeric assignment");
    mutableNumbers()[checkedLinear(r, c)] = v;
}

double Value::scalarValue(std::string_view what) const {
    // The kind is tested as well as the count, so a single character or a 1x1 cell is refused.
    if (kind_ != ValueKind::Double || numel() != 1) {
        throw RuntimeError(std::string(what) + " must be a single number, not a " +
                           describeShape(*this) + " array.");
    }
    return numbers()[0];
}

// --- chars --------------------------------------------------------------------------------------

std::string Value::text() const {
    // Comes before the check of the kind, so that [] and an undefined value read as empty text
    // instead of failing.
    if (isEmpty()) return {};
    requireKind(ValueKind::Char, "Text access");
    // Only in a single row does column-major order match reading order; with more rows the stored
    // characters of the rows are interleaved.
    if (rows_ != 1) {
        throw RuntimeError("Text access requires a character row, not a " + describeShape(*this) +
                           " array.");
    }
    return std::get<std::string>(storage().data);
}

std::span<const char> Value::chars() const {
    requireKind(ValueKind::Char, "Character access");
    return std::get<std::string>(storage().data);
}

// --- cells --------------------------------------------------------------------------------------

const Value& Value::cellAt(std::size_t k) const {
    requireKind(ValueKind::Cell, "Cell indexing");
    // The reference points into the storage, so it must not be used after this array is resized or
    // the storage is released.
    return std::get<std::vector<Value>>(storage().data)[checkedLinear(k)];
}

const Value& Value::cellAt(std::size_t r, std::size_t c) const {
    requireKind(ValueKind::Cell, "Cell indexing");
    return std::get<std::vector<Value>>(storage().data)[checkedLinear(r, c)];
}

void Value::setCell(std::size_t k, Value v) {
    requireKind(ValueKind::Cell, "Cell assignment");
    // The index is checked before writable(), so a bad one costs no clone.
    const std::size_t i = checkedLinear(k);
    // Taking `v` by value lets a cell array be stored in itself: the argument shares the storage,
    // which forces a clone, and the element then holds the former contents rather than a cycle.
    std::get<std::vector<Value>>(writable().data)[i] = std::move(v);
}

std::span<const Value> Value::cells() const {
    requireKind(ValueKind::Cell, "Cell access");
    return std::get<std::vector<Value>>(storage().data);
}

std::vector<std::string> Value::texts() const {
    std::vector<std::string> out;
    // Any empty array gives an empty list, whatever its class; only one with elements has to be a
    // cell.
    if (isEmpty()) return out;
    for (const Value& v : cells()) out.push_back(v.text());
    return out;
}

// --- structs ------------------------------------------------------------------------------------

const std::vector<std::string>& Value::fieldNames() const {
    requireKind(ValueKind::Struct, "Field access");
    return std::get<StructData>(storage().data).fieldNames;
}

bool Value::hasField(std::string_view name) const {
    // Other classes and undefined values answer false instead of raising the error that fieldNames
    // would.
    if (kind_ != ValueKind::Struct) return false;
    const auto& names = fieldNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {
std::size_t fieldIndex(const std::vector<std::string>& names, std::string_view name) {
    // Names are compared exactly, and the first match counts if a name occurs twice.
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
        throw RuntimeError("Reference to non-existent field '" + std::string(name) + "'.");
    }
    return static_cast<std::size_t>(it - names.begin());
}
}  // namespace

const Value& Value::field(std::size_t k, std::string_view name) const {
    requireKind(ValueKind::Struct, "Field access");
    const auto& s = std::get<StructData>(storage().data);
    const std::size_t e = checkedLinear(k);
    // With three names, the third field of element 2 lies at 1 * 3 + 2 = 5.
    return s.fields[e * s.fieldNames.size() + fieldIndex(s.fieldNames, name)];
}

void Value::setField(std::size_t k, std::string_view name, Value v) {
    requireKind(ValueKind::Struct, "Field assignment");
    const std::size_t e = checkedLinear(k);
    // Both offsets are found before the storage is cloned, so a wrong index or name leaves the
    // value untouched. They stay valid afterwards because the clone has the same names in the same
    // order.
    const std::size_t f = fieldIndex(fieldNames(), name);
    auto& s = std::get<StructData>(writable().data);
    s.fields[e * s.fieldNames.size() + f] = std::move(v);
}

std::span<const Value> Value::fieldsOf(std::size_t k) const {
    requireKind(ValueKind::Struct, "Field access");
    const auto& s = std::get<StructData>(storage().data);
    const std::size_t e = checkedLinear(k);
    const std::size_t nf = s.fieldNames.size();
    // Without any names this is an empty span, not an error.
    return std::span<const Value>(s.fields).subspan(e * nf, nf);
}

void Value::resizeRow(std::size_t n) {
    if (kind_ == ValueKind::Cell) {
        // Elements are kept in column-major order: a 2x3 cell cut to 4 keeps (1,1), (2,1), (1,2)
        // and (2,2).
        auto& cells = std::get<std::vector<Value>>(writable().data);
        allocating([&] {
            cells.resize(n, Value::empty());
            return 0;
        });
    } else if (kind_ == ValueKind::Struct) {
        auto& s = std::get<StructData>(writable().data);
        const std::size_t nf = s.fieldNames.size();
        // Guards the product used for the resize below, which could otherwise wrap to a small
        // number of fields.
        checkedProduct(n, nf);
        allocating([&] {
            s.fields.resize(n * nf, Value::empty());
            return 0;
        });
    } else {
        throw RuntimeError(std::string("Only cell and struct arrays can be resized as rows, not a ") +
                           className() + " array.");
    }
    // The shape changes only after the elements have been resized, so a failed allocation does not
    // leave a shape that promises more than the storage holds.
    rows_ = 1;  // a row of no elements is 1x0
    cols_ = n;
}

bool operator==(const Value& a, const Value& b) {
    if (a.kind_ != b.kind_ || a.rows_ != b.rows_ || a.cols_ != b.cols_) return false;
    // Undefined values have no storage to compare, so they are settled here by their kind.
    if (a.kind_ == ValueKind::Undefined) return true;
    if (a.storage_ == b.storage_) {
        // Same storage: equal unless NaN is present.
        if (a.kind_ != ValueKind::Double) return true;
    }
    switch (a.kind_) {
        case ValueKind::Double: {
            const auto x = a.numbers();
            const auto y = b.numbers();
            // Needs no end for `y`, since equal shapes mean equal lengths. Going through numbers()
            // lets a matrix with its own vector equal one whose numbers lie in a block.
            return std::equal(x.begin(), x.end(), y.begin());
        }
        case ValueKind::Char:
            return std::get<std::string>(a.storage().data) == std::get<std::string>(b.storage().data);
        case ValueKind::Cell: {
            const auto x = a.cells();
            const auto y = b.cells();
            // Compares the elements with this same operator, so nested arrays are followed to any
            // depth.
            return std::equal(x.begin(), x.end(), y.begin());
        }
        case ValueKind::Struct: {
            const auto& x = std::get<StructData>(a.storage().data);
            const auto& y = std::get<StructData>(b.storage().data);
            // The order of the names counts: the same fields in another order make the arrays
            // unequal.
            return x.fieldNames == y.fieldNames && x.fields == y.fields;
        }
        case ValueKind::Undefined: return true;
    }
    return false;
}

std::string describeShape(const Value& v) {
    // Reads no storage, so it also works for an undefined value, which gives "0x0 undefined".
    return std::to_string(v.rows()) + "x" + std::to_string(v.cols()) + " " + v.className();
}

}  // namespace qm

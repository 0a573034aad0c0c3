// The array value of the run-time: a dynamically typed two-dimensional array.
//
// A Value is undefined, a double matrix, a character array, a cell array or a struct array
// (with ordered field names). Elements are stored column-major, as MAT-files store them.
// Values have value semantics over shared storage: copying a Value copies a pointer, and the
// storage is cloned only when a shared Value is written (copy-on-write). Copying the main
// window state therefore never copies the stored results.
//
// Subscripts in this interface are 1-based, as the system speaks of them; an index out of range,
// an element of the wrong class or a shape mismatch is a RuntimeError, never undefined behaviour.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Every failure of the run-time and of the program's commands.
class RuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Memory ran out: the machine, or the limits of the process, cannot give what an operation
// asks. It says nothing about a text, so what reads texts (str2num) never takes it for one.
class OutOfMemory : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

enum class ValueKind { Undefined, Double, Char, Cell, Struct };

class Value {
public:
    // Undefined: the state of a variable before its first assignment.
    Value() = default;

    // --- construction ---------------------------------------------------------------------
    static Value empty();  // [] : 0x0 double
    static Value scalar(double v);
    static Value zeros(std::size_t rows, std::size_t cols);
    static Value matrix(std::size_t rows, std::size_t cols, std::vector<double> columnMajor);
    // A matrix whose column-major numbers lie in a block that `block` keeps alive, beside the
    // numbers of other values (results taken in one piece): the value keeps the block as long as
    // it lives, and is written in place, or as a copy of its own once it is shared.
    static Value matrixIn(std::size_t rows, std::size_t cols, std::shared_ptr<void> block,
                          std::span<double> columnMajor);
    static Value row(std::vector<double> elements);  // 1xN; an empty vector gives 1x0
    static Value column(std::vector<double> elements);
    // A character row; the empty text is a 0x0 character array, as '' is.
    static Value text(std::string_view s);
    static Value charMatrix(std::size_t rows, std::size_t cols, std::string columnMajor);
    static Value cell(std::size_t rows, std::size_t cols);  // every element []
    static Value cellRow(std::vector<Value> elements);       // 1xN; empty vector gives 0x0
    static Value textCell(const std::vector<std::string>& texts);  // cell row of texts
    // A struct array whose every field of every element is [].
    static Value structArray(std::vector<std::string> fieldNames, std::size_t rows,
                             std::size_t cols);

    // --- shape and class --------------------------------------------------------------------
    ValueKind kind() const { return kind_; }
    bool isUndefined() const { return kind_ == ValueKind::Undefined; }
    bool isDouble() const { return kind_ == ValueKind::Double; }
    bool isChar() const { return kind_ == ValueKind::Char; }
    bool isCell() const { return kind_ == ValueKind::Cell; }
    bool isStruct() const { return kind_ == ValueKind::Struct; }
    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t numel() const { return rows_ * cols_; }
    bool isEmpty() const { return numel() == 0; }  // an undefined value is empty too
    bool isScalar() const { return numel() == 1; }
    bool isRowOrEmpty() const { return rows_ <= 1 || numel() == 0; }
    const char* className() const;  // "double", "char", "cell", "struct", "undefined"

    // --- double matrices --------------------------------------------------------------------
    std::span<const double> numbers() const;  // column-major; RuntimeError unless double
    std::span<double> mutableNumbers();       // clones shared storage first
    double number(std::size_t k) const;                  // linear, 1-based
    double number(std::size_t r, std::size_t c) const;   // 1-based
    void setNumber(std::size_t k, double v);
    void setNumber(std::size_t r, std::size_t c, double v);
    // The single number of a 1x1 double; RuntimeError for anything else.
    double scalarValue(std::string_view what = "value") const;

    // --- character arrays ---------------------------------------------------------------------
    // The text of a character row (or of an empty array of any class, which gives "").
    // RuntimeError for other classes and for character arrays of more than one row.
    std::string text() const;
    std::span<const char> chars() const;  // column-major

    // --- cell arrays ----------------------------------------------------------------------------
    const Value& cellAt(std::size_t k) const;  // linear, 1-based
    const Value& cellAt(std::size_t r, std::size_t c) const;
    void setCell(std::size_t k, Value v);  // within the current size
    std::span<const Value> cells() const;
    std::vector<std::string> texts() const;  // every element's text(), for cells of texts

    // --- struct arrays --------------------------------------------------------------------------
    const std::vector<std::string>& fieldNames() const;
    bool hasField(std::string_view name) const;
    const Value& field(std::size_t k, std::string_view name) const;  // element k, 1-based
    void setField(std::size_t k, std::string_view name, Value v);    // the field must exist
    // The fields of element k in field order (element k occupies one row of this span).
    std::span<const Value> fieldsOf(std::size_t k) const;

    // --- resizing of rows of cells and structs (population records, menu entries) --------------
    // Makes a cell or struct array a 1xN row: keeps the first elements, drops the rest, and
    // fills new elements with [] (cells) or records whose fields are all [] (structs).
    void resizeRow(std::size_t n);

    // True when both are the same class and shape and hold equal elements (NaN unequal).
    friend bool operator==(const Value& a, const Value& b);

    // Identity of the shared storage; used by tests to prove that copies share it.
    const void* storageId() const { return storage_.get(); }

private:
    struct Storage;
    Value(ValueKind kind, std::size_t rows, std::size_t cols, std::shared_ptr<Storage> storage);
    Storage& writable();
    const Storage& storage() const;
    void requireKind(ValueKind k, std::string_view operation) const;
    std::size_t checkedLinear(std::size_t k) const;
    std::size_t checkedLinear(std::size_t r, std::size_t c) const;

    ValueKind kind_ = ValueKind::Undefined;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::shared_ptr<Storage> storage_;
};

// "1x4 cell", "0x0 double", ... for messages.
std::string describeShape(const Value& v);

// An empty vector with room for `count` doubles, the storage that Value::matrix takes over:
// fill it with resize, assign or push_back. Most of the time of making a large array is the
// first touch of its fresh memory, page by page, so the room of a large array is asked of the
// system in huge pages where it offers them on request (a 1 GiB array is then touched in 0.3 to
// 1.4 s on this kind of machine instead of 2.6 s). RuntimeError when the memory is refused.
std::vector<double> reserveNumbers(std::size_t count);

// Hints for the memory of a block of numbers; where the system cannot follow them, nothing
// changes but the time.
// Asks for the whole 2 MiB stretches within `numbers` to be backed by huge pages when they are
// first touched: for a block of a few megabytes or more that is about to be filled whole.
void adviseHugePages(std::span<const double> numbers);
// Makes the pages that lie wholly within `numbers` exist now (as a first write would, leaving
// what they hold unchanged), so that a hot path that writes them first does not stop at every
// page; tasks may do so side by side on parts of one block.
void makePages(std::span<double> numbers);
// Gives the pages that lie wholly within `numbers` back to the system: room that a block keeps
// but will not use. They read as zeros if they are used again.
void releasePages(std::span<double> numbers);

}  // namespace qm

/*
 * Checks values from dialogs and callers before they are used as cell subscripts, file names or
 * keywords; the first two throw a RuntimeError on a bad value, while the keyword test just answers
 * false.
 */
#include "datafiles/reads.h"

#include <cmath>
#include <ostream>
#include <string>

namespace qm::datafiles {

const Value& cellElement(const Value& c, const Value& index) {
    if (!c.isCell()) {
        throw RuntimeError("Cell contents reference from a non-cell array object.");
    }
    if (!index.isDouble() || index.numel() != 1) {
        throw RuntimeError("Subscript indices must be one real positive whole number; the index "
                           "is a " + describeShape(index) + " array.");
    }
    const double k = index.number(1);
    // Written as a negation so that NaN fails too; 2.5 fails because its floor is 2, while
    // infinity equals its own floor and is left to the bound check below.
    if (!(k >= 1) || k != std::floor(k)) {
        throw RuntimeError("Subscript indices must either be real positive integers or "
                           "logicals.");
    }
    // Compared as doubles, before the cast, since converting an out-of-range double to an integer
    // is undefined.
    if (k > static_cast<double>(c.numel())) {
        throw RuntimeError("Index exceeds matrix dimensions: the cell has " +
                           std::to_string(c.numel()) + " elements.");
    }
    return c.cellAt(static_cast<std::size_t>(k));
}

const Value& cellElement(const Value& c, std::size_t index) {
    // An index of 0 is rejected by the shared checks.
    return cellElement(c, Value::scalar(static_cast<double>(index)));
}

std::filesystem::path dataFilePath(const Value& file, Access access) {
    const char* verb = access == Access::Read ? "read" : "write";
    // Zero rows pass, so an empty character array is not refused here.
    if (!file.isChar() || file.rows() > 1) {
        throw RuntimeError(std::string("Unable to ") + verb + " file: the file name must be a "
                           "text, not a " + describeShape(file) + " array.");
    }
    const std::string name = file.text();
    if (name.find('\0') != std::string::npos) {
        throw RuntimeError(std::string("Unable to ") + verb + " file '" + name +
                           "': the name holds a NUL character.");
    }
    return std::filesystem::path(name);
}

bool isText(const Value& v, std::string_view text) {
    if (!v.isChar() || v.rows() > 1) return false;
    return v.text() == text;
}

}  // namespace qm::datafiles

// Level 5 MAT-files written by us: the whole file is laid out before its first byte is written,
// every write is checked, and the file is then read back and compared with what was meant, so
// that a save knows its new file holds exactly its variables before it replaces anything.
//
// The form is the one loading and other readers expect of an uncompressed file: double matrices
// (miDOUBLE), characters one per element (text of ASCII alone as its bytes, miUTF8; any other
// text as UTF-16 code units, miUTF16, counted in units), cells, and struct arrays with their
// fields in order; names of up to four bytes in the small element form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/value.h"

namespace qm::matfile {

class Level5Image {
public:
    // The file of `variables`, in this order. RuntimeError naming the variable for a value that
    // cannot be written (undefined, nested too deeply, too large for the format) and for a name
    // that is empty or holds a zero byte. The numbers are written from where the values keep
    // them, so the values must outlive the image.
    explicit Level5Image(const std::vector<std::pair<std::string, Value>>& variables);

    std::uint64_t size() const { return size_; }

    // Writes the file at the start of `fd`. RuntimeError with the reason when a write fails.
    void writeTo(int fd) const;

    // Reads `fd` back a part at a time and compares it with the file: RuntimeError unless it
    // holds exactly that.
    void check(int fd) const;

private:
    struct Piece {
        const char* external;  // null: `at` and `size` are in arena_
        std::size_t at;
        std::size_t size;
    };

    void forEachSpan(const std::function<void(const char*, std::size_t)>& see) const;

    void header();
    void matrix(const Value& v, const std::string& name, const std::string& where, int depth);
    void contents(const Value& v, const std::string& where, int depth);
    void name(const std::string& text);
    void structFields(const Value& v, const std::string& where, int depth);

    void word(std::uint32_t w);
    void bytes(const char* data, std::size_t n);
    void padTo8();
    void borrowed(const char* data, std::size_t n);

    std::string arena_;  // tags, flags, dimensions, names, texts
    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
};

}  // namespace qm::matfile

#include "runtime/matfile/writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

#include "runtime/matfile/chartext.h"
#include "runtime/matfile/checked_io.h"
#include "runtime/matfile/format.h"
#include "runtime/matfile/level5.h"

namespace qm::matfile {

namespace {

using namespace level5;  // the format's numbers

// Every size in the format is a 32-bit word.
constexpr std::uint64_t kMaxElementBytes = std::numeric_limits<std::uint32_t>::max();

// Writes and reads go in parts of this size; larger runs of numbers are written straight from
// the values.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// The characters of a character array as its data element stores them.
struct StoredText {
    std::uint32_t type = miUTF8;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::string bytes;
};

// Text of ASCII alone is stored as its bytes (miUTF8), one byte a character for every reader.
// Any other text is stored as UTF-16 code units (miUTF16) in this machine's byte order, which
// the file's mark declares, and its dimensions count units: a reader that takes as many
// elements of the stored width as the dimensions say reads the whole text, where UTF-8 would
// take more bytes than it has characters. A character beyond the Basic Multilingual Plane
// takes two units, a surrogate pair.
StoredText stored(const Value& chars) {
    const std::span<const char> bytes = chars.chars();
    if (isAscii(bytes)) {
        return {miUTF8, chars.rows(), chars.cols(), std::string(bytes.begin(), bytes.end())};
    }
    const CharElements units = toUtf16Elements(chars);
    StoredText text{miUTF16, units.rows, units.cols, {}};
    text.bytes.resize(2 * units.columnMajor.size());
    for (std::size_t i = 0; i < units.columnMajor.size(); ++i) {
        const auto unit = static_cast<std::uint16_t>(units.columnMajor[i]);
        std::memcpy(text.bytes.data() + 2 * i, &unit, 2);
    }
    return text;
}

}  // namespace

Level5Image::Level5Image(const std::vector<std::pair<std::string, Value>>& variables) {
    header();
    for (const auto& [name, value] : variables) {
        if (name.empty() || name.find('\0') != std::string::npos) {
            throw RuntimeError("a variable has no valid name");
        }
        matrix(value, name, "variable '" + name + "'", 0);
    }
}

void Level5Image::header() {
    std::string text = "MATLAB 5.0 MAT-file, written by quillmere";
    text.resize(kHeaderTextSize, ' ');
    bytes(text.data(), text.size());
    const char noSubsystemData[8] = {};
    bytes(noSubsystemData, sizeof noSubsystemData);
    // Version 0x0100, then the mark that tells readers the byte order: "IM" read as one 16-bit
    // word of ours is 'M' 'I'.
    const std::uint16_t version = 0x0100;
    const std::uint16_t mark = 'M' << 8 | 'I';
    bytes(reinterpret_cast<const char*>(&version), 2);
    bytes(reinterpret_cast<const char*>(&mark), 2);
}

void Level5Image::matrix(const Value& v, const std::string& name, const std::string& where,
                         int depth) {
    if (depth > level5::kMaxNesting) {
        throw RuntimeError(where + " nests cells and structs more than " +
                           std::to_string(level5::kMaxNesting) + " levels deep");
    }
    word(miMATRIX);
    const std::size_t sizeAt = arena_.size();
    word(0);  // the size, once the contents are laid out
    const std::uint64_t start = size_;

    std::uint32_t arrayClass = mxDOUBLE;
    std::uint64_t rows = v.rows();
    std::uint64_t cols = v.cols();
    StoredText text;
    switch (v.kind()) {
        case ValueKind::Undefined: throw RuntimeError(where + " is undefined");
        case ValueKind::Double: break;
        case ValueKind::Char:
            arrayClass = mxCHAR;
            text = stored(v);
            rows = text.rows;
            cols = text.cols;
            break;
        case ValueKind::Cell: arrayClass = mxCELL; break;
        case ValueKind::Struct: arrayClass = mxSTRUCT; break;
    }
    if (rows > kMaxElementBytes || cols > kMaxElementBytes) {
        throw RuntimeError(where + " is too large");
    }
    word(miUINT32), word(8), word(arrayClass), word(0);
    word(miINT32), word(8), word(static_cast<std::uint32_t>(rows)),
        word(static_cast<std::uint32_t>(cols));
    this->name(name);
    if (v.kind() == ValueKind::Char) {
        if (text.bytes.size() > kMaxElementBytes) throw RuntimeError(where + " is too large");
        word(text.type), word(static_cast<std::uint32_t>(text.bytes.size()));
        bytes(text.bytes.data(), text.bytes.size());
        padTo8();
    } else {
        contents(v, where, depth);
    }

    const std::uint64_t size = size_ - start;
    if (size > kMaxElementBytes) throw RuntimeError(where + " is too large");
    const auto word32 = static_cast<std::uint32_t>(size);
    std::memcpy(arena_.data() + sizeAt, &word32, 4);
}

void Level5Image::contents(const Value& v, const std::string& where, int depth) {
    switch (v.kind()) {
        case ValueKind::Double: {
            const std::span<const double> numbers =
                v.isEmpty() ? std::span<const double>() : v.numbers();
            if (numbers.size() > kMaxElementBytes / 8) throw RuntimeError(where + " is too large");
            word(miDOUBLE), word(static_cast<std::uint32_t>(numbers.size() * 8));
            borrowed(reinterpret_cast<const char*>(numbers.data()), numbers.size() * 8);
            return;
        }
        case ValueKind::Cell:
            for (const Value& element : v.cells()) matrix(element, "", where, depth + 1);
            return;
        case ValueKind::Struct: structFields(v, where, depth); return;
        default: return;
    }
}

void Level5Image::structFields(const Value& v, const std::string& where, int depth) {
    const std::vector<std::string>& fields = v.fieldNames();
    if (fields.empty() && v.numel() > level5::kMaxFieldlessRecords) {
        throw RuntimeError(where + " has " + std::to_string(v.numel()) +
                           " records without fields, more than a file may hold");
    }
    // Each name in a slot of one length: the longest name and its terminating zero, in whole
    // words of 8 bytes.
    std::size_t longest = 0;
    for (const std::string& f : fields) longest = std::max(longest, f.size());
    const std::size_t slot = fields.empty() ? 1 : (longest + 1 + 7) / 8 * 8;
    if (slot > kMaxElementBytes || fields.size() * slot > kMaxElementBytes) {
        throw RuntimeError(where + " is too large");
    }
    word(4 << 16 | miINT32), word(static_cast<std::uint32_t>(slot));
    word(miINT8), word(static_cast<std::uint32_t>(fields.size() * slot));
    for (const std::string& f : fields) {
        std::string named = f;
        named.resize(slot, '\0');
        bytes(named.data(), named.size());
    }
    for (std::size_t k = 0; k < v.numel() && !fields.empty(); ++k) {
        for (const Value& field : v.fieldsOf(k + 1)) matrix(field, "", where, depth + 1);
    }
}

// Names of up to four bytes take the small form, in the tag's own word; the nameless elements
// of cells and structs an empty element.
void Level5Image::name(const std::string& text) {
    if (!text.empty() && text.size() <= 4) {
        word(static_cast<std::uint32_t>(text.size()) << 16 | miINT8);
        char small[4] = {};
        std::memcpy(small, text.data(), text.size());
        bytes(small, 4);
        return;
    }
    word(miINT8), word(static_cast<std::uint32_t>(text.size()));
    bytes(text.data(), text.size());
    padTo8();
}

void Level5Image::word(std::uint32_t w) { bytes(reinterpret_cast<const char*>(&w), 4); }

void Level5Image::bytes(const char* data, std::size_t n) {
    if (n == 0) return;
    if (!pieces_.empty() && pieces_.back().external == nullptr) {
        pieces_.back().size += n;
    } else {
        pieces_.push_back({nullptr, arena_.size(), n});
    }
    arena_.append(data, n);
    size_ += n;
}

void Level5Image::padTo8() {
    const char zeros[8] = {};
    bytes(zeros, (8 - size_ % 8) % 8);
}

void Level5Image::borrowed(const char* data, std::size_t n) {
    if (n == 0) return;
    pieces_.push_back({data, 0, n});
    size_ += n;
}

void Level5Image::forEachSpan(const std::function<void(const char*, std::size_t)>& see) const {
    for (const Piece& p : pieces_) {
        see(p.external != nullptr ? p.external : arena_.data() + p.at, p.size);
    }
}

void Level5Image::writeTo(int fd) const {
    std::vector<char> buffer;
    buffer.reserve(kChunk);
    std::uint64_t offset = 0;
    const auto flush = [&] {
        writeAt(fd, buffer.data(), buffer.size(), offset);
        offset += buffer.size();
        buffer.clear();
    };
    forEachSpan([&](const char* data, std::size_t n) {
        if (n >= kChunk / 4) {
            flush();
            writeAt(fd, data, n, offset);
            offset += n;
            return;
        }
        if (buffer.size() + n > kChunk) flush();
        buffer.insert(buffer.end(), data, data + n);
    });
    flush();
}

void Level5Image::check(int fd) const {
    const auto differs = [] { throw RuntimeError("the written file did not read back as written"); };
    std::vector<char> buffer(kChunk);
    std::uint64_t at = 0;  // where buffer[0] lies in the file
    std::size_t filled = 0;
    std::size_t used = 0;
    forEachSpan([&](const char* data, std::size_t n) {
        while (n > 0) {
            if (used == filled) {
                at += filled;
                filled = readAt(fd, buffer.data(), buffer.size(), at);
                used = 0;
                if (filled == 0) differs();
            }
            const std::size_t k = std::min(n, filled - used);
            if (std::memcmp(buffer.data() + used, data, k) != 0) differs();
            used += k;
            data += k;
            n -= k;
        }
    });
    char beyond = 0;
    if (used != filled || readAt(fd, &beyond, 1, at + filled) != 0) differs();
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno);
    if (static_cast<std::uint64_t>(st.st_size) != size_) differs();
}

}  // namespace qm::matfile

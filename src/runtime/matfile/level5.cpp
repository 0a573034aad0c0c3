#include "runtime/matfile/level5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>

#include "runtime/matfile/chartext.h"
#include "runtime/matfile/checked_io.h"
#include "runtime/matfile/format.h"
#include "runtime/matfile/sources.h"

// The layout read here, in brief (all sizes in bytes):
//   file      -> header(128) { element }
//   element   -> tag(8) payload, payload padded to a multiple of 8; a "small" tag carries up to
//                4 bytes of payload inside itself
//   miMATRIX  -> flags(miUINT32, 8) dims(miINT32, 4 * rank) name(miINT8)
//                { real part | characters | cells | field-name length, field names, fields }
//   miCOMPRESSED -> zlib stream of exactly one miMATRIX element
namespace qm::matfile::level5 {

// Numbers are stored in the writer's byte order; a file of the other order is swapped word by
// word, so this machine's own order must be the one that needs no swapping of a file written
// here.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr std::uint32_t kComplexFlag = 0x0800;
// The longest name of an array that is read (MATLAB writes at most 63 characters, other tools
// thousands); an array whose name element is longer is damaged.
constexpr std::size_t kMaxNameBytes = std::size_t{1} << 16;
constexpr std::size_t kMaxFieldNameBytes = 1 << 20;
constexpr std::size_t kMaxRank = 32;
// The most bytes skipped where they say nothing: those a nested array holds after its parts
// (a writer's padding), and the flags and dimensions before a variable's name when only its name
// is wanted (tens of bytes). In a compressed element skipping means inflating: beyond this many
// an array is damaged, so that no compressed element is inflated past the parts of the arrays
// it holds, or to find a name.
constexpr std::uint64_t kMaxSkippedBytes = 4096;
// Numbers are read a chunk at a time: fresh memory is first touched by the chunk that fills it.
constexpr std::size_t kNumberChunk = std::size_t{1} << 17;  // doubles: 1 MiB

// What one array costs beyond its elements: its Value in the array around it, and its shared
// storage (about 140 bytes measured).
constexpr std::uint64_t kArrayCost = 160;

// A class the run-time does not hold, met inside the variable being read.
struct Refusal {
    std::string reason;
};

std::uint64_t padded(std::uint64_t n) { return (n + 7) / 8 * 8; }

struct Tag {
    std::uint32_t type = 0;
    std::uint32_t bytes = 0;
    bool small = false;
    std::array<unsigned char, 4> inlineData{};
    std::uint64_t padding = 0;  // bytes after the payload up to the next element
};

// Whether a screen sees an array: as the variable or an element reached through cells (whose
// own elements it sees too), as a field of a record of a struct so reached (and nothing beneath
// it), or not at all.
enum class Seen { Not, ThroughCells, AsField };

// What the reads of one file share across its variables.
struct Budget {
    const Screen* screen = nullptr;
    const Memory* memory = nullptr;  // what the load may take in all
    std::uint64_t elements = 0;      // cells and struct fields met so far
    std::uint64_t made = 0;          // the memory the arrays met so far take
    std::uint64_t madeWhenAsked = 0;
    std::optional<std::uint64_t> allowed;  // the answer of `memory`, once asked

    // Counts memory the load is about to keep, and memory it takes for a while besides (the
    // bytes of a text as stored while they are decoded); running out is refused before either
    // is taken. The system's answer already holds what was taken before it was asked. (At most
    // 2^36 bytes an array, and a bounded number of arrays: the sums cannot wrap.)
    void take(std::uint64_t kept, std::uint64_t meanwhile = 0) {
        made += kept;
        const std::uint64_t peak = made + meanwhile;
        if (peak <= kMemoryAskedAbove || memory == nullptr || !*memory) return;
        if (!allowed) {
            allowed = (*memory)();
            madeWhenAsked = made - kept;
        }
        if (peak - madeWhenAsked > *allowed) throw std::bad_alloc();
    }
};

// The flags, dimensions and name of an array.
struct Head {
    std::uint32_t flags = 0;
    std::array<std::uint64_t, kMaxRank> dims{};
    std::size_t rank = 0;
    std::uint64_t numel = 1;
    std::uint32_t arrayClass() const { return flags & 0xff; }
    bool twoDimensional() const {
        return std::all_of(dims.begin() + 2, dims.begin() + static_cast<std::ptrdiff_t>(rank),
                           [](std::uint64_t d) { return d == 1; });
    }
    std::string shape() const {
        std::string s;
        for (std::size_t k = 0; k < rank; ++k) {
            if (k > 0) s += 'x';
            s += std::to_string(dims[k]);
        }
        return s;
    }
};

std::string_view classOutline(std::uint32_t arrayClass) {
    switch (arrayClass) {
        case mxCELL: return "cell";
        case mxSTRUCT: return "struct";
        case mxCHAR: return "char";
        default: return arrayClass >= mxDOUBLE && arrayClass <= mxUINT64 ? "double" : "other";
    }
}

std::size_t elementSize(std::uint32_t type) {
    switch (type) {
        case miINT8:
        case miUINT8: return 1;
        case miINT16:
        case miUINT16: return 2;
        case miINT32:
        case miUINT32:
        case miSINGLE: return 4;
        case miDOUBLE:
        case miINT64:
        case miUINT64: return 8;
        default: return 0;
    }
}

// The stored numbers of `type` (elementSize(type) bytes each, in the file's order) as doubles.
template <class T>
void appendAs(const unsigned char* raw, std::size_t count, bool swap, std::vector<double>& out) {
    for (std::size_t i = 0; i < count; ++i) {
        std::array<unsigned char, sizeof(T)> bytes;
        std::memcpy(bytes.data(), raw + i * sizeof(T), sizeof(T));
        if (swap) std::reverse(bytes.begin(), bytes.end());
        T v;
        std::memcpy(&v, bytes.data(), sizeof(T));
        out.push_back(static_cast<double>(v));
    }
}

void appendNumbers(std::uint32_t type, const unsigned char* raw, std::size_t count, bool swap,
                   std::vector<double>& out) {
    switch (type) {
        case miINT8: return appendAs<std::int8_t>(raw, count, swap, out);
        case miUINT8: return appendAs<std::uint8_t>(raw, count, swap, out);
        case miINT16: return appendAs<std::int16_t>(raw, count, swap, out);
        case miUINT16: return appendAs<std::uint16_t>(raw, count, swap, out);
        case miINT32: return appendAs<std::int32_t>(raw, count, swap, out);
        case miUINT32: return appendAs<std::uint32_t>(raw, count, swap, out);
        case miSINGLE: return appendAs<float>(raw, count, swap, out);
        case miDOUBLE: return appendAs<double>(raw, count, swap, out);
        case miINT64: return appendAs<std::int64_t>(raw, count, swap, out);
        case miUINT64: return appendAs<std::uint64_t>(raw, count, swap, out);
        default: return;
    }
}

// One variable's worth of reading, recursive over cells and struct fields: it builds the
// variable's Value.
class Reader {
public:
    Reader(ByteSource& source, bool swap, std::uint64_t at, Budget* budget)
        : source_(source), swap_(swap), at_(at), budget_(budget) {}

    // Puts in `name` the name of a top-level variable whose miMATRIX payload has `bytes` bytes:
    // its first `cap` bytes at most, up to a NUL. Only what leads to the name is read, and
    // nothing of it is judged but its layout.
    void name(std::uint64_t bytes, std::size_t cap, std::string& name) {
        if (bytes == 0) damaged(where() + " is an empty element");
        std::uint64_t left = bytes;
        for (int part = 0; part < 2; ++part) {  // flags, dimensions: tens of bytes
            const Tag t = next(left);
            if (t.bytes > kMaxSkippedBytes) {
                damaged(where() + " has array flags or dimensions of " + std::to_string(t.bytes) +
                        " bytes");
            }
            skipPayload(t);
        }
        const Tag nameTag = next(left);
        if (nameTag.type != miINT8 && nameTag.type != miUINT8 && nameTag.type != miUTF8) {
            damaged(where() + " has no name");
        }
        // What follows the first bytes is left unread: the next variable is found by the
        // sizes of the elements.
        nameOf(nameTag, cap, name, false);
    }

    // The payload of a top-level miMATRIX element of `bytes` bytes (its tag already read).
    Value variable(std::uint64_t bytes) { return array(bytes, true, 0, Seen::ThroughCells); }

    // Whether the variable's element holds bytes after its parts, which were left unread.
    bool leftBytesUnread() const { return unread_; }

    // The tag of a top-level or compressed element, read from the source.
    Tag tag() {
        std::array<unsigned char, 8> raw{};
        source_.read(raw);
        Tag t;
        const std::uint32_t first = word(raw.data());
        if ((first >> 16) != 0) {
            t.small = true;
            t.type = first & 0xffff;
            t.bytes = first >> 16;
            if (t.bytes > 4) damaged(where() + " has a small element of more than 4 bytes");
            std::copy(raw.begin() + 4, raw.end(), t.inlineData.begin());
        } else {
            t.type = first;
            t.bytes = word(raw.data() + 4);
        }
        return t;
    }

    std::string where() const {
        return named_ ? "variable '" + name_ + "'" : "the data element at byte " + std::to_string(at_);
    }

private:
    Value array(std::uint64_t bytes, bool topLevel, int depth, Seen seen) {
        if (depth > kMaxNesting) {
            fail(where() + " nests cells and structs more than " + std::to_string(kMaxNesting) +
                 " levels deep, which cannot be read");
        }
        if (bytes == 0) {
            if (topLevel) damaged(where() + " is an empty element");
            screen(seen, "double", 0, 0);
            takeMemory(kArrayCost);
            return Value::empty();  // an empty array element of a cell
        }
        if (bytes % 8 != 0) damaged(where() + " has a size that is not a multiple of 8");
        std::uint64_t left = bytes;
        const Head h = head(left, topLevel);
        if (!h.twoDimensional()) refuse("an N-dimensional array (" + h.shape() + ")");
        screen(seen, classOutline(h.arrayClass()), h.dims[0], h.dims[1]);

        Value v;
        switch (h.arrayClass()) {
            case mxCELL: v = cells(h, left, depth, seen); break;
            case mxSTRUCT: v = structs(h, left, depth, seen); break;
            case mxCHAR:
                if (h.flags & kComplexFlag) damaged(where() + " holds text marked as complex");
                v = characters(h, left);
                break;
            case mxSPARSE: refuse("a sparse array");
            case mxOBJECT:
            case mxOPAQUE: refuse("an object");
            case mxFUNCTION: refuse("a function handle");
            default:
                if (h.arrayClass() < mxDOUBLE || h.arrayClass() > mxUINT64) {
                    damaged(where() + " has the unknown array class " +
                            std::to_string(h.arrayClass()));
                }
                if (h.flags & kComplexFlag) refuse("complex numbers");
                v = numbers(h, left);
        }
        passOver(left, topLevel);
        return v;
    }

    // Bytes a writer left after the parts of an array. Those of a variable are never read: the
    // next variable is found by the sizes of the elements. Those of a nested array must be
    // passed to reach the next one, and are inflated to be passed when compressed.
    void passOver(std::uint64_t left, bool topLevel) {
        if (left == 0) return;
        if (topLevel) {
            unread_ = true;
            return;
        }
        if (source_.costsToSkip() && left > kMaxSkippedBytes) {
            damaged(where() + " holds " + std::to_string(left) +
                    " bytes after the parts of an array");
        }
        source_.skip(left);
    }

    // Reads the next element's tag inside a parent that has `left` bytes, and takes the whole
    // element (tag, payload, padding) out of `left`, refusing one the parent cannot hold.
    Tag next(std::uint64_t& left) {
        if (left < 8) damaged(where() + " ends inside an element");
        Tag t = tag();
        left -= 8;
        if (!t.small) {
            const std::uint64_t whole = padded(t.bytes);
            if (whole > left) {
                damaged(where() + " declares an element of " + std::to_string(t.bytes) +
                        " bytes where " + std::to_string(left) + " remain");
            }
            t.padding = whole - t.bytes;
            left -= whole;
        }
        return t;
    }

    Head head(std::uint64_t& left, bool topLevel) {
        Head h;
        const Tag flagsTag = next(left);
        if (flagsTag.type != miUINT32 || flagsTag.bytes != 8 || flagsTag.small) {
            damaged(where() + " has no array flags");
        }
        h.flags = word(payload(flagsTag, 8).data());

        const Tag dimsTag = next(left);
        if (dimsTag.type != miINT32 || dimsTag.small || dimsTag.bytes % 4 != 0 ||
            dimsTag.bytes / 4 < 2 || dimsTag.bytes / 4 > kMaxRank) {
            damaged(where() + " has no valid dimensions");
        }
        const auto dimBytes = payload(dimsTag, dimsTag.bytes);
        h.rank = dimBytes.size() / 4;
        for (std::size_t k = 0; k < h.rank; ++k) {
            const auto d = static_cast<std::int32_t>(word(dimBytes.data() + 4 * k));
            if (d < 0) damaged(where() + " has a negative dimension");
            const auto extent = static_cast<std::uint64_t>(d);
            h.dims[k] = extent;
            if (extent != 0 && h.numel > (std::uint64_t{1} << 62) / extent) {
                damaged(where() + " declares more elements than any file can hold");
            }
            h.numel *= extent;
        }

        const Tag nameTag = next(left);
        if (nameTag.type != miINT8 && nameTag.type != miUINT8 && nameTag.type != miUTF8) {
            damaged(where() + " has no name");
        }
        if (nameTag.bytes > kMaxNameBytes) damaged(where() + " has a name that is too long");
        if (topLevel) {
            nameOf(nameTag, nameTag.bytes, name_, true);
            named_ = true;
        } else {
            skipPayload(nameTag);  // the names of nested arrays mean nothing
        }
        return h;
    }

    // The first `cap` bytes at most of the name that `t` holds, up to a NUL; the rest of it is
    // skipped when `whole`. (Read into `name` itself: the headers of millions of variables may
    // be read.)
    void nameOf(const Tag& t, std::uint64_t cap, std::string& name, bool whole) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(t.bytes, cap));
        name.resize(n);
        const auto bytes = std::span(reinterpret_cast<unsigned char*>(name.data()), n);
        if (t.small) {
            std::copy_n(t.inlineData.begin(), n, bytes.begin());
        } else {
            source_.read(bytes);
            if (whole) source_.skip(t.bytes - n + t.padding);
        }
        if (const auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    }

    // The payload of a tag, at most `cap` bytes; the rest of it is skipped.
    std::vector<unsigned char> payload(const Tag& t, std::uint64_t cap) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(t.bytes, cap));
        std::vector<unsigned char> bytes(n);
        if (t.small) {
            std::copy_n(t.inlineData.begin(), n, bytes.begin());
            return bytes;
        }
        source_.read(bytes);
        source_.skip(t.bytes - n + t.padding);
        return bytes;
    }

    void skipPayload(const Tag& t) {
        if (!t.small) source_.skip(t.bytes + t.padding);
    }

    std::uint32_t word(const unsigned char* p) const {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return swap_ ? __builtin_bswap32(w) : w;
    }

    void takeMemory(std::uint64_t kept, std::uint64_t meanwhile = 0) {
        if (budget_ != nullptr) budget_->take(kept, meanwhile);
    }

    // Counts cells and struct fields against what one load may read.
    void countElements(std::uint64_t elements) {
        if (budget_ == nullptr) return;
        if (elements > kMaxReadElements - budget_->elements) {
            fail(where() + " holds more cells and struct fields than can be read (at most " +
                 std::to_string(kMaxReadElements) + " from one file)");
        }
        budget_->elements += elements;
    }

    [[noreturn]] void refuse(const std::string& what) {
        throw Refusal{where() + " holds " + what + ", which cannot be read"};
    }

    void screen(Seen seen, std::string_view className, std::uint64_t rows, std::uint64_t cols) {
        if (seen == Seen::Not || budget_ == nullptr || budget_->screen == nullptr ||
            !*budget_->screen) {
            return;
        }
        (*budget_->screen)(Outline{name_, cells_, seen == Seen::AsField ? record_ : 0,
                                   seen == Seen::AsField ? field_ : std::string_view(),
                                   className, rows, cols});
    }

    Value numbers(const Head& h, std::uint64_t& left) {
        if (h.numel > 0xffffffffu) {
            damaged(where() + " declares more elements than an element can hold");
        }
        if (h.numel == 0 && left == 0) {  // an empty array stored without its data element
            takeMemory(kArrayCost);
            return Value::zeros(h.dims[0], h.dims[1]);
        }
        const Tag real = next(left);
        const std::size_t size = elementSize(real.type);
        if (size == 0) {
            damaged(where() + " stores numbers of the unknown type " + std::to_string(real.type));
        }
        if (real.bytes != h.numel * size) {
            damaged(where() + " declares " + std::to_string(h.numel) + " elements but holds " +
                    std::to_string(real.bytes) + " bytes of them");
        }
        takeMemory(kArrayCost + h.numel * sizeof(double));
        std::vector<double> values = reserveNumbers(h.numel);
        if (real.small) {
            appendNumbers(real.type, real.inlineData.data(), h.numel, swap_, values);
        } else if (real.type == miDOUBLE && !swap_) {
            // Straight from the file or the decompressor into the array, a chunk at a time.
            while (values.size() < h.numel) {
                const std::size_t done = values.size();
                const std::size_t n = std::min<std::size_t>(h.numel - done, kNumberChunk);
                values.resize(done + n);
                source_.read(std::span(reinterpret_cast<unsigned char*>(values.data() + done),
                                       n * sizeof(double)));
            }
        } else {
            std::vector<unsigned char> raw(kNumberChunk);
            for (std::uint64_t done = 0; done < h.numel;) {
                const auto n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(h.numel - done, raw.size() / size));
                source_.read(std::span(raw.data(), n * size));
                appendNumbers(real.type, raw.data(), n, swap_, values);
                done += n;
            }
        }
        if (!real.small) source_.skip(real.padding);
        return Value::matrix(h.dims[0], h.dims[1], std::move(values));
    }

    // Characters are UTF-16 code units (miUTF16, as we write text beyond ASCII; miUINT16, as
    // MATLAB writes them), UTF-8 (as libmatio and scipy write them: 1 to 4 bytes per
    // character) or one Latin-1 byte each.
    Value characters(const Head& h, std::uint64_t& left) {
        if (h.numel > 0xffffffffu) {
            damaged(where() + " declares more elements than an element can hold");
        }
        if (h.numel == 0 && left == 0) {  // an empty array stored without its data element
            takeMemory(kArrayCost);
            return Value::charMatrix(h.dims[0], h.dims[1], {});
        }
        const Tag data = next(left);
        bool sizeOk = false;
        switch (data.type) {
            case miUINT16:
            case miUTF16: sizeOk = data.bytes == 2 * h.numel; break;
            case miUTF8: sizeOk = data.bytes >= h.numel && data.bytes <= 4 * h.numel; break;
            case miINT8:
            case miUINT8: sizeOk = data.bytes == h.numel; break;
            default:
                damaged(where() + " stores characters of the unknown type " +
                        std::to_string(data.type));
        }
        if (!sizeOk) {
            damaged(where() + " declares " + std::to_string(h.numel) + " characters but holds " +
                    std::to_string(data.bytes) + " bytes of them");
        }
        // The text they become (one byte a character of ASCII; more for other characters,
        // counted once met), and the stored bytes while they are decoded.
        takeMemory(kArrayCost + h.numel, data.bytes);
        const std::vector<unsigned char> raw = payload(data, data.bytes);
        return text(h, data.type, raw);
    }

    Value text(const Head& h, std::uint32_t type, const std::vector<unsigned char>& raw) {
        const std::size_t rows = h.dims[0], cols = h.dims[1];
        const bool units = type == miUINT16 || type == miUTF16;
        std::vector<char32_t> elements;
        if (units) {
            elements.reserve(h.numel);
            for (std::size_t i = 0; i < raw.size(); i += 2) {
                elements.push_back(swap_ ? static_cast<char32_t>(raw[i] << 8 | raw[i + 1])
                                         : static_cast<char32_t>(raw[i + 1] << 8 | raw[i]));
            }
            if (std::all_of(elements.begin(), elements.end(),
                            [](char32_t c) { return c < 0x80; })) {
                return fromElements(rows, cols, elements);
            }
        } else if (isAscii(raw)) {
            if (raw.size() != h.numel) damaged(where() + " has text of the wrong length");
            return Value::charMatrix(rows, cols, std::string(raw.begin(), raw.end()));
        }
        // Other characters are decoded one by one into code points of 4 bytes, and become up to
        // 4 bytes of UTF-8 each.
        takeMemory(3 * h.numel, raw.size() + 4 * h.numel);
        if (type == miUTF8) {
            const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
            // A character counts as a code point for some writers, as a UTF-16 code unit for
            // others.
            elements = decodeUtf8(bytes);
            if (elements.size() != h.numel) elements = toUtf16Units(elements);
            if (elements.size() != h.numel) damaged(where() + " has text of the wrong length");
        } else if (!units) {
            elements.assign(raw.begin(), raw.end());  // Latin-1
        }
        return fromElements(rows, cols, elements);
    }

    Value cells(const Head& h, std::uint64_t& left, int depth, Seen seen) {
        if (h.numel > left / 8) {
            damaged(where() + " declares " + std::to_string(h.numel) + " cells where " +
                    std::to_string(left) + " bytes remain");
        }
        countElements(h.numel);
        takeMemory(kArrayCost + h.numel * sizeof(Value));
        Value out = Value::cell(h.dims[0], h.dims[1]);
        const Seen inner = seen == Seen::ThroughCells ? Seen::ThroughCells : Seen::Not;
        for (std::uint64_t i = 0; i < h.numel; ++i) {
            if (inner != Seen::Not) cells_.push_back(static_cast<std::size_t>(i + 1));
            Value element = child(left, depth, inner);
            if (inner != Seen::Not) cells_.pop_back();
            out.setCell(i + 1, std::move(element));
        }
        return out;
    }

    Value structs(const Head& h, std::uint64_t& left, int depth, Seen seen) {
        // The field-name length is an miINT32 in a small element or in a normal one.
        const Tag lengthTag = next(left);
        if (lengthTag.type != miINT32 || lengthTag.bytes != 4) {
            damaged(where() + " has no field-name length");
        }
        const std::uint32_t length = word(payload(lengthTag, 4).data());

        const Tag namesTag = next(left);
        if (namesTag.type != miINT8 && namesTag.type != miUINT8) {
            damaged(where() + " has no field names");
        }
        if (length == 0 ? namesTag.bytes != 0 : namesTag.bytes % length != 0) {
            damaged(where() + " has field names that do not match their length");
        }
        if (namesTag.bytes > kMaxFieldNameBytes) damaged(where() + " has too many fields");
        const auto names = payload(namesTag, namesTag.bytes);
        const std::uint64_t fieldCount = length == 0 ? 0 : namesTag.bytes / length;
        std::vector<std::string> fieldNames;
        std::set<std::string_view> seenNames;
        for (std::uint64_t f = 0; f < fieldCount; ++f) {
            const auto* begin = reinterpret_cast<const char*>(names.data()) + f * length;
            const auto* end = std::find(begin, begin + length, '\0');
            if (end == begin + length || end == begin) {
                damaged(where() + " has a field name that is empty or not terminated");
            }
            if (!seenNames.insert(std::string_view(begin, static_cast<std::size_t>(end - begin)))
                     .second) {
                damaged(where() + " repeats a field name");
            }
            fieldNames.emplace_back(begin, end);
        }
        if (fieldCount == 0 && h.numel > kMaxFieldlessRecords) {
            fail(where() + " holds " + std::to_string(h.numel) +
                 " records without fields, more than can be read");
        }
        if (fieldCount != 0 && h.numel > left / 8 / fieldCount) {
            damaged(where() + " declares " + std::to_string(h.numel) + " records of " +
                    std::to_string(fieldCount) + " fields where " + std::to_string(left) +
                    " bytes remain");
        }
        countElements(h.numel * fieldCount);
        takeMemory(kArrayCost + names.size() + h.numel * fieldCount * sizeof(Value));
        Value out = Value::structArray(fieldNames, h.dims[0], h.dims[1]);
        const Seen inner = seen == Seen::ThroughCells ? Seen::AsField : Seen::Not;
        for (std::uint64_t k = 0; k < h.numel; ++k) {
            for (const std::string& field : fieldNames) {
                record_ = static_cast<std::size_t>(k + 1);
                field_ = field;
                Value element = child(left, depth, inner);
                out.setField(k + 1, field, std::move(element));
            }
        }
        return out;
    }

    Value child(std::uint64_t& left, int depth, Seen seen) {
        const Tag t = next(left);
        if (t.type != miMATRIX || t.small) damaged(where() + " has an element that is no array");
        return array(t.bytes, false, depth + 1, seen);
    }

    ByteSource& source_;
    bool swap_;
    std::uint64_t at_;  // where the variable's element begins
    Budget* budget_;
    std::string name_;
    bool named_ = false;
    bool unread_ = false;
    std::vector<std::size_t> cells_;  // the cells that lead to the array being read
    std::size_t record_ = 0;          // and the record and field, for a field
    std::string_view field_;
};

// The header: 116 bytes of text, 8 of subsystem offset, the version 0x0100 and the endian mark
// "MI" as the writer's machine stored them. Returns whether the file's words need swapping.
bool checkHeader(FileSource& file) {
    if (file.size() < kHeaderSize) fail("it is not a Level 5 MAT-file");
    std::array<unsigned char, kHeaderSize> header{};
    file.seek(0);
    file.read(header);
    const unsigned char a = header[126];
    const unsigned char b = header[127];
    bool swap;
    if (a == 'I' && b == 'M') {
        swap = false;
    } else if (a == 'M' && b == 'I') {
        swap = true;
    } else {
        fail("it is not a Level 5 MAT-file");
    }
    const unsigned version = swap ? (header[124] << 8 | header[125])
                                  : (header[125] << 8 | header[124]);
    if (version == 0x0200) fail("HDF5-based (version 7.3) MAT-files cannot be read");
    if (version != 0x0100) fail("it is not a Level 5 MAT-file");
    return swap;
}

// One open file and what reading its elements needs.
struct Opened {
    FileSource file;
    bool swap;
    Inflater inflater;
};

// The size of a regular file open at `fd`.
std::uint64_t regularFileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(std::string(std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) fail("it is a directory");
    if (!S_ISREG(st.st_mode)) fail("it is not a regular file");
    return static_cast<std::uint64_t>(st.st_size);
}

// Opens the top-level element at `start` and hands its array to `visit(reader, bytes)`, the
// reader standing at the payload of a miMATRIX element of `bytes` bytes: the file's own bytes,
// or the inflated bytes of a compressed element. `visit` returns whether the array's parts were
// all it read of the element, so that a compressed element must end there. Returns the size of
// the whole element.
template <class Visit>
std::uint64_t openElement(Opened& o, std::uint64_t start, Budget* budget, Visit&& visit) {
    o.file.seek(start);
    const std::uint64_t remaining = o.file.size() - start;
    Reader top(o.file, o.swap, start, budget);
    if (remaining < 8) damaged(top.where() + " is cut short");
    const Tag t = top.tag();
    if (t.small) damaged(top.where() + " is not an array");
    if (t.bytes > remaining - 8) {
        damaged(top.where() + " declares " + std::to_string(t.bytes) + " bytes where " +
                std::to_string(remaining - 8) + " remain");
    }
    if (t.type == miMATRIX) {
        visit(top, std::uint64_t{t.bytes});
    } else if (t.type == miCOMPRESSED) {
        InflateSource inflated(o.file, t.bytes, o.inflater);
        Reader inner(inflated, o.swap, start, budget);
        const Tag it = inner.tag();
        if (it.type != miMATRIX || it.small) damaged(top.where() + " holds no array");
        if (it.bytes > std::uint64_t{t.bytes} * kMaxInflateRatio + 4096) {
            damaged(top.where() + " declares " + std::to_string(it.bytes) +
                    " bytes, more than its " + std::to_string(t.bytes) +
                    " compressed bytes can hold");
        }
        if (visit(inner, std::uint64_t{it.bytes}) && inflated.holdsMore()) {
            damaged(inner.where() + " inflates to more than it declares");
        }
    } else {
        damaged(top.where() + " has the unknown type " + std::to_string(t.type));
    }
    return 8 + std::uint64_t{t.bytes};
}

// Where a variable to be read begins, and its name.
struct Place {
    std::string name;
    std::uint64_t offset = 0;
};

// The variables to be read, in file order, found by their headers alone: of two with one name,
// the later. Each header costs what reading it takes, and a variable not to be read leaves
// nothing behind.
std::vector<Place> chosen(Opened& o, const Wanted& wanted) {
    // A longer name than any wanted is read no further; nor one longer than any read.
    std::size_t cap = kMaxNameBytes + 1;
    if (!wanted.every) {
        cap = 1;
        for (std::string_view n : wanted.names) cap = std::max(cap, n.size() + 1);
    }
    std::vector<Place> places;
    std::unordered_map<std::string, std::size_t> latest;
    std::string name;
    for (std::uint64_t at = kHeaderSize; at < o.file.size();) {
        const std::uint64_t bytes =
            openElement(o, at, nullptr, [&](Reader& reader, std::uint64_t payload) {
                reader.name(payload, cap, name);
                return false;
            });
        if (!name.empty() && wanted.wants(name)) {
            const auto [it, first] = latest.try_emplace(name, places.size());
            if (!first) {
                places[it->second].name.clear();  // an earlier namesake: replaced by this one
                it->second = places.size();
            }
            places.push_back(Place{name, at});
        }
        at += bytes;
    }
    std::erase_if(places, [](const Place& p) { return p.name.empty(); });
    return places;
}

Opened open(int fd) {
    const std::uint64_t size = regularFileSize(fd);
    FileSource file(fd, size);
    const bool swap = checkHeader(file);
    return Opened{std::move(file), swap, {}};
}

// `file` opened by name for reading.
Descriptor openForReading(const std::filesystem::path& file) {
    int fd;
    // Non-blocking, so that a FIFO cannot hang the program; it is refused as no regular file.
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(std::string(std::strerror(errno)));
    return Descriptor(fd);
}

// Runs `read`, turning its failures into RuntimeErrors that name the file.
template <class Read>
auto reporting(const std::filesystem::path& file, Read&& read) -> decltype(read()) {
    const std::string prefix = "Unable to read file '" + file.string() + "': ";
    try {
        return read();
    } catch (const Fault& fault) {
        throw RuntimeError(prefix + fault.reason + ".");
    } catch (const Refusal& refusal) {
        throw RuntimeError(prefix + refusal.reason + ".");
    } catch (const OutOfMemory&) {
        throw RuntimeError(prefix + std::string(kNoMemory) + ".");
    } catch (const std::bad_alloc&) {
        throw RuntimeError(prefix + std::string(kNoMemory) + ".");
    } catch (const std::length_error&) {
        throw RuntimeError(prefix + std::string(kNoMemory) + ".");
    }
}

}  // namespace

bool Wanted::wants(std::string_view name) const {
    return every || std::find(names.begin(), names.end(), name) != names.end();
}

Variables read(int fd, const std::filesystem::path& file, const Wanted& wanted,
               const Screen& screen, const Memory& memory) {
    return reporting(file, [&] {
        Descriptor own;
        if (fd < 0) {
            own = openForReading(file);
            fd = own.get();
        }
        Opened o = open(fd);
        Budget budget;
        budget.screen = &screen;
        budget.memory = &memory;
        Variables variables;
        for (const Place& place : chosen(o, wanted)) {
            openElement(o, place.offset, &budget, [&](Reader& reader, std::uint64_t bytes) {
                variables.emplace_back(place.name, reader.variable(bytes));
                return !reader.leftBytesUnread();
            });
        }
        return variables;
    });
}

}  // namespace qm::matfile::level5

#include "runtime/matfile/level5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string_view>

#include "runtime/value.h"

// The layout walked here, in brief (all sizes in bytes):
//   file      -> header(128) { element }
//   element   -> tag(8) payload, payload padded to a multiple of 8; a "small" tag carries up to
//                4 bytes of payload inside itself
//   miMATRIX  -> flags(miUINT32, 8) dims(miINT32, 4 * rank) name(miINT8)
//                { real part | characters | cells | field-name length, field names, fields }
//   miCOMPRESSED -> zlib stream of exactly one miMATRIX element
namespace qm::matfile::level5 {

namespace {

enum : std::uint32_t {
    miINT8 = 1,
    miUINT8 = 2,
    miINT16 = 3,
    miUINT16 = 4,
    miINT32 = 5,
    miUINT32 = 6,
    miSINGLE = 7,
    miDOUBLE = 9,
    miINT64 = 12,
    miUINT64 = 13,
    miMATRIX = 14,
    miCOMPRESSED = 15,
    miUTF8 = 16,
    miUTF16 = 17,
};

enum : std::uint32_t {
    mxCELL = 1,
    mxSTRUCT = 2,
    mxOBJECT = 3,
    mxCHAR = 4,
    mxSPARSE = 5,
    mxDOUBLE = 6,
    mxUINT64 = 15,
    mxFUNCTION = 16,
    mxOPAQUE = 17,
};

constexpr std::uint32_t kComplexFlag = 0x0800;
constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxFieldNameBytes = 1 << 20;
constexpr std::size_t kMaxRank = 32;
constexpr std::size_t kChunk = std::size_t{64} * 1024;

// A failure of the walk; the caller prefixes the file name.
[[noreturn]] void fail(const std::string& reason) { throw RuntimeError(reason); }

// A class the run-time does not hold, met inside the variable being walked.
struct Refusal {
    std::string reason;
};

[[noreturn]] void damaged(const std::string& detail) {
    fail("the file is damaged (" + detail + ")");
}

std::uint64_t padded(std::uint64_t n) { return (n + 7) / 8 * 8; }

// Bytes in file order, consumed front to back.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills `out` completely, or the data ends early and the file is damaged.
    virtual void read(std::span<unsigned char> out) = 0;
    virtual void skip(std::uint64_t n) = 0;
};

class FileSource final : public ByteSource {
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size), buffer_(kChunk) {}

    std::uint64_t size() const { return size_; }
    std::uint64_t offset() const { return pos_; }
    void seek(std::uint64_t pos) { pos_ = pos; }

    void read(std::span<unsigned char> out) override {
        if (out.size() > size_ - std::min(pos_, size_)) {
            damaged("the file ends inside a data element");
        }
        std::size_t done = 0;
        while (done < out.size()) {
            if (pos_ < bufferStart_ || pos_ >= bufferStart_ + bufferLength_) fill();
            const std::size_t at = static_cast<std::size_t>(pos_ - bufferStart_);
            const std::size_t n = std::min(out.size() - done, bufferLength_ - at);
            std::memcpy(out.data() + done, buffer_.data() + at, n);
            done += n;
            pos_ += n;
        }
    }

    void skip(std::uint64_t n) override {
        if (n > size_ - std::min(pos_, size_)) damaged("the file ends inside a data element");
        pos_ += n;
    }

private:
    void fill() {
        bufferStart_ = pos_;
        bufferLength_ = 0;
        while (bufferLength_ == 0) {
            const ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(),
                                        static_cast<off_t>(pos_));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail(std::string("it could not be read: ") + std::strerror(errno));
            if (got == 0) damaged("the file ends inside a data element");
            bufferLength_ = static_cast<std::size_t>(got);
        }
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    std::vector<unsigned char> buffer_;
    std::uint64_t bufferStart_ = 0;
    std::size_t bufferLength_ = 0;
};

// The inflated bytes of one miCOMPRESSED element, produced on demand into a small window so
// that checking a compressed variable never holds more than one chunk of it in memory.
class InflateSource final : public ByteSource {
public:
    InflateSource(FileSource& file, std::uint64_t compressedBytes)
        : file_(file), compressedLeft_(compressedBytes), in_(kChunk), out_(kChunk) {
        if (inflateInit(&stream_) != Z_OK) fail("the decompressor could not be started");
    }
    ~InflateSource() override { inflateEnd(&stream_); }
    InflateSource(const InflateSource&) = delete;
    InflateSource& operator=(const InflateSource&) = delete;

    void read(std::span<unsigned char> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            if (outPos_ == outLength_) produce();
            const std::size_t n = std::min(out.size() - done, outLength_ - outPos_);
            std::memcpy(out.data() + done, out_.data() + outPos_, n);
            done += n;
            outPos_ += n;
        }
    }

    void skip(std::uint64_t n) override {
        while (n > 0) {
            if (outPos_ == outLength_) produce();
            const std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, outLength_ - outPos_));
            outPos_ += step;
            n -= step;
        }
    }

private:
    void produce() {
        if (ended_) damaged("compressed data ends inside a data element");
        outPos_ = 0;
        outLength_ = 0;
        while (outLength_ == 0) {
            if (stream_.avail_in == 0) {
                if (compressedLeft_ == 0) damaged("compressed data ends inside a data element");
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(compressedLeft_, in_.size()));
                file_.read(std::span(in_.data(), n));
                compressedLeft_ -= n;
                stream_.next_in = in_.data();
                stream_.avail_in = static_cast<uInt>(n);
            }
            stream_.next_out = out_.data();
            stream_.avail_out = static_cast<uInt>(out_.size());
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            outLength_ = out_.size() - stream_.avail_out;
            if (rc == Z_STREAM_END) {
                ended_ = true;
                if (outLength_ == 0) damaged("compressed data ends inside a data element");
            } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream_.avail_in == 0)) {
                // Z_BUF_ERROR with the input used up only asks for more input.
                damaged("compressed data is corrupt");
            }
        }
    }

    FileSource& file_;
    std::uint64_t compressedLeft_;
    z_stream stream_{};
    std::vector<unsigned char> in_;
    std::vector<unsigned char> out_;
    std::size_t outPos_ = 0;
    std::size_t outLength_ = 0;
    bool ended_ = false;
};

struct Tag {
    std::uint32_t type = 0;
    std::uint32_t bytes = 0;
    bool small = false;
    std::array<unsigned char, 4> inlineData{};
    std::uint64_t padding = 0;  // bytes after the payload up to the next element
};

// One element's worth of checking, recursive over cells and struct fields.
class Walker {
public:
    Walker(ByteSource& source, bool swap, std::string location)
        : source_(source), swap_(swap), location_(std::move(location)) {}

    // The payload of a miMATRIX element of `bytes` bytes (its tag already read).
    void matrix(std::uint64_t bytes, bool topLevel, int depth) {
        if (depth > kMaxNesting) {
            fail(where() + " nests cells and structs more than " + std::to_string(kMaxNesting) +
                 " levels deep, which cannot be read");
        }
        if (bytes == 0) {
            if (topLevel) damaged(where() + " is an empty element");
            return;  // an empty array element of a cell or struct
        }
        if (bytes % 8 != 0) damaged(where() + " has a size that is not a multiple of 8");
        std::uint64_t left = bytes;

        const Tag flagsTag = next(left);
        if (flagsTag.type != miUINT32 || flagsTag.bytes != 8 || flagsTag.small) {
            damaged(where() + " has no array flags");
        }
        const auto flagWords = payload(flagsTag, 8);
        const std::uint32_t flags = word(flagWords.data());
        const std::uint32_t arrayClass = flags & 0xff;

        const Tag dimsTag = next(left);
        if (dimsTag.type != miINT32 || dimsTag.small || dimsTag.bytes % 4 != 0 ||
            dimsTag.bytes / 4 < 2 || dimsTag.bytes / 4 > kMaxRank) {
            damaged(where() + " has no valid dimensions");
        }
        const auto dimBytes = payload(dimsTag, dimsTag.bytes);
        std::vector<std::uint64_t> dims;
        std::uint64_t numel = 1;
        for (std::size_t i = 0; i < dimBytes.size(); i += 4) {
            const auto d = static_cast<std::int32_t>(word(dimBytes.data() + i));
            if (d < 0) damaged(where() + " has a negative dimension");
            const auto extent = static_cast<std::uint64_t>(d);
            dims.push_back(extent);
            if (extent != 0 && numel > (std::uint64_t{1} << 62) / extent) {
                damaged(where() + " declares more elements than any file can hold");
            }
            numel *= extent;
        }

        const Tag nameTag = next(left);
        if (nameTag.type != miINT8 && nameTag.type != miUINT8 && nameTag.type != miUTF8) {
            damaged(where() + " has no name");
        }
        if (nameTag.bytes > kMaxNameBytes) damaged(where() + " has a name that is too long");
        const auto nameBytes = payload(nameTag, nameTag.bytes);
        if (topLevel) {
            std::string name(nameBytes.begin(), nameBytes.end());
            if (const auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
            location_ = "variable '" + name + "'";
            name_ = std::move(name);
        }

        if (dims.size() > 2 && std::any_of(dims.begin() + 2, dims.end(),
                                           [](std::uint64_t d) { return d != 1; })) {
            std::string shape;
            for (const auto d : dims) {
                if (!shape.empty()) shape += 'x';
                shape += std::to_string(d);
            }
            refuse("an N-dimensional array (" + shape + ")");
        }

        if ((arrayClass == mxCHAR || (arrayClass >= mxDOUBLE && arrayClass <= mxUINT64)) &&
            numel > 0xffffffffu) {
            damaged(where() + " declares more elements than an element can hold");
        }
        switch (arrayClass) {
            case mxCELL: cells(numel, left, depth); break;
            case mxSTRUCT: structFields(numel, left, depth); break;
            case mxCHAR: characters(numel, left); break;
            case mxSPARSE: refuse("a sparse array");
            case mxOBJECT:
            case mxOPAQUE: refuse("an object");
            case mxFUNCTION: refuse("a function handle");
            default:
                if (arrayClass < mxDOUBLE || arrayClass > mxUINT64) {
                    damaged(where() + " has the unknown array class " +
                            std::to_string(arrayClass));
                }
                if (flags & kComplexFlag) refuse("complex numbers");
                numbers(numel, left);
        }
        source_.skip(left);  // bytes a writer left after the parts we know
    }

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

    const std::string& name() const { return name_; }
    std::string where() const { return location_; }

private:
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

    // The payload of a tag, at most `cap` bytes (checked by the caller against the tag).
    std::vector<unsigned char> payload(const Tag& t, std::size_t cap) {
        const std::size_t n = std::min<std::size_t>(t.bytes, cap);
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

    [[noreturn]] void refuse(const std::string& what) {
        throw Refusal{location_ + " holds " + what + ", which cannot be read"};
    }

    static std::uint64_t elementSize(std::uint32_t type) {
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

    void numbers(std::uint64_t numel, std::uint64_t& left) {
        if (numel == 0 && left == 0) return;
        const Tag real = next(left);
        const std::uint64_t size = elementSize(real.type);
        if (size == 0) damaged(where() + " stores numbers of the unknown type " +
                               std::to_string(real.type));
        if (real.bytes != numel * size) {
            damaged(where() + " declares " + std::to_string(numel) + " elements but holds " +
                    std::to_string(real.bytes) + " bytes of them");
        }
        skipPayload(real);
    }

    // Characters are UTF-16 code units (miUINT16, as MATLAB writes them), UTF-8 (as libmatio
    // and scipy write them: 1 to 4 bytes per character) or one byte each.
    void characters(std::uint64_t numel, std::uint64_t& left) {
        if (numel == 0 && left == 0) return;
        const Tag data = next(left);
        bool sizeOk = false;
        switch (data.type) {
            case miUINT16:
            case miUTF16: sizeOk = data.bytes == 2 * numel; break;
            case miUTF8: sizeOk = data.bytes >= numel && data.bytes <= 4 * numel; break;
            case miINT8:
            case miUINT8: sizeOk = data.bytes == numel; break;
            default:
                damaged(where() + " stores characters of the unknown type " +
                        std::to_string(data.type));
        }
        if (!sizeOk) {
            damaged(where() + " declares " + std::to_string(numel) + " characters but holds " +
                    std::to_string(data.bytes) + " bytes of them");
        }
        skipPayload(data);
    }

    void cells(std::uint64_t numel, std::uint64_t& left, int depth) {
        if (numel > left / 8) {
            damaged(where() + " declares " + std::to_string(numel) + " cells where " +
                    std::to_string(left) + " bytes remain");
        }
        for (std::uint64_t i = 0; i < numel; ++i) child(left, depth);
    }

    void structFields(std::uint64_t numel, std::uint64_t& left, int depth) {
        const Tag lengthTag = next(left);
        if (lengthTag.type != miINT32 || lengthTag.bytes != 4) {
            damaged(where() + " has no field-name length");
        }
        const auto lengthBytes = payload(lengthTag, 4);
        const std::uint32_t length = word(lengthBytes.data());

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
        std::set<std::string_view> seen;
        for (std::uint64_t f = 0; f < fieldCount; ++f) {
            const auto* begin = reinterpret_cast<const char*>(names.data()) + f * length;
            const auto* end = std::find(begin, begin + length, '\0');
            if (end == begin + length || end == begin) {
                damaged(where() + " has a field name that is empty or not terminated");
            }
            if (!seen.insert(std::string_view(begin, static_cast<std::size_t>(end - begin)))
                     .second) {
                damaged(where() + " repeats a field name");
            }
        }
        if (fieldCount == 0 && numel > kMaxFieldlessRecords) {
            fail(location_ + " holds " + std::to_string(numel) +
                 " records without fields, more than can be read");
        }
        if (fieldCount != 0 && numel > left / 8 / fieldCount) {
            damaged(where() + " declares " + std::to_string(numel) + " records of " +
                    std::to_string(fieldCount) + " fields where " + std::to_string(left) +
                    " bytes remain");
        }
        for (std::uint64_t i = 0; i < numel * fieldCount; ++i) child(left, depth);
    }

    void child(std::uint64_t& left, int depth) {
        const Tag t = next(left);
        if (t.type != miMATRIX || t.small) damaged(where() + " has an element that is no array");
        matrix(t.bytes, false, depth + 1);
    }

    ByteSource& source_;
    bool swap_;
    std::string location_;
    std::string name_;
};

struct OpenFile {
    int fd = -1;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// The header: 116 bytes of text, 8 of subsystem offset, the version 0x0100 and the endian mark
// "MI" as the writer's machine stored them. Returns whether the file's words need swapping.
bool checkHeader(FileSource& file) {
    if (file.size() < kHeaderSize) fail("it is not a Level 5 MAT-file");
    std::array<unsigned char, kHeaderSize> header{};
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

// Walks one top-level variable's array; a refused class ends the walk of that variable only.
void walkVariable(Walker& walker, std::uint64_t bytes, VariableSummary& variable) {
    try {
        walker.matrix(bytes, true, 0);
    } catch (const Refusal& refusal) {
        variable.refusal = refusal.reason;
    }
    variable.name = walker.name();
}

FileSummary walk(FileSource& file) {
    const bool swap = checkHeader(file);
    FileSummary summary;
    while (file.offset() < file.size()) {
        const std::uint64_t start = file.offset();
        const std::uint64_t remaining = file.size() - start;
        Walker top(file, swap, "the data element at byte " + std::to_string(start));
        if (remaining < 8) damaged(top.where() + " is cut short");
        const Tag t = top.tag();
        if (t.small) damaged(top.where() + " is not an array");
        if (t.bytes > remaining - 8) {
            damaged(top.where() + " declares " + std::to_string(t.bytes) + " bytes where " +
                    std::to_string(remaining - 8) + " remain");
        }
        VariableSummary variable;
        variable.offset = start;
        variable.bytes = 8 + std::uint64_t{t.bytes};
        if (t.type == miMATRIX) {
            walkVariable(top, t.bytes, variable);
        } else if (t.type == miCOMPRESSED) {
            InflateSource inflated(file, t.bytes);
            Walker inner(inflated, swap, top.where());
            const Tag it = inner.tag();
            if (it.type != miMATRIX || it.small) damaged(top.where() + " holds no array");
            if (it.bytes > std::uint64_t{t.bytes} * kMaxInflateRatio + 4096) {
                damaged(top.where() + " declares " + std::to_string(it.bytes) +
                        " bytes, more than its " + std::to_string(t.bytes) +
                        " compressed bytes can hold");
            }
            walkVariable(inner, it.bytes, variable);
        } else {
            damaged(top.where() + " has the unknown type " + std::to_string(t.type));
        }
        // Past the variable, also when a refusal left some of it unwalked.
        file.seek(start + variable.bytes);
        summary.variables.push_back(std::move(variable));
    }
    return summary;
}

}  // namespace

std::vector<std::string> FileSummary::names() const {
    std::vector<std::string> out;
    for (const VariableSummary& v : variables) out.push_back(v.name);
    return out;
}

FileSummary check(const std::filesystem::path& file) {
    const std::string prefix = "Unable to read file '" + file.string() + "': ";
    try {
        OpenFile f;
        // Non-blocking, so that a FIFO cannot hang the program; it is refused below.
        do {
            f.fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } while (f.fd < 0 && errno == EINTR);
        if (f.fd < 0) {
            fail(std::string(std::strerror(errno)));
        }
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) fail(std::string(std::strerror(errno)));
        if (S_ISDIR(st.st_mode)) fail("it is a directory");
        if (!S_ISREG(st.st_mode)) fail("it is not a regular file");
        FileSource source(f.fd, static_cast<std::uint64_t>(st.st_size));
        return walk(source);
    } catch (const RuntimeError& e) {
        throw RuntimeError(prefix + e.what() + ".");
    } catch (const std::bad_alloc&) {
        throw RuntimeError(prefix + "out of memory.");
    }
}

}  // namespace qm::matfile::level5

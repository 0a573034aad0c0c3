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
#include <new>
#include <optional>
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
// The field-name length that libmatio gives a struct without fields.
constexpr std::uint32_t kFieldlessLength = 1;

// A failure of the walk: the reason, to which the caller prefixes the file name. Kept apart from
// RuntimeError so that what a Screen throws passes through unchanged.
struct Fault {
    std::string reason;
};

[[noreturn]] void fail(const std::string& reason) { throw Fault{reason}; }

// A class the run-time does not hold, met inside the variable being walked.
struct Refusal {
    std::string reason;
};

[[noreturn]] void damaged(const std::string& detail) {
    fail("the file is damaged (" + detail + ")");
}

std::uint64_t padded(std::uint64_t n) { return (n + 7) / 8 * 8; }

// A word in the file's byte order.
std::array<unsigned char, 4> encodeWord(std::uint32_t w, bool swap) {
    if (swap) w = __builtin_bswap32(w);
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), &w, 4);
    return bytes;
}

// Bytes in file order, consumed front to back.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills `out` completely, or the data ends early and the file is damaged.
    virtual void read(std::span<unsigned char> out) = 0;
    virtual void skip(std::uint64_t n) = 0;
    // Whether bytes follow those consumed that the element they belong to does not declare.
    virtual bool holdsMore() { return false; }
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

    // The buffers of the one compressed element being inflated at a time, kept for all of them:
    // a file may hold tens of thousands of small ones.
    std::vector<unsigned char>& inflateInput() { return sized(inflateInput_); }
    std::vector<unsigned char>& inflateOutput() { return sized(inflateOutput_); }

private:
    static std::vector<unsigned char>& sized(std::vector<unsigned char>& buffer) {
        buffer.resize(kChunk);
        return buffer;
    }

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
    std::vector<unsigned char> inflateInput_;
    std::vector<unsigned char> inflateOutput_;
};

// The inflated bytes of one miCOMPRESSED element, produced on demand into a small window so
// that checking a compressed variable never holds more than one chunk of it in memory. The
// window starts small and grows to a chunk: a header takes a few hundred bytes, and a variable
// passed over by its header costs no more, whatever its data declare. Damage in the compressed
// data counts only once the bytes it spoils are needed: such a variable is judged by its header
// alone, wherever the damage lies.
class InflateSource final : public ByteSource {
public:
    InflateSource(FileSource& file, std::uint64_t compressedBytes)
        : file_(file), compressedLeft_(compressedBytes), in_(file.inflateInput()),
          out_(file.inflateOutput()) {
        if (inflateInit(&stream_) != Z_OK) fail("the decompressor could not be started");
    }
    ~InflateSource() override { inflateEnd(&stream_); }
    InflateSource(const InflateSource&) = delete;
    InflateSource& operator=(const InflateSource&) = delete;

    void read(std::span<unsigned char> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            if (outPos_ == outLength_) produce(out.size() - done);
            const std::size_t n = std::min(out.size() - done, outLength_ - outPos_);
            std::memcpy(out.data() + done, out_.data() + outPos_, n);
            done += n;
            outPos_ += n;
        }
    }

    void skip(std::uint64_t n) override {
        while (n > 0) {
            if (outPos_ == outLength_) produce(n);
            const std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, outLength_ - outPos_));
            outPos_ += step;
            n -= step;
        }
    }

    // Whether the stream holds bytes beyond those consumed; damage on the way to its end counts.
    bool holdsMore() override { return outPos_ < outLength_ || refill(1); }

private:
    void produce(std::uint64_t wanted) {
        if (!refill(wanted)) damaged("compressed data ends inside a data element");
    }

    // The next size of the window: what is wanted, at least twice the last, at most a chunk.
    std::size_t grown(std::uint64_t wanted) {
        window_ = static_cast<std::size_t>(
            std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(wanted, window_ * 2)));
        return window_;
    }

    // Inflates the next bytes into the window; false when the stream has ended.
    bool refill(std::uint64_t wanted) {
        if (corrupt_) damaged("compressed data is corrupt");
        outPos_ = 0;
        outLength_ = 0;
        while (outLength_ == 0 && !ended_) {
            if (stream_.avail_in == 0) {
                if (compressedLeft_ == 0) damaged("compressed data ends inside a data element");
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(compressedLeft_, inWindow_));
                inWindow_ = std::min(in_.size(), inWindow_ * 2);
                file_.read(std::span(in_.data(), n));
                compressedLeft_ -= n;
                stream_.next_in = in_.data();
                stream_.avail_in = static_cast<uInt>(n);
            }
            const std::size_t window = grown(wanted);
            stream_.next_out = out_.data();
            stream_.avail_out = static_cast<uInt>(window);
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            outLength_ = window - stream_.avail_out;
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream_.avail_in == 0)) {
                // Z_BUF_ERROR with the input used up only asks for more input. The bytes
                // inflated before the damage are sound.
                corrupt_ = true;
                if (outLength_ == 0) damaged("compressed data is corrupt");
                break;
            }
        }
        return outLength_ > 0;
    }

    FileSource& file_;
    std::uint64_t compressedLeft_;
    z_stream stream_{};
    std::vector<unsigned char>& in_;
    std::vector<unsigned char>& out_;
    std::size_t outPos_ = 0;
    std::size_t outLength_ = 0;
    std::size_t window_ = 256;    // the bytes inflated at the last turn
    std::size_t inWindow_ = 512;  // the compressed bytes to read at the next turn
    bool ended_ = false;
    bool corrupt_ = false;
};

// A file in memory written front to back through a buffer, in which words written before can be
// replaced.
class Output {
public:
    explicit Output(int fd) : fd_(fd) { buffer_.reserve(kChunk); }

    std::uint64_t position() const { return flushed_ + buffer_.size(); }

    void write(std::span<const unsigned char> data) {
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        if (buffer_.size() >= kChunk) flush();
    }

    void patch(std::uint64_t at, const std::array<unsigned char, 4>& word) {
        if (at < flushed_ && at + word.size() > flushed_) flush();
        if (at < flushed_) {
            writeAt(word.data(), word.size(), at);
        } else {
            std::memcpy(buffer_.data() + (at - flushed_), word.data(), word.size());
        }
    }

    void flush() {
        writeAt(buffer_.data(), buffer_.size(), flushed_);
        flushed_ += buffer_.size();
        buffer_.clear();
    }

private:
    void writeAt(const unsigned char* data, std::size_t n, std::uint64_t at) {
        while (n > 0) {
            const ssize_t put = ::pwrite(fd_, data, n, static_cast<off_t>(at));
            if (put < 0 && errno == EINTR) continue;
            // The copy lives in memory: a full one is memory that ran out.
            if (put < 0 && (errno == ENOMEM || errno == ENOSPC)) throw std::bad_alloc();
            if (put <= 0) fail(std::string("it could not be copied: ") + std::strerror(errno));
            data += put;
            n -= static_cast<std::size_t>(put);
            at += static_cast<std::uint64_t>(put);
        }
    }

    int fd_;
    std::vector<unsigned char> buffer_;
    std::uint64_t flushed_ = 0;
};

// The bytes of a source, written to an Output as they are consumed, except while muted.
class Recorder final : public ByteSource {
public:
    Recorder(ByteSource& source, Output& out) : source_(source), out_(out) {}

    void read(std::span<unsigned char> data) override {
        source_.read(data);
        if (!muted_) out_.write(data);
    }

    void skip(std::uint64_t n) override {
        if (muted_) return source_.skip(n);
        std::array<unsigned char, 4096> chunk{};
        while (n > 0) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk.size()));
            read(std::span(chunk.data(), step));
            n -= step;
        }
    }

    Output& output() { return out_; }
    void mute(bool muted) { muted_ = muted; }

private:
    ByteSource& source_;
    Output& out_;
    bool muted_ = false;
};

struct Tag {
    std::uint32_t type = 0;
    std::uint32_t bytes = 0;
    bool small = false;
    std::array<unsigned char, 4> inlineData{};
    std::uint64_t padding = 0;  // bytes after the payload up to the next element
    std::uint64_t at = 0;       // where it was recorded, when it was
};

// What reading one array costs beyond its elements: libmatio's description of it and our Value
// (250 to 450 bytes measured).
constexpr std::uint64_t kArrayCost = 512;
// What each number or character costs while it is read: libmatio's copy (up to 8 bytes) and
// ours (8 bytes a number; a character takes up to 4 bytes decoded, up to 4 as UTF-8 and 2 in
// libmatio).
constexpr std::uint64_t kElementCost = 16;

// What the walk of the variables to be read shares across them.
struct Reading {
    std::uint64_t elements = 0;  // cells and struct fields met so far
    const Screen* screen = nullptr;
    const Memory* memory = nullptr;  // what the load may take in all
    std::uint64_t made = 0;  // the memory the arrays met so far, and the copy, will take
    std::optional<std::uint64_t> allowed;  // the answer of `memory`, once asked

    // Counts memory the load will take; running out is refused before anything is taken.
    // (At most 2^36 bytes an array, and a bounded number of arrays: the sum cannot wrap.)
    void take(std::uint64_t bytes) {
        made += bytes;
        if (made <= kMemoryAskedAbove || memory == nullptr || !*memory) return;
        if (!allowed) allowed = (*memory)();
        if (made > *allowed) throw std::bad_alloc();
    }
};

// The head of a miMATRIX element: flags, dimensions and name.
struct ArrayHead {
    std::uint32_t flags = 0;
    std::vector<std::uint64_t> dims;
    std::uint64_t numel = 1;
    std::uint32_t arrayClass() const { return flags & 0xff; }
};

std::string_view classOutline(std::uint32_t arrayClass) {
    switch (arrayClass) {
        case mxCELL: return "cell";
        case mxSTRUCT: return "struct";
        case mxCHAR: return "char";
        default: return arrayClass >= mxDOUBLE && arrayClass <= mxUINT64 ? "double" : "other";
    }
}

// One element's worth of checking, recursive over cells and struct fields. When it reads
// through a Recorder it also rewrites what libmatio misreads and corrects the sizes of the
// arrays around it.
class Walker {
public:
    Walker(ByteSource& source, bool swap, std::string location, Reading* reading = nullptr,
           Recorder* out = nullptr)
        : source_(source), swap_(swap), location_(std::move(location)), reading_(reading),
          out_(out) {}

    // The name of a top-level variable whose miMATRIX payload has `bytes` bytes; the rest of it
    // is left unread.
    std::string variableName(std::uint64_t bytes) {
        if (bytes == 0) damaged(where() + " is an empty element");
        if (bytes % 8 != 0) damaged(where() + " has a size that is not a multiple of 8");
        std::uint64_t left = bytes;
        head(left, true);
        return name_;
    }

    // The payload of a miMATRIX element of `bytes` bytes (its tag already read). A `screened`
    // array is shown to the screen: the variable and, through cells only, the elements of its
    // cells.
    void matrix(std::uint64_t bytes, bool topLevel, int depth, bool screened) {
        if (depth > kMaxNesting) {
            fail(where() + " nests cells and structs more than " + std::to_string(kMaxNesting) +
                 " levels deep, which cannot be read");
        }
        if (bytes == 0) {
            if (topLevel) damaged(where() + " is an empty element");
            if (screened) screen("double", 0, 0);
            takeMemory(kArrayCost);
            return;  // an empty array element of a cell or struct
        }
        if (bytes % 8 != 0) damaged(where() + " has a size that is not a multiple of 8");
        if (topLevel) payloadBytes_ = bytes;
        const std::uint64_t payloadAt = out_ != nullptr ? out_->output().position() : 0;
        std::uint64_t left = bytes;
        const ArrayHead h = head(left, topLevel);
        const std::uint32_t arrayClass = h.arrayClass();

        if (h.dims.size() > 2 && std::any_of(h.dims.begin() + 2, h.dims.end(),
                                             [](std::uint64_t d) { return d != 1; })) {
            std::string shape;
            for (const auto d : h.dims) {
                if (!shape.empty()) shape += 'x';
                shape += std::to_string(d);
            }
            refuse("an N-dimensional array (" + shape + ")");
        }
        if (screened) screen(classOutline(arrayClass), h.dims[0], h.dims[1]);

        const bool elements = arrayClass == mxCHAR ||
                              (arrayClass >= mxDOUBLE && arrayClass <= mxUINT64);
        if (elements && h.numel > 0xffffffffu) {
            damaged(where() + " declares more elements than an element can hold");
        }
        // Judged by its header: memory for all it declares, before any of it is read, and for
        // the copy when its name already shows that there must be one.
        takeMemory(kArrayCost + (elements ? h.numel * kElementCost : 0));
        if (topLevel) {
            judged_ = true;
            if (rewrite_) takeCopy();
        }
        switch (arrayClass) {
            case mxCELL: cells(h.numel, left, depth, screened); break;
            case mxSTRUCT: structFields(h.numel, left, depth); break;
            case mxCHAR:
                // libmatio reads the data of text so marked as real and imaginary parts.
                if (h.flags & kComplexFlag) damaged(where() + " holds text marked as complex");
                characters(h.numel, left);
                break;
            case mxSPARSE: refuse("a sparse array");
            case mxOBJECT:
            case mxOPAQUE: refuse("an object");
            case mxFUNCTION: refuse("a function handle");
            default:
                if (arrayClass < mxDOUBLE || arrayClass > mxUINT64) {
                    damaged(where() + " has the unknown array class " +
                            std::to_string(arrayClass));
                }
                if (h.flags & kComplexFlag) refuse("complex numbers");
                numbers(h.numel, left);
        }
        source_.skip(left);  // bytes a writer left after the parts we know
        if (out_ != nullptr) {
            const std::uint64_t written = out_->output().position() - payloadAt;
            out_->output().patch(payloadAt - 4, encode(static_cast<std::uint32_t>(written)));
        }
    }

    // The tag of a top-level or compressed element, read from the source.
    Tag tag() {
        std::array<unsigned char, 8> raw{};
        source_.read(raw);
        Tag t;
        if (out_ != nullptr) t.at = out_->output().position() - raw.size();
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

    std::string where() const { return location_; }
    bool mustRewrite() const { return rewrite_; }
    // The most the copy for libmatio holds of the variable when it is rewritten.
    std::uint64_t rewrittenBytes() const { return 8 + payloadBytes_ + addedBytes_; }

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

    ArrayHead head(std::uint64_t& left, bool topLevel) {
        ArrayHead h;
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
        for (std::size_t i = 0; i < dimBytes.size(); i += 4) {
            const auto d = static_cast<std::int32_t>(word(dimBytes.data() + i));
            if (d < 0) damaged(where() + " has a negative dimension");
            const auto extent = static_cast<std::uint64_t>(d);
            h.dims.push_back(extent);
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
        retypeAsInt8(nameTag);
        const auto nameBytes = payload(nameTag, nameTag.bytes);
        if (topLevel) {
            std::string name(nameBytes.begin(), nameBytes.end());
            if (const auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
            location_ = "variable '" + name + "'";
            name_ = std::move(name);
        }
        return h;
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

    std::array<unsigned char, 4> encode(std::uint32_t w) const { return encodeWord(w, swap_); }

    // Names of other types than miINT8 come back from libmatio as no name at all.
    void retypeAsInt8(const Tag& t) { retype(t, miINT8); }

    // Gives the element of tag `t` another type in the copy for libmatio.
    void retype(const Tag& t, std::uint32_t type) {
        if (t.type == type) return;
        markRewrite();
        if (out_ != nullptr) {
            out_->output().patch(t.at, encode(t.small ? t.bytes << 16 | type : type));
        }
    }

    // The variable goes to libmatio rewritten, uncompressed: the copy takes memory as large as
    // the variable's payload, taken when that becomes known (for the variable's own name, once
    // the screen has seen its header).
    void markRewrite() {
        rewrite_ = true;
        if (judged_) takeCopy();
    }

    void takeCopy() {
        if (copyTaken_) return;
        copyTaken_ = true;
        takeMemory(rewrittenBytes());
    }

    // An empty array stored without its data element: libmatio would read the next element as
    // its data, so the copy gives it an empty one.
    void addEmptyData(std::uint32_t type) {
        const bool taken = copyTaken_;
        addedBytes_ += 8;
        markRewrite();
        if (taken) takeMemory(8);
        if (out_ != nullptr) {
            out_->output().write(encode(type));
            out_->output().write(encode(0));
        }
    }

    void takeMemory(std::uint64_t bytes) {
        if (reading_ != nullptr) reading_->take(bytes);
    }

    [[noreturn]] void refuse(const std::string& what) {
        throw Refusal{location_ + " holds " + what + ", which cannot be read"};
    }

    void screen(std::string_view className, std::uint64_t rows, std::uint64_t cols) {
        if (reading_ == nullptr || reading_->screen == nullptr || !*reading_->screen) return;
        (*reading_->screen)(Outline{name_, cells_, className, rows, cols});
    }

    // Counts cells and struct fields against what one load may read.
    void take(std::uint64_t elements) {
        if (reading_ == nullptr) return;
        if (elements > kMaxReadElements - reading_->elements) {
            fail(location_ + " holds more cells and struct fields than can be read (at most " +
                 std::to_string(kMaxReadElements) + " from one file)");
        }
        reading_->elements += elements;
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
        if (numel == 0 && left == 0) return addEmptyData(miDOUBLE);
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
        if (numel == 0 && left == 0) return addEmptyData(miUINT16);
        const Tag data = next(left);
        bool sizeOk = false;
        switch (data.type) {
            case miUINT16:
            case miUTF16: sizeOk = data.bytes == 2 * numel; break;
            case miUTF8: sizeOk = data.bytes >= numel && data.bytes <= 4 * numel; break;
            case miINT8:
            case miUINT8:
                // libmatio reads one byte per character only as miUINT8.
                retype(data, miUINT8);
                sizeOk = data.bytes == numel;
                break;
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

    void cells(std::uint64_t numel, std::uint64_t& left, int depth, bool screened) {
        if (numel > left / 8) {
            damaged(where() + " declares " + std::to_string(numel) + " cells where " +
                    std::to_string(left) + " bytes remain");
        }
        take(numel);
        for (std::uint64_t i = 0; i < numel; ++i) {
            if (screened) cells_.push_back(static_cast<std::size_t>(i + 1));
            child(left, depth, screened);
            if (screened) cells_.pop_back();
        }
    }

    void structFields(std::uint64_t numel, std::uint64_t& left, int depth) {
        // The field-name length is an miINT32 in a small element or in a normal one; libmatio
        // reads only the small one, so the rewrite writes every length in that form.
        if (out_ != nullptr) out_->mute(true);
        const Tag lengthTag = next(left);
        if (lengthTag.type != miINT32 || lengthTag.bytes != 4) {
            damaged(where() + " has no field-name length");
        }
        const auto lengthBytes = payload(lengthTag, 4);
        const std::uint32_t length = word(lengthBytes.data());
        // libmatio divides by the length: a struct without fields gets the length a writer
        // gives it, with no names.
        if (!lengthTag.small || length == 0) markRewrite();
        if (out_ != nullptr) {
            out_->mute(false);
            out_->output().write(encode(4u << 16 | miINT32));
            out_->output().write(encode(length == 0 ? kFieldlessLength : length));
        }

        const Tag namesTag = next(left);
        if (namesTag.type != miINT8 && namesTag.type != miUINT8) {
            damaged(where() + " has no field names");
        }
        retypeAsInt8(namesTag);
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
        take(numel * fieldCount);
        for (std::uint64_t i = 0; i < numel * fieldCount; ++i) child(left, depth, false);
    }

    void child(std::uint64_t& left, int depth, bool screened) {
        const Tag t = next(left);
        if (t.type != miMATRIX || t.small) damaged(where() + " has an element that is no array");
        matrix(t.bytes, false, depth + 1, screened);
    }

    ByteSource& source_;
    bool swap_;
    std::string location_;
    std::string name_;
    Reading* reading_;
    Recorder* out_;
    bool rewrite_ = false;
    bool judged_ = false;     // the variable's header has been seen and taken
    bool copyTaken_ = false;  // the copy of the variable has been taken from the memory
    std::uint64_t payloadBytes_ = 0;  // of the variable's miMATRIX element
    std::uint64_t addedBytes_ = 0;    // data elements the copy adds
    std::vector<std::size_t> cells_;  // the cells that lead to the array being walked
};

// A regular file opened for reading, closed when it goes.
class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& file) {
        // Non-blocking, so that a FIFO cannot hang the program; it is refused below.
        do {
            fd_ = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) fail(std::string(std::strerror(errno)));
        struct stat st {};
        if (::fstat(fd_, &st) != 0) fail(std::string(std::strerror(errno)));
        if (S_ISDIR(st.st_mode)) fail("it is a directory");
        if (!S_ISREG(st.st_mode)) fail("it is not a regular file");
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    FileSource source() const { return FileSource(fd_, size_); }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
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

// Opens the top-level element at `start` and hands its array to
// `visit(source, bytes, location)`, the source standing at the payload of a miMATRIX element of
// `bytes` bytes: the file's own bytes, or the inflated bytes of a compressed element. Returns the
// size of the whole element.
template <class Visit>
std::uint64_t openElement(FileSource& file, bool swap, std::uint64_t start, Visit&& visit) {
    file.seek(start);
    const std::uint64_t remaining = file.size() - start;
    Walker top(file, swap, "the data element at byte " + std::to_string(start));
    if (remaining < 8) damaged(top.where() + " is cut short");
    const Tag t = top.tag();
    if (t.small) damaged(top.where() + " is not an array");
    if (t.bytes > remaining - 8) {
        damaged(top.where() + " declares " + std::to_string(t.bytes) + " bytes where " +
                std::to_string(remaining - 8) + " remain");
    }
    if (t.type == miMATRIX) {
        visit(static_cast<ByteSource&>(file), std::uint64_t{t.bytes}, top.where());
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
        visit(static_cast<ByteSource&>(inflated), std::uint64_t{it.bytes}, top.where());
    } else {
        damaged(top.where() + " has the unknown type " + std::to_string(t.type));
    }
    return 8 + std::uint64_t{t.bytes};
}

// Every variable's place, and the name of each one wanted, from its header alone. Of two
// wanted variables with one name only the later is to be read, unless `namesakes` are read too.
FileSummary summarize(FileSource& file, bool swap, const Wants& wants, bool namesakes) {
    FileSummary summary;
    for (std::uint64_t at = kHeaderSize; at < file.size();) {
        VariableSummary variable;
        variable.offset = at;
        std::string name;
        variable.bytes = openElement(
            file, swap, at,
            [&](ByteSource& source, std::uint64_t bytes, const std::string& location) {
                name = Walker(source, swap, location).variableName(bytes);
            });
        variable.read = wants(name);
        if (variable.read) variable.name = std::move(name);
        at += variable.bytes;
        summary.variables.push_back(std::move(variable));
    }
    std::set<std::string_view> later;
    for (auto v = summary.variables.rbegin(); v != summary.variables.rend() && !namesakes; ++v) {
        v->read = v->read && later.insert(v->name).second;
    }
    return summary;
}

// Walks the variables to be read whole; a refused class ends the walk of that variable only.
// Everything the load will make counts against `memory`: the arrays as their headers declare
// them, and the copy for libmatio when there must be one.
void walkChosen(FileSource& file, bool swap, FileSummary& summary, const Screen& screen,
                const Memory& memory) {
    Reading reading;
    reading.screen = &screen;
    reading.memory = &memory;
    std::uint64_t rewritten = 0;  // what the copy holds of the variables rewritten
    std::uint64_t asTheyAre = 0;  // and of those copied as they are
    for (VariableSummary& variable : summary.variables) {
        if (!variable.read) continue;
        openElement(file, swap, variable.offset,
                    [&](ByteSource& source, std::uint64_t bytes, const std::string& location) {
                        Walker walker(source, swap, location, &reading);
                        try {
                            walker.matrix(bytes, true, 0, true);
                            if (source.holdsMore()) {
                                damaged(walker.where() + " inflates to more than it declares");
                            }
                        } catch (const Refusal& refusal) {
                            variable.refusal = refusal.reason;
                        }
                        variable.rewrite = walker.mustRewrite();
                        if (variable.rewrite) {
                            rewritten += walker.rewrittenBytes();
                        } else {
                            asTheyAre += variable.bytes;
                        }
                    });
    }
    const bool copied = std::any_of(summary.variables.begin(), summary.variables.end(),
                                    [](const VariableSummary& v) { return !v.read || v.rewrite; });
    if (!copied) return;
    reading.take(kHeaderSize + asTheyAre);  // the rewritten ones were counted when met
    summary.copyBytes = kHeaderSize + asTheyAre + rewritten;
}

}  // namespace

std::vector<std::string> FileSummary::names() const {
    std::vector<std::string> out;
    for (const VariableSummary& v : variables) out.push_back(v.name);
    return out;
}

namespace {

FileSummary checkFile(const std::filesystem::path& file, const Wants& wants, const Screen& screen,
                      bool namesakes, const Memory& memory) {
    const std::string prefix = "Unable to read file '" + file.string() + "': ";
    try {
        const OpenFile opened(file);
        FileSource source = opened.source();
        const bool swap = checkHeader(source);
        FileSummary summary = summarize(source, swap, wants, namesakes);
        walkChosen(source, swap, summary, screen, memory);
        return summary;
    } catch (const Fault& fault) {
        throw RuntimeError(prefix + fault.reason + ".");
    } catch (const std::bad_alloc&) {
        throw RuntimeError(prefix + std::string(kNoMemory) + ".");
    }
}

}  // namespace

FileSummary check(const std::filesystem::path& file, const Wants& wants, const Screen& screen,
                  const Memory& memory) {
    return checkFile(file, wants, screen, false, memory);
}

FileSummary check(const std::filesystem::path& file) {
    return checkFile(file, [](std::string_view) { return true; }, {}, true, {});
}

void writeReadable(const std::filesystem::path& file, const FileSummary& summary, int fd) {
    try {
        const OpenFile opened(file);
        FileSource source = opened.source();
        const bool swap = checkHeader(source);
        // The copy can never grow past what the walk counted for it: a write beyond fails
        // rather than take more of the machine's memory. The size itself takes none.
        if (::ftruncate(fd, static_cast<off_t>(summary.copyBytes)) == 0) {
            ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW);
        }
        Output out(fd);
        std::array<unsigned char, kHeaderSize> header{};
        source.seek(0);
        source.read(header);
        std::fill(header.begin() + 116, header.begin() + 124, '\0');
        out.write(header);
        std::vector<unsigned char> chunk(kChunk);
        for (const VariableSummary& variable : summary.variables) {
            if (!variable.read) continue;
            if (!variable.rewrite) {
                source.seek(variable.offset);
                for (std::uint64_t left = variable.bytes; left > 0;) {
                    const auto n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                    source.read(std::span(chunk.data(), n));
                    out.write(std::span(chunk.data(), n));
                    left -= n;
                }
                continue;
            }
            // Written uncompressed: its tag first, the size corrected once the array is written.
            openElement(source, swap, variable.offset,
                        [&](ByteSource& from, std::uint64_t bytes, const std::string& location) {
                            out.write(encodeWord(miMATRIX, swap));
                            out.write(encodeWord(static_cast<std::uint32_t>(bytes), swap));
                            Recorder recorder(from, out);
                            Walker walker(recorder, swap, location, nullptr, &recorder);
                            walker.matrix(bytes, true, 0, false);
                        });
        }
        out.flush();
        if (::ftruncate(fd, static_cast<off_t>(out.position())) != 0) {
            fail(std::string("it could not be copied: ") + std::strerror(errno));
        }
    } catch (const Fault& fault) {
        throw RuntimeError(fault.reason);
    } catch (const Refusal&) {
        throw RuntimeError("it changed while it was read");
    }
}

}  // namespace qm::matfile::level5

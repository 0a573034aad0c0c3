// The bytes of a Level 5 MAT-file in file order, all read from one open descriptor: as stored, or
// inflated from a compressed element, a window at a time.
//
// Nothing here trusts a size that the file declares: a read past the bytes really present ends
// in a Fault ("the file is damaged (...)"), and a compressed element is inflated only as far as
// its reader asks, so a header costs what a header takes whatever the element declares behind it.
// Large reads go straight into the caller's memory, with no copy in between.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <memory>
#include <string>

namespace qm::matfile::level5 {

// A failure of reading: the reason, to which the caller prefixes the file name. Kept apart from
// RuntimeError so that what a caller's screen throws passes through unchanged.
struct Fault {
    std::string reason;
};

[[noreturn]] void fail(const std::string& reason);
// "the file is damaged (<detail>)"
[[noreturn]] void damaged(const std::string& detail);

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills `out` completely, or the data ends early and the file is damaged.
    virtual void read(std::span<unsigned char> out) = 0;
    virtual void skip(std::uint64_t n) = 0;
    // Whether bytes are inflated when skipped: what an uncompressed file skips costs nothing.
    virtual bool costsToSkip() const { return false; }
};

// The file itself through pread of its descriptor, which it does not own.
class FileSource final : public ByteSource {
public:
    // `size`: the file's size when it was opened; bytes beyond are never read.
    FileSource(int fd, std::uint64_t size);

    std::uint64_t size() const { return size_; }
    std::uint64_t offset() const { return pos_; }
    void seek(std::uint64_t pos) { pos_ = pos; }

    void read(std::span<unsigned char> out) override;
    void skip(std::uint64_t n) override;

private:
    void fill();
    void readAt(unsigned char* out, std::size_t n, std::uint64_t at);

    int fd_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    // Not filled before it is read into: a small file costs no more than its size.
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t capacity_ = 0;
    std::uint64_t bufferStart_ = 0;
    std::size_t bufferLength_ = 0;
};

// The decompressor and its buffers, started once for a whole file: a file may hold millions of
// small compressed elements, and starting one for each would cost more than reading them.
class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

private:
    friend class InflateSource;
    z_stream stream_{};
    bool started_ = false;
    std::unique_ptr<unsigned char[]> in_;
    std::unique_ptr<unsigned char[]> out_;
};

// The inflated bytes of one miCOMPRESSED element whose compressed bytes follow in `file`. Small
// reads come through a window that starts small and grows to a chunk, so that the header of a
// variable passed over costs a few hundred bytes of inflating; large reads are inflated straight
// into the caller's memory. Damage in the compressed data counts only once the bytes it spoils
// are needed.
class InflateSource final : public ByteSource {
public:
    InflateSource(FileSource& file, std::uint64_t compressedBytes, Inflater& inflater);
    InflateSource(const InflateSource&) = delete;
    InflateSource& operator=(const InflateSource&) = delete;

    void read(std::span<unsigned char> out) override;
    void skip(std::uint64_t n) override;
    bool costsToSkip() const override { return true; }

    // What the stream holds beyond the bytes consumed, asked once its reader is done: nothing
    // but its end, more bytes, or nothing but its end without the checksum that must close it.
    // Other damage on the way to its end (a wrong checksum included) counts. Inflates at most
    // one window.
    enum class Rest { End, More, EndWithoutChecksum };
    Rest rest();

private:
    // Inflates into out[0, n) and returns how many bytes came: all n unless the stream ends
    // (`whole`), or those of the first turn that gives any; 0 once the stream has ended.
    std::size_t inflateInto(unsigned char* out, std::size_t n, bool whole);
    void refill(std::uint64_t wanted);
    // With every compressed byte used: whether the stream gives no more bytes and the checksum of
    // those it gave would end it.
    bool lacksOnlyItsChecksum();

    FileSource& file_;
    std::uint64_t compressedLeft_;
    z_stream& stream_;
    unsigned char* in_;
    unsigned char* out_;
    std::size_t outPos_ = 0;
    std::size_t outLength_ = 0;
    std::size_t window_ = 256;    // the bytes inflated at the last turn
    std::size_t inWindow_ = 512;  // the compressed bytes to read at the next turn
    bool ended_ = false;
    bool corrupt_ = false;
    bool readerDone_ = false;      // rest() was asked
    bool withoutChecksum_ = false;  // what rest() found
};

}  // namespace qm::matfile::level5

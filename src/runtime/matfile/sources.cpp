#include "runtime/matfile/sources.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace qm::matfile::level5 {

namespace {

// The file's bytes are read ahead this far: headers of millions of small variables one after
// the other cost one system call per chunk, not per header.
constexpr std::size_t kFileChunk = std::size_t{256} * 1024;
// The decompressor's buffers.
constexpr std::size_t kInflateChunk = std::size_t{64} * 1024;
// zlib counts the bytes of one call in 32 bits.
constexpr std::size_t kMaxInflateCall = std::size_t{1} << 30;

const char* const kEndsEarly = "the file ends inside a data element";
const char* const kStreamEndsEarly = "compressed data ends inside a data element";
const char* const kCorrupt = "compressed data is corrupt";

}  // namespace

void fail(const std::string& reason) { throw Fault{reason}; }

void damaged(const std::string& detail) { fail("the file is damaged (" + detail + ")"); }

// --- the file ------------------------------------------------------------------------------------

FileSource::FileSource(int fd, std::uint64_t size)
    : fd_(fd), size_(size),
      capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(size, kFileChunk))) {}

void FileSource::read(std::span<unsigned char> out) {
    if (out.size() > size_ - std::min(pos_, size_)) damaged(kEndsEarly);
    std::size_t done = 0;
    while (done < out.size()) {
        if (pos_ >= bufferStart_ && pos_ < bufferStart_ + bufferLength_) {
            const auto at = static_cast<std::size_t>(pos_ - bufferStart_);
            const std::size_t n = std::min(out.size() - done, bufferLength_ - at);
            std::memcpy(out.data() + done, buffer_.get() + at, n);
            done += n;
            pos_ += n;
        } else if (out.size() - done >= capacity_) {
            // Straight into the caller's memory: the values of a large array are copied once.
            readAt(out.data() + done, out.size() - done, pos_);
            pos_ += out.size() - done;
            done = out.size();
        } else {
            fill();
        }
    }
}

void FileSource::skip(std::uint64_t n) {
    if (n > size_ - std::min(pos_, size_)) damaged(kEndsEarly);
    pos_ += n;
}

void FileSource::fill() {
    if (!buffer_) buffer_.reset(new unsigned char[capacity_]);
    bufferStart_ = pos_;
    bufferLength_ = 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, size_ - pos_));
    readAt(buffer_.get(), n, pos_);
    bufferLength_ = n;
}

void FileSource::readAt(unsigned char* out, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t got = ::pread(fd_, out, std::min<std::size_t>(n, SSIZE_MAX),
                                    static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(std::string("it could not be read: ") + std::strerror(errno));
        // The file was cut short since it was opened.
        if (got == 0) damaged(kEndsEarly);
        out += got;
        n -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
}

// --- compressed elements -----------------------------------------------------------------------

Inflater::Inflater() = default;

Inflater::~Inflater() {
    if (started_) inflateEnd(&stream_);
}

InflateSource::InflateSource(FileSource& file, std::uint64_t compressedBytes, Inflater& inflater)
    : file_(file), compressedLeft_(compressedBytes), stream_(inflater.stream_) {
    if (!inflater.started_) {
        inflater.in_.reset(new unsigned char[kInflateChunk]);
        inflater.out_.reset(new unsigned char[kInflateChunk]);
    }
    in_ = inflater.in_.get();
    out_ = inflater.out_.get();
    const int rc = inflater.started_ ? inflateReset(&stream_) : inflateInit(&stream_);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) fail("the decompressor could not be started");
    inflater.started_ = true;
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
}

void InflateSource::read(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (outPos_ < outLength_) {
            const std::size_t n = std::min(out.size() - done, outLength_ - outPos_);
            std::memcpy(out.data() + done, out_ + outPos_, n);
            done += n;
            outPos_ += n;
        } else if (out.size() - done >= kInflateChunk) {
            const std::size_t n = inflateInto(out.data() + done, out.size() - done, true);
            if (n == 0) damaged(kStreamEndsEarly);
            done += n;
        } else {
            refill(out.size() - done);
        }
    }
}

void InflateSource::skip(std::uint64_t n) {
    while (n > 0) {
        if (outPos_ == outLength_) refill(n);
        const auto step =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, outLength_ - outPos_));
        outPos_ += step;
        n -= step;
    }
}

InflateSource::Rest InflateSource::rest() {
    if (outPos_ < outLength_) return Rest::More;
    readerDone_ = true;
    window_ = 256;
    outPos_ = 0;
    outLength_ = inflateInto(out_, window_, false);
    if (outLength_ > 0) return Rest::More;
    return withoutChecksum_ ? Rest::EndWithoutChecksum : Rest::End;
}

bool InflateSource::lacksOnlyItsChecksum() {
    unsigned char sink = 0;
    // What the decompressor still holds of the input would be more bytes.
    stream_.next_out = &sink;
    stream_.avail_out = 1;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    if (stream_.avail_out == 0 || (rc != Z_OK && rc != Z_BUF_ERROR)) return false;
    // zlib keeps the checksum of the bytes it gave; where the stream wants nothing but a
    // checksum, those four bytes end it. Where it still wants compressed data, they cannot:
    // a checksum would have to follow them.
    const uLong sum = stream_.adler;
    unsigned char checksum[4] = {static_cast<unsigned char>(sum >> 24),
                                 static_cast<unsigned char>(sum >> 16),
                                 static_cast<unsigned char>(sum >> 8),
                                 static_cast<unsigned char>(sum)};
    stream_.next_in = checksum;
    stream_.avail_in = sizeof checksum;
    rc = inflate(&stream_, Z_NO_FLUSH);
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    return rc == Z_STREAM_END && stream_.avail_out == 1;
}

// The next bytes into the window, which grows with what is wanted, at least twice the last
// turn, at most a chunk.
void InflateSource::refill(std::uint64_t wanted) {
    window_ = static_cast<std::size_t>(std::min<std::uint64_t>(
        kInflateChunk, std::max<std::uint64_t>(wanted, window_ * 2)));
    outPos_ = 0;
    outLength_ = inflateInto(out_, window_, false);
    if (outLength_ == 0) damaged(kStreamEndsEarly);
}

std::size_t InflateSource::inflateInto(unsigned char* out, std::size_t n, bool whole) {
    if (corrupt_) damaged(kCorrupt);
    std::size_t got = 0;
    while (got < n && !ended_ && (whole || got == 0)) {
        if (stream_.avail_in == 0) {
            if (compressedLeft_ == 0) {
                // A stream whose reader is done may lack its checksum alone: a writer that
                // left it out, or four bytes cut off.
                if (readerDone_ && got == 0 && lacksOnlyItsChecksum()) {
                    withoutChecksum_ = true;
                    break;
                }
                damaged(kStreamEndsEarly);
            }
            const auto in = static_cast<std::size_t>(
                std::min<std::uint64_t>(compressedLeft_, inWindow_));
            inWindow_ = std::min(kInflateChunk, inWindow_ * 2);
            file_.read(std::span(in_, in));
            compressedLeft_ -= in;
            stream_.next_in = in_;
            stream_.avail_in = static_cast<uInt>(in);
        }
        const std::size_t room = std::min(n - got, kMaxInflateCall);
        stream_.next_out = out + got;
        stream_.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        got += room - stream_.avail_out;
        if (rc == Z_STREAM_END) {
            ended_ = true;
        } else if (rc == Z_MEM_ERROR) {
            throw std::bad_alloc();
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream_.avail_in == 0)) {
            // Z_BUF_ERROR with the input used up only asks for more input. The bytes inflated
            // before the damage are sound; the damage counts when more are needed.
            corrupt_ = true;
            if (got == 0) damaged(kCorrupt);
            break;
        }
    }
    return got;
}

}  // namespace qm::matfile::level5

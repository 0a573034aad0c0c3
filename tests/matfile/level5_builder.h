// Byte-level Level 5 MAT-file pieces for tests: damaged, foreign and unusual files that our own
// writer never produces (other classes, UTF-16 text, compression, big-endian words, millions of
// empty elements).
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "runtime/value.h"

namespace qm::matfile::testing {

enum : std::uint32_t {
    miINT8 = 1,
    miUINT8 = 2,
    miINT16 = 3,
    miUINT16 = 4,
    miINT32 = 5,
    miUINT32 = 6,
    miDOUBLE = 9,
    miMATRIX = 14,
    miCOMPRESSED = 15,
    miUTF8 = 16,
    miUTF16 = 17,
    miUTF32 = 18,
};
enum : std::uint32_t {
    mxCELL = 1,
    mxSTRUCT = 2,
    mxOBJECT = 3,
    mxCHAR = 4,
    mxSPARSE = 5,
    mxDOUBLE = 6,
    mxINT8 = 8,
    mxUINT8 = 9,
    mxINT16 = 10,
    mxUINT32 = 13,
    mxFUNCTION = 16,
};
inline constexpr std::uint32_t kLogical = 0x0200;
inline constexpr std::uint32_t kComplex = 0x0800;

// Bytes described as pieces, each repeated: gigabytes of zeros in a few lines.
struct Runs {
    std::vector<std::pair<std::string, std::uint64_t>> pieces;

    std::uint64_t size() const {
        std::uint64_t n = 0;
        for (const auto& [unit, count] : pieces) n += unit.size() * count;
        return n;
    }
    Runs& operator+=(const Runs& more) {
        pieces.insert(pieces.end(), more.pieces.begin(), more.pieces.end());
        return *this;
    }
    Runs& operator+=(const std::string& bytes) {
        pieces.emplace_back(bytes, 1);
        return *this;
    }
};

class Level5 {
public:
    explicit Level5(bool bigEndian = false) : big_(bigEndian) {}

    std::string header(std::uint16_t version = 0x0100) const {
        const std::string text = "MATLAB 5.0 MAT-file, test";
        std::string h = text + std::string(116 - text.size(), ' ');
        h += std::string(8, '\0');
        h += u16(version);
        h += big_ ? "MI" : "IM";
        return h;
    }

    std::string u16(std::uint16_t v) const {
        std::string s(2, '\0');
        s[big_ ? 1 : 0] = static_cast<char>(v & 0xff);
        s[big_ ? 0 : 1] = static_cast<char>(v >> 8);
        return s;
    }
    std::string u32(std::uint32_t v) const {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[big_ ? 3 - i : i] = static_cast<char>(v >> (8 * i));
        return s;
    }
    std::string tag(std::uint32_t type, std::uint32_t bytes) const {
        return u32(type) + u32(bytes);
    }

    // A data element, padded to 8 bytes.
    std::string element(std::uint32_t type, const std::string& payload) const {
        std::string e = tag(type, static_cast<std::uint32_t>(payload.size())) + payload;
        e.resize((e.size() + 7) / 8 * 8, '\0');
        return e;
    }
    // The small form: type and size share one word, the payload the next.
    std::string small(std::uint32_t type, const std::string& payload) const {
        std::string e = u32(static_cast<std::uint32_t>(payload.size()) << 16 | type);
        std::string data = payload;
        data.resize(4, '\0');
        return e + data;
    }

    std::string words32(const std::vector<std::uint32_t>& w) const {
        std::string s;
        for (auto v : w) s += u32(v);
        return s;
    }
    std::string doubles(const std::vector<double>& values) const {
        std::string s;
        for (double d : values) {
            std::uint64_t bits;
            std::memcpy(&bits, &d, 8);
            for (int i = 0; i < 8; ++i) {
                s += static_cast<char>(bits >> (8 * (big_ ? 7 - i : i)));
            }
        }
        return s;
    }
    std::string units16(const std::u16string& text) const {
        std::string s;
        for (char16_t c : text) s += u16(static_cast<std::uint16_t>(c));
        return s;
    }
    std::string units32(const std::u32string& text) const {
        std::string s;
        for (char32_t c : text) s += u32(static_cast<std::uint32_t>(c));
        return s;
    }

    // The flags, dimensions and name (stored as an element of `nameType`) that open a miMATRIX
    // element.
    std::string matrixHead(std::uint32_t arrayClass, std::vector<std::uint32_t> dims,
                           const std::string& name, std::uint32_t flags = 0,
                           std::uint32_t nameType = miINT8) const {
        std::string m = element(miUINT32, words32({arrayClass | flags, 0}));
        m += element(miINT32, words32(dims));
        m += name.size() <= 4 ? small(nameType, name) : element(nameType, name);
        return m;
    }
    // A miMATRIX element: flags, dimensions, name, then `body` (already encoded elements).
    std::string matrix(std::uint32_t arrayClass, std::vector<std::uint32_t> dims,
                       const std::string& name, const std::string& body,
                       std::uint32_t flags = 0) const {
        return element(miMATRIX, matrixHead(arrayClass, dims, name, flags) + body);
    }
    std::string doubleMatrix(std::vector<std::uint32_t> dims, const std::string& name,
                             const std::vector<double>& values) const {
        return matrix(mxDOUBLE, dims, name, element(miDOUBLE, doubles(values)));
    }
    // The field-name length (in a small element, as most writers store it, or in a normal one)
    // and the field names of a struct, each padded to that length.
    std::string fieldNames(const std::vector<std::string>& names, std::uint32_t length,
                           bool normalLength = false) const {
        std::string all;
        for (const auto& n : names) {
            std::string padded = n;
            padded.resize(length, '\0');
            all += padded;
        }
        return (normalLength ? element(miINT32, u32(length)) : small(miINT32, u32(length))) +
               element(miINT8, all);
    }

    // `v` as a miMATRIX element, text as UTF-8; every field-name length in a normal element
    // when `normalLengths`.
    std::string value(const Value& v, const std::string& name, bool normalLengths = false) const {
        const std::vector<std::uint32_t> dims = {static_cast<std::uint32_t>(v.rows()),
                                                 static_cast<std::uint32_t>(v.cols())};
        std::string body;
        switch (v.kind()) {
            case ValueKind::Undefined:
            case ValueKind::Double: {
                const auto numbers = v.isEmpty() ? std::span<const double>() : v.numbers();
                body = element(miDOUBLE, doubles(std::vector<double>(numbers.begin(), numbers.end())));
                return matrix(mxDOUBLE, dims, name, body);
            }
            case ValueKind::Char:
                return matrix(mxCHAR, dims, name,
                              element(miUTF8, std::string(v.chars().begin(), v.chars().end())));
            case ValueKind::Cell:
                for (const Value& c : v.cells()) body += value(c, "", normalLengths);
                return matrix(mxCELL, dims, name, body);
            case ValueKind::Struct: {
                std::uint32_t length = 8;
                for (const auto& f : v.fieldNames()) {
                    length = std::max<std::uint32_t>(length, (f.size() + 8) / 8 * 8);
                }
                body = fieldNames(v.fieldNames(), length, normalLengths);
                for (std::size_t k = 1; k <= v.numel(); ++k) {
                    for (const Value& f : v.fieldsOf(k)) body += value(f, "", normalLengths);
                }
                return matrix(mxSTRUCT, dims, name, body);
            }
        }
        return {};
    }

    // One miMATRIX element wrapped as miCOMPRESSED.
    static std::string compressedPayload(const std::string& element) {
        uLongf size = compressBound(element.size());
        std::string out(size, '\0');
        compress(reinterpret_cast<Bytef*>(out.data()), &size,
                 reinterpret_cast<const Bytef*>(element.data()), element.size());
        out.resize(size);
        return out;
    }
    std::string compressed(const std::string& element) const {
        const std::string payload = compressedPayload(element);
        return tag(miCOMPRESSED, static_cast<std::uint32_t>(payload.size())) + payload;
    }

    // A miCOMPRESSED element whose inflated bytes are `before`, then `unit` `count` times, then
    // `after`: gigabytes of elements in a few megabytes, made in milliseconds.
    std::string compressedRepeat(const std::string& before, const std::string& unit,
                                 std::uint64_t count, const std::string& after) const {
        return compressed(Runs{{{before, 1}, {unit, count}, {after, 1}}});
    }

    // A miCOMPRESSED element whose inflated bytes are `runs`. Each run is deflated a megabyte at
    // a time, on its own, and the compressed bytes of its whole megabytes are repeated: each
    // piece ends on a byte boundary and refers to nothing before it, so the pieces join into
    // one stream.
    std::string compressed(const Runs& runs) const {
        uLong adler = adler32(1, nullptr, 0);
        std::string payload = "\x78\xda" + deflatedRuns(runs, adler);
        payload += rawDeflate("", true);
        for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>(adler >> shift);
        return tag(miCOMPRESSED, static_cast<std::uint32_t>(payload.size())) + payload;
    }

    // A miCOMPRESSED element whose stream inflates to `runs` and then is corrupt.
    std::string compressedThenCorrupt(const Runs& runs) const {
        uLong adler = adler32(1, nullptr, 0);
        const std::string payload = "\x78\xda" + deflatedRuns(runs, adler) + std::string(64, '\xff');
        return tag(miCOMPRESSED, static_cast<std::uint32_t>(payload.size())) + payload;
    }

    // The deflated blocks of `runs`, none of them the last, each ending on a byte boundary; adds
    // their bytes to the checksum `adler`.
    static std::string deflatedRuns(const Runs& runs, uLong& adler) {
        std::string payload;
        const auto append = [&](const std::string& data, std::uint64_t times) {
            if (data.empty() || times == 0) return;
            const std::string deflated = rawDeflate(data, false);
            const uLong a = adler32(1, reinterpret_cast<const Bytef*>(data.data()),
                                    static_cast<uInt>(data.size()));
            for (std::uint64_t i = 0; i < times; ++i) {
                payload += deflated;
                adler = adler32_combine(adler, a, static_cast<z_off_t>(data.size()));
            }
        };
        for (const auto& [unit, count] : runs.pieces) {
            if (unit.empty()) continue;
            const std::uint64_t perBlock = std::max<std::uint64_t>(1, (1u << 20) / unit.size());
            std::string block;
            for (std::uint64_t i = 0; i < std::min(perBlock, count); ++i) block += unit;
            append(block, count / perBlock);
            append(block.substr(0, (count % perBlock) * unit.size()), 1);
        }
        return payload;
    }

    // `data` deflated alone with no zlib header: ending on a byte boundary (a full flush), or
    // as the last block of a stream.
    static std::string rawDeflate(const std::string& data, bool last) {
        z_stream z{};
        deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        std::string out;
        std::string chunk(1 << 16, '\0');
        do {
            z.next_out = reinterpret_cast<Bytef*>(chunk.data());
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
            out.append(chunk.data(), chunk.size() - z.avail_out);
        } while (z.avail_out == 0);
        deflateEnd(&z);
        return out;
    }

    // A miMATRIX element whose body is `body`.
    Runs matrix(std::uint32_t arrayClass, std::vector<std::uint32_t> dims, const std::string& name,
                const Runs& body, std::uint32_t nameType = miINT8) const {
        const std::string head = matrixHead(arrayClass, dims, name, 0, nameType);
        Runs r;
        r += tag(miMATRIX, static_cast<std::uint32_t>(head.size() + body.size())) + head;
        r += body;
        return r;
    }
    // A double array of zeros as a miMATRIX element.
    Runs zeros(std::uint32_t rows, std::uint32_t cols, const std::string& name = "",
               std::uint32_t nameType = miINT8) const {
        const std::uint64_t count = std::uint64_t{rows} * cols;
        Runs data;
        data += tag(miDOUBLE, static_cast<std::uint32_t>(8 * count));
        data.pieces.emplace_back(std::string(8, '\0'), count);
        return matrix(mxDOUBLE, {rows, cols}, name, data, nameType);
    }

    // A compressed double row of `count` zeros (up to 536 million: 4 GB), its name stored as an
    // element of `nameType`: some 600 times smaller than it declares.
    std::string compressedZeros(const std::string& name, std::uint32_t count,
                                std::uint32_t nameType = miINT8) const {
        return compressed(zeros(1, count, name, nameType));
    }

    // A compressed cell row of `count` empty elements.
    std::string emptyCells(const std::string& name, std::uint64_t count) const {
        const std::string head =
            matrixHead(mxCELL, {1, static_cast<std::uint32_t>(count)}, name);
        return compressedRepeat(tag(miMATRIX, static_cast<std::uint32_t>(head.size() + 8 * count)) +
                                    head,
                                tag(miMATRIX, 0), count, "");
    }

    // A compressed struct array of `records` records whose fields are all empty elements.
    std::string emptyRecords(const std::string& name, std::uint32_t records,
                             const std::vector<std::string>& fields) const {
        const std::string head = matrixHead(mxSTRUCT, {1, records}, name) + fieldNames(fields, 8);
        const std::uint64_t count = std::uint64_t{records} * fields.size();
        return compressedRepeat(tag(miMATRIX, static_cast<std::uint32_t>(head.size() + 8 * count)) +
                                    head,
                                tag(miMATRIX, 0), count, "");
    }

    // A compressed `param` {'IDLE', [1.5 150 1 100], records, []} whose `records` population
    // records are all empty.
    std::string paramWithEmptyRecords(std::uint32_t records) const {
        const std::string recordsHead =
            matrixHead(mxSTRUCT, {1, records}, "") +
            fieldNames({"uo", "g", "m", "b", "c", "w", "gam"}, 8);
        const std::uint64_t count = std::uint64_t{records} * 7;
        const std::string before =
            matrix(mxCHAR, {1, 4}, "", element(miUTF8, "IDLE")) +
            doubleMatrix({1, 4}, "", {1.5, 150, 1, 100}) +
            tag(miMATRIX, static_cast<std::uint32_t>(recordsHead.size() + 8 * count)) + recordsHead;
        const std::string after = tag(miMATRIX, 0);
        const std::string head = matrixHead(mxCELL, {1, 4}, "param");
        const std::uint64_t bytes = head.size() + before.size() + 8 * count + after.size();
        return compressedRepeat(tag(miMATRIX, static_cast<std::uint32_t>(bytes)) + head + before,
                                tag(miMATRIX, 0), count, after);
    }

private:
    bool big_;
};

// A file of ours with every variable compressed, as other tools write them.
inline std::string compressedCopy(const std::string& bytes) {
    const Level5 b;
    std::string out = bytes.substr(0, 128);
    for (std::size_t at = 128; at + 8 <= bytes.size();) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        out += b.compressed(bytes.substr(at, 8 + size));
        at += 8 + size;
    }
    return out;
}

// The top-level elements of a little-endian file (after its header), each whole.
inline std::vector<std::string> topElements(const std::string& bytes) {
    std::vector<std::string> out;
    for (std::size_t at = 128; at + 8 <= bytes.size();) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        out.push_back(bytes.substr(at, 8 + size));
        at += 8 + size;
    }
    return out;
}

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes `bytes` at the start of an empty file open at `fd`, as a save's writer would.
inline void writeBytes(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(done));
        if (n <= 0) throw std::runtime_error("test file not written");
        done += static_cast<std::size_t>(n);
    }
}

inline std::string readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qm::matfile::testing

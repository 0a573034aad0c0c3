// Files that are missing, not MAT-files, cut short, mutated, or that declare sizes their bytes
// cannot hold: each must give a RuntimeError naming the file, and never a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"
#include "support/address_space.h"

namespace qm::matfile {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string loadError(const std::filesystem::path& file) {
    try {
        load(file);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "(loaded)";
}

// The six variables of a population data file, results and texts beyond ASCII included.
std::vector<Variable> populationData() {
    Value records = Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 2);
    records.setField(1, "g", Value::text("1-x"));
    records.setField(2, "g", Value::text("3*exp(-10*(x-.01)^2)*length('µé😀')/2"));
    records.setField(2, "w", Value::text("x<=y"));
    const Value results = Value::cellRow({
        Value::row({0, 0.5, 1}),
        Value::row({0, 1}),
        Value::cellRow({Value::matrix(2, 3, {1, 2, 3, 4, 5, 6}), Value::zeros(2, 3)}),
        Value::cellRow({Value::matrix(2, 3, {6, 5, 4, 3, 2, 1}), Value::column({1, 2})}),
    });
    return {
        {"param",
         Value::cellRow({Value::text("IDLE"), Value::row({1.5, 150, 1, 100}), records, results})},
        {"tmax", Value::text("1.5")},
        {"tsteps", Value::text("150")},
        {"xmax", Value::text("1")},
        {"xintv", Value::text("")},
        {"CONT", Value::scalar(1)},
    };
}

using DamagedFile = MatFileTest;

TEST_F(DamagedFile, FilesThatAreNoMatFilesAreRefusedWithTheReason) {
    const Level5 b;
    std::mt19937 random(7);
    std::string garbage(4096, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    std::string text;
    for (int i = 0; i < 40; ++i) text += "tmax = 1.5; tsteps = 150;\n";
    // A Level 4 file: type, rows, columns, imaginary flag, name length, name, data.
    const std::string level4 = b.words32({0, 1, 1, 0, 2}) + std::string("x\0", 2) + b.doubles({1});
    const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
        {"empty", "", "not a Level 5 MAT-file"},
        {"garbage", garbage, "not a Level 5 MAT-file"},
        {"text", text, "not a Level 5 MAT-file"},
        {"level 4", level4, "not a Level 5 MAT-file"},
        {"other version", b.header(0x0300),
         "its header's version is 0x0300 where 0x0100 is expected"},
        {"HDF5 (7.3)", b.header(0x0200) + std::string(384, '\0'), "HDF5-based (version 7.3)"},
        {"garbage after header", b.header() + garbage, "the file is damaged"},
    };
    for (const auto& [what, bytes, reason] : cases) {
        SCOPED_TRACE(what);
        const auto file = path("x.mat");
        writeBytes(file, bytes);
        const std::string message = loadError(file);
        EXPECT_THAT(message, StartsWith("Unable to read file '" + file.string() + "': "));
        EXPECT_THAT(message, HasSubstr(reason));
    }
}

// A header whose version is not 0x0100 in a file that is otherwise sound Level 5 (one bit
// flipped on a disk or on the way) is refused for its version, in either byte order.
TEST_F(DamagedFile, AHeaderOfAnotherVersionIsRefusedForItsVersion) {
    for (const bool bigEndian : {false, true}) {
        const Level5 b(bigEndian);
        const std::string variable = b.doubleMatrix({1, 1}, "v", {7});
        for (int bit = 0; bit < 16; ++bit) {
            const auto version = static_cast<std::uint16_t>(0x0100 ^ (1u << bit));
            SCOPED_TRACE(std::to_string(version) + (bigEndian ? " big-endian" : ""));
            const auto file = path("v.mat");
            writeBytes(file, b.header(version) + variable);
            char shown[8];
            std::snprintf(shown, sizeof shown, "0x%04x", version);
            EXPECT_EQ(loadError(file), "Unable to read file '" + file.string() +
                                           "': its header's version is " + shown +
                                           " where 0x0100 is expected.");
        }
        const auto file = path("v.mat");
        writeBytes(file, b.header() + variable);
        EXPECT_EQ(load(file).get("v"), Value::scalar(7));
    }
}

TEST_F(DamagedFile, PathsThatNameNoReadableFileAreRefused) {
    const auto fifo = path("pipe.mat");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(path("folder.mat"));
    const std::vector<std::tuple<const char*, std::filesystem::path, const char*>> cases = {
        {"missing", path("missing.mat"), "No such file or directory"},
        {"missing folder", path("nowhere/x.mat"), "No such file or directory"},
        {"directory", path("folder.mat"), "it is a directory"},
        {"fifo", fifo, "it is not a regular file"},  // and no hang waiting for a writer
    };
    for (const auto& [what, file, reason] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(loadError(file), "Unable to read file '" + file.string() + "': " + reason + ".");
    }
}

TEST_F(DamagedFile, AHeaderAloneIsAFileWithoutVariables) {
    const auto file = path("header.mat");
    writeBytes(file, Level5().header());
    EXPECT_TRUE(load(file).variables().empty());
}

// Cut at every length, a file gives either an error or the variables it still holds whole.
TEST_F(DamagedFile, TruncatedAtEveryLengthGivesAnErrorOrTheWholeVariablesBefore) {
    const auto original = path("whole.mat");
    const auto saved = populationData();
    save(original, saved);
    const std::string plain = readBytes(original);
    for (const auto& [kind, bytes] :
         {std::pair{"plain", plain}, {"compressed", compressedCopy(plain)}}) {
        std::size_t refused = 0;
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            const auto file = path("cut.mat");
            writeBytes(file, bytes.substr(0, length));
            try {
                const auto back = load(file).variables();
                ASSERT_LT(back.size(), saved.size()) << kind << " cut at " << length;
                for (std::size_t i = 0; i < back.size(); ++i) {
                    ASSERT_EQ(back[i], saved[i]) << kind << " cut at " << length;
                }
            } catch (const RuntimeError& e) {
                ++refused;
                ASSERT_THAT(e.what(), StartsWith("Unable to read file '")) << kind << length;
            }
        }
        EXPECT_GT(refused, bytes.size() * 9 / 10) << kind;
    }
}

// Random byte changes: whatever is not refused must be a value that can be written again.
TEST_F(DamagedFile, MutatedFilesAreReadOrRefusedNeverCrash) {
    const auto original = path("whole.mat");
    save(original, populationData());
    const std::string plain = readBytes(original);
    std::mt19937 random(20240611);
    for (const auto& [kind, bytes] :
         {std::pair{"plain", plain}, {"compressed", compressedCopy(plain)}}) {
        int loaded = 0;
        for (int round = 0; round < 1500; ++round) {
            std::string mutated = bytes;
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < flips; ++i) {
                const std::size_t at = 128 + random() % (mutated.size() - 128);
                mutated[at] = random() % 4 == 0
                                  ? static_cast<char>(0xff)
                                  : static_cast<char>(mutated[at] ^ (1 << (random() % 8)));
            }
            const auto file = path("mutant.mat");
            writeBytes(file, mutated);
            try {
                const Contents back = load(file);
                ++loaded;
                save(path("again.mat"), back.variables());
            } catch (const RuntimeError& e) {
                ASSERT_EQ(std::string(e.what()).find("MAT-file library"), std::string::npos)
                    << kind << " round " << round << ": " << e.what();
            }
        }
        RecordProperty(std::string(kind) + "_loaded", loaded);
    }
}

// Files whose few bytes declare gigabytes: each names the element that cannot fit.
std::vector<std::pair<const char*, std::string>> hugeDeclarations() {
    const Level5 b;
    const auto matrixHead = [&](std::uint32_t cls, std::vector<std::uint32_t> dims) {
        return b.element(miUINT32, b.words32({cls, 0})) + b.element(miINT32, b.words32(dims)) +
               b.small(miINT8, "v");
    };
    const auto variable = [&](const std::string& payload) {
        return b.header() + b.tag(miMATRIX, static_cast<std::uint32_t>(payload.size())) + payload;
    };
    const std::string seven = b.fieldNames({"uo", "g", "m", "b", "c", "w", "gam"}, 4);
    return {
        {"data element of 4 GB",
         variable(matrixHead(mxDOUBLE, {60000, 60000}) + b.tag(miUINT8, 0xfffffff0u) + "12345678")},
        {"dimensions without data",
         variable(matrixHead(mxDOUBLE, {0x7fffffff, 0x7fffffff}) + b.tag(miDOUBLE, 0))},
        {"200 million cells", variable(matrixHead(mxCELL, {1, 200000000}) + b.tag(miMATRIX, 0))},
        {"100 million records",
         variable(matrixHead(mxSTRUCT, {1, 100000000}) + seven + b.tag(miMATRIX, 0))},
        {"variable of 4 GB",
         b.header() + b.tag(miMATRIX, 0xfffffff8u) + matrixHead(mxDOUBLE, {1, 1})},
        {"name of 2 GB",
         variable(b.element(miUINT32, b.words32({mxDOUBLE, 0})) +
                  b.element(miINT32, b.words32({1, 1})) + b.tag(miINT8, 0x7ffffff0u))},
        {"field names of 2 GB", variable(matrixHead(mxSTRUCT, {1, 1}) +
                                         b.small(miINT32, b.u32(64)) + b.tag(miINT8, 0x7fffffc0u))},
        {"compressed 4 GB",
         b.header() + b.compressed(b.tag(miMATRIX, 0xfffffff8u) + matrixHead(mxDOUBLE, {1, 1}))},
        {"compressed cells",
         b.header() + b.compressed(b.tag(miMATRIX, 64) + matrixHead(mxCELL, {1, 200000000}) +
                                   std::string(24, '\0'))},
        {"5 billion records without fields",
         variable(matrixHead(mxSTRUCT, {3, 1600000000}) + b.small(miINT32, b.u32(0)) +
                  b.element(miINT8, ""))},
        {"negative dimension", variable(matrixHead(mxCELL, {1, 0xffffffffu}))},
        {"zero field-name length", variable(matrixHead(mxSTRUCT, {1, 1}) +
                                            b.small(miINT32, b.u32(0)) + b.element(miINT8, "ab"))},
        {"compressed name of 1 GB",
         [&] {
             const std::uint32_t name = 1u << 30;
             const std::string head = b.element(miUINT32, b.words32({mxDOUBLE, 0})) +
                                      b.element(miINT32, b.words32({1, 1})) +
                                      b.tag(miINT8, name) + "v";
             Runs element;
             element += b.tag(miMATRIX, static_cast<std::uint32_t>(head.size() - 1 + name)) + head;
             element.pieces.emplace_back(std::string(1, '\0'), name - 1);
             return b.header() + b.compressed(element);
         }()},
        {"compressed flags of 1 GB",
         [&] {
             const std::uint32_t flags = 1u << 30;
             Runs element;
             element += b.tag(miMATRIX, flags + 8) + b.tag(miUINT32, flags);
             element.pieces.emplace_back(std::string(8, '\0'), flags / 8);
             return b.header() + b.compressed(element);
         }()},
        {"nested 200 deep",
         [&] {
             std::string inner = b.doubleMatrix({0, 0}, "", {});
             for (int i = 0; i < 200; ++i)
                 inner = b.matrix(mxCELL, {1, 1}, i == 199 ? "v" : "", inner);
             return b.header() + inner;
         }()},
    };
}

// Our own check refused the file, before the library could allocate what it declares: the
// library's failures are reported as its own.
bool refusedBeforeReading(const std::string& message) {
    return message.find("library") == std::string::npos &&
           (message.find("the file is damaged (") != std::string::npos ||
            message.find("levels deep, which cannot be read") != std::string::npos ||
            message.find("records without fields, more than can be read") != std::string::npos);
}

TEST_F(DamagedFile, DeclaredSizesBeyondTheFileAreRefusedBeforeReading) {
    for (const auto& [what, bytes] : hugeDeclarations()) {
        SCOPED_TRACE(what);
        const auto file = path("huge.mat");
        writeBytes(file, bytes);
        const std::string message = loadError(file);
        EXPECT_THAT(message, StartsWith("Unable to read file '" + file.string() + "': "));
        EXPECT_TRUE(refusedBeforeReading(message)) << message;
    }
}

// Text marked as complex has no reading as text: the walk refuses it.
TEST_F(DamagedFile, TextMarkedAsComplexIsRefusedByTheWalk) {
    const Level5 b;
    const std::string text = b.matrix(mxCHAR, {1, 2}, "v", b.element(miUTF8, "ab"), kComplex);
    for (const bool zipped : {false, true}) {
        SCOPED_TRACE(zipped ? "compressed" : "plain");
        const auto file = path("complex.mat");
        writeBytes(file, b.header() + (zipped ? b.compressed(text) : text) +
                             b.doubleMatrix({1, 1}, "after", {3}));
        EXPECT_EQ(loadError(file), "Unable to read file '" + file.string() +
                                       "': the file is damaged (variable 'v' holds text marked "
                                       "as complex).");
        EXPECT_EQ(load(file, {"after"}).get("after"), Value::scalar(3));
    }
}

// UTF-16 text whose bytes are no whole number of units, or more units than its dimensions
// count (a pair counted as one character), and UTF-32 text of another count than its dimensions,
// are refused with what they declare and hold.
TEST_F(DamagedFile, Utf16TextThatDoesNotFitItsDimensionsIsRefused) {
    const Level5 b;
    const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
        {"odd byte count", b.matrix(mxCHAR, {1, 2}, "v", b.element(miUTF16, b.units16(u"µ") + "x")),
         "declares 2 characters but holds 3 bytes of them"},
        {"odd byte count in a small element",
         b.matrix(mxCHAR, {1, 1}, "v", b.small(miUTF16, std::string("\xb5\0x", 3))),
         "declares 1 characters but holds 3 bytes of them"},
        {"a pair counted as one character",
         b.matrix(mxCHAR, {1, 2}, "v", b.element(miUTF16, b.units16(u"😀/"))),
         "declares 2 characters but holds 6 bytes of them"},
        {"UTF-32 of fewer characters than declared",
         b.matrix(mxCHAR, {1, 2}, "v", b.element(miUTF32, b.units32(U"é"))),
         "declares 2 characters but holds 4 bytes of them"},
    };
    for (const auto& [what, element, reason] : cases) {
        for (const bool zipped : {false, true}) {
            SCOPED_TRACE(std::string(what) + (zipped ? " compressed" : ""));
            const auto file = path("u.mat");
            writeBytes(file, b.header() + (zipped ? b.compressed(element) : element) +
                                 b.doubleMatrix({1, 1}, "after", {3}));
            EXPECT_EQ(loadError(file), "Unable to read file '" + file.string() +
                                           "': the file is damaged (variable 'v' " + reason + ").");
            EXPECT_EQ(load(file, {"after"}).get("after"), Value::scalar(3));
        }
    }
}

// In a child whose address space may grow by only 64 MiB: refusing must not need more.
TEST_F(DamagedFile, RefusingHugeDeclarationsNeedsLittleMemory) {
    if (!qm::testing::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit here";
    std::vector<std::filesystem::path> files;
    for (const auto& [what, bytes] : hugeDeclarations()) {
        files.push_back(path("huge" + std::to_string(files.size()) + ".mat"));
        writeBytes(files.back(), bytes);
    }
    const auto allRefusedBeforeReading = [&]() -> std::string {
        for (const auto& f : files) {
            const std::string message = loadError(f);
            if (!refusedBeforeReading(message)) return message;
        }
        return "";
    };
    EXPECT_EQ(qm::testing::inLimitedAddressSpace(64u << 20, allRefusedBeforeReading), "");
}

}  // namespace
}  // namespace qm::matfile

// A load reads one file, the one it opened, and of each element only what its arrays hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"

namespace qm::matfile {
namespace {

using namespace testing;
using qm::matfile::testing::Runs;

using Reading = MatFileTest;

// Another file renamed into the file's place while it is read, as a sync tool or a second
// program replaces files, is never read: everything comes from the file the load opened and
// checked. (Reading the path again would meet the other file's values, or a file that was never
// checked.)
TEST_F(Reading, AFileRenamedIntoPlaceDuringALoadIsNeverRead) {
    const Level5 b;
    const std::vector<Variable> original = {
        {"a", Value::row({1, 2, 3})},
        {"b", Value::cellRow({Value::text("IDLE"), Value::scalar(4)})},
    };
    std::mt19937 random(3);
    std::string garbage(4096, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    const std::vector<std::pair<const char*, std::string>> replacements = {
        {"other values", b.header() + b.doubleMatrix({1, 1}, "a", {7}) +
                             b.value(Value::cellRow({Value::text("ACTIVE")}), "b")},
        {"damage after the header", b.header() + garbage},
        {"a class that cannot be read",
         b.header() + b.matrix(mxSPARSE, {1, 1}, "a", "") + b.matrix(mxFUNCTION, {1, 1}, "b", "")},
    };
    save(path("original.mat"), original);
    const std::string plain = readBytes(path("original.mat"));
    for (const auto& [kind, bytes] :
         {std::pair{"plain", plain}, {"compressed", compressedCopy(plain)}}) {
        for (const auto& [what, replacement] : replacements) {
            SCOPED_TRACE(std::string(kind) + ", replaced by " + what);
            const auto file = path("f.mat");
            const auto next = path("next.mat");
            writeBytes(file, bytes);
            writeBytes(next, replacement);
            bool renamed = false;
            const Screen renameOnce = [&](const Outline&) {
                if (!renamed) std::filesystem::rename(next, file);
                renamed = true;
            };
            const Contents back = load(file, {"a", "b"}, renameOnce);
            EXPECT_TRUE(renamed);
            EXPECT_EQ(back.variables(), original);
        }
    }
}

// A file cut short in place while it is read fails as damaged where the bytes are missing, or
// gives the values of the bytes read before: no crash, no value made of what is not there.
TEST_F(Reading, AFileCutShortDuringALoadIsDamaged) {
    const std::vector<Variable> original = {{"a", Value::zeros(300, 300)},
                                            {"b", Value::text("after")}};
    save(path("original.mat"), original);
    const std::string plain = readBytes(path("original.mat"));
    for (const auto& [kind, bytes] :
         {std::pair{"plain", plain}, {"compressed", compressedCopy(plain)}}) {
        SCOPED_TRACE(kind);
        const auto file = path("f.mat");
        writeBytes(file, bytes);
        bool cut = false;
        const Screen cutOnce = [&](const Outline&) {
            if (!cut) std::filesystem::resize_file(file, 200);
            cut = true;
        };
        try {
            EXPECT_EQ(load(file, {"a", "b"}, cutOnce).variables(), original);
        } catch (const RuntimeError& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("Unable to read file '" + file.string() +
                                                        "': the file is damaged ("));
        }
        EXPECT_TRUE(cut);
    }
}

// The bytes that a variable's element holds after the parts of its array are never inflated: a
// compressed variable whose stream is corrupt beyond its array loads. Those after a nested array
// must be passed to reach the next one: in a compressed element more than any padding is damage,
// and is never inflated; in an uncompressed one they cost nothing and are passed over.
TEST_F(Reading, NothingPastThePartsOfAnArrayIsInflated) {
    const Level5 b;
    // '1.5' whose element declares `trailing` bytes more, followed in the stream by damage.
    std::string tmax = b.value(Value::text("1.5"), "tmax");
    const std::uint32_t trailing = 1u << 16;
    tmax.replace(4, 4, b.u32(static_cast<std::uint32_t>(tmax.size() - 8 + trailing)));
    Runs parts;
    parts += tmax;
    const std::string corruptTail = b.compressedThenCorrupt(parts);

    // A cell whose first element declares 8192 bytes more than its parts.
    std::string first = b.doubleMatrix({1, 1}, "", {5});
    first.replace(4, 4, b.u32(static_cast<std::uint32_t>(first.size() - 8 + 8192)));
    const std::string cell = b.matrix(mxCELL, {1, 2}, "c",
                                      first + std::string(8192, '\0') +
                                          b.doubleMatrix({1, 1}, "", {6}));
    const std::string after = b.doubleMatrix({1, 1}, "after", {9});

    const auto file = path("f.mat");
    writeBytes(file, b.header() + corruptTail + after);
    EXPECT_EQ(load(file).variables(),
              (std::vector<Variable>{{"tmax", Value::text("1.5")}, {"after", Value::scalar(9)}}));

    writeBytes(file, b.header() + cell + after);
    EXPECT_EQ(load(file).get("c"), Value::cellRow({Value::scalar(5), Value::scalar(6)}));
    writeBytes(file, b.header() + b.compressed(cell) + after);
    EXPECT_EQ(loadError([&] { load(file); }),
              "Unable to read file '" + file.string() +
                  "': the file is damaged (variable 'c' holds 8192 bytes after the parts of an "
                  "array).");
    EXPECT_EQ(load(file, {"after"}).get("after"), Value::scalar(9));
}

}  // namespace
}  // namespace qm::matfile

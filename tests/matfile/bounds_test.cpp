// Loading is bounded by counts as well as bytes: a variable that is not read is looked at in its
// header only, a load reads a bounded number of cells and struct fields, a screen sees the size
// of what is read before it is read, and memory that runs out is reported as such.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <random>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"
#include "support/address_space.h"
#include "support/child_process.h"

namespace qm::matfile {
namespace {

using namespace testing;
using qm::matfile::testing::Runs;
using qm::testing::inLimitedAddressSpace;
using qm::testing::kAddressSpaceLimits;

constexpr std::size_t kHeadroom = 64u << 20;
const std::vector<std::string> kSevenFields = {"uo", "g", "m", "b", "c", "w", "gam"};
const std::vector<std::string_view> kSix = {"param", "tmax", "tsteps", "xmax", "xintv", "CONT"};

std::vector<Variable> sixVariables() {
    Value records = Value::structArray(kSevenFields, 1, 2);
    records.setField(1, "g", Value::text("1-x"));
    return {{"param", Value::cellRow({Value::text("IDLE"), Value::row({1.5, 150, 1, 100}),
                                      records, Value::empty()})},
            {"tmax", Value::text("1.5")},
            {"tsteps", Value::text("150")},
            {"xmax", Value::text("1")},
            {"xintv", Value::text("100")},
            {"CONT", Value::scalar(1)}};
}

using Bounds = MatFileTest;

// Whatever a variable that is not read holds (millions of elements, nesting too deep, damage
// after its name), it costs what its header costs.
TEST_F(Bounds, VariablesNotReadArePassedOverByTheirHeader) {
    const Level5 b;
    save(path("six.mat"), sixVariables());
    const std::string six = readBytes(path("six.mat"));
    std::string deep = b.doubleMatrix({0, 0}, "", {});
    for (int i = 0; i <= level5::kMaxNesting; ++i) {  // the double 65 levels deep
        deep = b.matrix(mxCELL, {1, 1}, i == level5::kMaxNesting ? "deep" : "", deep);
    }
    const std::vector<std::pair<const char*, std::string>> extras = {
        {"3 million records of 7 empty fields", b.emptyRecords("extra", 3000000, kSevenFields)},
        {"3 million empty cells",
         b.emptyCells("c", 3000000)},
        {"nested 65 levels deep", deep},
        {"compressed, nested 65 levels deep", b.compressed(deep)},
        {"damaged after its name",
         b.element(miMATRIX, b.matrixHead(mxCELL, {1, 3}, "bad") + std::string(24, '\xff'))},
    };
    for (const auto& [what, extra] : extras) {
        SCOPED_TRACE(what);
        const auto file = path("extra.mat");
        writeBytes(file, six.substr(0, 128) + extra + six.substr(128));
        EXPECT_EQ(load(file, kSix).variables(), sixVariables());
        EXPECT_THAT(loadError([&] { load(file); }), ::testing::StartsWith("Unable to read file"));
        if (!kAddressSpaceLimits) continue;
        EXPECT_EQ(inLimitedAddressSpace(kHeadroom,
                                        [&]() -> std::string {
                                            return load(file, kSix).variables() == sixVariables()
                                                       ? ""
                                                       : "other values";
                                        }),
                  "");
    }
}

// A damaged variable that a load does not read is passed over by its header, however large it
// is: the same damage decides nothing for 10 numbers and for 100,000. Read, it is refused.
TEST_F(Bounds, ADamagedVariableNotReadNeverDecidesWhetherTheFileLoads) {
    const Level5 b;
    std::mt19937_64 random(19);
    const auto damagedCopies = [&](std::size_t count) {
        std::vector<double> values(count);
        for (double& v : values) v = static_cast<double>(random() % 1000003) / 7;
        const std::string payload =
            Level5::compressedPayload(b.doubleMatrix({1, static_cast<std::uint32_t>(count)}, "bad",
                                                     values));
        const auto element = [&](std::string p) {
            return b.tag(miCOMPRESSED, static_cast<std::uint32_t>(p.size())) + p;
        };
        std::string checksum = payload;
        checksum.back() = static_cast<char>(checksum.back() ^ 0xff);
        std::string garbage = payload;
        std::fill(garbage.begin() + garbage.size() * 2 / 3, garbage.end() - 4, '\xff');
        return std::vector<std::tuple<const char*, std::string, const char*>>{
            {"wrong checksum", element(checksum), "compressed data is corrupt"},
            {"garbage after the header", element(garbage), ""},  // whatever zlib makes of it
            {"cut short", element(payload.substr(0, payload.size() * 2 / 3)),
             "compressed data ends inside a data element"},
            {"without its checksum", element(payload.substr(0, payload.size() - 4)),
             "variable 'bad': its compressed data lack their checksum)"},
            {"more than it declares",
             b.compressed(b.doubleMatrix({1, static_cast<std::uint32_t>(count)}, "bad", values) +
                          b.doubleMatrix({1, 1}, "", {5})),
             "variable 'bad' inflates to more than it declares"},
        };
    };
    const std::string ok = b.doubleMatrix({1, 1}, "ok", {1});
    const std::string after = b.matrix(mxCHAR, {1, 2}, "after", b.element(miUTF8, "ab"));
    for (const std::size_t count : {std::size_t{10}, std::size_t{100000}}) {
        for (const auto& [what, bad, damage] : damagedCopies(count)) {
            SCOPED_TRACE(std::to_string(count) + " numbers, " + what);
            const auto file = path("damaged.mat");
            writeBytes(file, b.header() + ok + bad + after);
            const Contents back = load(file, {"ok", "after"});
            EXPECT_EQ(back.variables(), (std::vector<Variable>{{"ok", Value::scalar(1)},
                                                               {"after", Value::text("ab")}}));
            EXPECT_THAT(loadError([&] { load(file, {"bad"}); }),
                        ::testing::StartsWith("Unable to read file '" + file.string() +
                                              "': the file is damaged (" + damage));
        }
    }
}

// Every cell and field becomes a value of its own; a load reads a bounded number of them, in all
// its variables together, and refuses more before it builds any.
TEST_F(Bounds, ALoadReadsABoundedNumberOfCellsAndFields) {
    const Level5 b;
    const std::uint64_t bound = level5::kMaxReadElements;
    const std::string tooMany = "holds more cells and struct fields than can be read (at most " +
                                std::to_string(bound) + " from one file).";
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"3 million records of 7 empty fields", b.emptyRecords("v", 3000000, kSevenFields),
         "variable 'v' " + tooMany},
        {"one cell too many", b.emptyCells("v", bound + 1), "variable 'v' " + tooMany},
        {"two variables, too many together",
         b.emptyCells("v", bound / 2) + b.emptyCells("w", bound / 2 + 1), "variable 'w' " + tooMany},
        {"a million population records in a cell", b.paramWithEmptyRecords(1000000),
         "variable 'param' " + tooMany},
    };
    for (const auto& [what, variables, reason] : cases) {
        SCOPED_TRACE(what);
        const auto file = path("many.mat");
        writeBytes(file, b.header() + variables);
        const std::string expected = "Unable to read file '" + file.string() + "': " + reason;
        EXPECT_EQ(loadError([&] { load(file); }), expected);
        EXPECT_EQ(loadError([&] { load(file, {"v", "w", "param"}); }), expected);
        if (!kAddressSpaceLimits) continue;
        EXPECT_EQ(inLimitedAddressSpace(kHeadroom,
                                        [&] {
                                            const std::string m = loadError([&] { load(file); });
                                            return m == expected ? "" : m;
                                        }),
                  "");
    }
}

// The records of `param` are seen before they are read, so that a caller can refuse millions of
// them for what they are, at the cost of their header.
TEST_F(Bounds, AScreenSeesTheSizeOfWhatIsReadBeforeItIsRead) {
    const Level5 b;
    const auto file = path("records.mat");
    writeBytes(file, b.header() + b.paramWithEmptyRecords(1000000) +
                         b.matrix(mxCHAR, {1, 3}, "tmax", b.element(miUTF8, "1.5")));
    std::vector<std::string> seen;
    const Screen screen = [&](const Outline& o) {
        std::string cells = o.cells.empty() ? "0" : "";
        for (const std::size_t k : o.cells) cells += (cells.empty() ? "" : ".") + std::to_string(k);
        seen.push_back(std::string(o.variable) + " " + cells + " " +
                       std::string(o.className) + " " + std::to_string(o.rows) + "x" +
                       std::to_string(o.cols));
        if (o.className == "struct" && o.cols > 1000) throw RuntimeError("too many records");
    };
    EXPECT_EQ(loadError([&] { load(file, {"tmax", "param"}, screen); }), "too many records");
    EXPECT_EQ(seen, (std::vector<std::string>{"param 0 cell 1x4", "param 1 char 1x4",
                                              "param 2 double 1x4", "param 3 struct 1x1000000"}));

    seen.clear();
    EXPECT_EQ(load(file, {"tmax"}, screen).get("tmax"), Value::text("1.5"));
    EXPECT_EQ(seen, std::vector<std::string>{"tmax 0 char 1x3"});  // param is passed over

    if (!kAddressSpaceLimits) return;
    EXPECT_EQ(inLimitedAddressSpace(kHeadroom,
                                    [&] {
                                        const std::string m = loadError(
                                            [&] { load(file, {"tmax", "param"}, screen); });
                                        return m == "too many records" ? "" : m;
                                    }),
              "");
}

// 128 MiB of zeros in half a megabyte: sound, and larger than 64 MiB of address space, where it
// is refused for the memory it needs, not called damaged; in 1.25 times its values it loads: a
// load takes the memory of the values it makes, and little more.
TEST_F(Bounds, ALoadTakesTheMemoryOfItsValues) {
    if (!kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit here";
    const Level5 b;
    const std::uint32_t count = 16u << 20;
    const std::string head = b.matrixHead(mxDOUBLE, {1, count}, "big");
    const auto file = path("zeros.mat");
    writeBytes(file, b.header() + b.compressedRepeat(
                                      b.tag(miMATRIX, static_cast<std::uint32_t>(head.size() + 8 +
                                                                                 8ull * count)) +
                                          head + b.tag(miDOUBLE, 8 * count),
                                      std::string(8, '\0'), count, ""));
    const std::string expected =
        "Unable to read file '" + file.string() + "': there is not enough memory to read it.";
    EXPECT_EQ(inLimitedAddressSpace(std::size_t{64} << 20,
                                    [&] {
                                        const std::string m = loadError([&] { load(file); });
                                        return m == expected ? "" : m;
                                    }),
              "");
    EXPECT_EQ(inLimitedAddressSpace(std::size_t{160} << 20,
                                    [&]() -> std::string {
                                        return load(file).get("big").numel() == count
                                                   ? ""
                                                   : "other values";
                                    }),
              "");
}

// A variable is read straight from its elements into its value, whatever form of the format it
// uses (a name stored as bytes or as UTF-8 besides the usual form): 64 MiB of numbers and 16 MB of
// text, from 80 KB in the file. The memory a load counts is what the values take, within a
// quarter (numbers 8 bytes, characters of ASCII 1 byte), so that memory the values fit in loads
// them; and no copy of the file is made anywhere, in memory either (seen from outside through
// the limit on file sizes, which holds for a file in memory too).
TEST_F(Bounds, VariablesAreReadStraightIntoTheirValuesAndCountedAsTheyTakeMemory) {
    const Level5 b;
    const std::uint32_t numbers = 8u << 20;
    const std::uint32_t characters = 16u << 20;
    const std::uint64_t values = 8ull * numbers + characters;
    const auto file = path("straight.mat");
    const std::vector<std::string_view> names = {"ok", "big", "text"};
    const std::string noMemory =
        "Unable to read file '" + file.string() + "': there is not enough memory to read it.";
    const auto holdsAll = [&](const Contents& c) -> std::string {
        return c.get("big").numel() == numbers && c.get("text").numel() == characters &&
                       c.get("ok") == Value::scalar(1)
                   ? ""
                   : "other values";
    };
    for (const std::uint32_t nameType : {miINT8, miUINT8, miUTF8}) {
        SCOPED_TRACE(nameType);
        Runs text;
        text += b.tag(miUTF8, characters);
        text.pieces.emplace_back("x", characters);
        writeBytes(file, b.header() + b.doubleMatrix({1, 1}, "ok", {1}) +
                             b.compressedZeros("big", numbers, nameType) +
                             b.compressed(b.matrix(mxCHAR, {1, characters}, "text", text, nameType)));
        EXPECT_LT(std::filesystem::file_size(file), 1u << 20);
        EXPECT_EQ(holdsAll(load(file, names, {}, [&] { return values + values / 4; })), "");
        EXPECT_EQ(loadError([&] { load(file, names, {}, [&] { return values * 3 / 4; }); }),
                  noMemory);
        EXPECT_EQ(qm::testing::inChildProcess([&]() -> std::string {
                      std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
                      const rlimit limit{1u << 20, 1u << 20};
                      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no limit on file sizes";
                      try {
                          return holdsAll(load(file, names, {}, [&] { return values * 2; }));
                      } catch (const RuntimeError& e) {
                          return e.what();
                      }
                  }).answer,
                  "");
    }
}

// Variables that a load does not read leave nothing behind: 300,000 of them, passed over by
// their headers, fit in address space that would not hold a few dozen bytes for each.
TEST_F(Bounds, VariablesNotReadCostNoMemoryEach) {
    const Level5 b;
    save(path("six.mat"), sixVariables());
    const std::string six = readBytes(path("six.mat"));
    const std::string empty = b.doubleMatrix({0, 0}, "e", {});
    std::string many;
    many.reserve(300000 * empty.size());
    for (int i = 0; i < 300000; ++i) many += empty;
    const auto file = path("many.mat");
    writeBytes(file, six.substr(0, 128) + many + six.substr(128));
    EXPECT_EQ(load(file, kSix).variables(), sixVariables());
    if (!kAddressSpaceLimits) return;
    EXPECT_EQ(inLimitedAddressSpace(std::size_t{24} << 20,
                                    [&]() -> std::string {
                                        return load(file, kSix).variables() == sixVariables()
                                                   ? ""
                                                   : "other values";
                                    }),
              "");
}

// A variable that a load does not read never decides whether the file loads, whatever its
// header holds after the tags that lead to its name: a name of 5,000 characters (as scipy writes
// them), dimensions that are negative or more than any array has, flags of another type.
TEST_F(Bounds, AVariableNotReadNeverDecidesByItsHeader) {
    const Level5 b;
    save(path("six.mat"), sixVariables());
    const std::string six = readBytes(path("six.mat"));
    const std::string longName(5000, 'n');
    const auto withHead = [&](const std::string& flags, const std::string& dims,
                              const std::string& name) {
        return b.element(miMATRIX, flags + dims + name + b.element(miDOUBLE, b.doubles({1})));
    };
    const std::string flags = b.element(miUINT32, b.words32({mxDOUBLE, 0}));
    const std::string dims = b.element(miINT32, b.words32({1, 1}));
    const std::string name = b.small(miINT8, "x");
    const std::vector<std::pair<const char*, std::string>> extras = {
        {"a name of 5000 characters", withHead(flags, dims, b.element(miINT8, longName))},
        {"a negative dimension", withHead(flags, b.element(miINT32, b.words32({1, 0x80000000u})),
                                          name)},
        {"40 dimensions", withHead(flags, b.element(miINT32, b.words32(std::vector<std::uint32_t>(
                                                                 40, 1))),
                                   name)},
        {"flags of another type", withHead(b.element(miDOUBLE, b.doubles({6})), dims, name)},
    };
    for (const auto& [what, extra] : extras) {
        for (const bool zipped : {false, true}) {
            SCOPED_TRACE(std::string(what) + (zipped ? " compressed" : ""));
            const auto file = path("extra.mat");
            writeBytes(file, six.substr(0, 128) + (zipped ? b.compressed(extra) : extra) +
                                 six.substr(128));
            EXPECT_EQ(load(file, kSix).variables(), sixVariables());
        }
    }
    // Read, the variable of the long name is as good as any.
    const auto file = path("long.mat");
    writeBytes(file, b.header() + extras.front().second);
    EXPECT_EQ(load(file).get(longName), Value::scalar(1));
}

// Sizes are checked against the bytes present before memory is: an array that declares two
// billion numbers and holds one is damaged, whatever memory is left.
TEST_F(Bounds, DeclaredSizesAreCheckedBeforeTheMemoryTheyWouldTake) {
    const Level5 b;
    const std::string x = b.matrix(mxDOUBLE, {1, 0x7fffffffu}, "x",
                                   b.element(miDOUBLE, b.doubles({1})));
    const level5::Memory little = [] { return std::uint64_t{1} << 20; };
    for (const bool zipped : {false, true}) {
        SCOPED_TRACE(zipped ? "compressed" : "plain");
        const auto file = path("x.mat");
        writeBytes(file, b.header() + (zipped ? b.compressed(x) : x));
        EXPECT_LT(std::filesystem::file_size(file), 2000u);
        const std::string damaged = "Unable to read file '" + file.string() +
                                    "': the file is damaged (variable 'x' declares 2147483647 "
                                    "elements but holds 8 bytes of them).";
        EXPECT_EQ(loadError([&] { load(file, {"x"}, {}, little); }), damaged);
        EXPECT_EQ(loadError([&] { load(file); }), damaged);
    }
}

}  // namespace
}  // namespace qm::matfile

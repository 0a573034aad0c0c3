// Files as other tools write them: other numeric classes, text as UTF-16 or UTF-8, compressed
// variables, big-endian words; and the classes the run-time cannot hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"

namespace qm::matfile {
namespace {

using namespace testing;

std::string floats(const Level5& b, const std::vector<float>& values) {
    std::string s;
    for (float f : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        s += b.u32(bits);
    }
    return s;
}

struct Foreign {
    const char* name;
    std::string element;  // one top-level variable named "v"
    Value expected;
};

// A double 7 whose name is stored in an element of `type`.
std::string sevenNamedAs(const Level5& b, std::uint32_t type) {
    return b.element(miMATRIX, b.element(miUINT32, b.words32({mxDOUBLE, 0})) +
                                   b.element(miINT32, b.words32({1, 1})) + b.element(type, "v") +
                                   b.element(miDOUBLE, b.doubles({7})));
}

std::vector<Foreign> foreignCases(const Level5& b) {
    const std::string emptyElement = b.tag(miMATRIX, 0);
    const Value uoAndGam = [] {
        Value s = Value::structArray({"uo", "gam"}, 1, 1);
        s.setField(1, "uo", Value::scalar(3));
        s.setField(1, "gam", Value::text("ok"));
        return s;
    }();
    const std::string uoAndGamFields =
        b.doubleMatrix({1, 1}, "", {3}) + b.matrix(mxCHAR, {1, 2}, "", b.element(miUTF8, "ok"));
    return {
        {"nameAsUtf8", sevenNamedAs(b, miUTF8), Value::scalar(7)},
        {"nameAsUint8", sevenNamedAs(b, miUINT8), Value::scalar(7)},
        {"fieldNameLengthInANormalElement",
         b.matrix(mxSTRUCT, {1, 1}, "v", b.fieldNames({"uo", "gam"}, 8, true) + uoAndGamFields),
         uoAndGam},
        {"fieldNamesAsUint8",
         b.matrix(mxSTRUCT, {1, 1}, "v",
                  b.small(miINT32, b.u32(8)) +
                      b.element(miUINT8, std::string("uo\0\0\0\0\0\0gam\0\0\0\0\0", 16)) +
                      uoAndGamFields),
         uoAndGam},
        {"logical",
         b.matrix(mxUINT8, {1, 3}, "v", b.element(miUINT8, std::string("\1\0\1", 3)), kLogical),
         Value::row({1, 0, 1})},
        {"int16", b.matrix(mxINT16, {2, 1}, "v", b.element(miINT16, b.u16(0xfffe) + b.u16(7))),
         Value::column({-2, 7})},
        {"uint32", b.matrix(mxUINT32, {1, 1}, "v", b.element(miUINT32, b.u32(4000000000u))),
         Value::scalar(4000000000.0)},
        {"doubleStoredAsBytes", b.matrix(mxDOUBLE, {1, 2}, "v", b.element(miUINT8, "\3\377")),
         Value::row({3, 255})},
        {"single", b.matrix(7, {1, 2}, "v", b.element(7, floats(b, {0.5f, -4.0f}))),
         Value::row({0.5, -4})},
        {"threeDimsOfOne", b.doubleMatrix({1, 2, 1}, "v", {5, 6}), Value::row({5, 6})},
        {"utf16Text", b.matrix(mxCHAR, {1, 3}, "v", b.element(miUINT16, b.units16(u"é€x"))),
         Value::text("é€x")},
        {"utf16Type", b.matrix(mxCHAR, {1, 2}, "v", b.element(miUTF16, b.units16(u"éx"))),
         Value::text("éx")},
        {"utf16Pair", b.matrix(mxCHAR, {1, 2}, "v", b.element(miUINT16, b.units16(u"😀"))),
         Value::text("😀")},
        {"utf16PairOfTheUtf16Type",
         b.matrix(mxCHAR, {1, 4}, "v", b.element(miUTF16, b.units16(u"µ😀/"))),
         Value::text("µ😀/")},
        // Halves of pairs alone, or in the wrong order, stand for no character.
        {"utf16LoneSurrogates",
         b.matrix(mxCHAR, {1, 5}, "v", b.element(miUTF16, b.units16(u"\xdc00x\xde00\xd83dé"))),
         Value::text("\uFFFDx\uFFFD\uFFFDé")},
        {"utf16InASmallElement", b.matrix(mxCHAR, {1, 2}, "v", b.small(miUTF16, b.units16(u"µé"))),
         Value::text("µé")},
        // UTF-32 (type 18) holds one character in each element, as UTF-16 does in the Basic
        // Multilingual Plane, and every other character too.
        {"utf32Text", b.matrix(mxCHAR, {1, 2}, "v", b.element(miUTF32, b.units32(U"é𝄞"))),
         Value::text("é𝄞")},
        {"utf32InASmallElement", b.matrix(mxCHAR, {1, 1}, "v", b.small(miUTF32, b.units32(U"€"))),
         Value::text("€")},
        {"utf32Matrix", b.matrix(mxCHAR, {2, 2}, "v", b.element(miUTF32, b.units32(U"éa𝄞b"))),
         Value::charMatrix(2, 6,
                           "\xc3"
                           "a"
                           "\xa9"
                           "b"
                           "\xf0 \x9d \x84 \x9e ")},  // "é𝄞" over "ab", padded
        {"utf32OutsideUnicode",
         b.matrix(mxCHAR, {1, 3}, "v", b.element(miUTF32, b.units32(U"x\xd800") + b.u32(0x110000))),
         Value::text("x\uFFFD\uFFFD")},
        {"utf8Text", b.matrix(mxCHAR, {1, 5}, "v", b.element(miUTF8, "h\xc3\xa9llo")),
         Value::text("héllo")},
        {"latin1Text", b.matrix(mxCHAR, {1, 2}, "v", b.element(miUINT8, "\xe9t")),
         Value::text("ét")},
        {"utf16Matrix", b.matrix(mxCHAR, {2, 2}, "v", b.element(miUINT16, b.units16(u"éaxb"))),
         Value::charMatrix(2, 3,
                           "\xc3"
                           "a"
                           "\xa9"
                           "bx ")},  // "éx" over "ab", padded
        {"emptyCellElement",
         b.matrix(mxCELL, {1, 2}, "v", emptyElement + b.doubleMatrix({1, 1}, "", {4})),
         Value::cellRow({Value::empty(), Value::scalar(4)})},
        {"wideFieldNames",
         b.matrix(mxSTRUCT, {1, 1}, "v",
                  b.fieldNames({"uo", "gam"}, 32) + b.doubleMatrix({0, 0}, "", {}) +
                      b.matrix(mxCHAR, {1, 2}, "", b.element(miUINT16, b.units16(u"ok")))),
         [] {
             Value s = Value::structArray({"uo", "gam"}, 1, 1);
             s.setField(1, "gam", Value::text("ok"));
             return s;
         }()},
        // Rarer forms that other writers use: characters as miINT8, a field-name length of 0.
        {"textAsInt8", b.matrix(mxCHAR, {1, 2}, "v", b.element(miINT8, "\xe9t")),
         Value::text("\xc3\xa9t")},
        {"fieldlessWithFieldNameLengthZero",
         b.matrix(mxSTRUCT, {1, 2}, "v", b.small(miINT32, b.u32(0)) + b.element(miINT8, "")),
         Value::structArray({}, 1, 2)},
        {"textWithoutItsDataElement", b.matrix(mxCHAR, {1, 0}, "v", ""),
         Value::charMatrix(1, 0, "")},
    };
}

using ForeignFile = MatFileTest;

TEST_F(ForeignFile, OtherClassesAndTextEncodingsAreRead) {
    for (const bool bigEndian : {false, true}) {
        const Level5 b(bigEndian);
        for (const auto& c : foreignCases(b)) {
            for (const bool zipped : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (bigEndian ? " big-endian" : "") +
                             (zipped ? " compressed" : ""));
                const auto file = path("f.mat");
                writeBytes(file, b.header() + (zipped ? b.compressed(c.element) : c.element));
                EXPECT_EQ(load(file).get("v"), c.expected);
            }
        }
    }
}

// Every field-name length stored in a normal element, at every depth of cells and structs: each
// is read, and so is everything around and after it.
TEST_F(ForeignFile, FieldNameLengthsInNormalElementsAreReadAtEveryDepth) {
    Value inner = Value::structArray({"uo", "gam"}, 1, 2);
    inner.setField(2, "gam", Value::cellRow({Value::text("x<=y"), Value::row({1, 2})}));
    Value outer = Value::structArray({"records", "name"}, 2, 1);
    outer.setField(1, "records", inner);
    outer.setField(2, "name", Value::text("second"));
    const Value nested = Value::cellRow({Value::text("IDLE"), outer, Value::scalar(5)});
    for (const bool bigEndian : {false, true}) {
        const Level5 b(bigEndian);
        for (const bool zipped : {false, true}) {
            SCOPED_TRACE(std::string(bigEndian ? "big-endian" : "little-endian") +
                         (zipped ? " compressed" : ""));
            const std::string v = b.value(nested, "v", true);
            const auto file = path("n.mat");
            writeBytes(file, b.header() + b.doubleMatrix({1, 1}, "before", {1}) +
                                 (zipped ? b.compressed(v) : v) + b.value(outer, "after", true));
            const Contents back = load(file);
            EXPECT_EQ(back.variables(), (std::vector<Variable>{{"before", Value::scalar(1)},
                                                               {"v", nested},
                                                               {"after", outer}}));
        }
    }
}

// An empty array may be stored without its data element. Wherever it stands (alone, in a cell,
// as a field; first, between or after other variables), it is read empty and nothing of the
// variables after it is taken for its data.
TEST_F(ForeignFile, ArraysWithoutTheirDataElementAreReadEmptyWhereverTheyStand) {
    const Level5 b;
    Value emptyField = Value::structArray({"uo"}, 1, 1);
    emptyField.setField(1, "uo", Value::charMatrix(0, 0, ""));
    const std::vector<std::tuple<const char*, std::string, Value>> cases = {
        {"empty text", b.matrix(mxCHAR, {1, 0}, "v", ""), Value::charMatrix(1, 0, "")},
        {"0x0 text", b.matrix(mxCHAR, {0, 0}, "v", ""), Value::charMatrix(0, 0, "")},
        {"empty double", b.matrix(mxDOUBLE, {0, 0}, "v", ""), Value::empty()},
        {"empty int8 column", b.matrix(mxINT8, {0, 1}, "v", ""), Value::zeros(0, 1)},
        {"in a cell",
         b.matrix(mxCELL, {1, 2}, "v",
                  b.matrix(mxCHAR, {1, 0}, "", "") + b.doubleMatrix({1, 1}, "", {4})),
         Value::cellRow({Value::charMatrix(1, 0, ""), Value::scalar(4)})},
        {"as a field",
         b.matrix(mxSTRUCT, {1, 1}, "v",
                  b.fieldNames({"uo"}, 8) + b.matrix(mxCHAR, {0, 0}, "", "")),
         emptyField},
    };
    const std::string before = b.doubleMatrix({1, 1}, "before", {1});
    const std::string after =
        b.matrix(mxCHAR, {1, 2}, "after", b.element(miUINT16, b.units16(u"ab")));
    for (const auto& [what, element, expected] : cases) {
        const std::vector<std::pair<const char*, std::vector<std::string>>> orders = {
            {"first", {element, before, after}},
            {"between", {before, element, after}},
            {"last", {before, after, element}},
        };
        for (const auto& [where, elements] : orders) {
            for (const bool zipped : {false, true}) {
                SCOPED_TRACE(std::string(what) + " " + where + (zipped ? " compressed" : ""));
                std::string bytes = b.header();
                for (const std::string& e : elements) bytes += zipped ? b.compressed(e) : e;
                const auto file = path("e.mat");
                writeBytes(file, bytes);
                const Contents all = load(file);
                EXPECT_EQ(all.get("v"), expected);
                EXPECT_EQ(all.get("before"), Value::scalar(1));
                EXPECT_EQ(all.get("after"), Value::text("ab"));
                const Contents named = load(file, {"v", "after"});
                EXPECT_EQ(named.get("v"), expected);
                EXPECT_EQ(named.get("after"), Value::text("ab"));
            }
        }
    }
}

TEST_F(ForeignFile, CompressedVariablesOfOurOwnFilesReadTheSame) {
    // Our writer does not compress; rewrap each of its variables as other tools would.
    const auto plain = path("plain.mat");
    Value state = Value::cellRow(
        {Value::text("ACTIVE"), Value::zeros(151, 101), Value::structArray({"uo", "g"}, 1, 2)});
    save(plain, {{"param", state}, {"CONT", Value::scalar(1)}});
    const std::string bytes = readBytes(plain);
    const std::string zipped = compressedCopy(bytes);
    const auto file = path("zipped.mat");
    writeBytes(file, zipped);
    EXPECT_LT(zipped.size(), bytes.size() / 10);
    EXPECT_EQ(load(file).variables(), load(plain).variables());
}

TEST_F(ForeignFile, NamelessSubsystemDataIsSkipped) {
    const Level5 b;
    const auto file = path("s.mat");
    writeBytes(file, b.header() + b.doubleMatrix({1, 1}, "ok", {1}) +
                         b.matrix(mxUINT8, {1, 8}, "", b.element(miUINT8, std::string(8, '\1'))));
    const Contents back = load(file);
    ASSERT_EQ(back.variables().size(), 1u);
    EXPECT_EQ(back.get("ok"), Value::scalar(1));
}

struct Refused {
    const char* what;
    const char* name;  // of the variable
    std::string element;
    const char* message;
};

std::vector<Refused> refusedCases(const Level5& b) {
    const std::string sparseBody = b.element(miINT32, b.u32(0)) +
                                   b.element(miINT32, b.words32({0, 1})) +
                                   b.element(miDOUBLE, b.doubles({1}));
    return {
        {"sparse", "sp", b.matrix(mxSPARSE, {1, 1}, "sp", sparseBody),
         "'sp' holds a sparse array"},
        {"object", "obj", b.matrix(mxOBJECT, {1, 1}, "obj", ""), "'obj' holds an object"},
        {"opaque", "op", b.matrix(17, {1, 1}, "op", ""), "'op' holds an object"},
        {"function handle", "fh", b.matrix(mxFUNCTION, {1, 1}, "fh", ""),
         "'fh' holds a function handle"},
        {"complex", "z",
         b.matrix(mxDOUBLE, {1, 1}, "z",
                  b.element(miDOUBLE, b.doubles({1})) + b.element(miDOUBLE, b.doubles({2})),
                  kComplex),
         "'z' holds complex numbers"},
        {"three dimensions", "nd", b.doubleMatrix({1, 2, 2}, "nd", {1, 2, 3, 4}),
         "'nd' holds an N-dimensional array (1x2x2)"},
        {"nested sparse", "param",
         b.matrix(mxCELL, {1, 2}, "param",
                  b.matrix(mxSPARSE, {1, 1}, "", sparseBody) + b.doubleMatrix({1, 1}, "", {5})),
         "'param' holds a sparse array"},
    };
}

void expectRefused(const std::filesystem::path& file, const std::vector<std::string_view>& names,
                   const char* message) {
    try {
        names.empty() ? load(file) : load(file, names);
        ADD_FAILURE() << "loaded";
    } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(message));
        EXPECT_THAT(e.what(), ::testing::EndsWith("which cannot be read."));
    }
}

TEST_F(ForeignFile, ClassesTheRunTimeCannotHoldAreRefusedByName) {
    const Level5 b;
    for (const Refused& r : refusedCases(b)) {
        SCOPED_TRACE(r.what);
        const auto file = path("r.mat");
        writeBytes(file, b.header() + b.doubleMatrix({1, 1}, "ok", {1}) + r.element);
        expectRefused(file, {}, r.message);
        expectRefused(file, {"ok", r.name}, r.message);  // asked for by name
    }
}

// A load of named variables passes over the others, whatever their class: only their headers
// are read, and the variables around them are read as usual.
TEST_F(ForeignFile, VariablesNotAskedForArePassedOverWhateverTheirClass) {
    const Level5 b;
    for (const Refused& r : refusedCases(b)) {
        for (const bool zipped : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (zipped ? " compressed" : ""));
            const auto file = path("p.mat");
            writeBytes(file, b.header() + b.doubleMatrix({1, 1}, "ok", {1}) +
                                 (zipped ? b.compressed(r.element) : r.element) +
                                 b.matrix(mxCHAR, {1, 2}, "after",
                                          b.element(miUINT16, b.units16(u"ab"))));
            const Contents back = load(file, {"after", "ok", "missing"});
            EXPECT_EQ(back.variables(), (std::vector<Variable>{{"ok", Value::scalar(1)},
                                                               {"after", Value::text("ab")}}));
            EXPECT_THROW(back.get("missing"), RuntimeError);
        }
    }
}

// Of two variables with one name the later counts, so an earlier one is passed over.
TEST_F(ForeignFile, OnlyTheLaterOfTwoNamesakesMustBeReadable) {
    const Level5 b;
    const Refused sparse = refusedCases(b).front();
    const std::string readable = b.doubleMatrix({1, 1}, sparse.name, {3});
    const auto file = path("twice.mat");
    writeBytes(file, b.header() + sparse.element + readable);
    EXPECT_EQ(load(file).variables(), (std::vector<Variable>{{"sp", Value::scalar(3)}}));
    writeBytes(file, b.header() + readable + sparse.element);
    expectRefused(file, {}, sparse.message);
}

}  // namespace
}  // namespace qm::matfile

// Against an independent implementation: scipy.io reads what we write and writes what we read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "level5_builder.h"
#include "matfile_fixture.h"
#include "runtime/matfile/matfile.h"

namespace qm::matfile {
namespace {

bool haveScipy() {
    return std::system("/usr/bin/python3 -c 'import scipy.io' >/dev/null 2>&1") == 0;
}

class Scipy : public MatFileTest {
protected:
    void SetUp() override {
        if (!haveScipy()) GTEST_SKIP() << "python3-scipy is not installed";
        MatFileTest::SetUp();
    }
    int python(const std::string& script, const std::string& args) {
        const auto file = path("script.py");
        std::ofstream(file) << script;
        return std::system(("/usr/bin/python3 " + file.string() + " " + args).c_str());
    }
    // Runs a script and returns what it printed; fails the test unless it exits with 0.
    std::string pythonOutput(const std::string& script, const std::string& args) {
        const auto output = path("script.out");
        EXPECT_EQ(python(script, args + " > " + output.string()), 0);
        std::ifstream in(output);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Each line of a script's output: "<name> <what it found>".
std::map<std::string, std::string> byName(const std::string& lines) {
    std::map<std::string, std::string> out;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return out;
}

std::string hex(std::string_view bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

const char* kWriter = R"(
import sys
import numpy as np, scipy.io as sio
fields = ['uo', 'g', 'm', 'b', 'c', 'w', 'gam']
records = np.zeros((1, 2), dtype=[(f, 'O') for f in fields])
for k, f in enumerate(fields):
    records[0, 0][f] = 'f%d' % k
    records[0, 1][f] = np.zeros((0, 0))
u = np.empty((1, 2), dtype=object)
u[0, 0] = np.arange(6.0).reshape(2, 3)
u[0, 1] = np.zeros((2, 3))
results = np.empty((1, 3), dtype=object)
results[0, 0] = np.array([[0.0, 0.5, 1.0]])
results[0, 1] = 'é€'
results[0, 2] = u
param = np.empty((1, 4), dtype=object)
param[0, 0] = 'IDLE'
param[0, 1] = np.array([[1.5, 150, 1, 100]])
param[0, 2] = records
param[0, 3] = results
sio.savemat(sys.argv[1], {'param': param, 'tmax': '1.5', 'tsteps': '', 'CONT': 1.0,
                          'flags': np.array([[True, False]]),
                          'counts': np.array([[1, 2], [3, 4]], dtype=np.int32)},
            oned_as='row', do_compression=sys.argv[2] == 'z')
)";

TEST_F(Scipy, FilesWrittenByScipyAreRead) {
    Value records = Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 2);
    for (int k = 0; k < 7; ++k) {
        records.setField(1, records.fieldNames()[k], Value::text("f" + std::to_string(k)));
    }
    const Value results = Value::cellRow({
        Value::row({0, 0.5, 1}),
        Value::text("é€"),
        Value::cellRow({Value::matrix(2, 3, {0, 3, 1, 4, 2, 5}), Value::zeros(2, 3)}),
    });
    const std::vector<Variable> expected = {
        {"param",
         Value::cellRow({Value::text("IDLE"), Value::row({1.5, 150, 1, 100}), records, results})},
        {"tmax", Value::text("1.5")},
        {"tsteps", Value::text("")},
        {"CONT", Value::scalar(1)},
        {"flags", Value::row({1, 0})},
        {"counts", Value::matrix(2, 2, {1, 3, 2, 4})},
    };
    for (const char* mode : {"plain", "z"}) {
        SCOPED_TRACE(mode);
        const auto file = path(std::string(mode) + ".mat");
        ASSERT_EQ(python(kWriter, file.string() + " " + mode), 0);
        EXPECT_EQ(load(file).variables(), expected);
    }
}

const char* kReader = R"(
import sys
import numpy as np, scipy.io as sio
path = sys.argv[1]
assert [(n, c) for n, _, c in sio.whosmat(path)] == [
    ('param', 'cell'), ('tmax', 'char'), ('tsteps', 'char'), ('word', 'char'),
    ('rows', 'char'), ('CONT', 'double'), ('empty', 'double'), ('none', 'double')]
d = sio.loadmat(path)
p = d['param']
assert p.shape == (1, 4) and p.dtype == object
assert p[0, 0][0] == 'ACTIVE'
assert p[0, 1].shape == (1, 4) and p[0, 1].tolist() == [[1.5, 150, 1, 100]]
r = p[0, 2]
assert r.shape == (1, 2) and r.dtype.names == ('uo', 'g', 'm', 'b', 'c', 'w', 'gam')
assert r[0, 0]['g'][0] == '1-x' and r[0, 0]['w'][0] == 'x<=y'
assert r[0, 1]['g'].shape == (0, 0) and r[0, 1]['g'].dtype == np.float64
s = p[0, 3]
assert s.shape == (1, 4)
assert s[0, 2].shape == (1, 2) and s[0, 2][0, 0].shape == (3, 2)
assert s[0, 2][0, 0].tolist() == [[1, 4], [2, 5], [3, 6]]
assert d['tmax'][0] == '1.5'
assert d['tsteps'].size == 0
assert d['word'][0] == 'héllo'
assert d['rows'].tolist() == ['abc', 'def']
assert d['CONT'].shape == (1, 1) and d['CONT'][0, 0] == 0
assert d['empty'].shape == (0, 0) and d['none'].shape == (1, 0)
)";

TEST_F(Scipy, FilesWeWriteAreReadByScipy) {
    Value records = Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 2);
    records.setField(1, "g", Value::text("1-x"));
    records.setField(1, "w", Value::text("x<=y"));
    const Value results = Value::cellRow({
        Value::row({0, 1}),
        Value::row({0}),
        Value::cellRow({Value::matrix(3, 2, {1, 2, 3, 4, 5, 6}), Value::zeros(3, 2)}),
        Value::cellRow({Value::zeros(3, 2), Value::zeros(3, 2)}),
    });
    const auto file = path("ours.mat");
    save(file, {
                   {"param", Value::cellRow({Value::text("ACTIVE"), Value::row({1.5, 150, 1, 100}),
                                             records, results})},
                   {"tmax", Value::text("1.5")},
                   {"tsteps", Value::text("")},
                   {"word", Value::text("héllo")},
                   {"rows", Value::charMatrix(2, 3, "adbecf")},
                   {"CONT", Value::scalar(0)},
                   {"empty", Value::empty()},
                   {"none", Value::row({})},
               });
    EXPECT_EQ(python(kReader, file.string()), 0);
}

// Reads each file's variable "v", a text, with scipy, and as a reader does that takes as many
// elements of the stored width as the dimensions say (1 byte of miUTF8, 2 of miUTF16) and
// decodes them. Prints, for each case, what each gave: "exact", "differs <text>" or
// "error <message>".
const char* kTextReader = R"(
import struct, sys
import scipy.io as sio

def by_dimensions(path):
    data = open(path, 'rb').read()
    def tag(at):
        first, = struct.unpack_from('<I', data, at)
        if first >> 16:
            return first & 0xffff, first >> 16, at + 4, at + 8
        kind, size = struct.unpack_from('<II', data, at)
        return kind, size, at + 8, at + 8 + (size + 7) // 8 * 8
    _, _, at, _ = tag(128)                      # the variable
    _, _, _, at = tag(at)                       # array flags
    _, size, dims, at = tag(at)
    count = 1
    for d in struct.unpack_from('<%di' % (size // 4), data, dims):
        count *= d
    _, _, _, at = tag(at)                       # name
    kind, _, payload, _ = tag(at)
    width, codec = {16: (1, 'utf-8'), 17: (2, 'utf-16-le')}[kind]
    return data[payload:payload + width * count].decode(codec)

def scipy_text(path):
    return ''.join(sio.loadmat(path)['v'])

for case in sys.argv[1:]:
    name, path, expected = case.split(':')
    expected = bytes.fromhex(expected).decode('utf-8')
    for reader, read in (('scipy', scipy_text), ('dims', by_dimensions)):
        try:
            got = read(path)
            print(reader + '-' + name, 'exact' if got == expected else 'differs ' + got)
        except Exception as e:
            print(reader + '-' + name, 'error ' + type(e).__name__ + ': ' + str(e))
)";

struct TextCase {
    const char* name;
    const char* text;
    bool basicPlane;  // all its characters in the Basic Multilingual Plane
};

const TextCase kTexts[] = {
    {"ascii", "3*exp(-10*(x-.01)^2)*length('ue')/2", true},
    {"latin1", "3*exp(-10*(x-.01)^2)*length('µé')/2", true},
    {"bmp", "x≤y € 2·π/2", true},
    {"beyondBmp", "3*exp(-x)*length('😀𝄞')/2", false},
};

// Our files hold every text whole for scipy and for a reader that takes as many elements as the
// dimensions say, the tail after the characters beyond ASCII included. A character beyond the
// Basic Multilingual Plane takes two units; this scipy refuses the file where it counts
// characters, never giving a text cut short.
TEST_F(Scipy, TextsWeWriteAreReadWhole) {
    std::string args;
    for (const TextCase& c : kTexts) {
        const auto file = path(std::string(c.name) + ".mat");
        save(file, {{"v", Value::text(c.text)}});
        args += std::string(" ") + c.name + ":" + file.string() + ":" + hex(c.text);
    }
    const std::map<std::string, std::string> found = byName(pythonOutput(kTextReader, args));
    for (const TextCase& c : kTexts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(found.at(std::string("dims-") + c.name), "exact");
        const std::string scipy = found.at(std::string("scipy-") + c.name);
        if (c.basicPlane) {
            EXPECT_EQ(scipy, "exact");
        } else {
            EXPECT_TRUE(scipy == "exact" || scipy.starts_with("error ")) << scipy;
            RecordProperty(std::string("scipy_") + c.name, scipy);
        }
    }
}

// Texts as scipy writes them, characters beyond the Basic Multilingual Plane included, are read
// as scipy saved them.
TEST_F(Scipy, TextsScipyWritesAreReadAsWritten) {
    std::string script =
        "import sys\nimport numpy as np, scipy.io as sio\nsio.savemat(sys.argv[1], {";
    for (const TextCase& c : kTexts) {
        script += std::string("'") + c.name + "': bytes.fromhex('" + hex(c.text) +
                  "').decode('utf-8'), ";
    }
    script += "'rows': np.array(['é😀x', 'abc'])})\n";
    const auto file = path("texts.mat");
    ASSERT_EQ(python(script, file.string()), 0);
    const Contents back = load(file);
    for (const TextCase& c : kTexts) EXPECT_EQ(back.get(c.name), Value::text(c.text)) << c.name;
    // "é😀x" over "abc": 7 bytes over 3, padded as rows of different lengths are.
    EXPECT_EQ(back.get("rows"), Value::charMatrix(2, 7, "\xc3" "a" "\xa9" "b" "\xf0" "c"
                                                       "\x9f \x98 \x80 x "));
}

// A text of two rows with a character beyond ASCII, as scipy writes it, is the same text for
// scipy after any number of our loads and saves: its shape and characters included.
TEST_F(Scipy, ATextOfSeveralRowsKeepsItsShapeOverLoadsAndSaves) {
    const auto file = path("rows.mat");
    ASSERT_EQ(python("import sys\nimport numpy as np, scipy.io as sio\n"
                     "sio.savemat(sys.argv[1], {'rows': np.array(['é1 ', 'abc'])})\n",
                     file.string()),
              0);
    const Value first = load(file).get("rows");
    for (int round = 0; round < 6; ++round) {
        save(file, {{"rows", load(file).get("rows")}});
        EXPECT_EQ(load(file).get("rows"), first) << "round " << round;
    }
    const char* reader = R"(
import sys
import scipy.io as sio
rows = sio.loadmat(sys.argv[1], chars_as_strings=False)['rows']
print(rows.shape, ''.join(rows.flatten(order='F')).encode('utf-8').hex())
)";
    EXPECT_EQ(pythonOutput(reader, file.string()), "(2, 3) " + hex("éa1b c") + "\n");
}

// UTF-32 text (data type 18), which scipy reads, in either byte order: we read what scipy reads.
TEST_F(Scipy, Utf32TextIsReadAsScipyReadsIt) {
    using namespace testing;
    std::string args;
    std::vector<std::filesystem::path> files;
    for (const bool bigEndian : {false, true}) {
        const Level5 b(bigEndian);
        files.push_back(path(bigEndian ? "big.mat" : "little.mat"));
        writeBytes(files.back(),
                   b.header() + b.matrix(mxCHAR, {1, 2}, "v", b.element(miUTF32, b.units32(U"é𝄞"))));
        args += " " + files.back().string();
    }
    const char* reader = R"(
import sys
import scipy.io as sio
for path in sys.argv[1:]:
    print(''.join(sio.loadmat(path)['v']).encode('utf-8').hex())
)";
    std::string ours;
    for (const auto& file : files) ours += hex(load(file).get("v").text()) + "\n";
    EXPECT_EQ(pythonOutput(reader, args), ours);
    EXPECT_EQ(ours, hex("é𝄞") + "\n" + hex("é𝄞") + "\n");
}

}  // namespace
}  // namespace qm::matfile

// Against an independent implementation: scipy.io reads what we write and writes what we read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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
};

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

}  // namespace
}  // namespace qm::matfile

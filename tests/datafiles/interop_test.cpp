// Population data files against an independent implementation of the format: scipy.io writes a
// file that Load_Population_Data reads, and reads back every class, shape and value of a file
// that Save_Population_Data wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "datafile_app.h"
#include "datafiles/datafiles.h"

namespace qm::datafiles {
namespace {

namespace fs = std::filesystem;
using testing::DataFileTest;

// Tries the import with the same interpreter that the tests run later, so another Python on the
// path cannot give a wrong answer. A missing interpreter also yields a non-zero status and counts
// as no scipy.
bool haveScipy() {
    return std::system("/usr/bin/python3 -c 'import scipy.io' >/dev/null 2>&1") == 0;
}

// Fixture for the tests that exchange files with scipy. Scripts, their output and the data files
// share the test's temporary folder, so a data file must not be called "script.py" or
// "script.out".
class Scipy : public DataFileTest {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all, so the tests need no check of
        // their own.
        if (!haveScipy()) GTEST_SKIP() << "python3-scipy is not installed";
    }
    // Runs a script with /usr/bin/python3; returns what it printed, and fails the test when it
    // does not exit with 0.
    std::string python(const std::string& script, const std::string& args) {
        const fs::path file = home() / "script.py";
        // The unnamed stream is closed at the end of the statement, so the script is complete on
        // disk before the interpreter starts.
        std::ofstream(file) << script;
        const fs::path output = home() / "script.out";
        // The arguments go to the shell unquoted. One string can therefore carry several of them,
        // such as a folder and a count, but a path with a blank in it would be split.
        const std::string command = "/usr/bin/python3 " + file.string() + " " + args + " > " +
                                    output.string();
        // A fatal assertion cannot be used in a function that returns a value, so after a failure
        // the caller still gets whatever was printed.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// The same description in both languages: class, shape, then the contents column by column.
std::string describe(const Value& v) {
    // Has to produce the same text as the Python function of the same name, character for
    // character; a change here needs its twin there. A row of 1 and 2 becomes "double[1x2]: 1 2".
    std::string d = std::string(v.className()) + "[" + std::to_string(v.rows()) + "x" +
                    std::to_string(v.cols()) + "]";
    switch (v.kind()) {
        case ValueKind::Char:
            return d + ":" + std::string(v.chars().begin(), v.chars().end());
        case ValueKind::Double:
            d += ":";
            for (double x : v.numbers()) {
                char buffer[40];
                // Seventeen significant digits tell any two different doubles apart, so equal text
                // means equal values; 0.1 prints as 0.10000000000000001. The longest result, with
                // sign and exponent, takes 25 characters and fits the buffer.
                std::snprintf(buffer, sizeof buffer, " %.17g", x);
                d += buffer;
            }
            return d;
        case ValueKind::Cell:
            d += "{";
            for (const Value& e : v.cells()) d += describe(e) + ";";
            return d + "}";
        case ValueKind::Struct:
            d += "(";
            for (const std::string& f : v.fieldNames()) d += f + ",";
            d += "){";
            // Records count from 1. The contents go record by record, with the fields of each in
            // their declared order, just as the two nested loops in the script do.
            for (std::size_t k = 1; k <= v.numel(); ++k) {
                for (const Value& e : v.fieldsOf(k)) d += describe(e) + ";";
            }
            return d + "}";
        case ValueKind::Undefined: break;
    }
    return d;
}

// The load options keep what the comparison needs: characters stay single elements, so a text has
// its true shape, and numbers come in the class stored in the file. The names are taken from
// whosmat in file order, which makes the order of the variables part of the check. An unknown
// class prints a text that cannot match.
const char* kDescriber = R"(
import sys
import numpy as np, scipy.io as sio

def describe(v):
    r, c = v.shape
    head = '[%dx%d]' % (r, c)
    if v.dtype.names:
        body = ''.join(describe(e[f]) + ';' for e in v.flatten(order='F') for f in v.dtype.names)
        return 'struct' + head + '(' + ''.join(f + ',' for f in v.dtype.names) + '){' + body + '}'
    if v.dtype == object:
        return 'cell' + head + '{' + ''.join(describe(e) + ';' for e in v.flatten(order='F')) + '}'
    if v.dtype.kind == 'U':
        return 'char' + head + ':' + ''.join(v.flatten(order='F'))
    if v.dtype == np.float64:
        return 'double' + head + ':' + ''.join(' %.17g' % x for x in v.flatten(order='F'))
    return 'unexpected class ' + str(v.dtype)

names = [name for name, shape, cls in sio.whosmat(sys.argv[1])]
data = sio.loadmat(sys.argv[1], chars_as_strings=False, mat_dtype=True, squeeze_me=False,
                   struct_as_record=True)
for name in names:
    print(name + '=' + describe(data[name]))
)";

TEST_F(Scipy, EveryClassShapeAndValueOfASavedFileReadsBack) {
    // Three populations and small step counts differ from one another, so rows and columns that
    // were swapped would show. The run then fills the fourth cell of the settings, and the
    // assertion makes sure that there are results to compare.
    app.type("EditText_number_of_populations", "3");
    app.call("Default");
    app.type("EditText_number_of_time_steps", "7");
    app.type("EditText_number_of_x_intervals", "5");
    app.type("EditText_maximum_time", "0.1");
    app.call("Start_quillmere");
    app.type("EditText_maximum_x", "-1");  // rejected: the field differs from the settings
    ASSERT_FALSE(app.param().cellAt(4).isEmpty()) << app.output();

    const fs::path file = home() / "saved.mat";
    app.call("Save_Population_Data", {Value::text(file.string())});

    std::string expected = "param=" + describe(app.param()) + "\n";
    // The two arrays run in parallel, control and variable name at the same index, in the order in
    // which the variables stand in the file.
    const char* tags[] = {"EditText_maximum_time", "EditText_number_of_time_steps",
                          "EditText_maximum_x", "EditText_number_of_x_intervals"};
    const char* names[] = {"tmax", "tsteps", "xmax", "xintv"};
    for (int k = 0; k < 4; ++k) {
        expected += std::string(names[k]) + "=" +
                    describe(app.graphics().get(app.control(tags[k]), "String")) + "\n";
    }
    expected += "CONT=" + describe(Value::scalar(1)) + "\n";
    // The whole output is compared at once, so a further variable, a missing one or another order
    // fails as well as a wrong value.
    EXPECT_EQ(python(kDescriber, file.string()), expected);
}

// A formula with characters beyond ASCII, saved in a whole population data file, reads whole in
// scipy: the tail after those characters included.
TEST_F(Scipy, AFormulaBeyondAsciiReadsWhole) {
    // The two special characters take two bytes each in UTF-8 but count as one character each. A
    // length taken in the wrong unit would be off by two and cut or pad the tail.
    const std::string formula = "3*exp(-10*(x-.01)^2)*length('µé')/2";
    app.call("Default");
    app.type("EditText_growth_rate", formula);
    // Makes sure that the formula was accepted before it is saved; a rejected one would make the
    // comparison below meaningless.
    ASSERT_EQ(app.param().cellAt(3).field(1, "g").text(), formula) << app.output();
    const fs::path file = home() / "formula.mat";
    app.call("Save_Population_Data", {Value::text(file.string())});
    // Index 2 here is the third cell, as Python counts from 0. The bytes are written directly, so
    // neither the locale's encoding nor a line end from print can alter them.
    const char* script = R"(
import sys
import scipy.io as sio
g = sio.loadmat(sys.argv[1])['param'][0, 2][0, 0]['g'][0]
sys.stdout.buffer.write(g.encode('utf-8'))
)";
    EXPECT_EQ(python(script, file.string()), formula);
}

// The helper row fills its cells one at a time, because numpy would otherwise merge arrays of
// equal shape, such as the two densities, into one larger array. Field values carry the record's
// number, "g1" and "g2", so swapped records are noticed.
const char* kWriter = R"(
import sys
import numpy as np, scipy.io as sio
fields = ['uo', 'g', 'm', 'b', 'c', 'w', 'gam']
records = np.zeros((1, 2), dtype=[(f, 'O') for f in fields])
for i in range(2):
    for f in fields:
        records[0, i][f] = '%s%d' % (f, i + 1)
def row(*cells):
    a = np.empty((1, len(cells)), dtype=object)
    for k, c in enumerate(cells):
        a[0, k] = c
    return a
x = np.array([[0.0, 0.5, 1.0]])
t = np.array([[0.0, 0.25]])
u = row(np.arange(6.0).reshape(2, 3), np.ones((2, 3)))
ptotal = row(np.full((2, 3), 2.0), np.full((2, 3), 3.0))
param = row('IDLE', np.array([[1.5, 150.0, 1.0, 100.0]]), records, row(x, t, u, ptotal))
sio.savemat(sys.argv[1], {'param': param, 'tmax': '1.5', 'tsteps': '150', 'xmax': '1',
                          'xintv': '100', 'CONT': 0.0, 'other': 'ignored'}, oned_as='row')
)";

TEST_F(Scipy, AFileWrittenByScipyLoads) {
    const fs::path file = home() / "scipy.mat";
    python(kWriter, file.string());
    app.call("Load_Population_Data", {Value::text(file.string())});

    Value records = Value::structArray(testing::kFields, 1, 2);
    for (std::size_t i = 1; i <= 2; ++i) {
        for (const std::string& f : testing::kFields) {
            records.setField(i, f, Value::text(f + std::to_string(i)));
        }
    }
    // Matrices are given column by column. The script's rows 0 1 2 and 3 4 5 therefore appear here
    // as 0, 3, 1, 4, 2, 5.
    const Value results = Value::cellRow({
        Value::row({0, 0.5, 1}),
        Value::row({0, 0.25}),
        Value::cellRow({Value::matrix(2, 3, {0, 3, 1, 4, 2, 5}),
                        Value::matrix(2, 3, {1, 1, 1, 1, 1, 1})}),
        Value::cellRow({Value::matrix(2, 3, {2, 2, 2, 2, 2, 2}),
                        Value::matrix(2, 3, {3, 3, 3, 3, 3, 3})}),
    });
    EXPECT_EQ(app.param(), Value::cellRow({Value::text("IDLE"), Value::row({1.5, 150, 1, 100}),
                                           records, results}));
    EXPECT_EQ(app.text("EditText_maximum_time"), "1.5");
    EXPECT_EQ(app.text("EditText_number_of_x_intervals"), "100");
    // The file says 0 for CONT, and the number of populations checked next is no variable of the
    // file: it follows from the two records.
    EXPECT_EQ(app.value("Radiobutton_cont"), 0);
    EXPECT_EQ(app.text("EditText_number_of_populations"), "2");
    EXPECT_EQ(app.text("EditText_growth_rate"), "g1");
    EXPECT_EQ(app.output().find("Error"), std::string::npos) << app.output();
}

// Parameter sets that scipy writes with stored results of random shapes (most of them such that
// they fit together) over records of random counts, some compressed: every file either loads
// whole, or is refused with the window byte for byte as it was.
TEST_F(Scipy, EverySetScipyWritesLoadsWholeOrLeavesTheWindowAsItWas) {
    // Each file is seeded with its own number, so a failing set can be produced again. About a
    // third of the sets have no records, and about a fifth have no results. In the others, the
    // rows of a density can exceed the number of times, and now and then its columns or the rows
    // of its total are drawn anew and may not fit.
    const char* writer = R"(
import sys
import numpy as np, scipy.io as sio
fields = ['uo', 'g', 'm', 'b', 'c', 'w', 'gam']
def row(*cells):
    a = np.empty((1, len(cells)), dtype=object)
    for k, c in enumerate(cells):
        a[0, k] = c
    return a
def vector(rng, n):
    v = rng.random(n)
    return v.reshape(n, 1) if rng.integers(4) == 0 else v.reshape(1, n)
for i in range(int(sys.argv[2])):
    rng = np.random.default_rng(i)
    kind = rng.integers(6)
    if kind == 0:
        records = np.zeros((0, 0), dtype=[(f, 'O') for f in fields])
    elif kind == 1:
        records = np.zeros((0, 0))
    else:
        n = 1 + rng.integers(3)
        records = np.zeros((1, n), dtype=[(f, 'O') for f in fields])
        for k in range(n):
            for f in fields:
                records[0, k][f] = '%s%d' % (f, k + 1)
        if rng.integers(2):
            records[0, 0]['w'] = '(y<=x)*y'
    results = np.zeros((0, 0))
    if rng.integers(5):
        points, times = rng.integers(5), rng.integers(6)
        x, t = vector(rng, points), vector(rng, times)
        populations = rng.integers(3)
        u = ptotal = np.zeros((0, 0))
        if populations:
            densities, totals = [], []
            for p in range(populations):
                rows = rng.integers(times + 1 + (rng.integers(6) == 0))
                cols = rng.integers(5) if rng.integers(8) == 0 else points
                densities.append(rng.random((rows, cols)))
                totals.append(rng.random((rng.integers(6) if rng.integers(8) == 0 else rows, cols)))
            u, ptotal = row(*densities), row(*totals)
        results = row(x, t, u, ptotal)
    param = row('IDLE', np.array([[1.5, 150.0, 1.0, 100.0]]), records, results)
    sio.savemat('%s/set%d.mat' % (sys.argv[1], i),
                {'param': param, 'tmax': '1.5', 'tsteps': '150', 'xmax': '1', 'xintv': '100',
                 'CONT': 1.0}, do_compression=bool(rng.integers(2)))
)";
    const int sets = 120;
    python(writer, home().string() + " " + std::to_string(sets));
    // The window starts out with results on display, so a refused load that had already cleared or
    // replaced part of it would differ from the snapshot.
    testing::windowShowingResults(app);
    int loaded = 0;
    for (int i = 0; i < sets; ++i) {
        const fs::path file = home() / ("set" + std::to_string(i) + ".mat");
        SCOPED_TRACE(file.string());
        // Taken anew for each file, because every successful load changes the window that the next
        // one has to preserve.
        const testing::WholeWindow before = testing::WholeWindow::of(app);
        const std::string output = app.output();
        try {
            loadPopulationData(app.world(), Value::text(file.string()));
            ++loaded;
            EXPECT_EQ(app.text("EditText_uo"), "uo1");
            EXPECT_EQ(app.output(), output);
        } catch (const RuntimeError& e) {
            EXPECT_TRUE(testing::WholeWindow::of(app) == before) << e.what();
            EXPECT_EQ(app.output(), output) << e.what();
        }
    }
    RecordProperty("loaded", loaded);
    // With 120 sets the count must lie between 21 and 99. Outside that range, nearly all files
    // would take the same branch and the other would hardly be tested.
    EXPECT_GT(loaded, sets / 6);
    EXPECT_LT(loaded, sets * 5 / 6);
}

// A grid text of two rows with a character beyond ASCII, as scipy writes it, comes back to the
// field as written at every load, and to scipy as written after any number of saves.
TEST_F(Scipy, AGridTextOfTwoRowsComesBackAsWrittenOverLoadsAndSaves) {
    const char* writer = R"(
import sys
import numpy as np, scipy.io as sio
fields = ['uo', 'g', 'm', 'b', 'c', 'w', 'gam']
records = np.zeros((1, 1), dtype=[(f, 'O') for f in fields])
for f in fields:
    records[0, 0][f] = f + '1'
param = np.empty((1, 4), dtype=object)
param[0, 0] = 'IDLE'
param[0, 1] = np.array([[1.5, 150.0, 1.0, 100.0]])
param[0, 2] = records
param[0, 3] = np.zeros((0, 0))
sio.savemat(sys.argv[1], {'param': param, 'tmax': np.array(['é1 ', 'abc']), 'tsteps': '150',
                          'xmax': '1', 'xintv': '100', 'CONT': 1.0})
)";
    const fs::path file = home() / "rows.mat";
    python(writer, file.string());
    const graphics::Handle tmax = app.control("EditText_maximum_time");
    app.call("Load_Population_Data", {Value::text(file.string())});
    // The reference is the value after the first load, compared with its shape. Each round reads
    // what the previous one wrote, so even a small loss per save would add up and be found.
    const Value first = app.graphics().get(tmax, "String");
    for (int round = 0; round < 6; ++round) {
        app.call("Save_Population_Data", {Value::text(file.string())});
        app.call("Load_Population_Data", {Value::text(file.string())});
        EXPECT_EQ(app.graphics().get(tmax, "String"), first) << "round " << round;
    }
    EXPECT_EQ(app.output(), "");
    const std::string described = python(kDescriber, file.string());
    // Read column by column, the rows "é1 " and "abc" give é, a, 1, b, blank, c. The line breaks
    // on both sides tie the match to the complete line of this variable.
    EXPECT_NE(described.find("\ntmax=char[2x3]:éa1b c\n"), std::string::npos) << described;
}

}  // namespace
}  // namespace qm::datafiles

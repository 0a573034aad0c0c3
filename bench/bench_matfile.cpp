// Saving and loading a population data file with the results of three populations on the
// default grid (151 times by 101 sizes), refusing a damaged file that declares gigabytes, and
// loading files of millions of empty elements.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "matfile/level5_builder.h"
#include "runtime/matfile/matfile.h"

namespace {

using qm::Value;

std::filesystem::path scratch(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("qm_bench_matfile_" + std::to_string(::getpid()) + "_" + name);
}

Value surface(double phase) {
    std::vector<double> v(151 * 101);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::exp(-1e-3 * i) * std::sin(phase + i);
    return Value::matrix(151, 101, std::move(v));
}

std::vector<qm::matfile::Variable> populationData() {
    Value records = Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 3);
    std::vector<Value> u, ptotal;
    for (int p = 0; p < 3; ++p) {
        records.setField(p + 1, "g", Value::text("1-x"));
        u.push_back(surface(p));
        ptotal.push_back(surface(p + 0.5));
    }
    std::vector<double> x(101), t(151);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i / 100.0;
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = i / 100.0;
    const Value results = Value::cellRow({Value::row(x), Value::row(t), Value::cellRow(u),
                                          Value::cellRow(ptotal)});
    return {{"param", Value::cellRow({Value::text("IDLE"), Value::row({1.5, 150, 1, 100}),
                                      records, results})},
            {"tmax", Value::text("1.5")},  {"tsteps", Value::text("150")},
            {"xmax", Value::text("1")},    {"xintv", Value::text("100")},
            {"CONT", Value::scalar(1)}};
}

// Saving over an existing file: replaced by rename, or, with a second hard link (state.range(0)
// = 1), rewritten in place after the complete copy has been written and read back.
void BM_SavePopulationData(benchmark::State& state) {
    const auto data = populationData();
    const auto file = scratch("save.mat");
    const auto second = scratch("save-link.mat");
    qm::matfile::save(file, data);
    if (state.range(0) == 1) std::filesystem::create_hard_link(file, second);
    for (auto _ : state) qm::matfile::save(file, data);
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(std::filesystem::file_size(file)));
    if (std::filesystem::hard_link_count(file) != (state.range(0) == 1 ? 2u : 1u)) {
        state.SkipWithError("the save changed the file's links");
    }
    std::filesystem::remove(second);
    std::filesystem::remove(file);
}
BENCHMARK(BM_SavePopulationData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Two processes save a 16 MB file at once (rewritten in place, a second hard link; or replaced
// by rename): they take turns, and the file holds one of the two whole. Time per round.
void BM_TwoSavesOfOneFileAtOnce(benchmark::State& state) {
    const auto file = scratch("both.mat");
    const auto second = scratch("both-link.mat");
    const auto contents = [](double fill) {
        return std::vector<qm::matfile::Variable>{
            {"param", qm::Value::matrix(1000, 2000, std::vector<double>(2000000, fill))}};
    };
    qm::matfile::save(file, contents(0));
    if (state.range(0) == 1) std::filesystem::create_hard_link(file, second);
    const std::vector<qm::matfile::Variable> first = contents(1);
    const std::vector<qm::matfile::Variable> other = contents(2);
    for (auto _ : state) {
        pid_t savers[2];
        for (int k = 0; k < 2; ++k) {
            savers[k] = ::fork();
            if (savers[k] == 0) {
                try {
                    qm::matfile::save(file, k == 0 ? first : other);
                    ::_exit(0);
                } catch (const qm::RuntimeError&) {
                    ::_exit(1);
                }
            }
        }
        for (const pid_t saver : savers) {
            int status = 0;
            if (::waitpid(saver, &status, 0) != saver || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0) {
                state.SkipWithError("a save failed");
            }
        }
    }
    const auto held = qm::matfile::load(file).variables();
    if (held != first && held != other) state.SkipWithError("the file holds neither save");
    std::filesystem::remove(second);
    std::filesystem::remove(file);
}
BENCHMARK(BM_TwoSavesOfOneFileAtOnce)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

void BM_LoadPopulationData(benchmark::State& state) {
    const auto file = scratch("load.mat");
    qm::matfile::save(file, populationData());
    for (auto _ : state) benchmark::DoNotOptimize(qm::matfile::load(file));
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(std::filesystem::file_size(file)));
    std::filesystem::remove(file);
}
BENCHMARK(BM_LoadPopulationData)->Unit(benchmark::kMillisecond);

// 184 bytes declaring a cell of 200 million elements: the library alone would allocate 1.6 GB
// of pointers and look for each element.
void BM_RefuseHugeDeclaredCell(benchmark::State& state) {
    const auto word = [](std::uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
    std::string bytes = "MATLAB 5.0 MAT-file" + std::string(97, ' ') + std::string(8, '\0');
    bytes += std::string("\x00\x01", 2) + "IM";
    const std::string body = word(6) + word(8) + word(1) + word(0) +  // flags: cell
                             word(5) + word(8) + word(1) + word(200000000) +  // 1x200000000
                             word(1 << 16 | 1) + word('v') +                   // name "v"
                             word(14) + word(0);                              // one empty cell
    bytes += word(14) + word(static_cast<std::uint32_t>(body.size())) + body;
    const auto file = scratch("huge.mat");
    std::ofstream(file, std::ios::binary) << bytes;
    for (auto _ : state) {
        try {
            qm::matfile::load(file);
            state.SkipWithError("the damaged file was loaded");
        } catch (const qm::RuntimeError&) {
        }
    }
    std::filesystem::remove(file);
}
BENCHMARK(BM_RefuseHugeDeclaredCell)->Unit(benchmark::kMicrosecond);

const std::vector<std::string> kRecordFields = {"uo", "g", "m", "b", "c", "w", "gam"};
const std::vector<std::string_view> kSix = {"param", "tmax", "tsteps", "xmax", "xintv", "CONT"};

// A population data file with a further compressed variable of 3 million records whose seven
// fields are empty (900 KB; libmatio alone would build 21 million arrays, 4.3 GiB): loading
// reads the variable's header only.
void BM_PassOverMillionsOfEmptyRecords(benchmark::State& state) {
    const auto file = scratch("extra.mat");
    qm::matfile::save(file, populationData());
    const qm::matfile::testing::Level5 b;
    std::ofstream(file, std::ios::binary | std::ios::app)
        << b.emptyRecords("extra", 3000000, kRecordFields);
    for (auto _ : state) benchmark::DoNotOptimize(qm::matfile::load(file, kSix));
    std::filesystem::remove(file);
}
BENCHMARK(BM_PassOverMillionsOfEmptyRecords)->Unit(benchmark::kMillisecond);

// A `param` of a million empty records (300 KB): refused when its records are met, before they
// are read.
void BM_RefuseMillionsOfRecordsToRead(benchmark::State& state) {
    const auto file = scratch("records.mat");
    const qm::matfile::testing::Level5 b;
    std::ofstream(file, std::ios::binary) << b.header() + b.paramWithEmptyRecords(1000000);
    for (auto _ : state) {
        try {
            qm::matfile::load(file, kSix);
            state.SkipWithError("a million records were read");
        } catch (const qm::RuntimeError&) {
        }
    }
    std::filesystem::remove(file);
}
BENCHMARK(BM_RefuseMillionsOfRecordsToRead)->Unit(benchmark::kMillisecond);

// The most cells one load reads, each an empty double array in an uncompressed file (the
// slowest form for libmatio): the cost of the largest read the bound allows.
void BM_ReadTheMostCellsALoadReads(benchmark::State& state) {
    const auto file = scratch("cells.mat");
    const qm::matfile::testing::Level5 b;
    const auto n = static_cast<std::uint32_t>(qm::matfile::level5::kMaxReadElements);
    std::string cells;
    for (std::uint32_t i = 0; i < n; ++i) cells += b.doubleMatrix({0, 0}, "", {});
    std::ofstream(file, std::ios::binary)
        << b.header() + b.matrix(qm::matfile::testing::mxCELL, {1, n}, "param", cells);
    for (auto _ : state) benchmark::DoNotOptimize(qm::matfile::load(file, kSix));
    std::filesystem::remove(file);
}
BENCHMARK(BM_ReadTheMostCellsALoadReads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Saving and loading a population data file with the results of three populations on the
// default grid (151 times by 101 sizes), loading the Default set after a run through
// Load_Population_Data, refusing a damaged file that declares gigabytes and compressed files
// that inflate to gigabytes, and loading files of millions of empty elements.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/program.h"
#include "matfile/level5_builder.h"
#include "runtime/matfile/matfile.h"
#include "runtime/world.h"

namespace {

using qm::Value;

std::filesystem::path scratch(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("qm_bench_matfile_" + std::to_string(::getpid()) + "_" + name);
}

Value surface(double phase, std::size_t times, std::size_t sizes) {
    std::vector<double> v(times * sizes);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::exp(-1e-3 * i) * std::sin(phase + i);
    return Value::matrix(times, sizes, std::move(v));
}

// Three populations with their results: on the default grid (151 times by 101 sizes, 730 KB),
// or on a finer one.
std::vector<qm::matfile::Variable> populationData(std::size_t times = 151,
                                                  std::size_t sizes = 101) {
    Value records = Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 3);
    std::vector<Value> u, ptotal;
    for (int p = 0; p < 3; ++p) {
        records.setField(p + 1, "g", Value::text("1-x"));
        u.push_back(surface(p, times, sizes));
        ptotal.push_back(surface(p + 0.5, times, sizes));
    }
    std::vector<double> x(sizes), t(times);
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
// = 1), rewritten in place after the complete copy has been written and read back; the file of
// 730 KB (state.range(1) = 0) or one of 48 MB, its results on a grid of 1001 by 1001.
void BM_SavePopulationData(benchmark::State& state) {
    const auto data = state.range(1) == 0 ? populationData() : populationData(1001, 1001);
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
BENCHMARK(BM_SavePopulationData)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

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

// The main window as the program builds it, headless, for loading population data files.
class MainWindow {
public:
    MainWindow() : world_(out_, frontEnd_) {
        world_.programDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        qm::app::registerFunctionTable(world_);
        world_.program.call("quillmere", {}, 1);
    }
    void call(const char* command) { world_.program.call(command, {}, 0); }
    void call(const char* command, const std::filesystem::path& file) {
        world_.program.call(command, {Value::text(file.string())}, 0);
    }

private:
    std::ostringstream out_;
    qm::graphics::HeadlessFrontEnd frontEnd_;
    qm::World world_;
};

// The Default set after its run (one population, 151 times by 101 sizes), saved as the program
// saves it.
void saveDefaultSetFile(const std::filesystem::path& file) {
    MainWindow window;
    window.call("Default");
    window.call("Start_quillmere");
    window.call("Save_Population_Data", file);
}

std::string fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<double> statusLine(const char* path, std::string_view key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) return std::stod(line.substr(key.size())) * 1024;  // kB
    }
    return std::nullopt;
}

// How far the process's resident memory and the machine's shared memory (where an in-memory
// copy of a file lives, outside the process's own figures) rose above their levels at the start,
// at their peaks, in MB. Shared memory is sampled every millisecond.
class PeakMemory {
public:
    PeakMemory() {
        std::ofstream("/proc/self/clear_refs") << "5";  // the resident peak starts again here
        resident_ = statusLine("/proc/self/status", "VmRSS:").value_or(0);
        shared_ = statusLine("/proc/meminfo", "Shmem:").value_or(0);
        peakShared_ = shared_;
        sampler_ = std::thread([this] {
            while (!done_) {
                const double now = statusLine("/proc/meminfo", "Shmem:").value_or(0);
                peakShared_ = std::max(peakShared_.load(), now);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~PeakMemory() { stop(); }

    void report(benchmark::State& state) {
        stop();
        const double peak = statusLine("/proc/self/status", "VmHWM:").value_or(0);
        state.counters["peak_resident_MB"] = std::max(0.0, peak - resident_) / 1e6;
        state.counters["peak_shared_MB"] = std::max(0.0, peakShared_ - shared_) / 1e6;
    }

private:
    void stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
    }

    double resident_ = 0;
    double shared_ = 0;
    std::atomic<double> peakShared_{0};
    std::atomic<bool> done_{false};
    std::thread sampler_;
};

// Loading the Default set after its run through Load_Population_Data: the file read, the
// window state and the fields set, population 1's results plotted again.
void BM_LoadDefaultSetFile(benchmark::State& state) {
    const auto file = scratch("default.mat");
    saveDefaultSetFile(file);
    MainWindow window;
    for (auto _ : state) window.call("Load_Population_Data", file);
    std::filesystem::remove(file);
}
BENCHMARK(BM_LoadDefaultSetFile)->Unit(benchmark::kMillisecond);

// The Default set file with its maximum time replaced by a compressed row of zeros, loaded
// through Load_Population_Data: 50 million (400 MB in a 0.6 MB file; state.range(1) = 0), or
// 500 million with its name stored as miUINT8, which the load rewrites for libmatio (4 GB in a
// 4.2 MB file; state.range(1) = 1). Both are refused; the time and the memory are those of the
// refusal. Measured on 8 busy cores: 0.1 to 0.2 ms each, no memory taken (when loading read them
// whole before their refusal at the window: 3.3 s and 800 MB; 47 s, 8 GB and 4 GB of shared
// memory for the copy).
void BM_RefuseCompressedMaximumTime(benchmark::State& state) {
    const auto file = scratch("bomb.mat");
    saveDefaultSetFile(file);
    const std::string saved = fileBytes(file);
    std::vector<std::string> elements = qm::matfile::testing::topElements(saved);
    const qm::matfile::testing::Level5 b;
    elements.at(1) = b.compressedZeros(
        "tmax", static_cast<std::uint32_t>(state.range(0)),
        state.range(1) == 1 ? qm::matfile::testing::miUINT8 : qm::matfile::testing::miINT8);
    std::string bytes = saved.substr(0, 128);
    for (const std::string& e : elements) bytes += e;
    std::ofstream(file, std::ios::binary) << bytes;
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;

    MainWindow window;
    PeakMemory memory;
    for (auto _ : state) {
        try {
            window.call("Load_Population_Data", file);
            state.SkipWithError("the file was loaded");
        } catch (const qm::RuntimeError&) {
        }
    }
    memory.report(state);
    std::filesystem::remove(file);
}
BENCHMARK(BM_RefuseCompressedMaximumTime)
    ->Args({50000000, 0})
    ->Args({500000000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Saving and loading a population data file with the results of three populations on the
// default grid (151 times by 101 sizes), loading the Default set after a run through
// Load_Population_Data, refusing a damaged file that declares gigabytes and compressed files
// that inflate to gigabytes, and loading files of millions of empty elements.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/program.h"
#include "datafiles/data_file_checks.h"
#include "engine/memory_guard.h"
#include "matfile/level5_builder.h"
#include "runtime/matfile/matfile.h"
#include "runtime/matfile/writer.h"
#include "runtime/world.h"
#include "shell/window.h"
#include "support/child_process.h"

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

// Saving over a file of 730 KB with a second hard link, rewritten in place, in a folder of its own
// that holds state.range(0) further files: what earlier saves left is found by its name, so the
// time must not grow with the folder (within 3x of the folder without further files).
void BM_SaveHardLinkedFileInLargeFolder(benchmark::State& state) {
    const auto data = populationData();
    const auto folder = scratch("large-folder");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (std::int64_t k = 0; k < state.range(0); ++k) {
        const std::string name = (folder / ("run" + std::to_string(k) + ".mat")).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            state.SkipWithError("the folder could not be filled");
            return;
        }
        ::close(fd);
    }
    const auto file = folder / "save.mat";
    qm::matfile::save(file, data);
    std::filesystem::create_hard_link(file, folder / "save-link.mat");
    for (auto _ : state) qm::matfile::save(file, data);
    state.counters["entries"] = static_cast<double>(state.range(0) + 2);
    if (std::filesystem::hard_link_count(file) != 2u) {
        state.SkipWithError("the save changed the file's links");
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SaveHardLinkedFileInLargeFolder)
    ->Arg(0)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);

// Saving over a file of 730 KB with a second hard link, rewritten in place, while the folder for
// kept copies holds state.range(0) files besides: copies kept for other files, each with the
// record of the file it belongs to. A save reads the names there once and looks at no file it
// does not need, so the time must not grow with the folder beyond that one reading.
void BM_SaveHardLinkedFileWithManyKeptCopies(benchmark::State& state) {
    const auto data = populationData();
    const auto folder = scratch("many-kept-copies");
    const auto stateHome = folder / "state";
    const auto copies = stateHome / "quillmere";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(copies);
    std::filesystem::permissions(copies, std::filesystem::perms::owner_all);
    const char* previous = std::getenv("XDG_STATE_HOME");
    const std::optional<std::string> restore =
        previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    const auto make = [&](const std::string& name) {
        const std::string path = (copies / name).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    for (std::int64_t k = 0; k < state.range(0) / 2; ++k) {
        char token[17];
        std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(k));
        const std::string number = std::to_string(k);
        const std::string record = std::string(token) + "." + number + "-b" + number + ".2049.";
        if (!make("run" + number + ".mat." + token + ".mat") ||
            !make(".copy." + record + number)) {
            state.SkipWithError("the folder for kept copies could not be filled");
            return;
        }
    }
    const auto file = folder / "save.mat";
    qm::matfile::save(file, data);
    std::filesystem::create_hard_link(file, folder / "save-link.mat");
    for (auto _ : state) qm::matfile::save(file, data);
    state.counters["entries"] = static_cast<double>(state.range(0));
    if (std::filesystem::hard_link_count(file) != 2u) {
        state.SkipWithError("the save changed the file's links");
    }
    if (restore) {
        ::setenv("XDG_STATE_HOME", restore->c_str(), 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SaveHardLinkedFileWithManyKeptCopies)
    ->Arg(0)
    ->Arg(10000)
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

// The window state of 1000 populations whose seven settings are each a formula of 35
// characters: of ASCII alone (state.range(0) = 0), or with two characters beyond it (1).
std::vector<qm::matfile::Variable> formulaTexts(bool beyondAscii) {
    const std::string formula = beyondAscii ? "3*exp(-10*(x-.01)^2)*length('µé')/2"
                                            : "3*exp(-10*(x-.01)^2)*length('ue')/2";
    const std::vector<std::string> fields = {"uo", "g", "m", "b", "c", "w", "gam"};
    Value records = Value::structArray(fields, 1, 1000);
    for (std::size_t p = 1; p <= 1000; ++p) {
        for (const std::string& f : fields) records.setField(p, f, Value::text(formula));
    }
    return {{"param", Value::cellRow({Value::text("IDLE"), Value::row({1.5, 150, 1, 100}),
                                      records, Value::empty()})},
            {"tmax", Value::text(formula)}};
}

// The 7,001 texts laid out as the bytes of a file, in memory: the part of a save that encodes
// them.
void BM_LayOutFormulaTexts(benchmark::State& state) {
    const auto data = formulaTexts(state.range(0) == 1);
    for (auto _ : state) {
        const qm::matfile::Level5Image image(data);
        benchmark::DoNotOptimize(image.size());
    }
}
BENCHMARK(BM_LayOutFormulaTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same texts saved to a file, and loaded from it.
void BM_SaveFormulaTexts(benchmark::State& state) {
    const auto data = formulaTexts(state.range(0) == 1);
    const auto file = scratch("texts.mat");
    for (auto _ : state) qm::matfile::save(file, data);
    std::filesystem::remove(file);
}
BENCHMARK(BM_SaveFormulaTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LoadFormulaTexts(benchmark::State& state) {
    const auto data = formulaTexts(state.range(0) == 1);
    const auto file = scratch("texts.mat");
    qm::matfile::save(file, data);
    for (auto _ : state) benchmark::DoNotOptimize(qm::matfile::load(file));
    std::filesystem::remove(file);
}
BENCHMARK(BM_LoadFormulaTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
// fields are empty (900 KB; reading it would build 21 million arrays, 4.3 GiB): loading reads
// the variable's header only.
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

// The most cells one load reads, each an empty double array in an uncompressed file: the cost
// of the largest read the bound allows.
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
    // Sets the text of a field of the main window, as a command would: no callback runs.
    void setText(std::string_view tag, const std::string& text) {
        const qm::graphics::Handle window = qm::shell::mainWindow(world_);
        world_.graphics.set(qm::shell::control(world_, window, tag), "String", Value::text(text));
    }
    // Sets the number of populations as the user does: the field's text, then its callback.
    void populations(int count) {
        setText("EditText_number_of_populations", std::to_string(count));
        call("Change_Number_of_Populations");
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
        state.counters["peak_shared_MB"] = sharedRise();
    }
    double sharedRise() {
        stop();
        return std::max(0.0, peakShared_ - shared_) / 1e6;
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
// 500 million with its name stored as miUINT8, a rarer form (4 GB in a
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

// --- loads measured one at a time, each in a process of its own -----------------------------------

namespace fs = std::filesystem;
namespace crafted = qm::matfile::testing;

// What one load did: whether it loaded (else its message), its wall time, and how far the
// process's resident memory and the machine's shared memory rose above their levels just before.
struct Measured {
    bool loaded = false;
    double seconds = 0;
    double residentMB = 0;
    double sharedMB = 0;
    std::string message;
};

// How a load is made: through Load_Population_Data in the main window, or through the MAT-file
// load of the six variables with the window's header checks, with or without the memory that the
// system can still give.
enum class Through { Window, Guarded, Unguarded, Whole };

double statusKB(std::string_view key) {
    return statusLine("/proc/self/status", key).value_or(0) / 1e6;
}

// Loads `file` in this process, which has just started, under an address-space limit of
// `addressSpace` bytes (0: no limit), after the main window has been built; prints what happened
// as "loaded seconds resident shared message".
int measureLoadHere(const fs::path& file, std::uint64_t addressSpace, Through through) {
    const auto answer = [](const std::string& text) {
        std::printf("%s\n", text.c_str());
        return 0;
    };
    if (addressSpace != 0) {
        const rlimit limit{addressSpace, addressSpace};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return answer("0 0 0 0 no limit could be set");
    }
    std::optional<MainWindow> window;
    try {
        window.emplace();
    } catch (const std::exception& e) {
        return answer(std::string("0 0 0 0 no window: ") + e.what());
    }
    // Shared memory (an in-memory copy of the file) is sampled by a thread, which itself takes
    // address space: only where there is no limit.
    std::optional<PeakMemory> memory;
    if (addressSpace == 0) memory.emplace();
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = statusKB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    try {
        if (through == Through::Window) {
            window->call("Load_Population_Data", file);
        } else if (through == Through::Whole) {
            benchmark::DoNotOptimize(qm::matfile::load(file));
        } else {
            qm::datafiles::HeaderCheck check(file);
            qm::matfile::load(
                file, kSix, [&](const qm::matfile::Outline& array) { check(array); },
                through == Through::Guarded
                    ? qm::matfile::level5::Memory(qm::datafiles::memoryAllowedNow)
                    : qm::matfile::level5::Memory());
        }
    } catch (const std::exception& e) {
        message = e.what();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double shared = memory ? memory->sharedRise() : 0;
    std::ostringstream out;
    out << (message.empty() ? 1 : 0) << ' ' << elapsed.count() << ' '
        << std::max(0.0, statusKB("VmHWM:") - before) << ' ' << shared << ' ' << message;
    return answer(out.str());
}

// The address space this process takes once its main window is built, in MiB.
int measureWindowHere() {
    MainWindow window;
    std::printf("%f\n", statusKB("VmSize:") * 1e6 / (1 << 20));
    return 0;
}

// What this program prints when started again with `arguments`: each measurement in a process
// of its own that starts afresh, with none of the address space that earlier benchmarks left.
std::string runAgain(const std::string& arguments) {
    const std::string command =
        fs::read_symlink("/proc/self/exe").string() + " " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status)) out = "0 0 0 0 ended by a signal";
    return out;
}

Measured measureLoad(const fs::path& file, std::uint64_t addressSpace, Through through) {
    const std::string answer =
        runAgain("--measure-load '" + file.string() + "' " + std::to_string(addressSpace) + " " +
                 std::to_string(static_cast<int>(through)));
    Measured m;
    std::istringstream in(answer);
    int loaded = 0;
    in >> loaded >> m.seconds >> m.residentMB >> m.sharedMB;
    m.loaded = loaded == 1;
    std::getline(in >> std::ws, m.message);
    if (answer.empty()) m.message = "no answer";
    return m;
}

void report(benchmark::State& state, const Measured& m, const fs::path& file,
            const std::string& what) {
    state.SetIterationTime(m.seconds);
    state.counters["loaded"] = m.loaded ? 1 : 0;
    state.counters["peak_resident_MB"] = m.residentMB;
    state.counters["peak_shared_MB"] = m.sharedMB;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
    state.SetLabel(what + ": " + (m.loaded ? "loaded" : m.message.substr(0, 200)));
}

// A whole population data file around a window state whose elements are given as they are to
// be written: the state compressed, as other tools write it, the five further variables as the
// program writes them.
std::string dataFileAround(const crafted::Runs& status, const crafted::Runs& grid,
                           const crafted::Runs& records, const crafted::Runs& results) {
    const crafted::Level5 b;
    crafted::Runs state;
    state += status;
    state += grid;
    state += records;
    state += results;
    std::string bytes = b.header() + b.compressed(b.matrix(crafted::mxCELL, {1, 4}, "param", state));
    for (const auto& [name, value] : populationData()) {
        if (name != "param") bytes += b.value(value, name);
    }
    return bytes;
}

crafted::Runs runsOf(const std::string& bytes) {
    crafted::Runs r;
    r += bytes;
    return r;
}

const crafted::Runs& idle() {
    static const crafted::Runs status = runsOf(crafted::Level5().value(Value::text("IDLE"), ""));
    return status;
}

Value defaultRecord() {
    Value record = Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 1);
    const char* texts[] = {"exp(-x)", "1-x", "0.5", "x.*(1-x)", "", "1", "1"};
    for (std::size_t f = 0; f < 7; ++f) {
        record.setField(1, record.fieldNames()[f], Value::text(texts[f]));
    }
    return record;
}

crafted::Runs valueRuns(const Value& v) { return runsOf(crafted::Level5().value(v, "")); }

// A record whose initial density is a formula text of `characters` ones.
crafted::Runs recordWithLongText(std::uint32_t characters) {
    const crafted::Level5 b;
    crafted::Runs text;
    text += b.tag(crafted::miUTF8, characters);
    text.pieces.emplace_back("1", characters);
    crafted::Runs body = runsOf(b.fieldNames({"uo", "g", "m", "b", "c", "w", "gam"}, 8));
    body += b.matrix(crafted::mxCHAR, {1, characters}, "", text);
    for (int f = 1; f < 7; ++f) body += b.value(Value::empty(), "");
    return b.matrix(crafted::mxSTRUCT, {1, 1}, "", body);
}

// Stored results of one population at `times` times of one size: the times and both surfaces
// columns of zeros.
crafted::Runs tallResults(std::uint32_t times) {
    const crafted::Level5 b;
    crafted::Runs results = valueRuns(Value::scalar(0));
    results += b.zeros(1, times);
    results += b.matrix(crafted::mxCELL, {1, 1}, "", b.zeros(times, 1));
    results += b.matrix(crafted::mxCELL, {1, 1}, "", b.zeros(times, 1));
    return b.matrix(crafted::mxCELL, {1, 4}, "", results);
}

// `value` as a compressed variable whose array element declares `trailing` zero bytes after
// its own parts.
std::string withTrailingZeros(const Value& value, const std::string& name,
                              std::uint64_t trailing) {
    const crafted::Level5 b;
    std::string element = b.value(value, name);
    const std::uint64_t bytes = element.size() - 8 + trailing;
    element.replace(4, 4, b.u32(static_cast<std::uint32_t>(bytes)));
    crafted::Runs runs = runsOf(element);
    runs.pieces.emplace_back(std::string(8, '\0'), trailing / 8);
    return b.compressed(runs);
}

void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The files of the table of roles, each made in a few seconds at most: what the file holds, and
// the address space the load has (0: no limit).
struct CraftedFile {
    const char* holds;
    std::uint64_t addressSpace;
    std::function<void(const fs::path&)> write;
};

const std::vector<CraftedFile>& craftedFiles() {
    static const std::vector<CraftedFile> files = {
        {"grid settings of 100 million zeros", 3000000000u,
         [](const fs::path& f) {
             writeFile(f, dataFileAround(idle(), crafted::Level5().zeros(1, 100000000),
                                         valueRuns(defaultRecord()), valueRuns(Value::empty())));
         }},
        {"an initial density of 100 million characters", 3000000000u,
         [](const fs::path& f) {
             writeFile(f, dataFileAround(idle(), valueRuns(Value::row({1.5, 150, 1, 100})),
                                         recordWithLongText(100000000),
                                         valueRuns(Value::empty())));
         }},
        {"an initial density of 400 million characters", 0,
         [](const fs::path& f) {
             writeFile(f, dataFileAround(idle(), valueRuns(Value::row({1.5, 150, 1, 100})),
                                         recordWithLongText(400000000),
                                         valueRuns(Value::empty())));
         }},
        {"stored results of 3 x 100 million zeros", 0,
         [](const fs::path& f) {
             writeFile(f, dataFileAround(idle(), valueRuns(Value::row({9, 9, 9, 9})),
                                         valueRuns(defaultRecord()), tallResults(100000000)));
         }},
        {"a maximum time '1.5' and 4 GB of zeros in its element", 3000000000u,
         [](const fs::path& f) {
             const crafted::Level5 b;
             std::string bytes = b.header();
             for (const auto& [name, value] : populationData()) {
                 bytes += name == "tmax" ? withTrailingZeros(value, name, 4000000000u)
                                         : b.value(value, name);
             }
             writeFile(f, bytes);
         }},
        {"six variables, each with 4.2 GB of zeros in its element", 3000000000u,
         [](const fs::path& f) {
             std::string bytes = crafted::Level5().header();
             for (const auto& [name, value] : populationData()) {
                 bytes += withTrailingZeros(value, name, 4200000000u);
             }
             writeFile(f, bytes);
         }},
        {"5,000,000 empty further variables", 3000000000u,
         [](const fs::path& f) {
             const crafted::Level5 b;
             std::ofstream out(f, std::ios::binary | std::ios::trunc);
             const std::string empty = b.doubleMatrix({0, 0}, "e", {});
             std::string block;
             for (int i = 0; i < 100000; ++i) block += empty;
             out << b.header() << b.value(populationData().front().second, "param");
             for (int i = 0; i < 50; ++i) out << block;
             for (const auto& [name, value] : populationData()) {
                 if (name != "param") out << b.value(value, name);
             }
         }},
    };
    return files;
}

// Each file of the table of roles through Load_Population_Data: refused by its headers, or
// loaded; its time, and the memory the load took.
void BM_LoadCraftedFile(benchmark::State& state) {
    const CraftedFile& crafted = craftedFiles().at(static_cast<std::size_t>(state.range(0)));
    const fs::path file = scratch("crafted.mat");
    crafted.write(file);
    for (auto _ : state) {
        report(state, measureLoad(file, crafted.addressSpace, Through::Window), file,
               crafted.holds);
    }
    fs::remove(file);
}
BENCHMARK(BM_LoadCraftedFile)
    ->DenseRange(0, 6)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Our own save of the Default set of `populations` populations after a run of `steps` time steps
// on the Default grid of 100 size intervals, made in a process of its own.
void saveRunFile(const fs::path& file, int populations, int steps) {
    const auto answer = qm::testing::inChildProcess([&]() -> std::string {
        MainWindow window;
        if (populations > 1) window.populations(populations);
        window.call("Default");
        window.setText("EditText_number_of_time_steps", std::to_string(steps));
        window.call("Start_quillmere");
        window.call("Save_Population_Data", file);
        return "saved";
    });
    if (answer.answer != "saved") throw std::runtime_error("not saved: " + answer.answer);
}

// Large files of our own, saved after runs of the Default set: 200,000 steps of one population
// (325 MB; state.range(0) = 0), and 1000 steps of 1000 populations (1.64 GB; 1), loaded through
// Load_Population_Data (state.range(1) = 0) or through the MAT-file load alone (1).
void BM_LoadLargeFile(benchmark::State& state) {
    const fs::path file = scratch("large.mat");
    if (state.range(0) == 0) {
        saveRunFile(file, 1, 200000);
    } else {
        saveRunFile(file, 1000, 1000);
    }
    const bool window = state.range(1) == 0;
    for (auto _ : state) {
        report(state, measureLoad(file, 0, window ? Through::Window : Through::Guarded), file,
               window ? "Load_Population_Data" : "the MAT-file load");
    }
    fs::remove(file);
}
BENCHMARK(BM_LoadLargeFile)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One compressed variable of 2^28 + 2^22 zeros (2.18 GB): an array element of more than 2 GiB,
// loaded whole, with no limit (state.range(0) = 0) and in 3e9 bytes of address space (1).
void BM_LoadArrayOfMoreThanTwoGiB(benchmark::State& state) {
    const fs::path file = scratch("two-gib.mat");
    const crafted::Level5 b;
    writeFile(file, b.header() + b.compressedZeros("big", (1u << 28) + (1u << 22)));
    const std::uint64_t limit = state.range(0) == 0 ? 0 : 3000000000u;
    for (auto _ : state) report(state, measureLoad(file, limit, Through::Whole), file, "big");
    fs::remove(file);
}
BENCHMARK(BM_LoadArrayOfMoreThanTwoGiB)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The Default set of 1000 populations (state.range(0) = 0), our save of it after its run (1),
// and that save with a further 1x1 variable (2), each made in a process of its own.
void saveThousandPopulations(const fs::path& file, int which) {
    const auto answer = qm::testing::inChildProcess([&]() -> std::string {
        MainWindow window;
        window.populations(1000);
        window.call("Default");
        if (which > 0) window.call("Start_quillmere");
        window.call("Save_Population_Data", file);
        return "saved";
    });
    if (answer.answer != "saved") throw std::runtime_error("not saved: " + answer.answer);
    if (which == 2) {
        std::ofstream(file, std::ios::binary | std::ios::app)
            << crafted::Level5().doubleMatrix({1, 1}, "extra", {1});
    }
}

// The smallest address-space limit, in steps of 16 MiB, under which a load of `file` through
// `through` ends loaded; the loads in between are assumed to grow with the limit.
double smallestAddressSpaceMiB(const fs::path& file, Through through) {
    std::uint64_t low = 0, high = 256;  // in 16 MiB: high loads, low does not
    while (!measureLoad(file, high << 24, through).loaded) {
        low = high;
        high *= 2;
        if (high > 1024) return -1;  // 16 GiB
    }
    while (high - low > 1) {
        const std::uint64_t middle = (low + high) / 2;
        (measureLoad(file, middle << 24, through).loaded ? high : low) = middle;
    }
    return static_cast<double>(high * 16);
}

// The smallest address space in which each file of 1000 populations loads: through
// Load_Population_Data, and through the MAT-file load with and without the memory guard; the
// address space the process has taken once its main window is built, for comparison.
void BM_SmallestAddressSpaceThatLoads(benchmark::State& state) {
    const fs::path file = scratch("thousand.mat");
    saveThousandPopulations(file, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.counters["window_MiB"] = smallestAddressSpaceMiB(file, Through::Window);
        state.counters["guarded_MiB"] = smallestAddressSpaceMiB(file, Through::Guarded);
        state.counters["unguarded_MiB"] = smallestAddressSpaceMiB(file, Through::Unguarded);
        state.counters["built_window_MiB"] = std::atof(runAgain("--measure-window").c_str());
        state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
        const Measured m = measureLoad(file, 0, Through::Window);
        state.counters["peak_resident_MB"] = m.residentMB;
        state.SetIterationTime(m.seconds);
    }
    fs::remove(file);
}
BENCHMARK(BM_SmallestAddressSpaceThatLoads)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Saves the Default set of `populations` populations with `steps` time steps and `intervals`
// size intervals in its grid fields, not run: an input for bench/run_datafile_limits.sh.
int saveDefaultSetHere(const fs::path& file, int populations, const char* steps,
                       const char* intervals) {
    MainWindow window;
    if (populations > 1) window.populations(populations);
    window.call("Default");
    window.setText("EditText_number_of_time_steps", steps);
    window.setText("EditText_number_of_x_intervals", intervals);
    window.call("Save_Population_Data", file);
    return 0;
}

}  // namespace

// The benchmarks; or, started again by one of them, one measurement; or, with --save-default-set,
// an input file for the run harness; or, with --write-crafted N FILE, file N of the table of
// roles, to look at it more closely.
int main(int argc, char** argv) {
    // As the program and the run harness allocate.
    qm::engine::allocateFromOneArena();
    if (argc == 4 && std::string_view(argv[1]) == "--write-crafted") {
        craftedFiles().at(std::stoul(argv[2])).write(argv[3]);
        return 0;
    }
    if (argc == 6 && std::string_view(argv[1]) == "--save-default-set") {
        return saveDefaultSetHere(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
    }
    if (argc == 5 && std::string_view(argv[1]) == "--measure-load") {
        return measureLoadHere(argv[2], std::stoull(argv[3]),
                               static_cast<Through>(std::atoi(argv[4])));
    }
    if (argc == 2 && std::string_view(argv[1]) == "--measure-window") return measureWindowHere();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

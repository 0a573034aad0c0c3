// The engine's speed: whole Start commands on the headless front end (the drawing calls only
// fill the graphics model), and the plain matrix-vector kernel that bounds the weighted
// populations of large grids.
//
//   BM_DefaultRun            the Default set, 1 population, 101 points, 150 steps
//   BM_DefaultRunTextPath    the same on the reference path (MyInline at every point)
//   BM_ThreePopulations/T    3 populations, 1001 points, 1000 steps, on T threads (0: as many
//                            as the run may use and the machine's load leaves free); the
//                            Default set gives them one weighting matrix
//   BM_ThreePopulationsDistinct/T   the same with three different weighting matrices
//                            Both give `matrix`, the bytes of weighting matrix that a step reads
//                            per second of the run (8 MB and 24 MB a step), to set beside
//   BM_ReadBandwidth/MB/T    what the machine can read: MB megabytes, each of T threads (0: every
//                            usable CPU) reading its share again and again
//                            bench/threads.sh runs these on a build alone, confined to one CPU,
//                            and as many at once as there are CPUs
//   BM_TenPopulations        10 populations, 201 points, 500 steps
//   BM_PlainMatVec/T         3 x 1000 products of the 1001 x 1001 Default weighting matrix
//   BM_DefaultSetUp/n        the Default set for n populations on the Default grid (101 points):
//                            from the press of Start to the first pause (set-up, initial state)
//   BM_DefaultStep/n         the same run: from the second pause to the third (one time step,
//                            after the first has sized the buffers that every step reuses)
//   BM_DefaultWholeRun/n     the same run from Start to "Simulation Finished" (150 steps)
//   BM_CostlyGrowth/<case>/S/T   the Default set on the Default grid with a growth rate whose
//                            constant parts are costly, S steps (dt 0.01), T threads (0: as many
//                            as the run may use): `quotedText` x+0*length('a')+0*sum(ones(1,1e5)),
//                            `withoutQuote` the same without the quoted text, `str2numOfAConstant`
//                            (10/str2num('sum(ones(1,2^25))')), and `pointByPoint`
//                            sum(ones(1,1e4)*x), whose reduction of a per-point number is left
//                            to the evaluator point by point
//   BM_CostlyWeighting/T     the same with the weighting function sum(ones(1,1e4)*x)*y, from the
//                            press of Start to the first pause (the 101 x 101 matrix is made)
//   BM_RunPhases/<case>/T    where the time of a whole run goes, on T threads (0: as many as the
//                            run may use): `big` (BM_ThreePopulations), `bigDistinct`
//                            (BM_ThreePopulationsDistinct) and `thousand` (the Default set for 1000
//                            populations on the Default grid). Counters in ms per run, wall time:
//                            setUp (to the first step: grids, formulas, weighting matrices, result
//                            rows, first weighted populations), rates, solves (births and solves),
//                            weighting (weighted populations, their rows written to the results
//                            within), storing (results handed to the window state); columnWrites
//                            is the threads' time writing rows to the results, summed
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "engine/start_quillmere.h"
#include "engine/usable_cpus.h"
#include "engine/worker_pool.h"
#include "runtime/world.h"

namespace {

using qm::Value;
using qm::engine::EngineOptions;

std::filesystem::path programDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// A front end that notes the time of every pause of a run and presses Stop at a chosen one.
class PauseClock final : public qm::graphics::FrontEnd {
public:
    using Clock = std::chrono::steady_clock;

    void created(const qm::graphics::Object&) override {}
    void changed(const qm::graphics::Object&, const std::string&) override {}
    void deleted(const qm::graphics::Object&) override {}
    void waitForAllWindows() override {}
    void processEvents() override {
        pauses_.push_back(Clock::now());
        if (stop_ && pauses_.size() == stopAt_) stop_();
    }

    // Stop (the callback `stop`) at pause `k`, 1-based; 0 never stops.
    void stopAt(std::size_t k, std::function<void()> stop) {
        stopAt_ = k;
        stop_ = std::move(stop);
    }
    void clear() { pauses_.clear(); }
    const std::vector<Clock::time_point>& pauses() const { return pauses_; }

private:
    std::vector<Clock::time_point> pauses_;
    std::size_t stopAt_ = 0;
    std::function<void()> stop_;
};

// A main window with the Default set for `populations` populations on the given grid.
class Session {
public:
    Session(int populations, const char* tmax, const char* steps, const char* intervals,
            EngineOptions options, qm::graphics::FrontEnd* frontEnd = nullptr)
        : world_(out_, frontEnd != nullptr ? *frontEnd : frontEnd_) {
        world_.programDir = programDir();
        qm::app::registerFunctionTable(world_);
        world_.program.add(qm::engine::startQuillmereEntry(world_, options));
        window_ = world_.program.call("quillmere", {}, 1).at(0).scalarValue();
        setCount(populations);
        world_.program.call("Default", {}, 0);
        set("EditText_maximum_time", tmax);
        set("EditText_number_of_time_steps", steps);
        set("EditText_number_of_x_intervals", intervals);
    }

    void start() { world_.program.call("Start_quillmere", {}, 0); }
    void stop() { world_.program.call("Stop_Simulation", {}, 0); }
    void setCount(int populations) {
        set("EditText_number_of_populations", std::to_string(populations));
        world_.program.call("Change_Number_of_Populations", {}, 0);
    }
    void setWeighting(std::size_t i, const std::string& text) { setRecord(i, "w", text); }
    // A field of record i (1-based), as an accepted edit stores it.
    void setRecord(std::size_t i, const char* field, const std::string& text) {
        Value state = world_.graphics.get(window_, "UserData");
        Value records = state.cellAt(3);
        records.setField(i, field, Value::text(text));
        state.setCell(3, records);
        world_.graphics.set(window_, "UserData", state);
    }
    std::string status() {
        return world_.graphics.get(control("StaticText_status_bar"), "String").text();
    }

private:
    qm::graphics::Handle control(const char* tag) {
        return world_.graphics.findobj(window_, "Tag", Value::text(tag)).at(0);
    }
    void set(const char* tag, const std::string& text) {
        world_.graphics.set(control(tag), "String", Value::text(text));
    }

    std::ostringstream out_;
    qm::graphics::HeadlessFrontEnd frontEnd_;
    qm::World world_;
    qm::graphics::Handle window_ = 0;
};

void runSession(benchmark::State& state, Session& session) {
    for (auto _ : state) {
        try {
            session.start();
        } catch (const qm::RuntimeError& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    if (session.status() != "Simulation Finished") state.SkipWithError("the run did not finish");
}

void BM_DefaultRun(benchmark::State& state) {
    Session session(1, "1.5", "150", "100", {EngineOptions::Evaluation::Prepared, 1});
    runSession(state, session);
}
BENCHMARK(BM_DefaultRun)->Unit(benchmark::kMillisecond);

void BM_DefaultRunTextPath(benchmark::State& state) {
    Session session(1, "1.5", "150", "100", {EngineOptions::Evaluation::Text, 1});
    runSession(state, session);
}
BENCHMARK(BM_DefaultRunTextPath)->Unit(benchmark::kMillisecond)->Iterations(2);

// The bytes of weighting matrix that `matrices` distinct 1001 x 1001 matrices give to read over
// 1000 steps, as a rate over the run's time.
benchmark::Counter matrixBandwidth(double matrices) {
    return benchmark::Counter(matrices * 1001.0 * 1001.0 * 8.0 * 1000.0,
                              benchmark::Counter::kIsIterationInvariantRate,
                              benchmark::Counter::kIs1000);
}

void BM_ThreePopulations(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    Session session(3, "10", "1000", "1000", {EngineOptions::Evaluation::Prepared, threads});
    runSession(state, session);
    state.counters["matrix"] = matrixBandwidth(1);
}
BENCHMARK(BM_ThreePopulations)->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The same with three different weighting functions: three matrices to stream every step, as
// the plain kernel below streams them.
void BM_ThreePopulationsDistinct(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    Session session(3, "10", "1000", "1000", {EngineOptions::Evaluation::Prepared, threads});
    session.setWeighting(2, "(0.3*(y<=x)+(y>x))*y");
    session.setWeighting(3, "(0.4*(y<=x)+(y>x))*y");
    runSession(state, session);
    state.counters["matrix"] = matrixBandwidth(3);
}
BENCHMARK(BM_ThreePopulationsDistinct)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void BM_TenPopulations(benchmark::State& state) {
    Session session(10, "5", "500", "200", {EngineOptions::Evaluation::Prepared, 0});
    runSession(state, session);
}
BENCHMARK(BM_TenPopulations)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor for the weighted populations of the three-population run: y = W u over the Default
// weighting (0.2*(y<=x)+(y>x))*y, in the plainest loops that the compiler vectorises (W stored
// by columns), the rows shared among the threads as the engine shares them.
void BM_PlainMatVec(benchmark::State& state) {
    const std::size_t n = 1001, populations = 3, steps = 1000;
    const auto threads = static_cast<unsigned>(state.range(0));
    // One thread streams whole columns; several share the rows in blocks.
    const std::size_t block = threads == 1 ? n : 128;
    std::vector<std::vector<double>> w(populations, std::vector<double>(n * n));
    for (auto& m : w) {
        for (std::size_t l = 0; l < n; ++l) {
            for (std::size_t j = 0; j < n; ++j) {
                const double x = j * 0.001, y = l * 0.001;
                m[l * n + j] = (0.2 * (y <= x) + (y > x)) * y;
            }
        }
    }
    std::vector<double> u(n, 1.0), out(n);
    qm::engine::WorkerPool pool(threads == 0 ? qm::engine::usableCpus() : threads);
    for (auto _ : state) {
        for (std::size_t k = 0; k < steps; ++k) {
            for (const auto& m : w) {
                pool.run((n + block - 1) / block, [&](std::size_t task) {
                    const std::size_t first = task * block, last = std::min(n, first + block);
                    for (std::size_t j = first; j < last; ++j) out[j] = 0;
                    double* y = out.data();
                    for (std::size_t l = 1; l < n; ++l) {
                        const double* column = m.data() + l * n;
                        const double ul = u[l];
                        for (std::size_t j = first; j < last; ++j) y[j] += column[j] * ul;
                    }
                });
                benchmark::DoNotOptimize(out.data());
            }
            u[k % n] += out[k % n] * 1e-9;
        }
    }
}
BENCHMARK(BM_PlainMatVec)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

// One pass over `count` doubles from `p`, summed in four registers at a time so that the reads,
// not the additions, set the pace.
__attribute__((target_clones("avx2", "default"))) double readPass(const double* p,
                                                                 std::size_t count) {
    using Lanes = double __attribute__((vector_size(32)));
    Lanes a{}, b{}, c{}, d{};
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16) {
        Lanes x, y, z, w;
        std::memcpy(&x, p + k, 32);
        std::memcpy(&y, p + k + 4, 32);
        std::memcpy(&z, p + k + 8, 32);
        std::memcpy(&w, p + k + 12, 32);
        a += x;
        b += y;
        c += z;
        d += w;
    }
    const Lanes s = (a + b) + (c + d);
    double sum = s[0] + s[1] + s[2] + s[3];
    for (; k < count; ++k) sum += p[k];
    return sum;
}

// What the machine can read: the same number of bytes as the weighting matrices of a step, each
// thread reading its own contiguous share again and again with no pause between passes, as the
// rows of the matrices are shared among the threads of a run. The ceiling for `matrix` above.
void BM_ReadBandwidth(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000 * 1000;
    const unsigned threads = state.range(1) == 0 ? qm::engine::usableCpus()
                                                 : static_cast<unsigned>(state.range(1));
    const std::size_t count = bytes / sizeof(double);
    std::vector<double> data(count, 1.0);
    // About 5 GB in all: long enough that starting the threads does not count.
    const int passes = static_cast<int>(4800 / state.range(0));
    std::vector<double> sums(threads);
    for (auto _ : state) {
        std::vector<std::thread> readers;
        for (unsigned t = 0; t < threads; ++t) {
            readers.emplace_back([&, t] {
                const std::size_t first = count * t / threads, last = count * (t + 1) / threads;
                for (int pass = 0; pass < passes; ++pass) {
                    const double* share = data.data() + first;
                    benchmark::DoNotOptimize(share);  // read again at every pass
                    sums[t] += readPass(share, last - first);
                }
            });
        }
        for (std::thread& reader : readers) reader.join();
    }
    benchmark::DoNotOptimize(sums.data());
    state.counters["read"] =
        benchmark::Counter(static_cast<double>(bytes) * passes,
                           benchmark::Counter::kIsIterationInvariantRate,
                           benchmark::Counter::kIs1000);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_ReadBandwidth)
    ->Args({8, 0})
    ->Args({24, 0})
    ->Args({24, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The Default set for n populations on the Default grid (changed by `configure`), timed between
// the press of Start and the pause `to` (0: the press itself), stopped at that pause.
void timeToPause(benchmark::State& state, std::size_t from, std::size_t to, int populations,
                 unsigned threads = 0, const std::function<void(Session&)>& configure = {}) {
    PauseClock clock;
    Session session(populations, "1.5", "150", "100",
                    {EngineOptions::Evaluation::Prepared, threads}, &clock);
    if (configure) configure(session);
    clock.stopAt(to, [&session] { session.stop(); });
    for (auto _ : state) {
        clock.clear();
        const auto pressed = PauseClock::Clock::now();
        try {
            session.start();
        } catch (const qm::RuntimeError& e) {
            state.SkipWithError(e.what());
            return;
        }
        if (clock.pauses().size() < to) {
            state.SkipWithError("the run ended before its pause");
            return;
        }
        const auto begin = from == 0 ? pressed : clock.pauses()[from - 1];
        state.SetIterationTime(
            std::chrono::duration<double>(clock.pauses()[to - 1] - begin).count());
    }
    if (session.status() != "Simulation Stop By User") state.SkipWithError("the run did not stop");
}

void BM_DefaultSetUp(benchmark::State& state) {
    timeToPause(state, 0, 1, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_DefaultSetUp)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_DefaultStep(benchmark::State& state) {
    timeToPause(state, 2, 3, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_DefaultStep)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_DefaultWholeRun(benchmark::State& state) {
    Session session(static_cast<int>(state.range(0)), "1.5", "150", "100",
                    {EngineOptions::Evaluation::Prepared, 0});
    runSession(state, session);
}
BENCHMARK(BM_DefaultWholeRun)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_CostlyGrowth(benchmark::State& state, const char* growth) {
    const std::string steps = std::to_string(state.range(0));
    const std::string tmax = std::to_string(0.01 * static_cast<double>(state.range(0)));
    Session session(1, tmax.c_str(), steps.c_str(), "100",
                    {EngineOptions::Evaluation::Prepared, static_cast<unsigned>(state.range(1))});
    session.setRecord(1, "g", growth);
    runSession(state, session);
}
BENCHMARK_CAPTURE(BM_CostlyGrowth, quotedText, "x+0*length('a')+0*sum(ones(1,1e5))")
    ->Args({150, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_CostlyGrowth, withoutQuote, "x+0*sum(ones(1,1e5))")
    ->Args({150, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_CostlyGrowth, str2numOfAConstant, "(10/str2num('sum(ones(1,2^25))'))")
    ->Args({1, 1})
    ->Args({150, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_CostlyGrowth, pointByPoint, "sum(ones(1,1e4)*x)")
    ->Args({150, 1})
    ->Args({150, 4})
    ->Args({150, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_CostlyWeighting(benchmark::State& state) {
    timeToPause(state, 0, 1, 1, static_cast<unsigned>(state.range(0)),
                [](Session& session) { session.setWeighting(1, "sum(ones(1,1e4)*x)*y"); });
}
BENCHMARK(BM_CostlyWeighting)->Arg(1)->Arg(4)->Arg(0)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A whole run of `populations` populations of the Default set (changed by `configure`) with its
// phases timed.
void runPhases(benchmark::State& state, int populations, const char* tmax, const char* steps,
               const char* intervals, const std::function<void(Session&)>& configure = {}) {
    qm::engine::RunPhases phases;
    Session session(populations, tmax, steps, intervals,
                    {EngineOptions::Evaluation::Prepared, static_cast<unsigned>(state.range(0)),
                     &phases});
    if (configure) configure(session);
    runSession(state, session);
    const auto ms = [&state](auto duration) {
        const double seconds = std::chrono::duration<double>(duration).count();
        return benchmark::Counter(1e3 * seconds / static_cast<double>(state.iterations()));
    };
    state.counters["setUp"] = ms(phases.setUp);
    state.counters["rates"] = ms(phases.rates);
    state.counters["solves"] = ms(phases.solves);
    state.counters["weighting"] = ms(phases.weighting);
    state.counters["storing"] = ms(phases.storing);
    state.counters["columnWrites"] =
        ms(qm::engine::RunPhases::Clock::duration(phases.columnWrites.load()));
}

void BM_RunPhases(benchmark::State& state, const char* which) {
    const std::string name = which;
    if (name == "thousand") return runPhases(state, 1000, "1.5", "150", "100");
    runPhases(state, 3, "10", "1000", "1000", [&name](Session& session) {
        if (name != "bigDistinct") return;
        session.setWeighting(2, "(0.3*(y<=x)+(y>x))*y");
        session.setWeighting(3, "(0.4*(y<=x)+(y>x))*y");
    });
}
BENCHMARK_CAPTURE(BM_RunPhases, big, "big")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RunPhases, bigDistinct, "bigDistinct")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RunPhases, thousand, "thousand")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

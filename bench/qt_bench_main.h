// The main() of a benchmark that needs Qt: the offscreen platform when no other is chosen, a
// private runtime folder to keep Qt quiet, and one QApplication around the benchmarks. A
// benchmark source includes this instead of calling BENCHMARK_MAIN().
#pragma once

#include <QApplication>

#include <benchmark/benchmark.h>

#include "qt_environment.h"

int main(int argc, char** argv) {
    prepareQtEnvironment();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

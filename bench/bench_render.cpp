// Rendering into an 800 x 600 image: the 101 x 151 result grid of a default run, the 1001 x 1001
// and 1001 x 2001 (time by size) results of dense runs, which must stay well under 200 ms: a
// dense mesh draws a subset of its lines, each through every grid point that can show; and
// long curves.
#include <cmath>
#include <cstdlib>
#include <vector>

#include <QApplication>

#include <benchmark/benchmark.h>

#include "gui/plot_renderer.h"

namespace {

qm::gui::AxesScene surface(std::size_t rows, std::size_t cols) {
    qm::gui::MeshData mesh;
    mesh.rows = rows;
    mesh.cols = cols;
    for (std::size_t c = 0; c < cols; ++c) {
        mesh.x.push_back(static_cast<double>(c) / static_cast<double>(cols - 1));
    }
    for (std::size_t r = 0; r < rows; ++r) {
        mesh.y.push_back(1.5 * static_cast<double>(r) / static_cast<double>(rows - 1));
    }
    mesh.z.resize(rows * cols);
    for (std::size_t c = 0; c < cols; ++c) {
        for (std::size_t r = 0; r < rows; ++r) {
            double x = mesh.x[c], t = mesh.y[r];
            mesh.z[r + c * rows] = std::exp(-t) * std::cos(6 * x - 2 * t) + x * t;
        }
    }
    qm::gui::AxesScene scene;
    scene.meshes.push_back(std::move(mesh));
    scene.title = "Population 1:  Population Density";
    scene.titleColor = Qt::blue;
    scene.xlabel = "x";
    scene.ylabel = "t";
    return scene;
}

void renderMesh(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    auto cols = static_cast<std::size_t>(state.range(1));
    qm::gui::AxesScene scene = surface(rows, cols);
    qm::gui::PlotRenderer renderer;
    for (auto _ : state) {
        QImage image = renderer.render(scene, QSize(800, 600));
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(renderMesh)
    ->Args({151, 101})
    ->Args({1001, 1001})
    ->Args({1001, 2001})
    ->Args({2001, 1001})
    ->Unit(benchmark::kMillisecond);

void renderCurve(benchmark::State& state) {
    qm::gui::AxesScene scene;
    qm::gui::CurveData curve;
    auto n = static_cast<std::size_t>(state.range(0));
    for (std::size_t k = 0; k < n; ++k) {
        double t = 1.5 * static_cast<double>(k) / static_cast<double>(n);
        curve.x.push_back(t);
        curve.y.push_back(std::exp(-t) + 0.05 * std::sin(static_cast<double>(k)));
    }
    scene.curves.push_back(std::move(curve));
    qm::gui::PlotRenderer renderer;
    for (auto _ : state) {
        QImage image = renderer.render(scene, QSize(800, 600));
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(renderCurve)->Arg(151)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

#include "qt_bench_main.h"

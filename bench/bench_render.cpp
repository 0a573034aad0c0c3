// Rendering into an 800 x 600 image: the 101 x 151 result grid of a default run, the 1001 x 1001
// and 1001 x 2001 (time by size) results of dense runs and the 200001 x 101 result of a run of
// 200,000 steps, which must stay well under 200 ms (goal 50 ms); and long curves. Then the whole
// way from the command to the pixels in the real window: the population switch draws stored
// results of those sizes in both axes and the window paints them.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include <QApplication>
#include <QWidget>

#include <benchmark/benchmark.h>

#include "app/program.h"
#include "gui/plot_mapping.h"
#include "gui/plot_renderer.h"
#include "gui/qt_front_end.h"
#include "runtime/world.h"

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
    ->Args({200001, 101})
    ->Unit(benchmark::kMillisecond);

// The pass over every value that a mesh with more grid points than pixels costs: the extremes
// of the blocks its drawn lines stand for.
void reduceGrid(benchmark::State& state) {
    auto rows = static_cast<std::size_t>(state.range(0));
    auto cols = static_cast<std::size_t>(state.range(1));
    const qm::gui::AxesScene scene = surface(rows, cols);
    const qm::gui::MeshData& mesh = scene.meshes.front();
    const qm::gui::MeshLines lines =
        qm::gui::PlotRenderer::meshLines(rows, cols, QRectF(0, 0, 350, 224));
    for (auto _ : state) {
        const qm::gui::ReducedGrid grid =
            qm::gui::reducedGrid(mesh.values(), rows, cols, lines.rows, lines.cols);
        benchmark::DoNotOptimize(grid.high.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * cols * sizeof(double)));
}
BENCHMARK(reduceGrid)->Args({1001, 1001})->Args({200001, 101})->Unit(benchmark::kMillisecond);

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

// Stored results of one population over `rows` times and `cols` sizes, as a run leaves them: a
// density pulse that moves and decays, and its weighted population.
qm::Value storedResults(std::size_t rows, std::size_t cols) {
    std::vector<double> x(cols), t(rows), u(rows * cols), totals(rows * cols);
    for (std::size_t c = 0; c < cols; ++c) x[c] = static_cast<double>(c) / static_cast<double>(cols - 1);
    for (std::size_t r = 0; r < rows; ++r) t[r] = 1.5 * static_cast<double>(r) / static_cast<double>(rows - 1);
    for (std::size_t c = 0; c < cols; ++c) {
        for (std::size_t r = 0; r < rows; ++r) {
            const double d = (x[c] - 0.1 - 0.5 * t[r]) / 0.05;
            u[r + c * rows] = 15 * std::exp(-t[r] - d * d);
            totals[r + c * rows] = 0.6 * std::exp(-t[r]) * (1 - x[c] / 2);
        }
    }
    return qm::Value::cellRow({qm::Value::row(x), qm::Value::row(t),
                               qm::Value::cellRow({qm::Value::matrix(rows, cols, u)}),
                               qm::Value::cellRow({qm::Value::matrix(rows, cols, totals)})});
}

// Switch_Populations draws the stored results in both axes (the weighting formula uses x, so
// both are surfaces), and both plots are painted: what the user waits for.
void replotInWindow(benchmark::State& state) {
    std::ostringstream out;
    qm::gui::QtFrontEnd frontEnd;
    qm::World world(out, frontEnd);
    frontEnd.attach(world.graphics);
    world.programDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    qm::app::registerFunctionTable(world);
    const qm::graphics::Handle window = world.program.call("quillmere", {}, 1).at(0).scalarValue();
    auto find = [&](const char* tag) {
        return world.graphics.findobj(window, "Tag", qm::Value::text(tag)).at(0);
    };
    world.graphics.set(find("EditText_weighing_function"), "String", qm::Value::text("x*y"));
    qm::Value param = world.graphics.get(window, "UserData");
    param.setCell(4, storedResults(static_cast<std::size_t>(state.range(0)),
                                   static_cast<std::size_t>(state.range(1))));
    world.graphics.set(window, "UserData", param);
    const qm::graphics::Handle axes[] = {find("Axes_population_density"),
                                         find("Axes_population_moment")};
    QCoreApplication::processEvents();
    for (auto _ : state) {
        world.program.call("Switch_Populations", {}, 0);
        for (qm::graphics::Handle a : axes) {
            QPixmap picture = frontEnd.widget(a)->grab();
            benchmark::DoNotOptimize(picture.cacheKey());
        }
    }
    state.SetLabel("target < 200 ms, goal 50 ms");
    for (qm::graphics::Handle f : world.graphics.figures()) world.graphics.close(f);
    QCoreApplication::processEvents();
}
BENCHMARK(replotInWindow)
    ->Args({151, 101})
    ->Args({1001, 1001})
    ->Args({200001, 101})
    ->Unit(benchmark::kMillisecond);

}  // namespace

#include "qt_bench_main.h"

// The graphics model's costs on the program's paths: building the main window's controls,
// finding a control by Tag, and the window state passing through UserData at every step.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "runtime/graphics/graphics.h"

namespace {

using qm::Value;
using qm::graphics::Graphics;
using qm::graphics::Handle;
using qm::graphics::HeadlessFrontEnd;
using qm::graphics::PropertyList;

// Only Style and Tag depend on k: an even k gives an "edit" control, an odd one "text", and 38
// gives "Control_38" as an edit. The Tag differs for each k, so a search by Tag can match one
// control at most.
PropertyList controlProperties(int k) {
    return {{"Units", Value::text("normalized")},
            {"FontUnits", Value::text("normalized")},
            {"BackgroundColor", Value::row({1, 1, 0.501961})},
            {"Callback", Value::text("Store_Parameters")},
            {"FontSize", Value::scalar(0.367816)},
            {"FontWeight", Value::text("bold")},
            {"Position", Value::row({0.6, 0.7, 0.13, 0.027})},
            {"String", Value::text("Maximum Time")},
            {"Style", Value::text(k % 2 == 0 ? "edit" : "text")},
            {"Tag", Value::text("Control_" + std::to_string(k))}};
}

void BM_Create33Controls(benchmark::State& state) {
    // The property lists are built before the timed loop, so making their texts and rows does not
    // count towards creating the controls.
    std::vector<PropertyList> rows;
    for (int k = 0; k < 33; ++k) rows.push_back(controlProperties(k));
    for (auto _ : state) {
        // A fresh front end and model for each iteration keep the tree at one window and 33
        // controls; with a shared model, windows would pile up from one iteration to the next.
        // Setting these up and destroying them is part of the measured time.
        HeadlessFrontEnd frontEnd;
        std::ostringstream out;
        Graphics g(frontEnd, out);
        const Handle window = g.figure({{"Tag", Value::text("Fig_multiple_population")}});
        for (const PropertyList& row : rows) benchmark::DoNotOptimize(g.uicontrol(window, row));
    }
}
BENCHMARK(BM_Create33Controls);

// The tree holds 1 window, 39 controls, 2 axes and 2 x 4 texts, which makes the 50 objects. It is
// built once, outside the timed loop.
void BM_FindobjByTagIn50Objects(benchmark::State& state) {
    HeadlessFrontEnd frontEnd;
    std::ostringstream out;
    Graphics g(frontEnd, out);
    const Handle window = g.figure({{"Tag", Value::text("Fig_multiple_population")}});
    for (int k = 0; k < 39; ++k) g.uicontrol(window, controlProperties(k));
    for (int k = 0; k < 2; ++k) {
        const Handle axes = g.axes(window, {{"Tag", Value::text("Axes_" + std::to_string(k))}});
        for (int t = 0; t < 4; ++t) {
            // Both axes get the same four text tags, none of them equal to the one searched for.
            g.text(axes, {{"Tag", Value::text("Axes1Text" + std::to_string(t))},
                          {"HandleVisibility", Value::text("off")}});
        }
    }
    const Value wanted = Value::text("Control_38");  // the last control: the whole tree is seen
    for (auto _ : state) {
        benchmark::DoNotOptimize(g.findobj(window, "Tag", wanted));
    }
}
BENCHMARK(BM_FindobjByTagIn50Objects);

void BM_UserDataLargeCellSetGet(benchmark::State& state) {
    HeadlessFrontEnd frontEnd;
    std::ostringstream out;
    Graphics g(frontEnd, out);
    const Handle window = g.figure({});
    // A window state holding stored results: 8 MB that must never be copied on the way.
    Value results = Value::cell(1, 100);
    // Cells count from 1. Each matrix takes 100 x 100 x 8 = 80,000 bytes, so the hundred come to 8
    // MB.
    for (std::size_t k = 1; k <= 100; ++k) results.setCell(k, Value::zeros(100, 100));
    Value state4 = Value::cell(1, 4);
    state4.setCell(1, Value::text("IDLE"));
    state4.setCell(4, results);
    for (auto _ : state) {
        g.set(window, "UserData", state4);
        const Value back = g.get(window, "UserData");
        // Equal storage ids show that the outer cell came back as the same storage after both set
        // and get. A copy in either step is reported as an error, since the time would then
        // measure the copying.
        if (back.storageId() != state4.storageId()) state.SkipWithError("UserData was copied");
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_UserDataLargeCellSetGet);

}  // namespace

BENCHMARK_MAIN();

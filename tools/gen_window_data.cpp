// Writes the companion window-data files of the two windows into the folder given:
//   quillmere.mat     the main window: colour map, file name, initial state, frame and button
//                     positions, axes colour orders, z-label position
//   SaveLoad_Fig.mat  the file dialog: colour map, file name, initial UserData, initial entries
//                     of the file list and the directory popup
// Usage: gen_window_data <folder>
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "runtime/matfile/matfile.h"
#include "runtime/value.h"

namespace {

using qm::Value;
using qm::matfile::Variable;

using Rgb = std::array<double, 3>;

// --- colour map ---------------------------------------------------------------------------
// A ramp from deep blue through teal-green to yellow, interpolated in the Oklab colour space so
// that equal steps of the map look like equal steps of lightness and hue.

struct Lab {
    double l, a, b;
};

double toLinear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double toGamma(double c) {
    c = std::clamp(c, 0.0, 1.0);
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

Lab oklabOf(const Rgb& srgb) {
    const double r = toLinear(srgb[0]), g = toLinear(srgb[1]), b = toLinear(srgb[2]);
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

Rgb srgbOf(const Lab& c) {
    const double l = std::pow(c.l + 0.3963377774 * c.a + 0.2158037573 * c.b, 3);
    const double m = std::pow(c.l - 0.1055613458 * c.a - 0.0638541728 * c.b, 3);
    const double s = std::pow(c.l - 0.0894841775 * c.a - 1.2914855480 * c.b, 3);
    return {toGamma(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
            toGamma(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
            toGamma(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)};
}

Value colourMap(std::size_t entries) {
    const std::array<Lab, 3> stops = {oklabOf({0.10, 0.15, 0.45}), oklabOf({0.13, 0.60, 0.55}),
                                      oklabOf({0.98, 0.90, 0.25})};
    // The middle stop sits where its lightness falls, so lightness rises evenly over the map.
    const double middle = (stops[1].l - stops[0].l) / (stops[2].l - stops[0].l);
    const double last = entries > 1 ? static_cast<double>(entries - 1) : 1;
    std::vector<double> columnMajor(entries * 3);
    for (std::size_t k = 0; k < entries; ++k) {
        const double t = static_cast<double>(k) / last;
        const std::size_t seg = t < middle ? 0 : 1;
        const double f = seg == 0 ? t / middle : (t - middle) / (1 - middle);
        const Lab& a = stops[seg];
        const Lab& b = stops[seg + 1];
        const Rgb rgb =
            srgbOf({a.l + f * (b.l - a.l), a.a + f * (b.a - a.a), a.b + f * (b.b - a.b)});
        for (std::size_t c = 0; c < 3; ++c) columnMajor[c * entries + k] = rgb[c];
    }
    return Value::matrix(entries, 3, std::move(columnMajor));
}

Value rowsOf(const std::vector<Rgb>& colours) {
    std::vector<double> columnMajor(colours.size() * 3);
    for (std::size_t k = 0; k < colours.size(); ++k) {
        for (std::size_t c = 0; c < 3; ++c) columnMajor[c * colours.size() + k] = colours[k][c];
    }
    return Value::matrix(colours.size(), 3, std::move(columnMajor));
}

// Line colours of the plot axes: distinct hues, dark enough to read on white.
Value colourOrder() {
    return rowsOf({{0.00, 0.27, 0.73},
                   {0.85, 0.37, 0.01},
                   {0.10, 0.55, 0.25},
                   {0.75, 0.10, 0.25},
                   {0.45, 0.30, 0.65},
                   {0.55, 0.45, 0.10},
                   {0.25, 0.25, 0.25}});
}

// --- the main window --------------------------------------------------------------------------

// The initial window state: idle, no grid settings yet, one population whose formulas are all
// unset, no stored results.
Value initialState() {
    return Value::cellRow({Value::text("IDLE"), Value::empty(),
                           Value::structArray({"uo", "g", "m", "b", "c", "w", "gam"}, 1, 1),
                           Value::empty()});
}

std::vector<Variable> mainWindowData() {
    // The buttons sit in two rows at the bottom of the control panel, as wide as the Stop
    // button at [0.8496 0.0664 0.0976 0.0448]: Start, Continue, Stop in the upper row, spanning
    // the width of the fields above them; Default under Start.
    const Value start = Value::row({0.6068, 0.0664, 0.0976, 0.0448});
    const Value resume = Value::row({0.7282, 0.0664, 0.0976, 0.0448});
    const Value defaults = Value::row({0.6068, 0.0136, 0.0976, 0.0448});
    // The navy frame behind the whole control panel, from the Default button up to the
    // "Simulation Status" label.
    const Value frame = Value::row({0.5885, 0.0050, 0.3735, 0.9700});
    return {
        {"mat0", colourMap(64)},
        {"mat1", Value::text("quillmere_main_window")},
        {"mat2", initialState()},
        {"mat3", frame},
        {"mat9", start},
        {"mat10", resume},
        {"mat12", colourOrder()},
        {"mat13", Value::row({-0.217765, 2.6, 9.16025})},
        {"mat14", colourOrder()},
        {"mat15", defaults},
    };
}

// --- the file dialog ----------------------------------------------------------------------------

std::vector<Variable> fileDialogData() {
    return {
        {"mat0", colourMap(64)},
        {"mat1", Value::text("quillmere_file_dialog")},
        // Replaced by the dialog's start-up action before anything reads it.
        {"mat2", Value::empty()},
        // Replaced by the first listing; six entries so that the list's creation Value 6
        // selects one of them.
        {"mat3", Value::textCell({"DATA1.MAT", "DATA2.MAT", "DATA3.MAT", "DATA4.MAT",
                                  "DATA5.MAT", "DATA6.MAT"})},
        // The working directory itself: the dialog opens there.
        {"mat4", Value::textCell({"."})},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: gen_window_data <folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    try {
        std::filesystem::create_directories(folder);
        qm::matfile::save(folder / "quillmere.mat", mainWindowData());
        qm::matfile::save(folder / "SaveLoad_Fig.mat", fileDialogData());
    } catch (const std::exception& e) {
        std::cerr << "gen_window_data: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

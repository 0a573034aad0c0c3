#include "gui/plot_mapping.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <system_error>
#include <thread>

#include <sched.h>

namespace qm::gui {

std::optional<Range> finiteRange(std::span<const double> values) {
    std::optional<Range> range;
    for (double v : values) {
        if (!std::isfinite(v)) {
            continue;
        }
        if (!range) {
            range = Range{v, v};
        } else {
            range->lo = std::min(range->lo, v);
            range->hi = std::max(range->hi, v);
        }
    }
    return range;
}

namespace {

constexpr double kLargest = DBL_MAX;

// The narrowest axis, relative to the size of its numbers: its ticks then differ in about the
// tenth digit of their labels, still far within a double's, and the labels stay readable.
constexpr double kNarrowest = 1e-9;

// m * 10^p, rounded about once. The power stays a normal double, taken in two parts beyond
// 10^300 (10^-308 is not normal, and 10^320 no double at all), and a negative one divides:
// 10^-p is exact up to 10^22, where 10^p is not.
double timesPowerOfTen(double m, int p) {
    constexpr int kPart = 300;
    if (p > kPart) return m * std::pow(10.0, kPart) * std::pow(10.0, p - kPart);
    if (p < -kPart) return m / std::pow(10.0, kPart) / std::pow(10.0, -p - kPart);
    return p >= 0 ? m * std::pow(10.0, p) : m / std::pow(10.0, -p);
}

// A range of `width` that reaches beyond the doubles, moved back to end at the largest one.
Range withinDoubles(Range r, double width) {
    if (r.lo < -kLargest) return {-kLargest, -kLargest + width};
    if (r.hi > kLargest) return {kLargest - width, kLargest};
    return r;
}

// The number of ticks `step` apart from `first` to `last` that are doubles: a tick beyond the
// largest double cannot stand on an axis.
struct TickIndices {
    double first;
    double last;
    bool firstCut = false;  // a tick below `first` was wanted but lies beyond the doubles
    bool lastCut = false;
};
TickIndices finiteTicks(double first, double last, double step) {
    TickIndices t{first, last};
    while (!std::isfinite(t.first * step) && t.first < t.last) {
        t.first += 1;
        t.firstCut = true;
    }
    while (!std::isfinite(t.last * step) && t.last > t.first) {
        t.last -= 1;
        t.lastCut = true;
    }
    return t;
}

// floor(log10(the range's length / intervals)), the length being allowed beyond the doubles;
// no less than the power of ten of the smallest double.
int roughPower(Range r, int intervals) {
    const double span = r.hi - r.lo;
    const double log = std::isfinite(span)
                           ? std::log10(span / intervals)
                           : std::log10(r.hi / 2 - r.lo / 2) + std::log10(2.0 / intervals);
    return static_cast<int>(std::max(std::floor(log), -324.0));
}

}  // namespace

double axisFraction(double v, Range limits) {
    const double span = limits.hi - limits.lo;
    const double offset = v - limits.lo;
    if (std::isfinite(span) && std::isfinite(offset)) return offset / span;
    // Halving is exact for numbers this large, so the quotient is the same.
    return (v / 2 - limits.lo / 2) / (limits.hi / 2 - limits.lo / 2);
}

Range widenedRange(Range r) {
    r.lo = std::clamp(r.lo, -kLargest, kLargest);
    r.hi = std::clamp(r.hi, -kLargest, kLargest);
    if (r.hi < r.lo) {
        std::swap(r.lo, r.hi);
    }
    const double magnitude = std::max(std::abs(r.lo), std::abs(r.hi));
    if (magnitude == 0) {
        return {-1, 1};
    }
    if (r.hi == r.lo) {
        // Below 1 the axis runs from 0 to twice the value, so tiny constants keep their scale;
        // above, a tenth of the value on either side keeps the labels short.
        const double delta = std::max(std::min(1.0, magnitude), magnitude * 0.1);
        return withinDoubles({r.lo - delta, r.hi + delta}, 2 * delta);
    }
    // hi - lo may lie beyond the doubles; it is then no narrower than anything.
    if (r.hi - r.lo < magnitude * kNarrowest) {
        const double centre = r.lo / 2 + r.hi / 2;
        const double half = magnitude * kNarrowest / 2;
        return withinDoubles({centre - half, centre + half}, 2 * half);
    }
    return r;
}

Ticks niceTicks(Range data, int maxTicks) {
    Range r = widenedRange(data);
    maxTicks = std::max(maxTicks, 2);
    const int power = roughPower(r, maxTicks - 1);
    static constexpr std::array<double, 5> factors{1, 2, 5, 10, 20};
    Ticks ticks;
    struct Choice {
        double factor;
        double step;
        TickIndices indices;
    };
    std::optional<Choice> chosen;
    for (double factor : factors) {
        const double step = timesPowerOfTen(factor, power);
        if (!(step > 0)) {
            continue;  // below the smallest double
        }
        if (!std::isfinite(step)) {
            break;  // the coarser steps are larger still
        }
        // A hair of tolerance so that data ending on a tick does not add a step.
        const TickIndices t = finiteTicks(std::floor(r.lo / step + 1e-9),
                                          std::ceil(r.hi / step - 1e-9), step);
        chosen = Choice{factor, step, t};
        if (t.last - t.first + 1 <= maxTicks) {
            break;
        }
    }
    const auto [factor, step, t] = *chosen;  // a step of 5 times the smallest power is a double
    ticks.step = step;
    const auto n = static_cast<std::size_t>(t.last - t.first + 1);
    ticks.values.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Each tick from its own index, the round number it stands for rounded once: adding up
        // the step would drift, and so would multiplying it where it is not exact.
        double value = timesPowerOfTen((t.first + static_cast<double>(k)) * factor, power);
        ticks.values.push_back(std::abs(value) < step * 1e-9 ? 0.0 : value);
    }
    // The axis ends on the outer ticks, or at the data where they would lie beyond the doubles
    // or, within the hair of tolerance above, a little inside it.
    ticks.limits = {t.firstCut ? r.lo : std::min(r.lo, ticks.values.front()),
                    t.lastCut ? r.hi : std::max(r.hi, ticks.values.back())};
    return ticks;
}

namespace {

QString trimmedNumber(double value, int decimals) {
    QString text = QString::number(value, 'f', decimals);
    if (text.contains('.')) {
        while (text.endsWith('0')) {
            text.chop(1);
        }
        if (text.endsWith('.')) {
            text.chop(1);
        }
    }
    if (text == "-0") {
        text = "0";
    }
    return text;
}

}  // namespace

TickLabels tickLabels(const Ticks& ticks) {
    TickLabels result;
    double largest = 0;
    for (double v : ticks.values) {
        largest = std::max(largest, std::abs(v));
    }
    if (largest > 0) {
        int magnitude = static_cast<int>(std::floor(std::log10(largest)));
        if (magnitude >= 4 || magnitude <= -3) {
            result.exponent = magnitude;
        }
    }
    double scaledStep = timesPowerOfTen(ticks.step, -result.exponent);
    int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(scaledStep) + 1e-9)), 0, 15);
    for (double v : ticks.values) {
        result.labels.push_back(trimmedNumber(timesPowerOfTen(v, -result.exponent), decimals));
    }
    return result;
}

QString exponentLabel(int exponent) {
    static const char16_t* superscripts[] = {u"⁰", u"¹", u"²", u"³", u"⁴",
                                             u"⁵", u"⁶", u"⁷", u"⁸", u"⁹"};
    QString text = QString::fromUtf8("×10");
    if (exponent < 0) {
        text += QString::fromUtf8("⁻");
    }
    for (QChar digit : QString::number(std::abs(exponent))) {
        text += QString::fromUtf16(superscripts[digit.digitValue()]);
    }
    return text;
}

ViewPoint viewTransform(double azimuthDeg, double elevationDeg, double x, double y, double z) {
    // Azimuth turns about the vertical axis from the negative y axis, elevation lifts the eye
    // above the x-y plane: the usual orientation of 3D plots.
    double az = azimuthDeg * std::numbers::pi / 180;
    double el = elevationDeg * std::numbers::pi / 180;
    double ca = std::cos(az), sa = std::sin(az), ce = std::cos(el), se = std::sin(el);
    return {ca * x + sa * y,
            -se * sa * x + se * ca * y + ce * z,
            ce * sa * x - ce * ca * y + se * z};
}

BoxProjector::BoxProjector(double azimuthDeg, double elevationDeg, const QRectF& target)
    : az_(azimuthDeg), el_(elevationDeg) {
    double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    for (int corner = 0; corner < 8; ++corner) {
        ViewPoint p = viewTransform(az_, el_, corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
        minX = std::min(minX, p.sx);
        maxX = std::max(maxX, p.sx);
        minY = std::min(minY, p.sy);
        maxY = std::max(maxY, p.sy);
    }
    // A view straight along an edge flattens the box; keep the scale finite then.
    scaleX_ = target.width() / std::max(maxX - minX, 1e-12);
    scaleY_ = target.height() / std::max(maxY - minY, 1e-12);
    offsetX_ = target.left() - minX * scaleX_;
    offsetY_ = target.bottom() + minY * scaleY_;
}

QPointF BoxProjector::map(double x, double y, double z) const {
    ViewPoint p = viewTransform(az_, el_, x, y, z);
    return {offsetX_ + p.sx * scaleX_, offsetY_ - p.sy * scaleY_};
}

double BoxProjector::depth(double x, double y, double z) const {
    return viewTransform(az_, el_, x, y, z).depth;
}

int colormapIndex(double value, Range limits, int count) {
    if (!std::isfinite(value) || count <= 0) {
        return -1;
    }
    if (!(limits.hi > limits.lo)) {
        return count / 2;
    }
    double bin = std::floor(axisFraction(value, limits) * count);
    return static_cast<int>(std::clamp(bin, 0.0, static_cast<double>(count - 1)));
}

std::vector<QColor> defaultColormap() {
    constexpr int count = 64;
    std::vector<QColor> colours;
    colours.reserve(count);
    auto ramp = [](double v) { return std::clamp(v, 0.0, 1.0); };
    for (int k = 0; k < count; ++k) {
        double t = (k + 0.5) / count;
        colours.push_back(QColor::fromRgbF(static_cast<float>(ramp(1.5 - std::abs(4 * t - 3))),
                                           static_cast<float>(ramp(1.5 - std::abs(4 * t - 2))),
                                           static_cast<float>(ramp(1.5 - std::abs(4 * t - 1)))));
    }
    return colours;
}

std::vector<std::size_t> thinnedIndices(std::size_t n, std::size_t maxCount) {
    std::vector<std::size_t> indices;
    if (n == 0) {
        return indices;
    }
    maxCount = std::max<std::size_t>(maxCount, 2);
    std::size_t stride = n <= maxCount ? 1 : (n - 1 + maxCount - 2) / (maxCount - 1);
    for (std::size_t k = 0; k < n; k += stride) {
        indices.push_back(k);
    }
    if (indices.back() != n - 1) {
        indices.push_back(n - 1);
    }
    return indices;
}

LinePiece linePiece(const double* base, std::size_t step, std::size_t from, std::size_t to) {
    LinePiece piece;
    if (to <= from + 1) {
        return piece;
    }
    const double first = base[from * step];
    const double last = base[to * step];
    std::size_t low = from + 1, high = from + 1;
    for (std::size_t k = from + 1; k < to; ++k) {
        const double v = base[k * step];
        if (!std::isfinite(v)) {
            piece.broken = true;
            return piece;
        }
        if (v < base[low * step]) low = k;
        if (v > base[high * step]) high = k;
    }
    const double lowValue = base[low * step], highValue = base[high * step];
    const bool keepLow = lowValue < first && lowValue < last;
    const bool keepHigh = highValue > first && highValue > last;
    if (keepLow) piece.kept[piece.count++] = low;
    if (keepHigh) piece.kept[piece.count++] = high;
    if (piece.count == 2 && piece.kept[0] > piece.kept[1]) {
        std::swap(piece.kept[0], piece.kept[1]);
    }
    return piece;
}

std::vector<std::size_t> blockBounds(const std::vector<std::size_t>& kept, std::size_t n) {
    std::vector<std::size_t> bounds;
    bounds.reserve(kept.size() + 1);
    bounds.push_back(0);
    for (std::size_t k = 1; k < kept.size(); ++k) {
        bounds.push_back((kept[k - 1] + kept[k]) / 2 + 1);
    }
    bounds.push_back(n);
    return bounds;
}

namespace {

// The lowest and highest finite value from `begin` to `end`; +Inf and -Inf when there is none.
// A comparison with NaN is false, and |v| <= DBL_MAX fails for NaN and both infinities. The
// pass is bound by the memory's speed: taking several values at once gains nothing measurable.
std::pair<double, double> finiteExtremes(const double* begin, const double* end) {
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const double* p = begin; p != end; ++p) {
        const double v = *p;
        const bool finite = std::abs(v) <= DBL_MAX;
        low = finite && v < low ? v : low;
        high = finite && v > high ? v : high;
    }
    return {low, high};
}

// The CPUs this process may run on; 1 when the system does not say.
std::size_t allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// Runs work(first, last) over [0, n) in parts side by side, one part for every 4M values of
// the `size` the work reads (a part of less would cost more to start than it saves), no more
// parts than CPUs this process may use: reading a large grid is bound by the memory's speed,
// which one core alone does not reach. A part whose thread cannot start runs here.
void inParts(std::size_t n, std::size_t size,
             const std::function<void(std::size_t, std::size_t)>& work) {
    constexpr std::size_t kValuesPerPart = std::size_t{1} << 22;
    const std::size_t parts = std::min({n, allowedCpus(), std::max<std::size_t>(1, size / kValuesPerPart)});
    std::vector<std::thread> threads;
    std::size_t first = 0;
    for (std::size_t part = 1; part < parts; ++part) {
        const std::size_t last = n * part / parts;
        try {
            threads.emplace_back(work, first, last);
        } catch (const std::system_error&) {
            work(first, last);
        }
        first = last;
    }
    work(first, n);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

ReducedGrid reducedGrid(std::span<const double> z, std::size_t rows, std::size_t cols,
                        std::vector<std::size_t> keptRows, std::vector<std::size_t> keptCols) {
    ReducedGrid grid;
    grid.rowBounds = blockBounds(keptRows, rows);
    grid.colBounds = blockBounds(keptCols, cols);
    grid.rows = std::move(keptRows);
    grid.cols = std::move(keptCols);
    const std::size_t nr = grid.rows.size(), nc = grid.cols.size();
    grid.low.assign(nr * nc, std::numeric_limits<double>::infinity());
    grid.high.assign(nr * nc, -std::numeric_limits<double>::infinity());
    // Column by column, as the values lie in memory; the drawn columns [first, last) write
    // only their own nodes, so parts of them can go side by side.
    const auto reduceColumns = [&](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b) {
            for (std::size_t c = grid.colBounds[b]; c < grid.colBounds[b + 1]; ++c) {
                const double* column = z.data() + c * rows;
                for (std::size_t a = 0; a < nr; ++a) {
                    const auto [low, high] = finiteExtremes(column + grid.rowBounds[a],
                                                            column + grid.rowBounds[a + 1]);
                    double& nodeLow = grid.low[a * nc + b];
                    double& nodeHigh = grid.high[a * nc + b];
                    nodeLow = std::min(nodeLow, low);
                    nodeHigh = std::max(nodeHigh, high);
                }
            }
        }
    };
    inParts(nc, rows * cols, reduceColumns);
    for (std::size_t k = 0; k < nr * nc; ++k) {
        if (grid.low[k] > grid.high[k]) {
            grid.low[k] = grid.high[k] = std::numeric_limits<double>::quiet_NaN();
        }
    }
    return grid;
}

std::vector<std::pair<std::size_t, std::size_t>> finiteRuns(std::span<const double> x,
                                                            std::span<const double> y) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t n = std::min(x.size(), y.size());
    std::size_t k = 0;
    while (k < n) {
        while (k < n && !(std::isfinite(x[k]) && std::isfinite(y[k]))) {
            ++k;
        }
        std::size_t begin = k;
        while (k < n && std::isfinite(x[k]) && std::isfinite(y[k])) {
            ++k;
        }
        if (k > begin) {
            runs.emplace_back(begin, k);
        }
    }
    return runs;
}

QPolygonF reducedPolyline(const QPolygonF& pixels) {
    QPolygonF kept;
    qsizetype n = pixels.size();
    qsizetype begin = 0;
    while (begin < n) {
        double column = std::floor(pixels[begin].x());
        qsizetype end = begin + 1;
        qsizetype low = begin, high = begin;
        while (end < n && std::floor(pixels[end].x()) == column) {
            if (pixels[end].y() < pixels[low].y()) low = end;
            if (pixels[end].y() > pixels[high].y()) high = end;
            ++end;
        }
        // In their order along the curve, each once.
        qsizetype picks[] = {begin, std::min(low, high), std::max(low, high), end - 1};
        qsizetype last = -1;
        for (qsizetype k : picks) {
            if (k != last) {
                kept << pixels[k];
                last = k;
            }
        }
        begin = end;
    }
    return kept;
}

}  // namespace qm::gui

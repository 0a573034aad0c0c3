#include "gui/plot_mapping.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <numbers>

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

Range widenedRange(Range r) {
    // Half the largest double on each side keeps hi - lo and every step product finite.
    constexpr double limit = DBL_MAX / 4;
    r.lo = std::clamp(r.lo, -limit, limit);
    r.hi = std::clamp(r.hi, -limit, limit);
    if (r.hi < r.lo) {
        std::swap(r.lo, r.hi);
    }
    if (r.hi - r.lo > 0) {
        return r;
    }
    double v = r.lo;
    double magnitude = std::abs(v);
    if (magnitude == 0) {
        return {-1, 1};
    }
    // Below 1 the axis runs from 0 to twice the value, so tiny constants keep their scale.
    double delta = std::max(std::min(1.0, magnitude), magnitude * 1e-6);
    return {v - delta, v + delta};
}

Ticks niceTicks(Range data, int maxTicks) {
    Range r = widenedRange(data);
    maxTicks = std::max(maxTicks, 2);
    double rough = (r.hi - r.lo) / (maxTicks - 1);
    double power = std::pow(10.0, std::floor(std::log10(rough)));
    static constexpr std::array<double, 5> factors{1, 2, 5, 10, 20};
    Ticks ticks;
    for (double factor : factors) {
        double step = factor * power;
        // A hair of tolerance so that data ending on a tick does not add a step.
        double first = std::floor(r.lo / step + 1e-9);
        double last = std::ceil(r.hi / step - 1e-9);
        double count = last - first + 1;
        if (count <= maxTicks || factor == factors.back()) {
            ticks.step = step;
            ticks.limits = {first * step, last * step};
            auto n = static_cast<std::size_t>(std::max(count, 2.0));
            ticks.values.reserve(n);
            for (std::size_t k = 0; k < n; ++k) {
                // Each tick from its own index: accumulating the step would drift.
                double value = (first + static_cast<double>(k)) * step;
                ticks.values.push_back(std::abs(value) < step * 1e-9 ? 0.0 : value);
            }
            ticks.limits.hi = ticks.values.back();
            break;
        }
    }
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
    double scale = std::pow(10.0, -result.exponent);
    double scaledStep = ticks.step * scale;
    int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(scaledStep) + 1e-9)), 0, 15);
    for (double v : ticks.values) {
        result.labels.push_back(trimmedNumber(v * scale, decimals));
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
    double span = limits.hi - limits.lo;
    if (!(span > 0) || !std::isfinite(span)) {
        return count / 2;
    }
    double bin = std::floor((value - limits.lo) / span * count);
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

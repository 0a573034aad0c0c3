#include "gui/plot_renderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QLineF>
#include <QPainterPath>
#include <QPolygonF>

#include "gui/plot_mapping.h"

namespace qm::gui {

namespace {

constexpr double tickLength = 5;    // pixels
constexpr double labelGap = 4;      // pixels between a tick and its label
constexpr double minTickSpacing = 30;  // pixels: denser ticks read as clutter
constexpr double labelSpacing = 10;    // pixels between neighbouring tick labels
constexpr double tickFontSize = 9;     // points
constexpr double labelFontSize = 10;   // points
const QColor gridColor(222, 222, 222);
const QColor frontEdgeColor(170, 170, 170);

QFont plotFont(double points) {
    QFont font("DejaVu Sans");
    font.setPointSizeF(points);
    return font;
}

// The finest round ticks whose labels fit along an axis drawn as the pixel vector `axis`.
Ticks fittedTicks(Range data, QPointF axis, const QFontMetricsF& metrics) {
    double length = std::hypot(axis.x(), axis.y());
    QPointF along = length > 0 ? axis / length : QPointF(1, 0);
    Ticks ticks;
    for (int maxTicks = 11; maxTicks >= 2; --maxTicks) {
        ticks = niceTicks(data, maxTicks);
        double spacing =
            length * (axisFraction(ticks.limits.lo + ticks.step, ticks.limits) -
                      axisFraction(ticks.limits.lo, ticks.limits));
        double widest = 0;
        for (const QString& label : tickLabels(ticks).labels) {
            widest = std::max(widest, std::abs(along.x()) * metrics.horizontalAdvance(label) +
                                          std::abs(along.y()) * metrics.height());
        }
        if (spacing >= std::max(widest + labelSpacing, minTickSpacing)) {
            break;
        }
    }
    return ticks;
}

// Coordinates of a grid direction: the given ones when they match the grid, else 1, 2, 3, ...
std::vector<double> gridCoordinates(const std::vector<double>& given, std::size_t n) {
    if (given.size() == n) {
        return given;
    }
    std::vector<double> indices(n);
    for (std::size_t k = 0; k < n; ++k) {
        indices[k] = static_cast<double>(k + 1);
    }
    return indices;
}

std::optional<Range> merged(std::optional<Range> a, std::optional<Range> b) {
    if (!a) {
        return b;
    }
    if (!b) {
        return a;
    }
    return Range{std::min(a->lo, b->lo), std::max(a->hi, b->hi)};
}

// Normalises a coordinate into the unit box of an axis.
struct AxisScale {
    Range limits;
    double operator()(double v) const { return axisFraction(v, limits); }
};

// Draws `text` next to `anchor`, pushed away from it along the unit direction `outward` far
// enough that the text's box does not cover the anchor. Returns the text's extent along
// `outward` so that a following label can be placed beyond it.
double drawOutward(QPainter& painter, const QString& text, QPointF anchor, QPointF outward,
                   double distance) {
    QFontMetricsF metrics(painter.font());
    QSizeF size(metrics.horizontalAdvance(text), metrics.height());
    double extent = std::abs(outward.x()) * size.width() + std::abs(outward.y()) * size.height();
    QPointF centre = anchor + outward * (distance + extent / 2);
    QRectF rect(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(),
                size.height());
    painter.drawText(rect, Qt::AlignCenter, text);
    return extent;
}

// A label turned to read upwards, centred at `centre`.
void drawVertical(QPainter& painter, const QString& text, QPointF centre) {
    QFontMetricsF metrics(painter.font());
    double width = metrics.horizontalAdvance(text);
    painter.save();
    painter.translate(centre);
    painter.rotate(-90);
    painter.drawText(QRectF(-width / 2, -metrics.height() / 2, width, metrics.height()),
                     Qt::AlignCenter, text);
    painter.restore();
}

QPointF unit(QPointF v) {
    double length = std::hypot(v.x(), v.y());
    return length > 0 ? v / length : QPointF(0, 1);
}

void drawTitle(QPainter& painter, const QRectF& box, const AxesScene& scene) {
    if (scene.title.isEmpty()) {
        return;
    }
    painter.setFont(plotFont(scene.titleFontSize));
    painter.setPen(scene.titleColor);
    QFontMetricsF metrics(painter.font());
    double height = metrics.height();
    QRectF rect(box.left() - box.width(), box.top() - 6 - height, box.width() * 3, height);
    painter.drawText(rect, Qt::AlignHCenter | Qt::AlignBottom, scene.title);
}

// One mesh of a 3D plot: the coordinates of every grid row and column, the lines it draws, and
// the extremes of the blocks they stand for when the grid has more points than pixels.
struct SurfaceGrid {
    std::vector<double> x, y;
    const MeshData* data;
    MeshLines lines;
    std::optional<ReducedGrid> reduced;
};

// How a 3D plot maps data to pixels and values to colours.
struct SurfaceView {
    const BoxProjector& projector;
    AxisScale sx, sy, sz;
    Range colourLimits;
    const std::vector<QColor>& colormap;
    const std::vector<QPen>& pens;
    QColor background;
};

// A grid point on screen with its colour-map entry; colour -1 when it cannot be shown.
struct Vertex {
    QPointF point;
    int colour = -1;
};

// A pen whose colour follows the colour map along a stroke from `low` (value lowValue) up to
// `high` (value highValue): each entry where the values it stands for lie on the stroke.
QPen rangePen(const SurfaceView& view, const Vertex& low, double lowValue, const Vertex& high,
              double highValue) {
    QLinearGradient gradient(low.point, high.point);
    QGradientStops stops{{0.0, view.colormap[static_cast<std::size_t>(low.colour)]}};
    const double count = static_cast<double>(view.colormap.size());
    const Range limits = view.colourLimits;
    for (int k = low.colour + 1; k <= high.colour; ++k) {
        // Where the values of entry k begin, as a fraction of the stroke.
        const double begins = limits.lo + (limits.hi - limits.lo) * (k / count);
        const double at = std::clamp((begins - lowValue) / (highValue - lowValue), 0.0, 1.0);
        if (at > stops.back().first && at < 1) {
            stops.append({at, view.colormap[static_cast<std::size_t>(k)]});
        }
    }
    stops.append({1.0, view.colormap[static_cast<std::size_t>(high.colour)]});
    gradient.setStops(stops);
    return QPen(QBrush(gradient), 1.0);
}

// Draws one mesh. Lines closer than about two pixels cannot be told apart, so a dense grid
// draws a regular subset of its rows and columns. Up to one grid point per pixel each drawn
// line still runs through the grid points between, keeping those that can show (linePiece),
// so that a peak narrower than the spacing of the drawn lines is drawn at its true height on
// every line that crosses it. Beyond that each drawn point stands for its block of the grid
// (reducedGrid): it is drawn at the block's highest value, and where the block reaches lower
// than the lines that leave the point, a stroke down to its lowest value shows the range, so
// that a grid of any size draws what its pixels can show and neither loses an extreme nor
// shows a sample's false pattern. The cells between drawn lines go back to front, each filled
// with the background and then edged, so nearer cells hide what lies behind them.
void paintSurface(QPainter& painter, const SurfaceView& view, const SurfaceGrid& grid) {
    const MeshData& mesh = *grid.data;
    const std::span<const double> z = mesh.values();
    if (mesh.rows == 0 || mesh.cols == 0 || z.size() < mesh.rows * mesh.cols) {
        return;
    }
    const std::vector<std::size_t>& ri = grid.lines.rows;
    const std::vector<std::size_t>& ci = grid.lines.cols;
    const std::size_t nr = ri.size(), nc = ci.size();
    const ReducedGrid* blocks = grid.reduced ? &*grid.reduced : nullptr;
    const int colourCount = static_cast<int>(view.colormap.size());
    const AxisScale &sx = view.sx, &sy = view.sy, &sz = view.sz;
    painter.setBrush(view.background);

    // The points a drawn line keeps between two neighbouring drawn grid points.
    struct Piece {
        bool broken = false;
        std::size_t count = 0;
        std::array<Vertex, 2> kept;
    };
    auto vertexAt = [&](std::size_t r, std::size_t c, double zv) {
        Vertex v;
        double x = sx(grid.x[c]), y = sy(grid.y[r]);
        if (std::isfinite(x) && std::isfinite(y) && std::isfinite(zv)) {
            v.point = view.projector.map(x, y, sz(zv));
            v.colour = colormapIndex(zv, view.colourLimits, colourCount);
        }
        return v;
    };
    auto vertex = [&](std::size_t r, std::size_t c) {
        return vertexAt(r, c, z[r + c * mesh.rows]);
    };
    // The height a drawn point is drawn at: its own value, or the highest of its block.
    auto height = [&](std::size_t a, std::size_t b) {
        return blocks != nullptr ? blocks->high[a * nc + b] : z[ri[a] + ci[b] * mesh.rows];
    };
    auto piece = [](const LinePiece& kept, auto vertexOf) {
        Piece p;
        p.broken = kept.broken;
        for (std::size_t k = 0; k < kept.count && !p.broken; ++k) {
            Vertex v = vertexOf(kept.kept[k]);
            p.broken = v.colour < 0;
            p.kept[p.count++] = v;
        }
        return p;
    };

    std::vector<Vertex> corners(nr * nc);
    std::vector<double> depth(nr * nc);
    for (std::size_t a = 0; a < nr; ++a) {
        for (std::size_t b = 0; b < nc; ++b) {
            std::size_t k = a * nc + b;
            corners[k] = vertexAt(ri[a], ci[b], height(a, b));
            if (corners[k].colour >= 0) {
                depth[k] = view.projector.depth(sx(grid.x[ci[b]]), sy(grid.y[ri[a]]), 0);
            }
        }
    }
    // What drawn row a keeps from column ci[b] to ci[b + 1], and drawn column b from row
    // ri[a] to ri[a + 1]: nothing where the drawn points stand for blocks. Worked out where it
    // is drawn, not stored: nearly every piece keeps nothing, and a grid's worth of pieces
    // would cost more memory than drawing.
    auto across = [&](std::size_t a, std::size_t b) {
        if (blocks != nullptr) return Piece{};
        return piece(linePiece(z.data() + ri[a], mesh.rows, ci[b], ci[b + 1]),
                     [&](std::size_t c) { return vertex(ri[a], c); });
    };
    auto down = [&](std::size_t b, std::size_t a) {
        if (blocks != nullptr) return Piece{};
        return piece(linePiece(z.data() + ci[b] * mesh.rows, 1, ri[a], ri[a + 1]),
                     [&](std::size_t r) { return vertex(r, ci[b]); });
    };

    // Every segment takes the colour of the point it starts from (towards larger x and
    // y), whichever of its two cells draws it: a nearer cell draws the shared edge again,
    // and with its own first corner's colour a peak would show the colour of the low
    // ground around it.
    int penColour = -1;
    auto stroke = [&](const Vertex& from, const Piece& between, const Vertex& to) {
        const Vertex* start = &from;
        auto segment = [&](const Vertex& end) {
            if (start->colour != penColour) {
                penColour = start->colour;
                painter.setPen(view.pens[static_cast<std::size_t>(penColour)]);
            }
            painter.drawLine(start->point, end.point);
            start = &end;
        };
        for (std::size_t k = 0; k < between.count; ++k) {
            segment(between.kept[k]);
        }
        segment(to);
    };
    // Which edges can be drawn: both ends shown, and nothing between them that cannot be.
    // Edge (a, b) of row a runs to (a, b + 1), edge (a, b) of column b to (a + 1, b).
    const std::size_t rowEdges = nc - 1, columnEdges = nr - 1;
    std::vector<char> rowUsable(nr * rowEdges), columnUsable(nc * columnEdges);
    for (std::size_t a = 0; a < nr; ++a) {
        for (std::size_t b = 0; b < nc; ++b) {
            const std::size_t k = a * nc + b;
            if (corners[k].colour < 0) continue;
            if (b + 1 < nc && corners[k + 1].colour >= 0) {
                rowUsable[a * rowEdges + b] = !across(a, b).broken;
            }
            if (a + 1 < nr && corners[k + nc].colour >= 0) {
                columnUsable[b * columnEdges + a] = !down(b, a).broken;
            }
        }
    }
    auto rowEdge = [&](std::size_t a, std::size_t b) {
        return b < rowEdges && rowUsable[a * rowEdges + b] != 0;
    };
    auto columnEdge = [&](std::size_t a, std::size_t b) {
        return a < columnEdges && columnUsable[b * columnEdges + a] != 0;
    };
    // Where a block reaches lower than the lines and cells drawn around its point: the lowest
    // value it must show below the point, or none. On a smooth surface the neighbours reach
    // as low, so only troughs and swings narrower than the drawn lines' spacing need it.
    auto cellDrawn = [&](std::size_t a, std::size_t b) {
        return a + 1 < nr && b + 1 < nc && rowEdge(a, b) && rowEdge(a + 1, b) &&
               columnEdge(a, b) && columnEdge(a, b + 1);
    };
    auto lowBelowLines = [&](std::size_t a, std::size_t b) -> std::optional<double> {
        if (blocks == nullptr) return std::nullopt;
        const std::size_t k = a * nc + b;
        double floor = blocks->high[k];
        auto reaches = [&](bool drawn, std::size_t neighbour) {
            if (drawn) floor = std::min(floor, blocks->high[neighbour]);
        };
        reaches(rowEdge(a, b), k + 1);
        reaches(b > 0 && rowEdge(a, b - 1), k - 1);
        reaches(columnEdge(a, b), k + nc);
        reaches(a > 0 && columnEdge(a - 1, b), k - nc);
        reaches(cellDrawn(a, b), k + nc + 1);
        reaches(b > 0 && cellDrawn(a, b - 1), k + nc - 1);
        reaches(a > 0 && cellDrawn(a - 1, b), k - nc + 1);
        reaches(a > 0 && b > 0 && cellDrawn(a - 1, b - 1), k - nc - 1);
        if (!(blocks->low[k] < floor)) return std::nullopt;
        return blocks->low[k];
    };

    // A cell is filled and edged where all its four edges can be drawn; every other edge
    // that can be drawn is drawn alone, and a point shown without any edge is a dot, so
    // that every finite value appears: a row of numbers between rows of NaN included.
    // Everything goes back to front, ordered by its ground position alone: over a height
    // field that is the true visibility order seen from above.
    enum class Part : std::uint8_t { Cell, RowEdge, ColumnEdge, Dot, Range };
    struct Drawn {
        double depth;
        std::uint32_t a, b;
        Part part;
    };
    std::vector<Drawn> parts;
    const auto at = [&](std::size_t a, std::size_t b) { return depth[a * nc + b]; };
    const auto add = [&](double d, std::size_t a, std::size_t b, Part part) {
        parts.push_back({d, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), part});
    };
    for (std::size_t a = 0; a < nr; ++a) {
        for (std::size_t b = 0; b < nc; ++b) {
            if (cellDrawn(a, b)) {
                add((at(a, b) + at(a, b + 1) + at(a + 1, b) + at(a + 1, b + 1)) / 4, a, b,
                    Part::Cell);
            }
            if (rowEdge(a, b) && !cellDrawn(a, b) && !(a > 0 && cellDrawn(a - 1, b))) {
                add((at(a, b) + at(a, b + 1)) / 2, a, b, Part::RowEdge);
            }
            if (columnEdge(a, b) && !cellDrawn(a, b) && !(b > 0 && cellDrawn(a, b - 1))) {
                add((at(a, b) + at(a + 1, b)) / 2, a, b, Part::ColumnEdge);
            }
            const bool shown = corners[a * nc + b].colour >= 0;
            const bool alone = shown && !rowEdge(a, b) && !columnEdge(a, b) &&
                               !(b > 0 && rowEdge(a, b - 1)) && !(a > 0 && columnEdge(a - 1, b));
            if (alone) add(at(a, b), a, b, Part::Dot);
            if (shown && lowBelowLines(a, b)) add(at(a, b), a, b, Part::Range);
        }
    }
    std::sort(parts.begin(), parts.end(),
              [](const Drawn& l, const Drawn& r) { return l.depth < r.depth; });
    QPolygonF outline;
    for (const Drawn& part : parts) {
        const std::size_t a = part.a, b = part.b, k = a * nc + b;
        if (part.part == Part::RowEdge) {
            stroke(corners[k], across(a, b), corners[k + 1]);
            continue;
        }
        if (part.part == Part::ColumnEdge) {
            stroke(corners[k], down(b, a), corners[k + nc]);
            continue;
        }
        if (part.part == Part::Range) {
            const double low = *lowBelowLines(a, b);
            const Vertex bottom = vertexAt(ri[a], ci[b], low);
            penColour = -1;
            painter.setPen(rangePen(view, bottom, low, corners[k], height(a, b)));
            painter.drawLine(bottom.point, corners[k].point);
            continue;
        }
        if (part.part == Part::Dot) {
            const auto colour = static_cast<std::size_t>(corners[k].colour);
            penColour = corners[k].colour;
            painter.setPen(view.pens[colour]);
            painter.setBrush(view.colormap[colour]);
            painter.drawEllipse(corners[k].point, 1.5, 1.5);
            painter.setBrush(view.background);
            continue;
        }
        const Piece front = across(a, b), back = across(a + 1, b);
        const Piece left = down(b, a), right = down(b + 1, a);
        const Vertex &v00 = corners[k], &v01 = corners[k + 1], &v10 = corners[k + nc],
                     &v11 = corners[k + nc + 1];
        painter.setPen(Qt::NoPen);
        penColour = -1;
        if (front.count + back.count + left.count + right.count == 0) {
            const QPointF quad[4] = {v00.point, v01.point, v11.point, v10.point};
            painter.drawConvexPolygon(quad, 4);
        } else {
            // Round the cell, each side with the points its line keeps.
            outline.clear();
            outline << v00.point;
            for (std::size_t j = 0; j < front.count; ++j) outline << front.kept[j].point;
            outline << v01.point;
            for (std::size_t j = 0; j < right.count; ++j) outline << right.kept[j].point;
            outline << v11.point;
            for (std::size_t j = back.count; j-- > 0;) outline << back.kept[j].point;
            outline << v10.point;
            for (std::size_t j = left.count; j-- > 0;) outline << left.kept[j].point;
            painter.drawPolygon(outline, Qt::WindingFill);
        }
        stroke(v00, front, v01);
        stroke(v00, left, v10);
        stroke(v01, right, v11);
        stroke(v10, back, v11);
    }
}

}  // namespace

MeshLines PlotRenderer::meshLines(std::size_t rows, std::size_t cols, const QRectF& box) {
    BoxProjector projector(azimuth, elevation, box);
    auto edgeLength = [&](double x, double y) {
        const QPointF d = projector.map(x, y, 0) - projector.map(0, 0, 0);
        return std::hypot(d.x(), d.y());
    };
    // Lines closer than about two pixels cannot be told apart.
    auto most = [](double edge) { return static_cast<std::size_t>(std::max(2.0, edge / 2)); };
    const double rowEdge = edgeLength(0, 1), columnEdge = edgeLength(1, 0);
    return {thinnedIndices(rows, most(rowEdge)), thinnedIndices(cols, most(columnEdge)),
            static_cast<double>(rows) > rowEdge || static_cast<double>(cols) > columnEdge};
}

QMarginsF PlotRenderer::margins() {
    return {70, 34, 28, 54};
}

QImage PlotRenderer::render(const AxesScene& scene, QSize size) const {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paint(painter, QRectF(QPointF(0, 0), QSizeF(size)).marginsRemoved(margins()), scene);
    return image;
}

void PlotRenderer::paint(QPainter& painter, const QRectF& box, const AxesScene& scene) const {
    if (!(box.width() > 1 && box.height() > 1)) {
        return;  // nothing fits: a window shrunk to nothing
    }
    painter.save();
    if (scene.meshes.empty()) {
        paint2D(painter, box, scene);
    } else {
        paint3D(painter, box, scene);
    }
    painter.restore();
}

void PlotRenderer::paint2D(QPainter& painter, const QRectF& box, const AxesScene& scene) const {
    std::optional<Range> xRange, yRange;
    for (const CurveData& curve : scene.curves) {
        // Only points drawn count: a point whose partner is NaN must not stretch the axis.
        std::vector<double> xs, ys;
        for (auto [begin, end] : finiteRuns(curve.x, curve.y)) {
            xs.insert(xs.end(), curve.x.begin() + begin, curve.x.begin() + end);
            ys.insert(ys.end(), curve.y.begin() + begin, curve.y.begin() + end);
        }
        xRange = merged(xRange, finiteRange(xs));
        yRange = merged(yRange, finiteRange(ys));
    }
    QFontMetricsF tickMetrics(plotFont(tickFontSize));
    Ticks xt = fittedTicks(xRange.value_or(Range{0, 1}), {box.width(), 0}, tickMetrics);
    Ticks yt = fittedTicks(yRange.value_or(Range{0, 1}), {0, box.height()}, tickMetrics);
    AxisScale sx{xt.limits}, sy{yt.limits};
    auto toPixel = [&](double x, double y) {
        return QPointF(box.left() + sx(x) * box.width(), box.bottom() - sy(y) * box.height());
    };

    painter.fillRect(box, scene.background);

    painter.save();
    painter.setClipRect(box.adjusted(-1, -1, 1, 1));
    for (const CurveData& curve : scene.curves) {
        QPen pen(curve.color, 1.3);
        pen.setJoinStyle(Qt::RoundJoin);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        for (auto [begin, end] : finiteRuns(curve.x, curve.y)) {
            if (end - begin == 1) {
                // A lone point would vanish as a line of no length: show it as a dot.
                painter.setBrush(curve.color);
                painter.drawEllipse(toPixel(curve.x[begin], curve.y[begin]), 1.5, 1.5);
                painter.setBrush(Qt::NoBrush);
                continue;
            }
            QPolygonF line;
            line.reserve(static_cast<qsizetype>(end - begin));
            for (std::size_t k = begin; k < end; ++k) {
                line << toPixel(curve.x[k], curve.y[k]);
            }
            QPolygonF kept = reducedPolyline(line);
            if (kept.size() == line.size()) {
                painter.drawPolyline(line);
            } else {
                // A dense curve zigzags inside its pixel columns: stroked as one path it costs
                // time with every overlap, as separate segments it does not.
                QVector<QLineF> segments;
                segments.reserve(kept.size());
                for (qsizetype k = 1; k < kept.size(); ++k) {
                    segments << QLineF(kept[k - 1], kept[k]);
                }
                painter.drawLines(segments);
            }
        }
    }
    painter.restore();

    // Box and ticks (inwards, on all four sides).
    painter.setPen(QPen(scene.axisColor, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(box);
    painter.setFont(plotFont(tickFontSize));
    TickLabels xl = tickLabels(xt), yl = tickLabels(yt);
    QFontMetricsF metrics(painter.font());
    double yLabelWidth = 0;
    for (std::size_t k = 0; k < xt.values.size(); ++k) {
        QPointF bottom = toPixel(xt.values[k], yt.limits.lo);
        QPointF top = toPixel(xt.values[k], yt.limits.hi);
        painter.drawLine(bottom, bottom - QPointF(0, tickLength));
        painter.drawLine(top, top + QPointF(0, tickLength));
        drawOutward(painter, xl.labels[k], bottom, {0, 1}, labelGap);
    }
    for (std::size_t k = 0; k < yt.values.size(); ++k) {
        QPointF left = toPixel(xt.limits.lo, yt.values[k]);
        QPointF right = toPixel(xt.limits.hi, yt.values[k]);
        painter.drawLine(left, left + QPointF(tickLength, 0));
        painter.drawLine(right, right - QPointF(tickLength, 0));
        yLabelWidth = std::max(
            yLabelWidth, drawOutward(painter, yl.labels[k], left, {-1, 0}, labelGap));
    }
    if (xl.exponent != 0) {
        drawOutward(painter, exponentLabel(xl.exponent),
                    box.bottomRight() + QPointF(0, metrics.height() + labelGap), {0, 1}, 2);
    }
    if (yl.exponent != 0) {
        drawOutward(painter, exponentLabel(yl.exponent), box.topLeft(), {0, -1}, 2);
    }

    painter.setFont(plotFont(labelFontSize));
    if (!scene.xlabel.isEmpty()) {
        drawOutward(painter, scene.xlabel, QPointF(box.center().x(), box.bottom()), {0, 1},
                    labelGap + metrics.height() + labelGap);
    }
    if (!scene.ylabel.isEmpty()) {
        QFontMetricsF labelMetrics(painter.font());
        drawVertical(painter, scene.ylabel,
                     QPointF(box.left() - labelGap - yLabelWidth - labelGap -
                                 labelMetrics.height() / 2,
                             box.center().y()));
    }
    drawTitle(painter, box, scene);
}

void PlotRenderer::paint3D(QPainter& painter, const QRectF& box, const AxesScene& scene) const {
    std::vector<SurfaceGrid> grids;
    std::optional<Range> xRange, yRange, zRange;
    for (const MeshData& mesh : scene.meshes) {
        SurfaceGrid grid{gridCoordinates(mesh.x, mesh.cols), gridCoordinates(mesh.y, mesh.rows),
                         &mesh, meshLines(mesh.rows, mesh.cols, box), std::nullopt};
        xRange = merged(xRange, finiteRange(grid.x));
        yRange = merged(yRange, finiteRange(grid.y));
        const std::span<const double> z = mesh.values();
        if (grid.lines.reduced && z.size() >= mesh.rows * mesh.cols) {
            // Every finite value lies in one block: the blocks' extremes give the data's range
            // without a second pass over a large grid.
            grid.reduced =
                reducedGrid(z, mesh.rows, mesh.cols, grid.lines.rows, grid.lines.cols);
            zRange = merged(zRange, merged(finiteRange(grid.reduced->low),
                                           finiteRange(grid.reduced->high)));
        } else {
            zRange = merged(zRange, finiteRange(z.first(std::min(z.size(), mesh.rows * mesh.cols))));
        }
        grids.push_back(std::move(grid));
    }

    BoxProjector projector(azimuth, elevation, box);
    auto P = [&](double x, double y, double z) { return projector.map(x, y, z); };
    QFontMetricsF tickMetrics(plotFont(tickFontSize));
    Ticks xt = fittedTicks(xRange.value_or(Range{0, 1}), P(1, 0, 0) - P(0, 0, 0), tickMetrics);
    Ticks yt = fittedTicks(yRange.value_or(Range{0, 1}), P(0, 1, 0) - P(0, 0, 0), tickMetrics);
    Ticks zt = fittedTicks(zRange.value_or(Range{0, 1}), P(0, 0, 1) - P(0, 0, 0), tickMetrics);
    AxisScale sx{xt.limits}, sy{yt.limits}, sz{zt.limits};
    Range colourLimits = zRange.value_or(Range{0, 1});

    // The three walls behind the data in the axes colour, their grid, then their frame.
    painter.setPen(Qt::NoPen);
    painter.setBrush(scene.background);
    const double walls[][4][3] = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                                  {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}},
                                  {{0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}}};
    for (const auto& wall : walls) {
        QPolygonF polygon;
        for (const auto& corner : wall) {
            polygon << P(corner[0], corner[1], corner[2]);
        }
        painter.drawPolygon(polygon);
    }
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(gridColor, 0.8));
    for (double v : xt.values) {
        double x = sx(v);
        painter.drawLine(P(x, 0, 0), P(x, 1, 0));
        painter.drawLine(P(x, 1, 0), P(x, 1, 1));
    }
    for (double v : yt.values) {
        double y = sy(v);
        painter.drawLine(P(0, y, 0), P(1, y, 0));
        painter.drawLine(P(1, y, 0), P(1, y, 1));
    }
    for (double v : zt.values) {
        double z = sz(v);
        painter.drawLine(P(1, 0, z), P(1, 1, z));
        painter.drawLine(P(0, 1, z), P(1, 1, z));
    }
    QPen framePen(scene.axisColor, 0.8);
    painter.setPen(framePen);
    const double backEdges[][6] = {{0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 0},
                                   {0, 1, 0, 1, 1, 0}, {1, 0, 0, 1, 0, 1}, {1, 1, 0, 1, 1, 1},
                                   {0, 1, 0, 0, 1, 1}, {1, 0, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1}};
    for (const auto& e : backEdges) {
        painter.drawLine(P(e[0], e[1], e[2]), P(e[3], e[4], e[5]));
    }

    // The surfaces.
    const std::vector<QColor> colormap =
        scene.colormap.empty() ? defaultColormap() : scene.colormap;
    std::vector<QPen> pens;
    pens.reserve(colormap.size());
    for (const QColor& colour : colormap) {
        pens.emplace_back(colour, 1.0);
    }
    const SurfaceView view{projector, sx, sy, sz, colourLimits, colormap, pens, scene.background};
    for (const SurfaceGrid& grid : grids) {
        paintSurface(painter, view, grid);
    }
    painter.setBrush(Qt::NoBrush);

    // The front edges of the box stand before the data; lighter, so as not to cut it up.
    painter.setPen(QPen(frontEdgeColor, 0.8));
    painter.drawLine(P(0, 0, 0), P(0, 0, 1));
    painter.drawLine(P(0, 0, 1), P(1, 0, 1));
    painter.drawLine(P(0, 0, 1), P(0, 1, 1));

    // Ticks and their labels: x along the front right floor edge, y along the front left one,
    // z up the left edge.
    painter.setPen(QPen(scene.axisColor, 0.8));
    painter.setFont(plotFont(tickFontSize));
    // Floor labels lean downwards as well, clear of the z labels at the shared corner.
    QPointF xOut = unit(unit(P(0, -1, 0) - P(0, 0, 0)) + QPointF(0, 1));
    QPointF yOut = unit(unit(P(-1, 0, 0) - P(0, 0, 0)) + QPointF(0, 1));
    QPointF zOut(-1, 0);
    // The power of ten the labels share goes beyond the last label along the floor axes, and
    // above the top label of the z axis, where it stays inside the axes however wide the labels.
    enum class Factor { Beyond, Above };
    auto axisTicks = [&](const Ticks& ticks, auto point, QPointF outward, Factor factor) {
        TickLabels labels = tickLabels(ticks);
        double extent = 0;
        for (std::size_t k = 0; k < ticks.values.size(); ++k) {
            QPointF p = point(ticks.values[k]);
            painter.drawLine(p, p + outward * tickLength);
            extent = std::max(extent, drawOutward(painter, labels.labels[k], p, outward,
                                                  tickLength + labelGap));
        }
        if (labels.exponent != 0) {
            QPointF end = point(ticks.values.back());
            QFontMetricsF metrics(painter.font());
            if (factor == Factor::Above) {
                const double width = metrics.horizontalAdvance(labels.labels.back());
                const QPointF labelCentre = end + outward * (tickLength + labelGap + width / 2);
                drawOutward(painter, exponentLabel(labels.exponent), labelCentre, {0, -1},
                            metrics.height() / 2 + 2);
            } else {
                drawOutward(painter, exponentLabel(labels.exponent), end, outward,
                            tickLength + labelGap + extent + labelGap);
            }
        }
        return extent;
    };
    double xExtent = axisTicks(xt, [&](double v) { return P(sx(v), 0, 0); }, xOut, Factor::Beyond);
    double yExtent = axisTicks(yt, [&](double v) { return P(0, sy(v), 0); }, yOut, Factor::Beyond);
    double zExtent = axisTicks(zt, [&](double v) { return P(0, 1, sz(v)); }, zOut, Factor::Above);

    painter.setFont(plotFont(labelFontSize));
    double labelDistance = tickLength + labelGap * 2;
    if (!scene.xlabel.isEmpty()) {
        drawOutward(painter, scene.xlabel, P(0.5, 0, 0), xOut, labelDistance + xExtent);
    }
    if (!scene.ylabel.isEmpty()) {
        drawOutward(painter, scene.ylabel, P(0, 0.5, 0), yOut, labelDistance + yExtent);
    }
    if (!scene.zlabel.isEmpty()) {
        QFontMetricsF metrics(painter.font());
        drawVertical(painter, scene.zlabel,
                     P(0, 1, 0.5) + zOut * (labelDistance + zExtent + metrics.height() / 2));
    }
    drawTitle(painter, box, scene);
}

}  // namespace qm::gui

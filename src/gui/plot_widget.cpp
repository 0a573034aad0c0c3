/*
 * Paints from two caches: the scene fetched from the source callback and a pixmap drawn from it. A
 * plain repaint just copies the pixmap. invalidate() drops both, while a resize drops only the
 * pixmap, so the scene is redrawn without calling the source again.
 */
#include "gui/plot_widget.h"

#include <exception>

#include <QPainter>

namespace qm::gui {

PlotWidget::PlotWidget(SceneSource source, QWidget* parent)
    : QWidget(parent), source_(std::move(source)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PlotWidget::invalidate() {
    scene_.reset();
    picture_ = QPixmap();
    update();
}

void PlotWidget::setPlotBox(const QRect& box) {
    QRect geometry = box.marginsAdded(PlotRenderer::margins().toMargins());
    if (geometry.size() != size()) {
        picture_ = QPixmap();
    }
    setGeometry(geometry);
}

void PlotWidget::paintEvent(QPaintEvent*) {
    qreal ratio = devicePixelRatioF();
    if (picture_.isNull() || picture_.deviceIndependentSize() != QSizeF(size())) {
        if (!scene_) {
            try {
                // If this throws, both caches stay empty, so the next paint event asks again.
                scene_ = source_();
            } catch (const std::exception&) {
                // The model is between two consistent states; the next change repaints.
                return;
            }
        }
        // Sized in device pixels: 200 x 100 at ratio 1.5 gives 300 x 150, while painting keeps
        // widget coordinates.
        picture_ = QPixmap((QSizeF(size()) * ratio).toSize());
        picture_.setDevicePixelRatio(ratio);
        // A new QPixmap starts with undefined pixels.
        picture_.fill(Qt::transparent);
        QPainter painter(&picture_);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        renderer_.paint(painter, rect().marginsRemoved(PlotRenderer::margins().toMargins()),
                        *scene_);
    }
    QPainter(this).drawPixmap(0, 0, picture_);
}

}  // namespace qm::gui

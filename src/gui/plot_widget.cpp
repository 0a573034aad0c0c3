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
    update();
}

void PlotWidget::setPlotBox(const QRect& box) {
    setGeometry(box.marginsAdded(PlotRenderer::margins().toMargins()));
}

void PlotWidget::paintEvent(QPaintEvent*) {
    if (!scene_) {
        try {
            scene_ = source_();
        } catch (const std::exception&) {
            // The model is between two consistent states; the next change repaints.
            return;
        }
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    renderer_.paint(painter, rect().marginsRemoved(PlotRenderer::margins().toMargins()), *scene_);
}

}  // namespace qm::gui

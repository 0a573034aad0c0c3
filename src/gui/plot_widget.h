// The widget of an axes: paints the scene its source builds with the PlotRenderer. The widget
// is larger than the plot box by the renderer's margins, so that ticks, labels and the title
// fit around the box, and lets mouse events through to whatever lies below it.
#pragma once

#include <functional>
#include <optional>

#include <QPixmap>
#include <QWidget>

#include "gui/plot_renderer.h"

namespace qm::gui {

class PlotWidget : public QWidget {
public:
    using SceneSource = std::function<AxesScene()>;

    PlotWidget(SceneSource source, QWidget* parent);

    // The data changed: the scene is built and drawn again at the next paint. Until then
    // repaints (a dialog moved across the plot) show the picture drawn last.
    void invalidate();
    // Places the widget so that its plot box covers `box` (in parent coordinates).
    void setPlotBox(const QRect& box);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SceneSource source_;
    std::optional<AxesScene> scene_;
    QPixmap picture_;  // null when it must be drawn again
    PlotRenderer renderer_;
};

}  // namespace qm::gui

// The Qt front end of the graphics model: every figure a top-level window, every uicontrol the
// matching widget, every uimenu a menu-bar action, every axes a PlotWidget. Widgets follow the
// model's changes without running callbacks; user actions go back to the model as "set the
// property, then run the callback" (Graphics::setFromUser, Graphics::dispatchCallback).
//
// Use: a QApplication first, then the front end, then the world that uses it:
//     QApplication app(argc, argv);
//     qm::gui::QtFrontEnd frontEnd;
//     qm::World world(std::cout, frontEnd);
//     frontEnd.attach(world.graphics);
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QFont>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

#include "runtime/graphics/graphics.h"

class QAction;
class QEventLoop;
class QMenu;
class QWidget;

namespace qm::gui {

class QtFrontEnd final : public QObject, public graphics::FrontEnd {
public:
    QtFrontEnd();
    ~QtFrontEnd() override;
    QtFrontEnd(const QtFrontEnd&) = delete;
    QtFrontEnd& operator=(const QtFrontEnd&) = delete;

    // The model whose objects this front end shows; before the first object is created.
    void attach(graphics::Graphics& graphics);

    void created(const graphics::Object& object) override;
    void changed(const graphics::Object& object, const std::string& property) override;
    void deleted(const graphics::Object& object) override;
    void processEvents() override;
    void waitForAllWindows() override;
    void waitPainting(const std::shared_future<void>& done) override;
    bool waitWorking(const std::shared_future<void>& done) override;

    // The widget showing a figure (its window), a uicontrol or an axes; null for others.
    QWidget* widget(graphics::Handle h) const;
    // The action of a uimenu.
    QAction* menuAction(graphics::Handle h) const;

private:
    struct Item;

    void createFigure(const graphics::Object& o);
    void createControl(const graphics::Object& o, Item& item);
    void createMenu(const graphics::Object& o, Item& item);
    void createAxes(const graphics::Object& o, Item& item);

    void syncFigure(const graphics::Object& o, Item& item, const std::string& property);
    void syncControl(const graphics::Object& o, Item& item, const std::string& property);
    void syncMenu(const graphics::Object& o, Item& item, const std::string& property);
    void syncAxes(const graphics::Object& o, Item& item, const std::string& property);

    // Places a control or axes from its Position and Units inside its figure's client area.
    void place(const graphics::Object& o, Item& item);
    void placeChildren(graphics::Handle figure);
    // Where a control or axes lies in a client area of `client` size; none without a Position.
    std::optional<QRect> controlRect(const graphics::Object& o, QSize client,
                                     const QWidget* canvas) const;
    void applyFont(const graphics::Object& o, QWidget* widget);
    // The font of a control whose widget is `frame` large, as it shows its present text.
    QFont fontFor(const graphics::Object& o, const QWidget* widget, QSize frame) const;
    // Where a new dialog of `size` opens: over its window, clear of the last one still open.
    QPoint dialogPosition(graphics::Handle dialog, QSize size) const;

    // The smallest size of a window: its layout scaled down as a whole, as far as every text of
    // a control placed in fractions of the window stays whole and readable (text_fit.h).
    // Worked out once after the changes that decide it.
    void scheduleMinimumSize(graphics::Handle figure);
    void fitMinimumSize(graphics::Handle figure);
    // Whether every such text is whole and readable with the client area `client` large;
    // `anyScales` is set when the window has such a control.
    bool textsFitAt(const graphics::Object& figure, QSize client, bool& anyScales) const;
    void invalidatePlot(graphics::Handle axes);
    QMenu* submenuOf(graphics::Handle menu);

    // User actions: guarded so that a stale widget or a refused value cannot escape into Qt.
    void userSet(graphics::Handle h, const char* property, Value value);
    void userCallback(graphics::Handle h);
    void userClose(graphics::Handle figure);
    // A user action that arrives while a paint-only wait runs is kept and runs after it.
    bool deferred(std::function<void()> action);
    void runDeferred();
    // One turn of the event loop that repaints and runs no user action; the actions it defers
    // run once no paint-only wait is left.
    void paintOnlyTurn();
    void runDeferredAfterPainting();

    graphics::Graphics* graphics_ = nullptr;
    std::unordered_map<graphics::Handle, std::unique_ptr<Item>> items_;
    QEventLoop* waitLoop_ = nullptr;
    int paintingOnly_ = 0;  // depth of paint-only waits
    std::vector<std::function<void()>> deferred_;
    // Repaints the windows while a long evaluation runs on this thread (a field's check).
    class PaintWatch;
    std::unique_ptr<PaintWatch> paintWatch_;
};

}  // namespace qm::gui

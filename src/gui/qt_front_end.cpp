#include "gui/qt_front_end.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>
#include <QWindow>
#include <QtDebug>

#include "gui/plot_widget.h"
#include "gui/text_fit.h"
#include "runtime/expr/budget.h"

namespace qm::gui {

using graphics::Handle;
using graphics::Object;
using graphics::ObjectType;

namespace {

// The client area of a figure: controls and axes are placed in it, and placed again whenever
// it changes size.
class Canvas : public QWidget {
public:
    explicit Canvas(std::function<void()> onResize) : onResize_(std::move(onResize)) {
        setAutoFillBackground(true);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        onResize_();
    }

private:
    std::function<void()> onResize_;
};

}  // namespace

// A figure's window. Closing it asks the model, which deletes the figure and so the window.
class FigureWindow : public QMainWindow {
public:
    FigureWindow(std::function<void()> onClose, std::function<void()> onResize)
        : onClose_(std::move(onClose)), canvas_(new Canvas(std::move(onResize))) {
        setCentralWidget(canvas_);
    }
    QWidget* canvas() const { return canvas_; }
    void forgetModel() { onClose_ = nullptr; }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        if (onClose_) {
            onClose_();
        }
    }
    // Enter that no control takes presses the window's default button, wherever the focus is.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            for (auto* button : canvas_->findChildren<QPushButton*>()) {
                if (button->isDefault() && button->isVisible() && button->isEnabled()) {
                    button->click();
                    return;
                }
            }
        }
        QMainWindow::keyPressEvent(event);
    }

private:
    std::function<void()> onClose_;
    QWidget* canvas_;
};

struct QtFrontEnd::Item {
    ObjectType type = ObjectType::Root;
    Handle parent = 0;
    Handle figure = 0;
    QPointer<QWidget> widget;     // figure window, control or plot widget
    QPointer<QAction> action;     // uimenu: its entry
    QPointer<QMenu> menu;         // uimenu with children: the menu they are in
    QPointer<QWidget> container;  // uimenu: the menu bar or menu holding its entry
    std::string style;            // uicontrol
    QString committed;            // edit field: the text last set by code or committed
    Handle owner = 0;             // dialog: the figure it belongs to
    bool dialog = false;          // figure: a dialog, with or without a figure it belongs to
    QSize designSize;             // figure: the client size its Position gives
    bool minimumQueued = false;   // figure: its smallest size is to be worked out again
};

namespace {

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

QString qtext(const std::string& s) { return QString::fromStdString(s); }

QColor colorOf(const Value& v, QColor fallback) {
    if (!v.isDouble() || v.numel() < 3) {
        return fallback;
    }
    auto channel = [&](std::size_t k) {
        double c = v.number(k);
        return static_cast<float>(std::isfinite(c) ? std::clamp(c, 0.0, 1.0) : 0.0);
    };
    return QColor::fromRgbF(channel(1), channel(2), channel(3));
}

// What a text object or text control shows: a character row as it is, the rows of a
// character matrix or the elements of a cell one per line.
QString displayText(const Object& o) {
    Value v = o.value("String");
    if (v.isChar() && v.rows() <= 1) {
        return qtext(v.text());
    }
    QStringList lines;
    for (const std::string& line : o.stringEntries()) {
        lines << qtext(line);
    }
    return lines.join('\n');
}

QStringList entriesOf(const Object& o) {
    QStringList entries;
    for (const std::string& e : o.stringEntries()) {
        entries << qtext(e);
    }
    return entries;
}

std::vector<double> numbersOf(const Value& v) {
    if (!v.isDouble()) {
        return {};
    }
    auto n = v.numbers();
    return {n.begin(), n.end()};
}

// Shows the entries of a popup menu or list box, rebuilt only when they differ (a rebuild
// loses the scroll position), and selects entry Value; none when Value is out of range.
template <typename Widget, typename TextAt, typename Select>
void showEntries(Widget* widget, const Object& o, TextAt textAt, Select select) {
    QStringList entries = entriesOf(o);
    QStringList shown;
    for (int k = 0; k < widget->count(); ++k) {
        shown << textAt(k);
    }
    if (shown != entries) {
        widget->clear();
        widget->addItems(entries);
    }
    double value = o.number("Value", 0);
    select(value >= 1 && value <= entries.size() ? static_cast<int>(value) - 1 : -1);
}

bool is(const std::string& property, const char* name) {
    return property.empty() || property == name;
}

// Pixels per unit of a length in `units` (other than normalized).
double pixelsPer(const std::string& units, const QWidget* widget, bool vertical) {
    double dpi = widget != nullptr ? widget->logicalDpiX() : 96;
    if (units == "points") return dpi / 72;
    if (units == "inches") return dpi;
    if (units == "centimeters") return dpi / 2.54;
    if (units == "characters") return vertical ? 16 : 7;
    return 1;
}

Qt::Alignment horizontalAlignment(const Object& o) {
    std::string a = lower(o.string("HorizontalAlignment"));
    if (a == "left") return Qt::AlignLeft;
    if (a == "right") return Qt::AlignRight;
    return Qt::AlignHCenter;
}

}  // namespace

namespace {

// How often the windows are repainted while this thread waits or evaluates, and how often a
// wait for a run's work lets user actions run.
constexpr auto kRepaintEvery = std::chrono::milliseconds(20);

}  // namespace

// At the charges of the evaluations of the thread that made the front end: a turn that repaints
// and runs no user action, at most every kRepaintEvery, so that a long check of a field keeps
// the windows painted. Other threads that take the watch over (the tasks of a run's workers
// started from this thread) never turn Qt's event loop.
class QtFrontEnd::PaintWatch final : public expr::ChargeWatch {
public:
    explicit PaintWatch(QtFrontEnd& frontEnd)
        : frontEnd_(frontEnd), thread_(std::this_thread::get_id()), watching_(this) {}

    void charged() override {
        if (turning_ || std::this_thread::get_id() != thread_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < kRepaintEvery) return;
        turning_ = true;
        frontEnd_.paintOnlyTurn();
        frontEnd_.runDeferredAfterPainting();
        turning_ = false;
        last_ = std::chrono::steady_clock::now();
    }

private:
    QtFrontEnd& frontEnd_;
    std::thread::id thread_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    bool turning_ = false;
    expr::WatchCharges watching_;
};

QtFrontEnd::QtFrontEnd() : paintWatch_(std::make_unique<PaintWatch>(*this)) {
    // Windows come and go with the model; only the model's last figure ends the wait.
    QApplication::setQuitOnLastWindowClosed(false);
}

QtFrontEnd::~QtFrontEnd() {
    paintWatch_.reset();
    graphics_ = nullptr;
    for (auto& [handle, item] : items_) {
        if (item->type == ObjectType::Figure && item->widget) {
            static_cast<FigureWindow*>(item->widget.data())->forgetModel();
            delete item->widget.data();
        }
    }
}

void QtFrontEnd::attach(graphics::Graphics& graphics) { graphics_ = &graphics; }

QWidget* QtFrontEnd::widget(Handle h) const {
    auto it = items_.find(h);
    return it == items_.end() ? nullptr : it->second->widget.data();
}

QAction* QtFrontEnd::menuAction(Handle h) const {
    auto it = items_.find(h);
    return it == items_.end() ? nullptr : it->second->action.data();
}

// --- model to widgets ---------------------------------------------------------------------------

void QtFrontEnd::created(const Object& o) {
    if (graphics_ == nullptr) {
        return;
    }
    if (o.type() == ObjectType::Root) {
        return;
    }
    if (o.type() == ObjectType::Figure) {
        createFigure(o);
        return;
    }
    auto item = std::make_unique<Item>();
    item->type = o.type();
    item->parent = o.parent();
    item->figure = graphics_->figureOf(o.handle());
    Item& ref = *item;
    items_[o.handle()] = std::move(item);
    switch (o.type()) {
        case ObjectType::Control:
            createControl(o, ref);
            scheduleMinimumSize(ref.figure);
            break;
        case ObjectType::Menu: createMenu(o, ref); break;
        case ObjectType::Axes: createAxes(o, ref); break;
        default: invalidatePlot(o.parent()); break;
    }
}

void QtFrontEnd::changed(const Object& o, const std::string& property) {
    auto it = items_.find(o.handle());
    if (it == items_.end()) {
        return;
    }
    Item& item = *it->second;
    switch (item.type) {
        case ObjectType::Figure: syncFigure(o, item, property); break;
        case ObjectType::Control: syncControl(o, item, property); break;
        case ObjectType::Menu: syncMenu(o, item, property); break;
        case ObjectType::Axes: syncAxes(o, item, property); break;
        default: invalidatePlot(item.parent); break;
    }
}

void QtFrontEnd::deleted(const Object& o) {
    auto it = items_.find(o.handle());
    if (it == items_.end()) {
        return;
    }
    std::unique_ptr<Item> item = std::move(it->second);
    items_.erase(it);
    switch (item->type) {
        case ObjectType::Figure:
            if (item->widget) {
                static_cast<FigureWindow*>(item->widget.data())->forgetModel();
                item->widget->hide();
                // Later: the window may be the one whose close event or button is running.
                item->widget->deleteLater();
            }
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (waitLoop_ != nullptr && graphics_ != nullptr &&
                        graphics_->figures().empty()) {
                        waitLoop_->quit();
                    }
                },
                Qt::QueuedConnection);
            break;
        case ObjectType::Control:
        case ObjectType::Axes:
            if (item->widget) {
                item->widget->hide();
                item->widget->deleteLater();
            }
            break;
        case ObjectType::Menu:
            if (item->container && item->action) {
                item->container->removeAction(item->action);
            }
            if (item->menu) {
                item->menu->deleteLater();
            } else if (item->action) {
                item->action->deleteLater();
            }
            break;
        default: invalidatePlot(item->parent); break;
    }
}

void QtFrontEnd::processEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtFrontEnd::waitPainting(const std::shared_future<void>& done) {
    while (done.wait_for(kRepaintEvery) != std::future_status::ready) paintOnlyTurn();
    runDeferredAfterPainting();
}

void QtFrontEnd::paintOnlyTurn() {
    ++paintingOnly_;
    // Input stays queued in Qt; what still reaches a widget (a commit on focus loss, a close
    // from the window manager) is deferred by the user* functions below.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    --paintingOnly_;
}

void QtFrontEnd::runDeferredAfterPainting() {
    if (paintingOnly_ == 0 && !deferred_.empty()) {
        QTimer::singleShot(0, this, [this] { runDeferred(); });
    }
}

bool QtFrontEnd::waitWorking(const std::shared_future<void>& done) {
    if (done.wait_for(kRepaintEvery) == std::future_status::ready) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return false;
}

bool QtFrontEnd::deferred(std::function<void()> action) {
    if (paintingOnly_ == 0) {
        return false;
    }
    deferred_.push_back(std::move(action));
    return true;
}

void QtFrontEnd::runDeferred() {
    if (paintingOnly_ > 0) {
        return;  // the end of that wait posts another run
    }
    std::vector<std::function<void()>> actions;
    actions.swap(deferred_);
    for (std::size_t k = 0; k < actions.size(); ++k) {
        actions[k]();
        if (paintingOnly_ > 0) {
            // An action waits painting in turn: the rest go after those it defers.
            deferred_.insert(deferred_.begin(), actions.begin() + static_cast<long>(k) + 1,
                             actions.end());
            return;
        }
    }
}

void QtFrontEnd::waitForAllWindows() {
    if (graphics_ == nullptr || graphics_->figures().empty()) {
        return;
    }
    QEventLoop loop;
    QEventLoop* outer = waitLoop_;
    waitLoop_ = &loop;
    // The last window may close and a new one open within one callback (an error dialog for
    // a command that lost its window): the quit asked for in between must not end the wait.
    while (graphics_ != nullptr && !graphics_->figures().empty()) {
        loop.exec();
    }
    waitLoop_ = outer;
}

// --- figures ------------------------------------------------------------------------------------

void QtFrontEnd::createFigure(const Object& o) {
    Handle h = o.handle();
    auto item = std::make_unique<Item>();
    item->type = ObjectType::Figure;
    item->figure = h;
    auto* window = new FigureWindow([this, h] { userClose(h); }, [this, h] { placeChildren(h); });
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    item->widget = window;
    item->dialog = o.isDialog();
    if (item->dialog) window->setWindowFlag(Qt::Dialog);
    if (QWidget* owner = widget(o.owner()); owner != nullptr && owner->windowHandle() != nullptr) {
        // A dialog stays above the window it belongs to, however the user clicks that one; it
        // is its own window, so closing the other leaves it open.
        item->owner = o.owner();
        window->winId();
        window->windowHandle()->setTransientParent(owner->windowHandle());
    }
    Item& ref = *item;
    items_[h] = std::move(item);
    syncFigure(o, ref, "");
}

QPoint QtFrontEnd::dialogPosition(Handle dialog, QSize size) const {
    const QWidget* owner = widget(items_.at(dialog)->owner);
    // Over the middle of its window; each further one of that window a step down and right of
    // the last still open, so that none hides another.
    constexpr int kStep = 24;
    QPoint topLeft = owner->frameGeometry().center() - QPoint(size.width() / 2, size.height() / 2);
    Handle last = 0;
    for (const auto& [handle, item] : items_) {
        if (handle != dialog && item->type == ObjectType::Figure && item->widget &&
            item->owner == items_.at(dialog)->owner && handle > last) {
            last = handle;
        }
    }
    if (last != 0) topLeft = widget(last)->pos() + QPoint(kStep, kStep);
    const QScreen* screen = owner->screen();
    if (screen == nullptr) return topLeft;
    const QRect room = screen->availableGeometry();
    return {std::clamp(topLeft.x(), room.left(), std::max(room.left(), room.right() - size.width())),
            std::clamp(topLeft.y(), room.top(),
                       std::max(room.top(), room.bottom() - size.height()))};
}

void QtFrontEnd::syncFigure(const Object& o, Item& item, const std::string& property) {
    auto* window = static_cast<FigureWindow*>(item.widget.data());
    if (window == nullptr) {
        return;
    }
    if (is(property, "Name") || is(property, "NumberTitle")) {
        QString name = qtext(o.string("Name"));
        QString title = name;
        if (lower(o.string("NumberTitle")) != "off") {
            title = QString("Figure %1").arg(o.handle());
            if (!name.isEmpty()) {
                title += ": " + name;
            }
        }
        window->setWindowTitle(title);
    }
    if (is(property, "Color")) {
        QPalette palette = window->canvas()->palette();
        palette.setColor(QPalette::Window, colorOf(o.value("Color"), QColor(204, 204, 204)));
        window->canvas()->setPalette(palette);
    }
    if (is(property, "Position") || is(property, "Units")) {
        Value pos = o.value("Position");
        if (pos.isDouble() && pos.numel() >= 4) {
            QScreen* screen =
                window->screen() ? window->screen() : QGuiApplication::primaryScreen();
            QRect screenRect = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
            std::string units = lower(o.string("Units"));
            double sx = pixelsPer(units, window, false), sy = pixelsPer(units, window, true);
            if (units == "normalized") {
                sx = screenRect.width();
                sy = screenRect.height();
            }
            int left = static_cast<int>(std::lround(pos.number(1) * sx));
            int bottom = static_cast<int>(std::lround(pos.number(2) * sy));
            int width = std::max(1, static_cast<int>(std::lround(pos.number(3) * sx)));
            int height = std::max(1, static_cast<int>(std::lround(pos.number(4) * sy)));
            // Position is the client area; the menu bar comes on top of it. A bar made a moment
            // ago is still hidden until the layout shows it, yet it will take its room.
            QWidget* bar = window->menuWidget();
            bool barHidden = bar == nullptr || (bar->isHidden() &&
                                                bar->testAttribute(Qt::WA_WState_ExplicitShowHide));
            int barHeight = barHidden ? 0 : bar->sizeHint().height();
            item.designSize = QSize(width, height);
            scheduleMinimumSize(o.handle());
            window->resize(width, height + barHeight);
            if (item.owner != 0 && property.empty()) {
                window->move(dialogPosition(o.handle(), window->size()));
            } else {
                // Measured from the screen's bottom left; never with the title bar off screen.
                int top = screenRect.height() - bottom - height - barHeight;
                window->move(screenRect.x() + left, screenRect.y() + std::max(0, top));
            }
        }
    }
    if (is(property, "Colormap")) {
        for (Handle child : o.children()) {
            invalidatePlot(child);
        }
    }
    if (is(property, "Visible")) {
        const bool shown = lower(o.string("Visible")) != "off";
        window->setVisible(shown);
        if (shown && item.dialog) {
            // A dialog takes the keyboard, so that Enter answers it at once.
            window->activateWindow();
        }
    }
}

void QtFrontEnd::placeChildren(Handle figure) {
    if (graphics_ == nullptr || !graphics_->exists(figure)) {
        return;
    }
    for (Handle child : graphics_->object(figure).children()) {
        auto it = items_.find(child);
        if (it != items_.end() && it->second->widget) {
            place(graphics_->object(child), *it->second);
        }
    }
}

void QtFrontEnd::place(const Object& o, Item& item) {
    auto figure = items_.find(item.figure);
    if (figure == items_.end() || !figure->second->widget || !item.widget) {
        return;
    }
    QWidget* canvas = static_cast<FigureWindow*>(figure->second->widget.data())->canvas();
    const std::optional<QRect> placed = controlRect(o, canvas->size(), canvas);
    if (!placed) {
        return;
    }
    const QRect rect = *placed;
    if (item.type == ObjectType::Axes) {
        static_cast<PlotWidget*>(item.widget.data())->setPlotBox(rect);
        return;
    }
    item.widget->setGeometry(rect);
    if (lower(o.string("FontUnits")) == "normalized") {
        applyFont(o, item.widget);
    }
}

std::optional<QRect> QtFrontEnd::controlRect(const Object& o, QSize client,
                                             const QWidget* canvas) const {
    Value pos = o.value("Position");
    if (!pos.isDouble() || pos.numel() < 4) {
        return std::nullopt;
    }
    std::string units = lower(o.string("Units"));
    double width = client.width(), height = client.height();
    double sx = pixelsPer(units, canvas, false), sy = pixelsPer(units, canvas, true);
    if (units == "normalized") {
        sx = width;
        sy = height;
    }
    // Positions count from the bottom left of the client area.
    QRectF r(pos.number(1) * sx, height - (pos.number(2) + pos.number(4)) * sy,
             pos.number(3) * sx, pos.number(4) * sy);
    return r.toRect();
}

// --- the smallest size of a window ---------------------------------------------------------------

void QtFrontEnd::scheduleMinimumSize(Handle figure) {
    auto it = items_.find(figure);
    if (it == items_.end() || it->second->minimumQueued) {
        return;
    }
    // Once after a burst of changes, such as the forty objects of a window being built.
    it->second->minimumQueued = true;
    QTimer::singleShot(0, this, [this, figure] { fitMinimumSize(figure); });
}

bool QtFrontEnd::textsFitAt(const Object& figure, QSize client, bool& anyScales) const {
    const QWidget* canvas = static_cast<FigureWindow*>(widget(figure.handle()))->canvas();
    for (Handle child : figure.children()) {
        const Object& o = graphics_->object(child);
        const QWidget* w = widget(child);
        // Only what scales with the window: controls placed in fractions of it.
        if (o.type() != ObjectType::Control || w == nullptr || w->isHidden() ||
            lower(o.string("Units")) != "normalized") {
            continue;
        }
        const std::optional<QRect> rect = controlRect(o, client, canvas);
        if (!rect) {
            continue;
        }
        anyScales = true;
        const QFont font = fontFor(o, w, rect->size());
        const bool scaledFont = o.has("FontSize") && lower(o.string("FontUnits")) == "normalized";
        if ((scaledFont && font.pixelSize() < kReadablePixels) ||
            !textFits(w, font, shownText(w), rect->size())) {
            return false;
        }
    }
    return true;
}

void QtFrontEnd::fitMinimumSize(Handle figure) {
    auto it = items_.find(figure);
    if (it == items_.end() || graphics_ == nullptr || !graphics_->exists(figure) ||
        !it->second->widget) {
        return;
    }
    Item& item = *it->second;
    item.minimumQueued = false;
    const Object& o = graphics_->object(figure);
    const QSize design = item.designSize;
    auto scaled = [&](double s) {
        return QSize(static_cast<int>(std::ceil(design.width() * s)),
                     static_cast<int>(std::ceil(design.height() * s)));
    };
    // The layout made smaller as a whole, to where the first text would no longer be whole or
    // readable; a layout that shows them all only larger than it was made keeps that size.
    bool anyScales = false;
    constexpr double kSmallest = 0.05;
    double enough = 1;
    if (design.isEmpty() || textsFitAt(o, scaled(kSmallest), anyScales)) {
        enough = kSmallest;
    } else if (textsFitAt(o, scaled(1), anyScales)) {
        double tooSmall = kSmallest;
        for (int step = 0; step < 20; ++step) {
            const double middle = (tooSmall + enough) / 2;
            (textsFitAt(o, scaled(middle), anyScales) ? enough : tooSmall) = middle;
        }
    }
    QWidget* canvas = static_cast<FigureWindow*>(item.widget.data())->canvas();
    canvas->setMinimumSize(anyScales && !design.isEmpty() ? scaled(enough) : QSize(0, 0));
}

// --- controls -----------------------------------------------------------------------------------

void QtFrontEnd::createControl(const Object& o, Item& item) {
    auto figure = items_.find(item.figure);
    if (figure == items_.end() || !figure->second->widget) {
        return;
    }
    QWidget* canvas = static_cast<FigureWindow*>(figure->second->widget.data())->canvas();
    Handle h = o.handle();
    item.style = lower(o.string("Style"));
    QWidget* w = nullptr;
    if (item.style == "text") {
        auto* label = new QLabel(canvas);
        // Shown as typed: a file name like "<b>x.mat" in a message must not turn into markup.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAutoFillBackground(true);
        w = label;
    } else if (item.style == "edit") {
        auto* edit = new QLineEdit(canvas);
        auto commit = [this, h, edit](bool unchangedToo) {
            auto it = items_.find(h);
            if (it == items_.end() || (!unchangedToo && edit->text() == it->second->committed)) {
                return;
            }
            it->second->committed = edit->text();
            userSet(h, "String", Value::text(edit->text().toStdString()));
            userCallback(h);
        };
        // Enter always commits, also a text that was committed or set before: it is how the
        // user asks for a field to be checked again (a red field after Default, a folder that
        // exists now). Leaving the field commits only a changed text. Enter also finishes the
        // edit, after it has committed, so that second signal finds nothing changed.
        connect(edit, &QLineEdit::returnPressed, this, [commit] { commit(true); });
        connect(edit, &QLineEdit::editingFinished, this, [commit] { commit(false); });
        w = edit;
    } else if (item.style == "popupmenu") {
        auto* combo = new QComboBox(canvas);
        connect(combo, &QComboBox::activated, this, [this, h](int index) {
            userSet(h, "Value", Value::scalar(index + 1));
            userCallback(h);
        });
        w = combo;
    } else if (item.style == "listbox") {
        auto* list = new QListWidget(canvas);
        auto choose = [this, h](int row) {
            userSet(h, "Value", Value::scalar(row + 1));
            userCallback(h);
        };
        // A click chooses an entry even when it is the selected one already; the arrow keys
        // choose too, or the highlight would show an entry that the model has not chosen.
        // A mouse press moves the current row before its click arrives: the click chooses then.
        connect(list, &QListWidget::itemClicked, this,
                [choose, list](QListWidgetItem* entry) { choose(list->row(entry)); });
        connect(list, &QListWidget::currentRowChanged, this, [choose](int row) {
            if (row >= 0 && QGuiApplication::mouseButtons() == Qt::NoButton) {
                choose(row);
            }
        });
        w = list;
    } else if (item.style == "radiobutton") {
        auto* radio = new QRadioButton(canvas);
        radio->setAutoExclusive(false);  // each switch stands alone
        radio->setAutoFillBackground(true);
        connect(radio, &QRadioButton::clicked, this, [this, h](bool checked) {
            if (graphics_ == nullptr || !graphics_->exists(h)) {
                return;
            }
            const Object& control = graphics_->object(h);
            userSet(h, "Value",
                    Value::scalar(checked ? control.number("Max", 1) : control.number("Min", 0)));
            userCallback(h);
        });
        w = radio;
    } else if (item.style == "frame") {
        auto* frame = new QFrame(canvas);
        frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
        frame->setAutoFillBackground(true);
        w = frame;
    } else {
        auto* button = new QPushButton(canvas);
        connect(button, &QPushButton::clicked, this, [this, h] { userCallback(h); });
        if (figure->second->dialog && canvas->findChildren<QPushButton*>().size() == 1) {
            // A dialog's first button is its answer to Enter, and holds the focus.
            button->setAutoDefault(true);
            button->setDefault(true);
            button->setFocus();
        }
        w = button;
    }
    item.widget = w;
    syncControl(o, item, "");
    if (lower(o.string("Visible")) != "off") {
        w->show();
    }
}

void QtFrontEnd::applyFont(const Object& o, QWidget* widget) {
    widget->setFont(fontFor(o, widget, widget->size()));
}

QFont QtFrontEnd::fontFor(const Object& o, const QWidget* widget, QSize frame) const {
    QFont font = QApplication::font();
    if (o.has("FontName")) {
        font.setFamily(qtext(o.string("FontName")));
    }
    std::string weight = lower(o.string("FontWeight"));
    font.setWeight(weight == "bold"    ? QFont::Bold
                   : weight == "demi"  ? QFont::DemiBold
                   : weight == "light" ? QFont::Light
                                       : QFont::Normal);
    if (o.has("FontSize")) {
        double size = o.number("FontSize", 8);
        std::string units = lower(o.string("FontUnits"));
        if (units == "normalized") {
            // A fraction of the control's own height; but a control made high and narrow would
            // cut a text whose font followed its height alone, so the font stops where the
            // text is whole.
            int pixels = std::max(1, static_cast<int>(std::lround(size * frame.height())));
            font.setPixelSize(pixels);
            const QString text = shownText(widget);
            while (pixels > 1 && !textFits(widget, font, text, frame)) {
                font.setPixelSize(--pixels);
            }
        } else if (units == "pixels") {
            font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
        } else {
            double points = size * pixelsPer(units, widget, true) * 72 / widget->logicalDpiY();
            font.setPointSizeF(std::max(1.0, points));
        }
    }
    return font;
}

void QtFrontEnd::syncControl(const Object& o, Item& item, const std::string& property) {
    QWidget* w = item.widget;
    if (w == nullptr) {
        return;
    }
    if (property == "Style" && lower(o.string("Style")) != item.style) {
        // Another kind of widget: make it anew in the same place.
        item.widget->deleteLater();
        item.widget = nullptr;
        createControl(o, item);
        place(o, item);
        return;
    }
    // Code sets the model; the widgets only follow, so none of their user signals may fire.
    QSignalBlocker blocker(w);
    if (is(property, "String") || is(property, "Value") || is(property, "Max") ||
        is(property, "Min")) {
        if (auto* label = qobject_cast<QLabel*>(w)) {
            label->setText(displayText(o));
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            QString text = displayText(o);
            if (edit->text() != text) {
                edit->setText(text);
            }
            item.committed = text;
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            showEntries(
                combo, o, [combo](int k) { return combo->itemText(k); },
                [combo](int index) { combo->setCurrentIndex(index); });
        } else if (auto* list = qobject_cast<QListWidget*>(w)) {
            showEntries(
                list, o, [list](int k) { return list->item(k)->text(); },
                [list](int index) { list->setCurrentRow(index); });
        } else if (auto* radio = qobject_cast<QRadioButton*>(w)) {
            radio->setText(displayText(o));
            radio->setChecked(o.number("Value", 0) == o.number("Max", 1));
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            button->setText(displayText(o));
        }
        // A longer text may need a smaller font to stay whole.
        if (lower(o.string("FontUnits")) == "normalized") {
            applyFont(o, w);
        }
    }
    if (is(property, "BackgroundColor") || is(property, "ForegroundColor")) {
        QColor background = colorOf(o.value("BackgroundColor"), QColor(204, 204, 204));
        QColor foreground = colorOf(o.value("ForegroundColor"), Qt::black);
        QPalette palette = w->palette();
        for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) {
            palette.setColor(role, background);
        }
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            palette.setColor(role, foreground);
        }
        w->setPalette(palette);
    }
    if (is(property, "HorizontalAlignment")) {
        if (auto* label = qobject_cast<QLabel*>(w)) {
            label->setAlignment(horizontalAlignment(o) | Qt::AlignTop);
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            edit->setAlignment(horizontalAlignment(o) | Qt::AlignVCenter);
        }
    }
    if (is(property, "Enable")) {
        w->setEnabled(lower(o.string("Enable")) != "off");
    }
    if (is(property, "FontSize") || is(property, "FontUnits") || is(property, "FontWeight") ||
        is(property, "FontName")) {
        applyFont(o, w);
    }
    if (is(property, "Position") || is(property, "Units")) {
        place(o, item);
    }
    if (property == "Visible") {
        w->setVisible(lower(o.string("Visible")) != "off");
    }
    // What the window's smallest size rests on; not the texts, which a run changes at every
    // step: those that the window is made with stand for them.
    if (property == "Position" || property == "Units" || property == "Visible" ||
        property.rfind("Font", 0) == 0) {
        scheduleMinimumSize(item.figure);
    }
}

// --- menus --------------------------------------------------------------------------------------

QMenu* QtFrontEnd::submenuOf(Handle menu) {
    auto it = items_.find(menu);
    if (it == items_.end() || !it->second->action || !it->second->container) {
        return nullptr;
    }
    Item& item = *it->second;
    if (item.menu) {
        return item.menu;
    }
    // An entry that gets entries of its own becomes a menu in the same place.
    auto* submenu = new QMenu(item.action->text(), item.container);
    item.container->insertAction(item.action, submenu->menuAction());
    item.container->removeAction(item.action);
    item.action->deleteLater();
    item.action = submenu->menuAction();
    item.menu = submenu;
    connect(submenu, &QMenu::aboutToShow, this, [this, menu] { userCallback(menu); });
    if (graphics_ != nullptr && graphics_->exists(menu)) {
        syncMenu(graphics_->object(menu), item, "");
    }
    return submenu;
}

void QtFrontEnd::createMenu(const Object& o, Item& item) {
    Handle h = o.handle();
    QWidget* container = nullptr;
    bool firstInBar = false;
    if (graphics_->object(o.parent()).type() == ObjectType::Figure) {
        auto figure = items_.find(o.parent());
        if (figure == items_.end() || !figure->second->widget) {
            return;
        }
        auto* window = static_cast<FigureWindow*>(figure->second->widget.data());
        firstInBar = window->menuWidget() == nullptr;
        container = window->menuBar();
    } else {
        container = submenuOf(o.parent());
    }
    if (container == nullptr) {
        return;
    }
    auto* action = new QAction(container);
    container->addAction(action);
    connect(action, &QAction::triggered, this, [this, h] { userCallback(h); });
    item.action = action;
    item.container = container;
    syncMenu(o, item, "");
    if (firstInBar) {
        // The client area keeps its size: the window grows by the bar, which has its height
        // only once it holds an entry with a label.
        syncFigure(graphics_->object(o.parent()), *items_.at(o.parent()), "Position");
    }
}

void QtFrontEnd::syncMenu(const Object& o, Item& item, const std::string& property) {
    if (!item.action) {
        return;
    }
    if (is(property, "Label")) {
        // The ampersand marks the access key, as it does in Qt.
        item.action->setText(qtext(o.string("Label")));
        if (item.menu) {
            item.menu->setTitle(qtext(o.string("Label")));
        }
    }
    if (is(property, "Enable")) {
        item.action->setEnabled(lower(o.string("Enable")) != "off");
    }
    if (is(property, "Visible")) {
        item.action->setVisible(lower(o.string("Visible")) != "off");
    }
    if (is(property, "Checked")) {
        bool checked = lower(o.string("Checked")) == "on";
        item.action->setCheckable(checked || item.action->isCheckable());
        item.action->setChecked(checked);
    }
}

// --- axes ---------------------------------------------------------------------------------------

void QtFrontEnd::createAxes(const Object& o, Item& item) {
    auto figure = items_.find(item.figure);
    if (figure == items_.end() || !figure->second->widget) {
        return;
    }
    QWidget* canvas = static_cast<FigureWindow*>(figure->second->widget.data())->canvas();
    Handle h = o.handle();
    auto* plot = new PlotWidget(
        [this, h] {
            AxesScene scene;
            if (graphics_ == nullptr || !graphics_->exists(h)) {
                return scene;
            }
            const Object& axes = graphics_->object(h);
            scene.background = colorOf(axes.value("Color"), Qt::white);
            scene.axisColor = colorOf(axes.value("XColor"), Qt::black);
            Handle fig = graphics_->figureOf(h);
            Value map = graphics_->object(fig).value("Colormap");
            if (map.isDouble() && map.cols() == 3) {
                for (std::size_t r = 1; r <= map.rows(); ++r) {
                    scene.colormap.push_back(colorOf(
                        Value::row({map.number(r, 1), map.number(r, 2), map.number(r, 3)}),
                        Qt::black));
                }
            }
            for (Handle child : axes.children()) {
                const Object& c = graphics_->object(child);
                if (lower(c.string("Visible")) == "off") {
                    continue;
                }
                if (c.type() == ObjectType::Surface) {
                    Value z = c.value("ZData"), x = c.value("XData"), y = c.value("YData");
                    MeshData mesh;
                    mesh.rows = z.rows();
                    mesh.cols = z.cols();
                    if (z.isDouble()) {
                        // The values stay where they are: a copy shares the storage.
                        auto held = std::make_shared<const Value>(z);
                        mesh.shared = held->numbers();
                        mesh.owner = std::move(held);
                    }
                    // Matrix coordinates vary along one direction each: x along a row,
                    // y down a column.
                    if (x.isDouble() && x.rows() == mesh.rows && x.cols() == mesh.cols &&
                        mesh.rows > 1) {
                        for (std::size_t col = 1; col <= mesh.cols; ++col) {
                            mesh.x.push_back(x.number(1, col));
                        }
                    } else {
                        mesh.x = numbersOf(x);
                    }
                    if (y.isDouble() && y.rows() == mesh.rows && y.cols() == mesh.cols &&
                        mesh.cols > 1) {
                        for (std::size_t row = 1; row <= mesh.rows; ++row) {
                            mesh.y.push_back(y.number(row, 1));
                        }
                    } else {
                        mesh.y = numbersOf(y);
                    }
                    scene.meshes.push_back(std::move(mesh));
                } else if (c.type() == ObjectType::Line) {
                    CurveData curve;
                    curve.x = numbersOf(c.value("XData"));
                    curve.y = numbersOf(c.value("YData"));
                    curve.color = colorOf(c.value("Color"), Qt::blue);
                    scene.curves.push_back(std::move(curve));
                }
            }
            auto labelText = [&](const char* role) -> const Object* {
                Value v = axes.value(role);
                if (!v.isDouble() || v.isEmpty() || !graphics_->exists(v.number(1))) {
                    return nullptr;
                }
                const Object& t = graphics_->object(v.number(1));
                return lower(t.string("Visible")) == "off" ? nullptr : &t;
            };
            if (const Object* t = labelText("Title")) {
                scene.title = displayText(*t);
                scene.titleColor = colorOf(t->value("Color"), Qt::black);
                scene.titleFontSize = t->number("FontSize", 10);
            }
            if (const Object* t = labelText("XLabel")) scene.xlabel = displayText(*t);
            if (const Object* t = labelText("YLabel")) scene.ylabel = displayText(*t);
            if (const Object* t = labelText("ZLabel")) scene.zlabel = displayText(*t);
            return scene;
        },
        canvas);
    item.widget = plot;
    place(o, item);
    if (lower(o.string("Visible")) != "off") {
        plot->show();
    }
}

void QtFrontEnd::syncAxes(const Object& o, Item& item, const std::string& property) {
    if (!item.widget) {
        return;
    }
    if (property == "Position" || property == "Units") {
        place(o, item);
    } else if (property == "Visible") {
        item.widget->setVisible(lower(o.string("Visible")) != "off");
    } else {
        invalidatePlot(o.handle());
    }
}

void QtFrontEnd::invalidatePlot(Handle axes) {
    auto it = items_.find(axes);
    if (it != items_.end() && it->second->type == ObjectType::Axes && it->second->widget) {
        static_cast<PlotWidget*>(it->second->widget.data())->invalidate();
    }
}

// --- widgets to model ---------------------------------------------------------------------------

void QtFrontEnd::userSet(Handle h, const char* property, Value value) {
    if (deferred([this, h, property, value] { userSet(h, property, value); })) {
        return;
    }
    if (graphics_ == nullptr || !graphics_->exists(h)) {
        return;
    }
    try {
        graphics_->setFromUser(h, property, std::move(value));
    } catch (const RuntimeError& e) {
        // The widget offered a value the model refuses; the model keeps its own.
        qWarning("%s", e.what());
    }
}

void QtFrontEnd::userCallback(Handle h) {
    if (deferred([this, h] { userCallback(h); })) {
        return;
    }
    if (graphics_ != nullptr && graphics_->exists(h)) {
        graphics_->dispatchCallback(h);
    }
}

void QtFrontEnd::userClose(Handle figure) {
    if (deferred([this, figure] { userClose(figure); })) {
        return;
    }
    if (graphics_ != nullptr) {
        graphics_->closeFromUser(figure);
    }
}

}  // namespace qm::gui

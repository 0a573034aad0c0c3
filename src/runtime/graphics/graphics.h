// The graphics object model: windows, menus, controls, axes, texts, lines and surfaces.
//
// Every object has a handle number (the root is 0, figures are 1, 2, ... in creation order and
// never reused, every other object gets a non-integer handle), a type, a parent and generic
// properties whose names match in any case. A FrontEnd is told of every creation, property
// change and deletion; the headless front end does nothing, the Qt front end mirrors the objects
// as widgets. Setting a property from code never runs a callback; only a user action reported by
// the front end through dispatchCallback does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/value.h"

namespace qm {
class Evaluator;
}

namespace qm::graphics {

using Handle = double;

enum class ObjectType { Root, Figure, Menu, Control, Axes, Text, Line, Surface };

const char* typeName(ObjectType type);  // "root", "figure", "uimenu", "uicontrol", "axes", ...

// The canonical spelling of a known property name given in any case ("backgroundcolor" gives
// "BackgroundColor"); empty for names the model does not know.
std::string_view canonicalPropertyName(std::string_view name);

class Object {
public:
    Object(Handle handle, ObjectType type, Handle parent, std::uint64_t serial)
        : handle_(handle), type_(type), parent_(parent), serial_(serial) {}

    Handle handle() const { return handle_; }
    ObjectType type() const { return type_; }
    Handle parent() const { return parent_; }
    const std::vector<Handle>& children() const { return children_; }  // in creation order
    std::uint64_t serial() const { return serial_; }  // creation order over all objects
    // A dialog's window: the window it belongs to, which it stays above; 0 for others and for
    // a dialog opened when no window was open.
    Handle owner() const { return owner_; }
    // Whether this figure is a dialog (errordlg), with or without a window it belongs to.
    bool isDialog() const { return dialog_; }

    // Properties as set, by name in any case.
    bool has(std::string_view name) const;
    const Value& property(std::string_view name) const;  // RuntimeError when not set

    // What `get` gives: the value set, else the default of a property known for this type
    // (Visible "on", Value 0, String "", ...), or Parent, Children, Type and a figure's
    // CurrentAxes. RuntimeError for a name that is neither set nor known for this type.
    Value value(std::string_view name) const;
    // value(name) as a text: "" when it is no character row (a cell, a number) or unknown.
    std::string string(std::string_view name) const;
    // The first number of value(name); `fallback` when it has none or is unknown.
    double number(std::string_view name, double fallback = 0) const;
    // The entries of a popup menu or list box: the texts of a cell String, the rows of a
    // character matrix (trailing blanks dropped), or a text split at '|'.
    std::vector<std::string> stringEntries() const;

    // Properties in the order first set; known names in their canonical spelling, other names
    // as first spelled.
    const std::vector<std::pair<std::string, Value>>& properties() const { return properties_; }

private:
    friend class Graphics;
    const Value* find(std::string_view name) const;
    std::optional<Value> lookupValue(std::string_view name) const;  // value() without throwing
    // Stores under `name`, which must be canonical for known properties; returns that name.
    const std::string& put(std::string_view name, Value v);

    Handle handle_;
    ObjectType type_;
    Handle parent_;
    std::uint64_t serial_;
    std::vector<Handle> children_;
    std::vector<std::pair<std::string, Value>> properties_;
    Handle currentAxes_ = 0;  // figures only; 0 when the figure has no axes
    Handle owner_ = 0;        // dialogs only
    bool dialog_ = false;
};

// Told of every change of the model. All calls happen on the user-interface thread.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // The object with every property it was created with; no `changed` follows for those.
    virtual void created(const Object& object) = 0;
    // `property` is the canonical name (as in the list of known properties, e.g. "String"), or
    // the name as first spelled for a property the model does not know.
    virtual void changed(const Object& object, const std::string& property) = 0;
    // Called before the object is removed. When a figure closes, every descendant is told
    // before its parent, so the parent's widget still exists when a child goes.
    virtual void deleted(const Object& object) = 0;
    // drawnow: show pending changes and run every queued user action to completion.
    virtual void processEvents() = 0;
    // The wait of the start-up: returns once every figure is closed.
    virtual void waitForAllWindows() = 0;
    // The wait for work on another thread that must not see the model change (a save, a load):
    // returns once `done` is ready, repainting the windows meanwhile at least every 50 ms. No
    // user action runs while it waits; those that arrive meanwhile run afterwards, in order.
    virtual void waitPainting(const std::shared_future<void>& done) { done.wait(); }
    // The wait for work on another thread that touches nothing of the model while user actions
    // go on (a run's set-up or step): true once `done` is ready; false after a turn of the event
    // loop (about every 20 ms) in which the user actions that arrived ran to completion, so that
    // the caller can look at what they changed before it waits again. Without an event loop
    // (the headless front end) it waits for `done`.
    virtual bool waitWorking(const std::shared_future<void>& done) {
        done.wait();
        return true;
    }
};

// Does nothing: tests and benchmarks.
class HeadlessFrontEnd final : public FrontEnd {
public:
    void created(const Object&) override {}
    void changed(const Object&, const std::string&) override {}
    void deleted(const Object&) override {}
    // Runs the queued actions, first in first out, until none is left; an action may queue
    // further actions or call drawnow itself.
    void processEvents() override;
    void waitForAllWindows() override {}
    // Tests queue user actions that drawnow then runs (a Stop pressed during a run).
    void queue(std::function<void()> action) { queued_.push_back(std::move(action)); }
    std::size_t pending() const { return queued_.size(); }

private:
    std::deque<std::function<void()>> queued_;
};

// Whether mesh(x, y, z) draws: z a non-empty matrix of numbers, x a vector of one number for
// each column of z and y one for each row, or both matrices of z's size.
bool meshFits(const Value& x, const Value& y, const Value& z);
// Whether plot(x, y) draws: two vectors of numbers of one length.
bool plotFits(const Value& x, const Value& y);

// A list of name-value pairs as the platform functions take them.
using PropertyList = std::vector<std::pair<std::string, Value>>;

// Runs a callback command text in the command context.
using CommandRunner = std::function<void(std::string_view command)>;

class Graphics {
public:
    // `out` is standard output: failed callbacks are reported there.
    explicit Graphics(FrontEnd& frontEnd, std::ostream& out);
    ~Graphics();
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;

    // Callback command texts run through the evaluator, in the command context.
    void attachEvaluator(const Evaluator* evaluator);
    // The same for tests that have no evaluator: any runner of command texts.
    void setCommandRunner(CommandRunner runner) { runner_ = std::move(runner); }
    FrontEnd& frontEnd() { return frontEnd_; }

    // --- creation ---------------------------------------------------------------------------
    // A "Parent" among the properties takes the place of the `parent` argument. Every value is
    // checked before the object exists: a refused property creates nothing.
    Handle figure(const PropertyList& props);           // becomes the current figure
    Handle uimenu(Handle parent, const PropertyList& props);     // in a figure or a uimenu
    Handle uicontrol(Handle parent, const PropertyList& props);  // in a figure
    Handle axes(Handle parent, const PropertyList& props);  // the current axes of its figure
    Handle text(Handle parent, const PropertyList& props);  // in an axes
    // errordlg: a new window (Tag "Msgbox_Error Dialog", Name "Error Dialog") with the message
    // and an OK button that closes it; returns the window's handle. The dialog belongs to the
    // window the user acts in (that of the object whose callback runs, else the current one),
    // or to none when no window is open.
    Handle errordlg(std::string_view message);

    // --- properties -------------------------------------------------------------------------
    // As Object::value, plus the root's CurrentFigure.
    Value get(Handle h, std::string_view name) const;
    // Checks and stores the value (colour names become [r g b] rows) and tells the front end.
    // Setting an axes' XLabel, YLabel, ZLabel or Title to a text of that axes makes it that
    // label (a former label text is deleted). Never runs a callback.
    void set(Handle h, std::string_view name, const Value& v);
    void set(Handle h, const PropertyList& props);  // in order; stops at the first refusal
    bool exists(Handle h) const;
    const Object& object(Handle h) const;  // RuntimeError for an invalid handle

    // findobj: the objects among `starts` and their descendants whose properties equal every
    // (name, value) condition, in creation order without repeats. Descendants whose
    // HandleVisibility is "off" (or "callback" while no callback runs) are neither found nor
    // searched. A condition on a property an object does not have does not match it.
    std::vector<Handle> findobj(const std::vector<Handle>& starts,
                                const PropertyList& conditions) const;
    // findobj by one property value (e.g. "Tag") from one start: the root (0) searches every
    // window.
    std::vector<Handle> findobj(Handle start, std::string_view name, const Value& value) const;

    Handle gcf() const { return currentFigure_; }  // no figure is created: 0 when there is none
    void setCurrentFigure(Handle figure);          // figure(h)
    Handle gcbo() const { return callbackObject_; }  // 0 when no callback runs
    bool inCallback() const { return callbackDepth_ > 0; }
    // Closes a figure and everything in it; the front end is told of every object.
    void close(Handle figure);
    void drawnow();
    // Runs `work` on a thread of its own while the windows keep painting and no user action
    // runs (FrontEnd::waitPainting); returns when it ends and passes on what it throws. `work`
    // must not touch the model: it reads and writes only what it was given.
    void whilePainting(const std::function<void()>& work);
    // The front end's waits for work that runs on another thread already (FrontEnd).
    void waitPainting(const std::shared_future<void>& done) { frontEnd_.waitPainting(done); }
    bool waitWorking(const std::shared_future<void>& done) { return frontEnd_.waitWorking(done); }

    // --- plotting into the current axes -----------------------------------------------------
    void setCurrentAxes(Handle axes);  // axes(h): also makes its figure the current figure
    // The current axes of the current figure; 0 when there is none.
    Handle currentAxes() const;
    // The current axes, made when missing (in the current figure, made when missing), as the
    // plotting functions need one.
    Handle currentAxesOrNew();
    // Deletes the drawings of the axes: its lines, surfaces and texts other than its title
    // and labels. The title and labels keep their texts, since the callers write new ones.
    void cla(Handle axes);
    void cla() { cla(currentAxesOrNew()); }
    // A surface of Z over x (columns) and y (rows): x has size(Z,2) elements and y size(Z,1),
    // or both are matrices of Z's size. Replaces the drawings of the axes and turns the view to
    // three dimensions.
    Handle mesh(const Value& x, const Value& y, const Value& z);
    // A curve of y over x (vectors of one length). Replaces the drawings and turns the view to
    // two dimensions.
    Handle plot(const Value& x, const Value& y);
    // The String of the current axes' Title, XLabel or YLabel text (made when absent), then
    // the property pairs on that text. Returns the text.
    Handle title(const Value& text, const PropertyList& props = {});
    Handle xlabel(const Value& text, const PropertyList& props = {});
    Handle ylabel(const Value& text, const PropertyList& props = {});

    // --- user actions (called by the front end) ---------------------------------------------
    // Sets a property on behalf of the user: checked as `set`, but the front end is not told
    // (it shows the value already) and no callback runs for the set itself.
    void setFromUser(Handle h, std::string_view name, const Value& v);
    // Runs the object's Callback text (or another callback property, e.g. "ButtonDownFcn")
    // with gcbo = h and gcf = its figure, both restored afterwards. A RuntimeError ends the
    // callback only: it is written to standard output in the error-report form and shown in a
    // plain error dialog over the callback's window (over the current window when the callback
    // closed its own). When the user closed the callback's window while it ran (a run, which
    // lets user actions run), the user has left it: the error goes to standard output alone,
    // and no dialog keeps the program going. A handle that no longer exists, or an empty
    // callback, does nothing.
    void dispatchCallback(Handle h, std::string_view property = "Callback");
    // A figure closed by the user; a handle that is no longer an open figure is ignored.
    void closeFromUser(Handle figure);
    // Whether the user closed this figure (closeFromUser), which then no longer exists.
    bool closedByUser(Handle figure) const;

    std::vector<Handle> figures() const;  // open figures in creation order
    Handle figureOf(Handle h) const;      // the figure an object is in; 0 for the root

private:
    // `dialogOwner` makes the figure a dialog belonging to that window (0: to none).
    Handle create(ObjectType type, Handle parent, const PropertyList& props,
                  std::optional<Handle> dialogOwner = std::nullopt);
    Handle errordlg(std::string_view message, Handle owner);
    // The window a dialog opened from `window` belongs to: that window, or the window of the
    // dialog it is; 0 when there is none.
    Handle dialogOwner(Handle window) const;
    Object& mutableObject(Handle h);
    Value checkedValue(const Object& o, std::string_view canonical, const Value& v) const;
    void store(Object& o, std::string_view name, Value v, bool tellFrontEnd);
    void setLabel(Object& axes, std::string_view role, const Value& v, bool tellFrontEnd);
    void removeTree(Handle h);
    void removeDrawings(Object& axes);
    Handle label(Handle axes, std::string_view role);
    Handle labelText(std::string_view role, const Value& text, const PropertyList& props);
    Handle draw(ObjectType type, Handle axes, const PropertyList& props);
    bool findable(const Object& o) const;
    void reportCallbackFailure(const RuntimeError& error, Handle window);

    FrontEnd& frontEnd_;
    std::ostream& out_;
    CommandRunner runner_;
    std::unordered_map<Handle, std::unique_ptr<Object>> objects_;
    double nextFigure_ = 1;
    double nextOther_ = 1;
    std::uint64_t nextSerial_ = 0;
    Handle currentFigure_ = 0;
    Handle callbackObject_ = 0;
    int callbackDepth_ = 0;
    // Figures closed by the user: a handle is never used again, and few windows are ever made.
    std::unordered_set<Handle> closedByUser_;
};

}  // namespace qm::graphics

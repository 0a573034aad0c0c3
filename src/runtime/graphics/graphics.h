// The graphics object model: windows, menus, controls, axes, texts, lines and surfaces.
//
// Every object has a handle number (the root is 0, figures are 1, 2, ... in creation order,
// every other object gets a non-integer handle), a type, a parent and generic properties whose
// names match in any case. A FrontEnd is told of every creation, property change and deletion;
// the headless front end does nothing, the Qt front end mirrors the objects as widgets.
// Setting a property from code never runs a callback; only a user action reported by the front
// end through dispatchCallback does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace qm {
class Evaluator;
}

namespace qm::graphics {

using Handle = double;

enum class ObjectType { Root, Figure, Menu, Control, Axes, Text, Line, Surface };

const char* typeName(ObjectType type);  // "root", "figure", "uimenu", "uicontrol", "axes", ...

class Object {
public:
    Object(Handle handle, ObjectType type, Handle parent) : handle_(handle), type_(type), parent_(parent) {}

    Handle handle() const { return handle_; }
    ObjectType type() const { return type_; }
    Handle parent() const { return parent_; }
    const std::vector<Handle>& children() const { return children_; }

    // Property access by name in any case; `get` of an unset property gives [] when the
    // property is known for the type, RuntimeError otherwise (see Graphics::get).
    bool has(std::string_view name) const;
    const Value& property(std::string_view name) const;  // RuntimeError when not set
    // Convenience readers of common properties.
    std::string string(std::string_view name) const;  // text() of the property, "" when unset
    double number(std::string_view name, double fallback = 0) const;

    // Properties in the order first set, with the name as first spelled.
    const std::vector<std::pair<std::string, Value>>& properties() const { return properties_; }

private:
    friend class Graphics;
    void put(std::string_view name, Value v);

    Handle handle_;
    ObjectType type_;
    Handle parent_;
    std::vector<Handle> children_;
    std::vector<std::pair<std::string, Value>> properties_;
};

// Told of every change of the model. All calls happen on the user-interface thread.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    virtual void created(const Object& object) = 0;
    // `property` is the canonical name (as in the list of known properties, e.g. "String").
    virtual void changed(const Object& object, const std::string& property) = 0;
    virtual void deleted(const Object& object) = 0;  // called before the object is removed
    // drawnow: show pending changes and run every queued user action to completion.
    virtual void processEvents() = 0;
    // The wait of the start-up: returns once every figure is closed.
    virtual void waitForAllWindows() = 0;
};

// Does nothing: tests and benchmarks.
class HeadlessFrontEnd final : public FrontEnd {
public:
    void created(const Object&) override {}
    void changed(const Object&, const std::string&) override {}
    void deleted(const Object&) override {}
    void processEvents() override;  // runs the actions queued with queue()
    void waitForAllWindows() override {}
    // Tests queue user actions that drawnow then runs (a Stop pressed during a run).
    void queue(std::function<void()> action) { queued_.push_back(std::move(action)); }

private:
    std::vector<std::function<void()>> queued_;
};

// A list of name-value pairs as the platform functions take them.
using PropertyList = std::vector<std::pair<std::string, Value>>;

class Graphics {
public:
    explicit Graphics(FrontEnd& frontEnd, std::ostream& out);
    ~Graphics();
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;

    // The evaluator that runs callback command texts (in the command context).
    void attachEvaluator(const Evaluator* evaluator) { evaluator_ = evaluator; }
    FrontEnd& frontEnd() { return frontEnd_; }

    // --- creation ---------------------------------------------------------------------------
    Handle figure(const PropertyList& props);
    Handle uimenu(Handle parent, const PropertyList& props);
    Handle uicontrol(Handle parent, const PropertyList& props);
    Handle axes(Handle parent, const PropertyList& props);
    Handle text(Handle parent, const PropertyList& props);
    // errordlg: a new window with the message and an OK button; returns the window's handle.
    Handle errordlg(std::string_view message);

    // --- properties -------------------------------------------------------------------------
    Value get(Handle h, std::string_view name) const;
    void set(Handle h, std::string_view name, Value v);
    void set(Handle h, const PropertyList& props);
    bool exists(Handle h) const;
    const Object& object(Handle h) const;  // RuntimeError for an invalid handle

    // findobj by a property value (e.g. "Tag"): from the root over every window (start = 0), or
    // within one object and its descendants. Objects with HandleVisibility "off" are not found.
    std::vector<Handle> findobj(Handle start, std::string_view name, const Value& value) const;

    Handle gcf();  // the current figure (a new one is not created: 0 when there is none)
    Handle gcbo() const { return callbackObject_; }
    void close(Handle figure);
    void drawnow();

    // --- plotting into the current axes -----------------------------------------------------
    void setCurrentAxes(Handle axes);  // axes(h)
    Handle currentAxes() const;
    void cla();
    Handle mesh(const Value& x, const Value& y, const Value& z);   // Z rows over y, columns over x
    Handle plot(const Value& x, const Value& y);
    Handle title(const Value& text, const PropertyList& props);
    Handle xlabel(const Value& text);
    Handle ylabel(const Value& text);

    // --- user actions (called by the front end) ---------------------------------------------
    // Sets a property on behalf of the user (no callback runs for the set itself).
    void setFromUser(Handle h, std::string_view name, Value v);
    // Runs the object's Callback text with gcbo = h and gcf = its figure; a RuntimeError ends
    // the callback only: it is written to standard output in the error-report form and shown
    // in a plain error dialog.
    void dispatchCallback(Handle h);
    // A figure closed by the user.
    void closeFromUser(Handle figure);

    std::vector<Handle> figures() const;

private:
    Handle create(ObjectType type, Handle parent, const PropertyList& props);
    Object& mutableObject(Handle h);
    void remove(Handle h);

    FrontEnd& frontEnd_;
    std::ostream& out_;
    const Evaluator* evaluator_ = nullptr;
    std::map<Handle, std::unique_ptr<Object>> objects_;
    double nextFigure_ = 1;
    double nextOther_ = 0;
    Handle currentFigure_ = 0;
    Handle callbackObject_ = 0;
};

}  // namespace qm::graphics

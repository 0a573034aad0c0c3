/*
 * Keeps a tree of graphics objects under a root with handle 0 and tells a front end when they are
 * made, changed or deleted. The map objects_ owns the objects, and parents and children refer to
 * each other by handle. New objects go through create and leave through removeTree, while property
 * writes pass checkedValue before store. dispatchCallback runs an object's command with the
 * callback state set, and turns a failure into a report and usually an error dialog. The plotting
 * calls draw into the current axes of currentFigure_ and create either one when it is lacking.
 */
#include "runtime/graphics/graphics.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <sstream>
#include <thread>

#include "runtime/functions.h"
#include "runtime/graphics/properties.h"

namespace qm::graphics {

namespace {

// Handles are doubles, and a stream drops trailing zeros: 1 prints as "1" and 3.5 as "3.5", where
// std::to_string would give "3.500000".
std::string handleText(Handle h) {
    std::ostringstream s;
    s.precision(12);
    s << h;
    return s.str();
}

// These rules fix the shape of the whole tree, and other code leans on them: figures() takes every
// child of the root to be a figure. A root fits under no parent, so create cannot make a second
// one.
bool allowedParent(ObjectType child, ObjectType parent) {
    switch (child) {
        case ObjectType::Root: return false;
        case ObjectType::Figure: return parent == ObjectType::Root;
        case ObjectType::Menu: return parent == ObjectType::Figure || parent == ObjectType::Menu;
        case ObjectType::Control:
        case ObjectType::Axes: return parent == ObjectType::Figure;
        case ObjectType::Text:
        case ObjectType::Line:
        case ObjectType::Surface: return parent == ObjectType::Axes;
    }
    // Only a value outside the listed types gets here. Without a default case a compiler can warn
    // when a new type is not handled above.
    return false;
}

// The wording must stay in step with allowedParent, because create uses it to explain a refusal
// made there.
const char* parentKind(ObjectType child) {
    switch (child) {
        case ObjectType::Menu: return "a figure or a uimenu";
        case ObjectType::Control:
        case ObjectType::Axes: return "a figure";
        case ObjectType::Figure: return "the root";
        default: return "an axes";
    }
}

// Checks only that the value is a single number. Whether an object with that handle exists, and of
// which type, is left to the caller.
Handle handleOf(const Value& v, std::string_view what) {
    if (!v.isDouble() || v.numel() != 1) {
        throw RuntimeError(std::string(what) + " must be one handle, not a " + describeShape(v) +
                           " array.");
    }
    return v.number(1);
}

// Both texts compare by their characters, so '' matches an unset Tag whatever its shape.
bool valuesMatch(const Value& stored, const Value& wanted) {
    // A char array of two or more rows does not count as text here and falls through to the exact
    // comparison at the end.
    const bool storedText = stored.isChar() && stored.rows() <= 1;
    const bool wantedText = wanted.isChar() && wanted.rows() <= 1;
    if (storedText && wantedText) {
        const auto a = stored.isEmpty() ? std::span<const char>() : stored.chars();
        const auto b = wanted.isEmpty() ? std::span<const char>() : wanted.chars();
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    // A search for the numeric empty array [] finds a stored text only when that text is empty.
    if (storedText && wanted.isEmpty() && wanted.isDouble()) return stored.isEmpty();
    return stored == wanted;
}

// A searched value in the form the model stores it ("red" as [1 0 0], "ON" as "on"); the value
// itself when it cannot be such a value.
Value normalisedCondition(std::string_view name, const Value& v) {
    const props::Info* info = props::lookup(name);
    // Names without an entry in the property table are compared exactly as the caller gave them.
    if (info == nullptr) return v;
    switch (info->kind) {
        case props::Kind::Color:
        case props::Kind::ColorOrFlat:
        case props::Kind::Choice:
            try {
                return props::checked(*info, ObjectType::Root, v);
            } catch (const RuntimeError&) {
                // A refused value makes the search compare it as given instead of raising an error
                // from findobj.
                return v;
            }
        default: return v;
    }
}

// gcbo and gcf for the time of one callback, restored however the callback ends.
class CallbackScope {
public:
    // The initialiser list saves the old values before the body overwrites them, so nested
    // callbacks unwind one level at a time. A new figure of 0, for an object outside any figure,
    // leaves the current figure as it was.
    CallbackScope(Handle& object, Handle& figure, int& depth, Handle newObject, Handle newFigure)
        : object_(object), figure_(figure), depth_(depth), savedObject_(object),
          savedFigure_(figure) {
        object_ = newObject;
        if (newFigure != 0) figure_ = newFigure;
        ++depth_;
    }
    // The saved figure comes back even when the callback has closed it, so dispatchCallback has to
    // test currentFigure_ once the scope has ended.
    ~CallbackScope() {
        object_ = savedObject_;
        figure_ = savedFigure_;
        --depth_;
    }
    // A copy would restore the handles and lower the depth a second time.
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    Handle& object_;
    Handle& figure_;
    int& depth_;
    Handle savedObject_;
    Handle savedFigure_;
};

}  // namespace

Graphics::Graphics(FrontEnd& frontEnd, std::ostream& out) : frontEnd_(frontEnd), out_(out) {
    // The root is its own parent (both handles are 0), so a walk up the tree must stop on the type
    // Root and not wait for a missing parent.
    objects_.emplace(0.0, std::make_unique<Object>(0.0, ObjectType::Root, 0.0, nextSerial_++));
}

Graphics::~Graphics() = default;

// --- objects ------------------------------------------------------------------------------------

bool Graphics::exists(Handle h) const { return objects_.find(h) != objects_.end(); }

// Throws for an unknown handle. Code that needs another message or a quiet return asks exists
// first.
const Object& Graphics::object(Handle h) const {
    auto it = objects_.find(h);
    if (it == objects_.end()) throw RuntimeError("Invalid handle " + handleText(h) + ".");
    return *it->second;
}

// The cast is allowed because the objects themselves are created non-const; it lets both forms
// share one lookup and one error.
Object& Graphics::mutableObject(Handle h) { return const_cast<Object&>(object(h)); }

// The order is that of creation, since create appends to the root's children and removal keeps the
// rest in place.
std::vector<Handle> Graphics::figures() const {
    std::vector<Handle> out;
    for (Handle h : object(0).children()) out.push_back(h);
    return out;
}

// Climbs from parent to parent: for a line in an axes in figure 1 it visits the line, the axes and
// the figure and returns 1. A figure returns itself, and the root returns 0.
Handle Graphics::figureOf(Handle h) const {
    const Object* o = &object(h);
    while (o->type() != ObjectType::Figure) {
        if (o->type() == ObjectType::Root) return 0;
        o = &object(o->parent());
    }
    return o->handle();
}

// Returns the value in the form to be stored, or throws. It changes nothing, so a refused set
// leaves the object as it was.
Value Graphics::checkedValue(const Object& o, std::string_view canonical, const Value& v) const {
    const props::Info* info = props::lookup(canonical);
    if (info == nullptr) return v;
    Value c = props::checked(*info, o.type(), v);
    if (info->kind == props::Kind::Label) {
        if (o.type() != ObjectType::Axes) {
            throw RuntimeError("Only an axes has a " + std::string(info->name) + ".");
        }
        const Handle text = handleOf(c, info->name);
        // The text must be a direct child of this axes because setLabel later deletes a label that
        // is replaced; a text of another axes would be removed from there.
        if (!exists(text) || object(text).type() != ObjectType::Text ||
            object(text).parent() != o.handle()) {
            throw RuntimeError("The " + std::string(info->name) +
                               " of an axes must be a text in that axes; " + handleText(text) +
                               " is not.");
        }
    } else if (info->kind == props::Kind::Axes) {
        const Handle axes = handleOf(c, info->name);
        // removeTree clears currentAxes_ only in the direct parent of the object it removes. An
        // axes of another figure would therefore leave a handle behind here after its deletion.
        if (!exists(axes) || object(axes).type() != ObjectType::Axes ||
            object(axes).parent() != o.handle()) {
            throw RuntimeError("The CurrentAxes of a figure must be an axes in that figure; " +
                               handleText(axes) + " is not.");
        }
    }
    return c;
}

// The value must already have passed checkedValue: the label and axes branches read number(1)
// without testing it again.
void Graphics::store(Object& o, std::string_view name, Value v, bool tellFrontEnd) {
    const props::Info* info = props::lookup(name);
    if (info != nullptr && info->kind == props::Kind::Label) {
        setLabel(o, info->name, v, tellFrontEnd);
        return;
    }
    // The current axes is held as a plain handle in currentAxes_, where create and removeTree
    // update it too, and not among the named properties.
    if (info != nullptr && info->kind == props::Kind::Axes) {
        o.currentAxes_ = v.number(1);
        if (tellFrontEnd) frontEnd_.changed(o, std::string(info->name));
        return;
    }
    // A copy of the name: a front end that sets another property in `changed` may move the
    // stored names.
    const std::string key = o.put(info ? info->name : name, std::move(v));
    if (tellFrontEnd) frontEnd_.changed(o, key);
}

void Graphics::setLabel(Object& axes, std::string_view role, const Value& v, bool tellFrontEnd) {
    const Handle text = v.number(1);
    if (const Value* old = axes.find(role)) {
        // The role may hold an empty value, or the handle of a text that has been deleted since.
        // Setting the same text again must not delete it, hence the comparison with the new
        // handle.
        const Handle former = old->isEmpty() ? 0 : old->number(1);
        // The former label would otherwise stay drawn as a loose text at its old place.
        if (former != 0 && former != text && exists(former)) removeTree(former);
    }
    const std::string key = axes.put(role, Value::scalar(text));
    if (tellFrontEnd) frontEnd_.changed(axes, key);
}

// Works in two halves: everything that can be refused is tested first, then the object is built,
// entered in the map, linked to its parent and announced. A dialogOwner that is present marks the
// new object as a dialog.
Handle Graphics::create(ObjectType type, Handle parent, const PropertyList& props,
                        std::optional<Handle> dialogOwner) {
    for (const auto& [name, value] : props) {
        // A Parent in the list overrides the argument, and the last one wins if there are several.
        // It must be known before the other values are looked at, because the parent test comes
        // first.
        if (props::iequals(name, "Parent")) parent = handleOf(value, "Parent");
    }
    if (!exists(parent) || !allowedParent(type, object(parent).type())) {
        throw RuntimeError(std::string("A ") + typeName(type) + " needs " + parentKind(type) +
                           " as its parent; " + handleText(parent) + " is not one.");
    }
    // Every value is checked before the object exists, so a refused one creates nothing.
    // Labels and the current axes name objects inside this one, which cannot exist yet.
    std::vector<std::pair<std::string, Value>> checkedProps;
    checkedProps.reserve(props.size());
    for (const auto& [name, value] : props) {
        if (props::iequals(name, "Parent")) continue;
        if (name.empty()) throw RuntimeError("A property name must not be empty.");
        const props::Info* info = props::lookup(name);
        // A name the property table does not know is kept with its spelling and value unchanged.
        if (info == nullptr) {
            checkedProps.emplace_back(name, value);
            continue;
        }
        if (info->kind == props::Kind::Label || info->kind == props::Kind::Axes) {
            throw RuntimeError("The " + std::string(info->name) + " of a new " + typeName(type) +
                               " cannot be set when it is created.");
        }
        checkedProps.emplace_back(std::string(info->name), props::checked(*info, type, value));
    }

    // Figures get whole numbers and all other objects a number plus one half, from separate
    // counters, so the two kinds cannot collide: figure 3 and axes 3.5 are different objects.
    const Handle h = type == ObjectType::Figure ? nextFigure_ : nextOther_ + 0.5;
    auto made = std::make_unique<Object>(h, type, parent, nextSerial_);
    made->owner_ = dialogOwner.value_or(0);
    // Kept apart from the owner because a dialog opened when no window is left has owner 0 and is
    // still a dialog.
    made->dialog_ = dialogOwner.has_value();
    for (auto& [name, value] : checkedProps) made->put(name, std::move(value));
    // Moving the unique_ptr into the map hands over ownership but does not move the object, so
    // this reference stays valid.
    Object& o = *made;
    objects_.emplace(h, std::move(made));
    // The counters advance only after the object is in the map, so a failure before this point
    // uses up no number.
    ++nextSerial_;
    if (type == ObjectType::Figure) {
        ++nextFigure_;
        currentFigure_ = h;
    } else {
        ++nextOther_;
    }
    mutableObject(parent).children_.push_back(h);
    // A new axes becomes the current one of its figure at once, which is what lets currentAxes
    // find it after currentAxesOrNew creates it.
    if (type == ObjectType::Axes) mutableObject(parent).currentAxes_ = h;
    // The front end hears of the object last, when its properties, its parent link and the current
    // handles are all in place.
    frontEnd_.created(o);
    return h;
}

Handle Graphics::figure(const PropertyList& props) { return create(ObjectType::Figure, 0, props); }

Handle Graphics::uimenu(Handle parent, const PropertyList& props) {
    return create(ObjectType::Menu, parent, props);
}

Handle Graphics::uicontrol(Handle parent, const PropertyList& props) {
    return create(ObjectType::Control, parent, props);
}

Handle Graphics::axes(Handle parent, const PropertyList& props) {
    return create(ObjectType::Axes, parent, props);
}

Handle Graphics::text(Handle parent, const PropertyList& props) {
    return create(ObjectType::Text, parent, props);
}

// Follows owners upwards until a window has none. If dialog 3 is owned by dialog 2 and that by
// figure 1, the result is 1; if an owner on the way has been closed, it is 0.
Handle Graphics::dialogOwner(Handle window) const {
    while (window != 0 && exists(window) && object(window).type() == ObjectType::Figure &&
           object(window).owner() != 0) {
        window = object(window).owner();
    }
    const bool open = window != 0 && exists(window) && object(window).type() == ObjectType::Figure;
    return open ? window : 0;
}

Handle Graphics::errordlg(std::string_view message) {
    // The object whose callback is running may have been deleted by that callback, and figureOf
    // would then throw; the current figure serves instead.
    const bool inCallbackOf = callbackDepth_ > 0 && exists(callbackObject_);
    return errordlg(message, dialogOwner(inCallbackOf ? figureOf(callbackObject_) : currentFigure_));
}

Handle Graphics::errordlg(std::string_view message, Handle owner) {
    // Roughly 50 characters to a line of the message area; the window grows with the text.
    std::size_t lines = 1;
    std::size_t run = 0;
    for (char c : message) {
        // A newline or the 51st character of a run starts a new line. A message of 120 characters
        // without newlines breaks at characters 51 and 102 and counts as 3 lines.
        if (c == '\n' || ++run > 50) {
            ++lines;
            run = 0;
        }
    }
    // Three lines give a text height of 48 and a window height of 108. The limit of 30 lines caps
    // them at 480 and 540 however long the message is.
    const double textHeight = 16.0 * static_cast<double>(std::min<std::size_t>(lines, 30));
    const double height = 60 + textHeight;
    // Calls create and not figure, because only create takes an owner. The dialog becomes the
    // current figure like any new figure.
    const Handle dialog = create(ObjectType::Figure, 0,
                                 {{"Name", Value::text("Error Dialog")},
                                  {"Tag", Value::text("Msgbox_Error Dialog")},
                                  {"NumberTitle", Value::text("off")},
                                  {"MenuBar", Value::text("none")},
                                  {"ToolBar", Value::text("none")},
                                  {"Position", Value::row({400, 400, 360, height})}},
                                 owner);
    uicontrol(dialog, {{"Style", Value::text("text")},
                       {"String", Value::text(message)},
                       {"Tag", Value::text("MessageBox")},
                       {"HorizontalAlignment", Value::text("left")},
                       {"Position", Value::row({15, 48, 330, textHeight})}});
    // During the button's callback gcf is the dialog itself.
    uicontrol(dialog, {{"String", Value::text("OK")},
                       {"Tag", Value::text("OKButton")},
                       {"Callback", Value::text("close(gcf)")},
                       {"Position", Value::row({145, 12, 70, 26})}});
    return dialog;
}

// --- properties ---------------------------------------------------------------------------------

Value Graphics::get(Handle h, std::string_view name) const {
    const Object& o = object(h);
    // The current figure is held in currentFigure_ and not as a property of the root, so it is
    // answered here. No figure reads as the empty array, not as 0.
    if (o.type() == ObjectType::Root && props::iequals(name, "CurrentFigure")) {
        return currentFigure_ == 0 ? Value::empty() : Value::scalar(currentFigure_);
    }
    return o.value(name);
}

void Graphics::set(Handle h, std::string_view name, const Value& v) {
    Object& o = mutableObject(h);
    if (name.empty()) throw RuntimeError("A property name must not be empty.");
    // checkedValue is evaluated before store is entered, so nothing is written and the front end
    // hears nothing when it throws.
    store(o, name, checkedValue(o, name, v), true);
}

// The properties are set one after another. If the third is refused, the first two stay set,
// unlike in create, where a refusal leaves nothing behind.
void Graphics::set(Handle h, const PropertyList& props) {
    for (const auto& [name, value] : props) set(h, name, value);
}

// Applies the same checks as set. The false passed to store keeps the front end from getting a
// changed notice for this value.
void Graphics::setFromUser(Handle h, std::string_view name, const Value& v) {
    Object& o = mutableObject(h);
    if (name.empty()) throw RuntimeError("A property name must not be empty.");
    store(o, name, checkedValue(o, name, v), false);
}

// --- findobj ------------------------------------------------------------------------------------

bool Graphics::findable(const Object& o) const {
    const Value* v = o.find("HandleVisibility");
    if (v == nullptr) return true;
    const std::string mode = v->text();
    return mode == "on" || (mode == "callback" && inCallback());
}

// Returns the objects at or below the starts that meet all conditions, each once and in order of
// creation. An empty list of conditions matches every object visited.
std::vector<Handle> Graphics::findobj(const std::vector<Handle>& starts,
                                      const PropertyList& conditions) const {
    PropertyList wanted;
    wanted.reserve(conditions.size());
    for (const auto& [name, value] : conditions) {
        wanted.emplace_back(name, normalisedCondition(name, value));
    }
    const auto matches = [&](const Object& o) {
        for (const auto& [name, value] : wanted) {
            // A stored value is compared in place. Only when there is none does lookupValue get
            // asked, and an object for which it gives nothing does not match.
            if (const Value* stored = o.find(name)) {
                if (!valuesMatch(*stored, value)) return false;
                continue;
            }
            const auto v = o.lookupValue(name);
            if (!v || !valuesMatch(*v, value)) return false;
        }
        return true;
    };

    std::vector<const Object*> found;
    std::vector<const Object*> pending;
    for (Handle start : starts) {
        const Object& first = object(start);
        // A start is tested without regard to its visibility: a hidden object named by its handle
        // can still be found.
        if (matches(first)) found.push_back(&first);
        pending.clear();
        // Pushed in reverse so that the first child is on top of the stack and is visited first.
        for (auto it = first.children().rbegin(); it != first.children().rend(); ++it) {
            pending.push_back(&object(*it));
        }
        while (!pending.empty()) {
            const Object* o = pending.back();
            pending.pop_back();
            // Skipping here also skips everything below, because the children are never pushed: a
            // visible control in a hidden figure is not found from the root.
            if (!findable(*o)) continue;
            if (matches(*o)) found.push_back(o);
            for (auto it = o->children().rbegin(); it != o->children().rend(); ++it) {
                pending.push_back(&object(*it));
            }
        }
    }
    // Serials give the order of creation across all types. Handles could not, since figures and
    // other objects count separately: figure 2 may be younger than axes 7.5.
    std::sort(found.begin(), found.end(),
              [](const Object* a, const Object* b) { return a->serial() < b->serial(); });
    // Overlapping starts, such as a figure and an axes in it, find the same object twice. Sorting
    // has put the duplicates side by side, as unique requires.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<Handle> out;
    out.reserve(found.size());
    for (const Object* o : found) out.push_back(o->handle());
    return out;
}

std::vector<Handle> Graphics::findobj(Handle start, std::string_view name,
                                      const Value& value) const {
    return findobj(std::vector<Handle>{start}, PropertyList{{std::string(name), value}});
}

// --- figures ------------------------------------------------------------------------------------

void Graphics::setCurrentFigure(Handle figure) {
    // exists comes first because object would throw its own message for an unknown handle.
    if (!exists(figure) || object(figure).type() != ObjectType::Figure) {
        throw RuntimeError(handleText(figure) + " is not an open figure.");
    }
    currentFigure_ = figure;
}

void Graphics::removeTree(Handle h) {
    // Children first: a front end deletes a parent widget together with its children.
    std::vector<Handle> order;
    // Each handle is pushed twice: the first visit pushes its children above it, the second
    // records it. Figure 1 with children a and b, where a holds c, gives the order c, a, b, 1.
    std::vector<std::pair<Handle, bool>> stack{{h, false}};
    while (!stack.empty()) {
        auto [x, expanded] = stack.back();
        stack.pop_back();
        if (expanded) {
            order.push_back(x);
            continue;
        }
        stack.emplace_back(x, true);
        const auto& kids = object(x).children();
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, false);
    }
    // All objects of the tree are still in the map during these notices, so the front end can look
    // at an object and its parents while it handles one.
    for (Handle x : order) frontEnd_.deleted(object(x));

    // The parent is unlinked before the erase, while object(h) can still tell which parent that
    // is.
    Object& parent = mutableObject(object(h).parent());
    auto& siblings = parent.children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), h), siblings.end());
    if (parent.currentAxes_ == h) parent.currentAxes_ = 0;
    for (Handle x : order) objects_.erase(x);

    // With no figure open the handle is 0, which always exists as the root, so it stays. Otherwise
    // the most recently created open figure takes over.
    if (!exists(currentFigure_)) {
        const auto& open = object(0).children();
        currentFigure_ = open.empty() ? 0 : open.back();
    }
}

void Graphics::close(Handle figure) {
    if (!exists(figure) || object(figure).type() != ObjectType::Figure) {
        throw RuntimeError("close: " + handleText(figure) + " is not an open figure.");
    }
    removeTree(figure);
}

// Unlike close, this returns quietly when the figure is already gone.
void Graphics::closeFromUser(Handle figure) {
    if (!exists(figure) || object(figure).type() != ObjectType::Figure) return;
    // The mark outlives the figure, so reportCallbackFailure can still ask about it. create only
    // counts figure handles upwards, so an old mark does not fall on a newer figure.
    closedByUser_.insert(figure);
    removeTree(figure);
}

bool Graphics::closedByUser(Handle figure) const { return closedByUser_.contains(figure); }

void Graphics::drawnow() { frontEnd_.processEvents(); }

// Runs the work on a second thread while the front end waits on this one. The work must not rely
// on running in the caller's thread.
void Graphics::whilePainting(const std::function<void()>& work) {
    // A packaged_task catches what the work throws and keeps it in the future; an exception
    // leaving a bare thread function would end the program.
    std::packaged_task<void()> task(work);
    const std::shared_future<void> done = task.get_future().share();
    std::thread worker(std::move(task));
    try {
        frontEnd_.waitPainting(done);
    } catch (...) {
        // The front end failed while it waited: the work still ends before anything it reads
        // may go.
        done.wait();
        // Destroying a thread that has not been joined calls std::terminate, so this path joins
        // too. The front end's exception is the one passed on.
        worker.join();
        throw;
    }
    worker.join();
    // Rethrows in the caller's thread whatever the work threw, after the thread has ended.
    done.get();
}

// --- callbacks ----------------------------------------------------------------------------------

void Graphics::reportCallbackFailure(const RuntimeError& error, Handle window) {
    writeErrorReport(out_, error);
    // Nobody is left to read a dialog about a window the user has closed, and one would keep
    // the program waiting for it.
    if (closedByUser(window)) return;
    // The callback may itself have closed the window, which gives owner 0. The dialog then goes to
    // the window behind the current figure, if there is one.
    const Handle owner = dialogOwner(window);
    errordlg(error.what(), owner != 0 ? owner : dialogOwner(currentFigure_));
}

// Does not throw for a failing command: the failure is kept, the callback state is restored, and
// only then is it reported. An object that is gone or has no such callback is passed over
// silently.
void Graphics::dispatchCallback(Handle h, std::string_view property) {
    if (!exists(h)) return;
    const Object& o = object(h);
    const Value* callback = o.find(property);
    if (callback == nullptr || callback->isEmpty()) return;

    std::optional<RuntimeError> failure;
    // Taken now: the callback may close the window.
    const Handle window = figureOf(h);
    {
        CallbackScope scope(callbackObject_, currentFigure_, callbackDepth_, h, window);
        try {
            // Tested inside the try, so a callback property that is not a one-row text is reported
            // like any other callback failure.
            if (!callback->isChar() || callback->rows() != 1) {
                throw RuntimeError("The " + std::string(property) +
                                   " of an object must be a text command.");
            }
            // A copy: the callback may delete the object that holds the text.
            const std::string command = callback->text();
            if (!runner_) throw RuntimeError("No evaluator is attached to run callbacks.");
            runner_(command);
        } catch (const RuntimeError& e) {
            failure = e;
        } catch (const std::bad_alloc&) {
            failure = RuntimeError("Out of memory. The callback needs more memory than this "
                                   "machine has.");
        } catch (const std::exception& e) {
            failure = RuntimeError(e.what());
        }
    }
    // A figure closed by the callback cannot stay current.
    if (!exists(currentFigure_) || object(currentFigure_).type() != ObjectType::Figure) {
        const auto& open = object(0).children();
        currentFigure_ = open.empty() ? 0 : open.back();
    }
    // Done after the scope has ended; inside it, the destructor would undo the error dialog's
    // becoming the current figure.
    if (failure) reportCallbackFailure(*failure, window);
}

// --- plotting -----------------------------------------------------------------------------------

void Graphics::setCurrentAxes(Handle axes) {
    if (!exists(axes) || object(axes).type() != ObjectType::Axes) {
        throw RuntimeError(handleText(axes) + " is not an axes.");
    }
    const Handle fig = figureOf(axes);
    mutableObject(fig).currentAxes_ = axes;
    currentFigure_ = fig;
}

Handle Graphics::currentAxes() const {
    // Handle 0 is the root and passes exists, so the type is tested too before currentAxes_ is
    // read.
    if (!exists(currentFigure_) || object(currentFigure_).type() != ObjectType::Figure) return 0;
    return object(currentFigure_).currentAxes_;
}

// A figure is created only when none is current; an open figure without axes gets its axes added.
Handle Graphics::currentAxesOrNew() {
    if (const Handle a = currentAxes(); a != 0) return a;
    const Handle fig = currentFigure_ != 0 ? currentFigure_ : figure({});
    return axes(fig, {});
}

// Deletes the children of the axes except the texts that serve as its labels. Those are children
// like any other and have to be picked out by the handles stored under the four roles.
void Graphics::removeDrawings(Object& axes) {
    std::vector<Handle> labels;
    for (std::string_view role : {"XLabel", "YLabel", "ZLabel", "Title"}) {
        if (const Value* v = axes.find(role); v != nullptr && !v->isEmpty()) {
            labels.push_back(v->number(1));
        }
    }
    const std::vector<Handle> kids = axes.children();  // a copy: each removal changes the list
    for (Handle k : kids) {
        if (std::find(labels.begin(), labels.end(), k) == labels.end()) removeTree(k);
    }
}

void Graphics::cla(Handle axes) {
    if (!exists(axes) || object(axes).type() != ObjectType::Axes) {
        throw RuntimeError("cla: " + handleText(axes) + " is not an axes.");
    }
    removeDrawings(mutableObject(axes));
}

// The steps have an order: old drawings go, label texts are blanked, the new object is created and
// the view is set. The label texts themselves survive with their handles, so a later title call
// reuses the same object.
Handle Graphics::draw(ObjectType type, Handle axes, const PropertyList& props) {
    removeDrawings(mutableObject(axes));
    // A new plot replaces the old one whole: its title and labels go with it, so that a curve
    // drawn where a surface was does not inherit the surface's axis labels. Callers label the
    // new plot after drawing it.
    for (const char* role : {"Title", "XLabel", "YLabel", "ZLabel"}) {
        const Value* label = object(axes).find(role);
        // A role can still hold the handle of a text that has been deleted, and set would throw
        // for it.
        if (label == nullptr || label->isEmpty() || !exists(label->number(1))) continue;
        set(label->number(1), "String", Value::text(""));
    }
    const Handle h = create(type, axes, props);
    // Surfaces are seen from above at an angle, curves straight on.
    set(axes, "View",
        type == ObjectType::Surface ? Value::row({-37.5, 30}) : Value::row({0, 90}));
    return h;
}

// For Z with 3 rows and 4 columns, x needs 4 elements and y needs 3, as a row or a column; either
// may instead be a full 3 by 4 matrix.
bool meshFits(const Value& x, const Value& y, const Value& z) {
    if (!z.isDouble() || z.isEmpty()) return false;
    const std::size_t m = z.rows();
    const std::size_t n = z.cols();
    const auto fits = [](const Value& v, std::size_t length, std::size_t rows, std::size_t cols) {
        if (!v.isDouble()) return false;
        const bool vector = v.rows() == 1 || v.cols() == 1;
        return (vector && v.numel() == length) || (v.rows() == rows && v.cols() == cols);
    };
    return fits(x, n, m, n) && fits(y, m, m, n);
}

// A row and a column of equal length fit together, since only the element counts are compared. Two
// empty arrays fit as well.
bool plotFits(const Value& x, const Value& y) {
    const auto isVector = [](const Value& v) {
        return v.isDouble() && (v.rows() <= 1 || v.cols() <= 1);
    };
    return isVector(x) && isVector(y) && x.numel() == y.numel();
}

Handle Graphics::mesh(const Value& x, const Value& y, const Value& z) {
    // meshFits refuses such a Z too, but the message below would then speak of the sizes of x and
    // y instead of Z.
    if (!z.isDouble() || z.isEmpty()) {
        throw RuntimeError("mesh: Z must be a non-empty numeric matrix, not a " +
                           describeShape(z) + " array.");
    }
    if (!meshFits(x, y, z)) {
        throw RuntimeError("mesh: Z is " + describeShape(z) + ", so x needs " +
                           std::to_string(z.cols()) + " elements and y " +
                           std::to_string(z.rows()) + " (or both the size of Z); x is " +
                           describeShape(x) + " and y is " + describeShape(y) + ".");
    }
    // The axes is asked for only after all checks, so a refused call opens no figure. CData
    // repeats Z, which makes the flat edge colours follow the height.
    return draw(ObjectType::Surface, currentAxesOrNew(),
                {{"XData", x},
                 {"YData", y},
                 {"ZData", z},
                 {"CData", z},
                 {"FaceColor", Value::row({1, 1, 1})},
                 {"EdgeColor", Value::text("flat")}});
}

Handle Graphics::plot(const Value& x, const Value& y) {
    if (!plotFits(x, y)) {
        throw RuntimeError("plot: x and y must be vectors of the same length; x is " +
                           describeShape(x) + " and y is " + describeShape(y) + ".");
    }
    const Handle axes = currentAxesOrNew();
    const Value order = get(axes, "ColorOrder");
    // Takes the first row of ColorOrder as red, green and blue. draw removes earlier curves, so
    // there is no second curve in the axes that would need the next row.
    const Value color = Value::row({order.number(1, 1), order.number(1, 2), order.number(1, 3)});
    // Columns are turned into rows, so that XData and YData are stored in the same shape whatever
    // mix the caller passed.
    const auto asRow = [](const Value& v) {
        if (v.rows() == 1) return v;
        const auto n = v.numbers();
        return Value::row(std::vector<double>(n.begin(), n.end()));
    };
    return draw(ObjectType::Line, axes,
                {{"XData", asRow(x)}, {"YData", asRow(y)}, {"Color", color}});
}

// Returns the label of the axes for this role and creates it on first use, so repeated calls give
// the same handle.
Handle Graphics::label(Handle axes, std::string_view role) {
    const Object& a = object(axes);
    if (const Value* v = a.find(role); v != nullptr && !v->isEmpty()) return v->number(1);
    // Hidden, so that findobj does not return the label when it searches the axes or anything
    // above it.
    PropertyList props{{"HandleVisibility", Value::text("off")}};
    if (role == "Title") {
        props.emplace_back("Units", Value::text("normalized"));
        // In normalized units the axes run from 0 to 1, so this is the middle of the width and
        // just above the top edge.
        props.emplace_back("Position", Value::row({0.5, 1.01, 0}));
        props.emplace_back("HorizontalAlignment", Value::text("center"));
        props.emplace_back("VerticalAlignment", Value::text("bottom"));
    } else if (role == "XLabel") {
        props.emplace_back("HorizontalAlignment", Value::text("center"));
        props.emplace_back("VerticalAlignment", Value::text("cap"));
    } else {
        // Every role other than the title and the x label gets this layout, turned by 90 degrees
        // to run along the axis.
        props.emplace_back("HorizontalAlignment", Value::text("center"));
        props.emplace_back("VerticalAlignment", Value::text("bottom"));
        props.emplace_back("Rotation", Value::scalar(90));
    }
    // The text must exist inside the axes before it is set as the label, because checkedValue
    // refuses any other handle.
    const Handle t = text(axes, props);
    set(axes, role, Value::scalar(t));
    return t;
}

// The text is set before the properties, so a String among the properties replaces it. With no
// axes at hand the call creates one, and a figure too if needed.
Handle Graphics::labelText(std::string_view role, const Value& text, const PropertyList& props) {
    const Handle t = label(currentAxesOrNew(), role);
    set(t, "String", text);
    set(t, props);
    return t;
}

Handle Graphics::title(const Value& text, const PropertyList& props) {
    return labelText("Title", text, props);
}

Handle Graphics::xlabel(const Value& text, const PropertyList& props) {
    return labelText("XLabel", text, props);
}

Handle Graphics::ylabel(const Value& text, const PropertyList& props) {
    return labelText("YLabel", text, props);
}

}  // namespace qm::graphics

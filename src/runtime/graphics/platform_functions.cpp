/*
 * Makes the graphics model callable from the interpreted language: each function body takes a list
 * of argument values, sorts it into handles, data and name-value pairs, calls the Graphics object
 * and packs the result as outputs. The helpers at the top do the sorting and raise errors that
 * begin with the calling function's name. No state is kept here; the bodies hold the Graphics
 * object by reference, so it must outlive the table and the entries they are stored in. One group
 * of functions is added to a table directly, the other is handed back as a list for the caller to
 * place.
 */
#include "runtime/graphics/platform_functions.h"

#include <string>
#include <utility>

namespace qm::graphics {

namespace {

// Zero rows are allowed, so an empty character array counts as a text; callers that need content
// check isEmpty as well.
bool isText(const Value& v) { return v.isChar() && v.rows() <= 1; }

// Checks only that the values are numbers. Whether the handles exist is left to the Graphics
// calls, and an empty numeric array gives an empty list, which each caller must handle.
std::vector<Handle> handlesOf(const Value& v, std::string_view function) {
    if (!v.isDouble()) {
        throw RuntimeError(std::string(function) + ": handles must be numbers, not a " +
                           describeShape(v) + " array.");
    }
    const auto n = v.numbers();
    return {n.begin(), n.end()};
}

Handle oneHandle(const Value& v, std::string_view function) {
    if (!v.isDouble() || v.numel() != 1) {
        throw RuntimeError(std::string(function) + ": one handle expected, not a " +
                           describeShape(v) + " array.");
    }
    return v.number(1);
}

std::string propertyName(const Value& v, std::string_view function) {
    if (!isText(v) || v.isEmpty()) {
        throw RuntimeError(std::string(function) + ": property names must be texts, not a " +
                           describeShape(v) + " array.");
    }
    return v.text();
}

// Name-value pairs from args[from] on.
PropertyList pairsFrom(const std::vector<Value>& args, std::size_t from,
                       std::string_view function) {
    // The first test must come before the subtraction: the sizes are unsigned, so with from = 1
    // and no arguments the difference would wrap to a huge count instead of going negative.
    if (from > args.size() || (args.size() - from) % 2 != 0) {
        throw RuntimeError(std::string(function) +
                           ": properties come in name-value pairs; a value is missing.");
    }
    PropertyList props;
    props.reserve((args.size() - from) / 2);
    for (std::size_t k = from; k < args.size(); k += 2) {
        // Only names are checked here; values pass through as given. Names stay as the user
        // spelled them, and repeated names stay in the list in their order.
        props.emplace_back(propertyName(args[k], function), args[k + 1]);
    }
    return props;
}

bool namesParent(const PropertyList& props) {
    for (const auto& [name, value] : props) {
        // "Parent" has six letters, so the length test spares the table lookup for names of other
        // lengths.
        if (name.size() == 6 && canonicalPropertyName(name) == "Parent") return true;
    }
    return false;
}

// The arguments before the first text, and the text and everything after it.
std::pair<std::vector<Value>, std::vector<Value>> splitAtFirstText(
    const std::vector<Value>& args) {
    // Any character array ends the data part, whatever it was meant as. For plot(x, y, 'Color',
    // 'r') k stops at 2, giving {x, y} and {'Color', 'r'}; without a text the second list is
    // empty.
    std::size_t k = 0;
    while (k < args.size() && !args[k].isChar()) ++k;
    return {std::vector<Value>(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(k)),
            std::vector<Value>(args.begin() + static_cast<std::ptrdiff_t>(k), args.end())};
}

Value handleValue(Handle h) { return Value::scalar(h); }

Value handleColumn(const std::vector<Handle>& hs) {
    return hs.empty() ? Value::empty() : Value::column(hs);
}

// The figure that uimenu, uicontrol and axes use when no Parent is given: the current one,
// made when there is none.
Handle figureForChild(Graphics& g) { return g.gcf() != 0 ? g.gcf() : g.figure({}); }

// 1, 2, ..., n as a row: the default x of plot and mesh.
Value indexRow(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<double>(k + 1);
    return Value::row(std::move(v));
}

FunctionEntry entry(std::string name, int inputs, int outputs, Body body) {
    FunctionEntry e;
    e.name = std::move(name);
    e.declaredInputs = inputs;
    e.declaredOutputs = outputs;
    e.reach = Reach::Command;
    e.body = std::move(body);
    return e;
}

Outputs one(Value v) {
    Outputs out;
    out.push_back(std::move(v));
    return out;
}

// A handle output only when one is asked for, as the plotting functions give it.
Outputs handleIfAsked(Handle h, int nargout) {
    // With no output requested the list stays empty, so a bare mesh(Z) statement yields no value.
    return nargout >= 1 ? one(handleValue(h)) : Outputs{};
}

Outputs setFunction(Graphics& g, const std::vector<Value>& args) {
    if (args.size() < 3) {
        throw RuntimeError("set: a handle and at least one property name-value pair expected.");
    }
    const std::vector<Handle> targets = handlesOf(args[0], "set");
    // The pairs are read once, before any object changes, so a missing value or a bad name type
    // changes nothing. An error from g.set itself, however, leaves the earlier targets already
    // changed.
    const PropertyList props = pairsFrom(args, 1, "set");
    for (Handle h : targets) g.set(h, props);
    return {};
}

Outputs getFunction(Graphics& g, const std::vector<Value>& args) {
    if (args.size() != 2) throw RuntimeError("get: a handle and a property name expected.");
    const std::vector<Handle> targets = handlesOf(args[0], "get");
    const std::string name = propertyName(args[1], "get");
    if (targets.empty()) return one(Value::empty());
    // A single handle gives the bare value rather than a 1-by-1 cell.
    if (targets.size() == 1) return one(g.get(targets[0], name));
    // Several objects: one value each, in a column, as the platform gives them.
    Value values = Value::cell(targets.size(), 1);
    // Cell positions count from 1 while targets counts from 0. One failing get ends the whole
    // call.
    for (std::size_t k = 0; k < targets.size(); ++k) values.setCell(k + 1, g.get(targets[k], name));
    return one(std::move(values));
}

Outputs findobjFunction(const Graphics& g, const std::vector<Value>& args) {
    // Without a leading handle argument the search starts at the root, handle 0, and so covers
    // every window.
    std::vector<Handle> starts{0};
    std::size_t from = 0;
    if (!args.empty() && args[0].isDouble()) {
        starts = handlesOf(args[0], "findobj");
        from = 1;
    }
    const PropertyList conditions = pairsFrom(args, from, "findobj");
    for (const auto& [name, value] : conditions) {
        // front() needs a non-empty name, which propertyName guarantees by refusing empty texts.
        if (name.front() == '-') {
            throw RuntimeError("findobj: the option " + name + " is not supported.");
        }
    }
    // An explicit empty handle array means nothing to search; it must not fall back to the root.
    if (starts.empty()) return one(Value::empty());
    return one(handleColumn(g.findobj(starts, conditions)));
}

Outputs figureFunction(Graphics& g, const std::vector<Value>& args) {
    if (!args.empty() && args[0].isDouble()) {
        const Handle h = oneHandle(args[0], "figure");
        // The leading handle selects a figure and creates none. With figure(h) alone the pair list
        // is empty, so the set that follows changes no property.
        g.setCurrentFigure(h);
        g.set(h, pairsFrom(args, 1, "figure"));
        return one(handleValue(h));
    }
    return one(handleValue(g.figure(pairsFrom(args, 0, "figure"))));
}

// uimenu, uicontrol: an optional parent handle first, then pairs (which may name the Parent).
template <typename Make>
Outputs childFunction(Graphics& g, const std::vector<Value>& args, std::string_view function,
                      Make make) {
    std::size_t from = 0;
    Handle parent = 0;
    if (!args.empty() && args[0].isDouble()) {
        parent = oneHandle(args[0], function);
        from = 1;
    }
    // The pairs are read before figureForChild may open a window, so a malformed list leaves no
    // stray figure behind.
    const PropertyList props = pairsFrom(args, from, function);
    // When the pairs name a Parent, the handle stays 0 as a placeholder that the Parent pair
    // replaces; asking for the current figure here could open a window nobody needs.
    if (from == 0 && !namesParent(props)) parent = figureForChild(g);
    return one(handleValue(make(parent, props)));
}

Outputs axesFunction(Graphics& g, const std::vector<Value>& args) {
    // Only a lone number selects existing axes. A number followed by pairs goes on to pairsFrom,
    // which refuses it as a property name.
    if (args.size() == 1 && args[0].isDouble()) {
        const Handle h = oneHandle(args[0], "axes");
        g.setCurrentAxes(h);
        return one(handleValue(h));
    }
    const PropertyList props = pairsFrom(args, 0, "axes");
    // As in childFunction, 0 stands in for the parent when the pairs name one, and a figure is
    // made only when it is needed.
    const Handle parent = namesParent(props) ? 0 : figureForChild(g);
    return one(handleValue(g.axes(parent, props)));
}

Outputs textFunction(Graphics& g, const std::vector<Value>& args) {
    auto [place, rest] = splitAtFirstText(args);
    PropertyList props;
    if (place.size() == 2 || place.size() == 3) {
        // text(x, y, [z,] string, pairs...)
        if (rest.empty()) throw RuntimeError("text: the text to show is missing.");
        // The coordinates become one Position row of two or three numbers. text(1, 2, 'hi',
        // 'Color', 'r') thus gives Position [1 2], String 'hi' and then the Color pair.
        std::vector<double> position;
        for (const Value& v : place) position.push_back(v.scalarValue("A text coordinate"));
        props.emplace_back("Position", Value::row(std::move(position)));
        props.emplace_back("String", rest[0]);
        // rest[0] is the text itself, so the pairs start at index 1.
        const PropertyList more = pairsFrom(rest, 1, "text");
        props.insert(props.end(), more.begin(), more.end());
    } else if (place.empty()) {
        props = pairsFrom(rest, 0, "text");
    } else {
        throw RuntimeError("text: expected text(x, y, string, ...) or name-value pairs.");
    }
    // New axes, and a figure for them, may be made here, which is why all arguments are read
    // first.
    const Handle parent = namesParent(props) ? 0 : g.currentAxesOrNew();
    return one(handleValue(g.text(parent, props)));
}

Outputs closeFunction(Graphics& g, const std::vector<Value>& args) {
    if (args.empty()) {
        // Uses the model's own gcf, which gives 0 when no window is open, so close without
        // arguments never opens a figure just to close it.
        if (g.gcf() != 0) g.close(g.gcf());
        return {};
    }
    if (args.size() != 1) throw RuntimeError("close: one figure handle or 'all' expected.");
    std::vector<Handle> targets;
    if (isText(args[0])) {
        if (args[0].text() != "all") {
            throw RuntimeError("close: '" + args[0].text() + "' is neither a handle nor 'all'.");
        }
        targets = g.figures();
    } else {
        targets = handlesOf(args[0], "close");
        // All are checked before any closes, so a bad handle closes nothing.
        for (Handle h : targets) {
            // This pass relies on g.close throwing for such a handle; if it returned, the loop
            // would go on to the closing pass.
            if (!g.exists(h) || g.object(h).type() != ObjectType::Figure) g.close(h);
        }
    }
    for (Handle h : targets) {
        // A handle can be gone by its turn: for close([1 1]) the second 1 no longer exists and is
        // skipped instead of raising an error.
        if (g.exists(h)) g.close(h);
    }
    return {};
}

std::string messageText(const Value& v) {
    if (isText(v)) return v.text();
    if (v.isCell()) {
        std::string joined;
        for (const Value& line : v.cells()) {
            if (!joined.empty()) joined += '\n';
            // A cell element that is no text counts as an empty line: {'a', 5, 'b'} gives "a", an
            // empty line and "b".
            joined += isText(line) ? line.text() : std::string();
        }
        return joined;
    }
    // Reached by empty values that are neither text nor cell, such as [], which give an empty
    // message.
    if (v.isEmpty()) return {};
    throw RuntimeError("errordlg: the message must be a text, not a " + describeShape(v) +
                       " array.");
}

Outputs errordlgFunction(Graphics& g, const std::vector<Value>& args) {
    const Handle h = g.errordlg(args.empty() ? std::string() : messageText(args[0]));
    // The dialog already has its default Name, so the second argument replaces it afterwards.
    // Further arguments are ignored.
    if (args.size() >= 2) g.set(h, "Name", args[1]);
    return one(handleValue(h));
}

Outputs plotFunction(Graphics& g, const std::vector<Value>& args) {
    auto [data, rest] = splitAtFirstText(args);
    Handle h = 0;
    if (data.size() == 1) {
        // The element count sets x, so a row and a column plot alike: for [4 7 9] x is [1 2 3].
        h = g.plot(indexRow(data[0].numel()), data[0]);
    } else if (data.size() == 2) {
        h = g.plot(data[0], data[1]);
    } else {
        throw RuntimeError("plot: expected plot(y) or plot(x, y) with name-value pairs after.");
    }
    // The pairs apply to the finished curve, since its handle is needed first; with no pairs the
    // list is empty and nothing is set.
    g.set(h, pairsFrom(rest, 0, "plot"));
    return one(handleValue(h));
}

Outputs claFunction(Graphics& g, const std::vector<Value>& args, int nargout) {
    if (args.size() > 1) throw RuntimeError("cla: at most one axes handle expected.");
    // Without an argument this may create axes, and a figure with them, so there is always a
    // handle to clear and return.
    const Handle axes = args.empty() ? g.currentAxesOrNew() : oneHandle(args[0], "cla");
    g.cla(axes);
    return handleIfAsked(axes, nargout);
}

Outputs meshFunction(Graphics& g, const std::vector<Value>& args, int nargout) {
    auto [data, rest] = splitAtFirstText(args);
    Handle h = 0;
    if (data.size() == 3) {
        h = g.mesh(data[0], data[1], data[2]);
    } else if (data.size() == 1) {
        const Value& z = data[0];
        // x counts columns and y counts rows: a 2-by-3 Z gets x = [1 2 3] and y = [1 2]. Swapping
        // them would fail the size rule of mesh for any Z that is not square.
        h = g.mesh(indexRow(z.cols()), indexRow(z.rows()), z);
    } else {
        throw RuntimeError("mesh: expected mesh(Z) or mesh(x, y, Z) with name-value pairs after.");
    }
    g.set(h, pairsFrom(rest, 0, "mesh"));
    return handleIfAsked(h, nargout);
}

// Builds the shared body of title, xlabel and ylabel; label is the Graphics call that differs. The
// body outlives this call and keeps function as a view, so the name must have static storage, as
// the string literals passed below do.
template <typename Label>
Body labelBody(std::string_view function, Label label) {
    return [function, label](const Args& a, int nargout) {
        const std::vector<Value>& args = a.all();
        // This must stay ahead of pairsFrom, which would answer an empty argument list with its
        // error about a missing value.
        const Value& text = a[0];  // raises the undefined-input error when missing
        return handleIfAsked(label(text, pairsFrom(args, 1, function)), nargout);
    };
}

Outputs parseparamsFunction(const Args& a) {
    const Value& list = a[0];
    if (!list.isCell()) {
        throw RuntimeError("parseparams: a cell of arguments expected, not a " +
                           describeShape(list) + " array.");
    }
    // Copied into a vector because splitAtFirstText takes one. The list {1, 2, 'Color', 'r'} gives
    // {1, 2} and {'Color', 'r'}; the second part is not checked for complete pairs.
    const std::vector<Value> args(list.cells().begin(), list.cells().end());
    auto [regular, pairs] = splitAtFirstText(args);
    Outputs out;
    out.push_back(Value::cellRow(std::move(regular)));
    out.push_back(Value::cellRow(std::move(pairs)));
    return out;
}

}  // namespace

void registerPlatformFunctions(FunctionTable& platform, Graphics& g) {
    // Wraps bodies that have no use for the requested output count, which the inner lambda drops.
    // Functions that depend on it are built in plottingEntries instead.
    const auto add = [&](std::string name, int outputs,
                         std::function<Outputs(const std::vector<Value>&)> body) {
        platform.add(entry(std::move(name), -1, outputs,
                           [body = std::move(body)](const Args& a, int) { return body(a.all()); }));
    };
    add("set", 0, [&g](const auto& args) { return setFunction(g, args); });
    add("get", 1, [&g](const auto& args) { return getFunction(g, args); });
    add("findobj", 1, [&g](const auto& args) { return findobjFunction(g, args); });
    add("figure", 1, [&g](const auto& args) { return figureFunction(g, args); });
    add("uimenu", 1, [&g](const auto& args) {
        return childFunction(g, args, "uimenu",
                             [&g](Handle p, const PropertyList& l) { return g.uimenu(p, l); });
    });
    add("uicontrol", 1, [&g](const auto& args) {
        return childFunction(g, args, "uicontrol",
                             [&g](Handle p, const PropertyList& l) { return g.uicontrol(p, l); });
    });
    add("axes", 1, [&g](const auto& args) { return axesFunction(g, args); });
    add("text", 1, [&g](const auto& args) { return textFunction(g, args); });
    // Unlike Graphics::gcf, which only reports, the language's gcf opens a figure when there is
    // none.
    add("gcf", 1, [&g](const auto&) { return one(handleValue(figureForChild(g))); });
    add("gcbo", 1, [&g](const auto&) {
        // The model's 0 for "no callback runs" must become an empty value, since 0 is also the
        // root's handle.
        return one(g.gcbo() == 0 ? Value::empty() : handleValue(g.gcbo()));
    });
    add("close", 0, [&g](const auto& args) { return closeFunction(g, args); });
    add("errordlg", 1, [&g](const auto& args) { return errordlgFunction(g, args); });
    add("drawnow", 0, [&g](const auto&) {
        g.drawnow();
        return Outputs{};
    });
    add("plot", 1, [&g](const auto& args) { return plotFunction(g, args); });
}

// Only builds the entries; they take effect once the caller puts them into a table. cla, mesh and
// the label functions receive nargout here, so they can leave out the handle.
std::vector<FunctionEntry> plottingEntries(Graphics& g) {
    std::vector<FunctionEntry> entries;
    entries.push_back(entry("cla", -1, 1, [&g](const Args& a, int nargout) {
        return claFunction(g, a.all(), nargout);
    }));
    entries.push_back(entry("mesh", -1, 1, [&g](const Args& a, int nargout) {
        return meshFunction(g, a.all(), nargout);
    }));
    entries.push_back(entry("title", -2, 1, labelBody("title", [&g](const Value& t,
                                                                     const PropertyList& p) {
                                return g.title(t, p);
                            })));
    entries.push_back(entry("xlabel", -2, 1, labelBody("xlabel", [&g](const Value& t,
                                                                       const PropertyList& p) {
                                return g.xlabel(t, p);
                            })));
    entries.push_back(entry("ylabel", -2, 1, labelBody("ylabel", [&g](const Value& t,
                                                                       const PropertyList& p) {
                                return g.ylabel(t, p);
                            })));
    // Works on its argument alone, so it captures no Graphics object, and it returns both of its
    // outputs whatever number is asked for.
    entries.push_back(entry("parseparams", 1, 2,
                            [](const Args& a, int) { return parseparamsFunction(a); }));
    return entries;
}

}  // namespace qm::graphics

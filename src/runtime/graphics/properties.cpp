/*
 * Keeps one table of graphics properties, each with a kind of value, a mask of the object types
 * that have it and, for choices, a word list. A caller finds an entry by name with lookup(), tests
 * it against an object type with appliesTo(), and passes it to defaultValue() for a starting value
 * or to checked() for a value being set. checked() either returns the value in normal form or
 * throws a RuntimeError that names the property and what it expects. The table is built on first
 * use and constant afterwards, so no other state is shared between calls.
 */
#include "runtime/graphics/properties.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

namespace qm::graphics::props {

namespace {

// One bit per object type, so a set of types fits in one unsigned and membership is a single AND.
constexpr unsigned bit(ObjectType t) { return 1u << static_cast<unsigned>(t); }

constexpr unsigned kRoot = bit(ObjectType::Root);
constexpr unsigned kFigure = bit(ObjectType::Figure);
constexpr unsigned kMenu = bit(ObjectType::Menu);
constexpr unsigned kControl = bit(ObjectType::Control);
constexpr unsigned kAxes = bit(ObjectType::Axes);
constexpr unsigned kText = bit(ObjectType::Text);
constexpr unsigned kLine = bit(ObjectType::Line);
constexpr unsigned kSurface = bit(ObjectType::Surface);
// The low eight bits. A type whose enumerator is 8 or higher would fall outside this mask and have
// none of the common properties.
constexpr unsigned kAll = 0xFF;
constexpr unsigned kDrawing = kLine | kSurface;
constexpr unsigned kFont = kControl | kAxes | kText;

// Each word list ends with an empty string, because Info carries no length and checked() walks the
// list until it meets one. Without it the walk would run past the array. The first word is also
// the default that defaultValue() gives, unless it names another for that property, so reordering
// a list can change defaults.
constexpr std::string_view kOnOff[] = {"on", "off", ""};
constexpr std::string_view kVisibility[] = {"on", "callback", "off", ""};
constexpr std::string_view kUnits[] = {"pixels", "normalized", "inches", "centimeters",
                                       "points", "characters", "data", ""};
// Points lead here, unlike in kUnits, because the first word becomes the default for FontUnits.
constexpr std::string_view kFontUnits[] = {"points", "normalized", "inches", "centimeters",
                                           "pixels", ""};
constexpr std::string_view kPaperUnits[] = {"inches", "centimeters", "normalized", "points", ""};
constexpr std::string_view kFontWeight[] = {"normal", "bold", "light", "demi", ""};
constexpr std::string_view kStyles[] = {"pushbutton", "frame",       "text",        "edit",
                                        "popupmenu",  "listbox",     "radiobutton", ""};
constexpr std::string_view kHorizontal[] = {"left", "center", "right", ""};
constexpr std::string_view kVertical[] = {"top", "cap", "middle", "baseline", "bottom", ""};
constexpr std::string_view kMode[] = {"auto", "manual", ""};
constexpr std::string_view kMenuBar[] = {"figure", "none", ""};
constexpr std::string_view kToolBar[] = {"auto", "figure", "none", ""};
constexpr std::string_view kWindowStyle[] = {"normal", "modal", "docked", ""};
constexpr std::string_view kLineStyle[] = {"-", "--", ":", "-.", "none", ""};

// Sorted by lower-case name for the binary search in lookup().
struct Entry {
    // A view into the static `lowered` vector in table(), not a copy of the text.
    std::string_view lower;
    Info info;
};

// Builds the entries once, on the first call. New properties may be added anywhere in the list
// since it is sorted afterwards, but names must differ in more than case: the search stops at the
// first match and a second entry would stay hidden.
const std::vector<Entry>& table() {
    static const std::vector<Entry> entries = [] {
        std::vector<Info> infos = {
            {"Tag", Kind::Text, kAll},
            {"Parent", Kind::ReadOnly, kAll},
            {"Children", Kind::ReadOnly, kAll},
            {"Type", Kind::ReadOnly, kAll},
            {"UserData", Kind::Any, kAll},
            {"HandleVisibility", Kind::Choice, kAll, kVisibility},
            {"Visible", Kind::Choice, kAll, kOnOff},
            {"Interruptible", Kind::Choice, kAll, kOnOff},
            {"ButtonDownFcn", Kind::Text, kAll},
            {"CurrentFigure", Kind::ReadOnly, kRoot},
            {"Units", Kind::Choice, kRoot | kFigure | kControl | kAxes | kText, kUnits},
            {"Position", Kind::Position, kFigure | kMenu | kControl | kAxes | kText},
            {"Color", Kind::Color, kFigure | kAxes | kText | kLine},
            {"Colormap", Kind::ColorMatrix, kFigure},
            {"Name", Kind::Text, kFigure},
            {"FileName", Kind::Text, kFigure},
            {"NumberTitle", Kind::Choice, kFigure, kOnOff},
            {"MenuBar", Kind::Choice, kFigure, kMenuBar},
            {"ToolBar", Kind::Choice, kFigure, kToolBar},
            {"PaperPosition", Kind::Position, kFigure},
            {"PaperUnits", Kind::Choice, kFigure, kPaperUnits},
            {"Resize", Kind::Choice, kFigure, kOnOff},
            {"WindowStyle", Kind::Choice, kFigure, kWindowStyle},
            {"CurrentAxes", Kind::Axes, kFigure},
            {"Label", Kind::Text, kMenu},
            {"Callback", Kind::Text, kMenu | kControl},
            {"Checked", Kind::Choice, kMenu, kOnOff},
            {"Enable", Kind::Choice, kMenu | kControl, kOnOff},
            {"Separator", Kind::Choice, kMenu, kOnOff},
            {"Style", Kind::Choice, kControl, kStyles},
            {"String", Kind::String, kControl | kText},
            {"Value", Kind::Numbers, kControl},
            {"BackgroundColor", Kind::Color, kControl},
            {"ForegroundColor", Kind::Color, kControl},
            {"FontSize", Kind::Positive, kFont},
            {"FontUnits", Kind::Choice, kFont, kFontUnits},
            {"FontWeight", Kind::Choice, kFont, kFontWeight},
            {"FontName", Kind::Text, kFont},
            {"HorizontalAlignment", Kind::Choice, kControl | kText, kHorizontal},
            {"ListboxTop", Kind::Scalar, kControl},
            {"Min", Kind::Scalar, kControl},
            {"Max", Kind::Scalar, kControl},
            {"ColorOrder", Kind::ColorMatrix, kAxes},
            {"XLabel", Kind::Label, kAxes},
            {"YLabel", Kind::Label, kAxes},
            {"ZLabel", Kind::Label, kAxes},
            {"Title", Kind::Label, kAxes},
            {"CameraUpVector", Kind::Vector3, kAxes},
            {"CameraUpVectorMode", Kind::Choice, kAxes, kMode},
            {"XColor", Kind::Color, kAxes},
            {"YColor", Kind::Color, kAxes},
            {"ZColor", Kind::Color, kAxes},
            {"View", Kind::Vector2, kAxes},
            {"Box", Kind::Choice, kAxes, kOnOff},
            {"XGrid", Kind::Choice, kAxes, kOnOff},
            {"YGrid", Kind::Choice, kAxes, kOnOff},
            {"ZGrid", Kind::Choice, kAxes, kOnOff},
            {"VerticalAlignment", Kind::Choice, kText, kVertical},
            {"Rotation", Kind::Scalar, kText},
            {"XData", Kind::Numbers, kDrawing},
            {"YData", Kind::Numbers, kDrawing},
            {"ZData", Kind::Numbers, kDrawing},
            {"CData", Kind::Numbers, kSurface},
            {"LineStyle", Kind::Choice, kDrawing, kLineStyle},
            {"LineWidth", Kind::Positive, kDrawing},
            {"Marker", Kind::Text, kDrawing},
            {"EdgeColor", Kind::ColorOrFlat, kSurface},
            {"FaceColor", Kind::ColorOrFlat, kSurface},
        };
        // Static, because the entries keep views of these strings after the lambda has returned.
        static std::vector<std::string> lowered;  // owns the lower-case keys
        lowered.reserve(infos.size());
        std::vector<Entry> out;
        for (const Info& info : infos) {
            std::string l(info.name);
            for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            lowered.push_back(std::move(l));
        }
        // A second loop, so that views are taken only once `lowered` has stopped growing. A
        // reallocation would move the short strings, whose characters lie inside the string
        // objects, and leave earlier views dangling.
        for (std::size_t k = 0; k < infos.size(); ++k) out.push_back({lowered[k], infos[k]});
        std::sort(out.begin(), out.end(),
                  [](const Entry& a, const Entry& b) { return a.lower < b.lower; });
        return out;
    }();
    return entries;
}

// The cast to unsigned char is required: std::tolower has undefined behaviour for negative values
// other than EOF, which a plain char above 127 can give.
char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Case-insensitive three-way comparison of `name` with a lower-case key.
int compareLower(std::string_view key, std::string_view name) {
    // Only `name` is lowered; the key must be lower case already. For these keys the order agrees
    // with the one std::sort used, which the binary search depends on.
    const std::size_t n = std::min(key.size(), name.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char a = key[i];
        const char b = lowerChar(name[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    // When one is a prefix of the other, the shorter sorts first: "color" comes before "colormap",
    // just as in string_view's own ordering.
    if (key.size() == name.size()) return 0;
    return key.size() < name.size() ? -1 : 1;
}

// Returns an n-by-3 matrix with one [r g b] row per colour. With n = 64, q is 16 and the first row
// has x = 0.5: blue gives 1.5 - 15.5/16 = 0.53125 while green and red clamp to 0, so the map
// starts at dark blue. The last row mirrors this with red at 0.53125.
Value jetColormap(std::size_t n) {
    // Dark blue through cyan, yellow and red to dark red, in four equal ramps.
    std::vector<double> m(n * 3, 0.0);
    const double q = static_cast<double>(n) / 4.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Samples the middle of each step, which keeps the map symmetric about its centre.
        const double x = static_cast<double>(i) + 0.5;
        auto ramp = [&](double centre) {
            // Full strength within q/2 of the centre, then a straight fall to 0 at 1.5 q. The
            // clamp cuts off both the plateau and the tails.
            return std::clamp(1.5 - std::abs(x - centre) / q, 0.0, 1.0);
        };
        // Storage runs column by column: the first n elements are red, the next n green, the last
        // n blue.
        m[i] = ramp(3 * q);          // red peaks three quarters up
        m[n + i] = ramp(2 * q);      // green in the middle
        m[2 * n + i] = ramp(q);      // blue a quarter up
    }
    return Value::matrix(n, 3, std::move(m));
}

Value defaultColorOrder() {
    const double rows[7][3] = {{0, 0, 1},       {0, 0.5, 0},       {1, 0, 0},
                               {0, 0.75, 0.75}, {0.75, 0, 0.75}, {0.75, 0.75, 0},
                               {0.25, 0.25, 0.25}};
    std::vector<double> m(21);
    for (std::size_t r = 0; r < 7; ++r) {
        // Transposes the row-wise table into column order, so element (r, c) lands at c * 7 + r.
        for (std::size_t c = 0; c < 3; ++c) m[c * 7 + r] = rows[r][c];
    }
    return Value::matrix(7, 3, std::move(m));
}

// Being noreturn matters to checked(), where several cases end in this call and would otherwise
// run on into the next case.
[[noreturn]] void refuse(const Info& info, ObjectType type, std::string_view expected,
                         const Value& v) {
    throw RuntimeError(badValue(info.name, type, expected, describeShape(v)));
}

// True for an empty value as well, so callers test the element count separately.
bool allFinite(const Value& v) {
    const auto n = v.numbers();
    return std::all_of(n.begin(), n.end(), [](double d) { return std::isfinite(d); });
}

bool allInUnitRange(const Value& v) {
    const auto n = v.numbers();
    // NaN fails both comparisons and is therefore rejected, which spares the colour checks a
    // separate finiteness test. An empty value passes.
    return std::all_of(n.begin(), n.end(), [](double d) { return d >= 0 && d <= 1; });
}

// Accepts `lo` to `hi` finite doubles in any shape and returns them as one row, so a 4-by-1 column
// for Position is stored as 1-by-4. Later code can then index the elements without regard to the
// shape given.
Value finiteRow(const Info& info, ObjectType type, const Value& v, std::size_t lo, std::size_t hi,
                std::string_view expected) {
    if (!v.isDouble() || v.numel() < lo || v.numel() > hi || !allFinite(v)) {
        refuse(info, type, expected, v);
    }
    if (v.rows() == 1) return v;
    const auto n = v.numbers();
    return Value::row(std::vector<double>(n.begin(), n.end()));
}

// At most one row, so an empty text counts too. Callers that need a word also test isEmpty().
bool isTextValue(const Value& v) { return v.isChar() && v.rows() <= 1; }

// Turns a colour name into its [r g b] row, so a colour is stored as numbers however it was given.
// An empty text skips the name branch and is refused as not being three doubles.
Value checkedColor(const Info& info, ObjectType type, const Value& v) {
    constexpr std::string_view expected = "a colour name or [r g b] with values from 0 to 1";
    if (isTextValue(v) && !v.isEmpty()) {
        if (auto c = namedColor(v.text())) return *c;
        // Reports the word itself rather than its shape, since here the type is right and only the
        // name is unknown.
        throw RuntimeError("Bad value for the " + std::string(info.name) + " property of a " +
                           typeName(type) + ": \"" + v.text() + "\" is no colour name.");
    }
    if (!v.isDouble() || v.numel() != 3 || !allInUnitRange(v)) refuse(info, type, expected, v);
    // Range and count are settled by now; this call serves to turn a column into a row.
    return finiteRow(info, type, v, 3, 3, expected);
}

}  // namespace

// Wording for the kinds whose phrase depends on nothing else. The remaining kinds get the default
// text here, and checked() words its own expectation for those it refuses by value.
std::string_view expectation(Kind kind) {
    switch (kind) {
        case Kind::Text: return "a text";
        case Kind::String: return "a text or a cell of texts";
        case Kind::Numbers: return "numbers";
        case Kind::Scalar: return "a number";
        default: return "a value of its kind";
    }
}

std::string badValue(std::string_view property, ObjectType type, std::string_view expected,
                     std::string_view shape) {
    return "Bad value for the " + std::string(property) + " property of a " + typeName(type) +
           ": " + std::string(expected) + " expected, not a " + std::string(shape) + " array.";
}

// Compares bytes and wants equal lengths, so an abbreviation does not match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerChar(a[i]) != lowerChar(b[i])) return false;
    }
    return true;
}

// Finds a property by its full name in any case, or returns null. The pointer leads into the
// static table and stays valid, so callers may keep it. The result says nothing about whether an
// object type has the property; that is for appliesTo().
const Info* lookup(std::string_view name) {
    const auto& t = table();
    auto it = std::lower_bound(t.begin(), t.end(), name, [](const Entry& e, std::string_view n) {
        return compareLower(e.lower, n) < 0;
    });
    // lower_bound gives the first key not below the name, which need not be equal: "pos" lands on
    // "position" and is turned down here.
    if (it == t.end() || compareLower(it->lower, name) != 0) return nullptr;
    return &it->info;
}

bool appliesTo(const Info& info, ObjectType type) { return (info.types & bit(type)) != 0; }

// Matches the long name or the single letter in any case, so "K" and "Black" both give [0 0 0].
// Anything else, including the empty text, gives nullopt, which leaves the error to the caller.
std::optional<Value> namedColor(std::string_view name) {
    struct Named {
        std::string_view longName;
        std::string_view shortName;
        double r, g, b;
    };
    static constexpr Named kColors[] = {
        {"red", "r", 1, 0, 0},     {"green", "g", 0, 1, 0},   {"blue", "b", 0, 0, 1},
        {"white", "w", 1, 1, 1},   {"black", "k", 0, 0, 0},   {"yellow", "y", 1, 1, 0},
        {"magenta", "m", 1, 0, 1}, {"cyan", "c", 0, 1, 1},
    };
    for (const Named& c : kColors) {
        if (iequals(name, c.longName) || iequals(name, c.shortName)) {
            return Value::row({c.r, c.g, c.b});
        }
    }
    return std::nullopt;
}

// Gives nullopt when the type lacks the property, which differs from an empty Value: that means
// the property exists and holds nothing yet. The kind picks the general default, and names or
// types with their own are tested first.
std::optional<Value> defaultValue(const Info& info, ObjectType type) {
    if (!appliesTo(info, type)) return std::nullopt;
    const std::string_view n = info.name;
    // An exact comparison is enough, because info.name carries the table's own spelling and not
    // the user's.
    const auto is = [&](std::string_view s) { return n == s; };
    switch (info.kind) {
        case Kind::Text:
            if (is("FontName")) return Value::text("Helvetica");
            if (is("Marker")) return Value::text("none");
            return Value::text("");
        case Kind::String: return Value::text("");
        case Kind::Any:
        case Kind::Numbers:
            if (is("Value")) return Value::scalar(0);
            return Value::empty();
        case Kind::Label:
        case Kind::Axes:
        case Kind::ReadOnly: return Value::empty();
        case Kind::Choice:
            // Units must fit the default Position below: axes get [0.13 0.11 0.775 0.815] as
            // fractions of their parent, while figures and controls get pixel rectangles.
            if (is("Units")) {
                if (type == ObjectType::Axes) return Value::text("normalized");
                if (type == ObjectType::Text) return Value::text("data");
                return Value::text("pixels");
            }
            if (is("HorizontalAlignment") && type == ObjectType::Text) return Value::text("left");
            if (is("HorizontalAlignment")) return Value::text("center");
            if (is("VerticalAlignment")) return Value::text("middle");
            return Value::text(info.choices[0]);
        case Kind::Scalar:
            if (is("ListboxTop") || is("Max")) return Value::scalar(1);
            return Value::scalar(0);
        case Kind::Positive:
            if (is("LineWidth")) return Value::scalar(0.5);
            // FontSize is what remains here after LineWidth: 8 for controls, 10 for axes and text.
            return Value::scalar(type == ObjectType::Control ? 8 : 10);
        case Kind::Vector2: return Value::row({0, 90});
        case Kind::Vector3: return Value::row({0, 0, 1});
        case Kind::Position:
            // Must come before the switch on type, since figures have both properties and
            // PaperPosition would otherwise receive the window rectangle.
            if (is("PaperPosition")) return Value::row({0.25, 2.5, 8, 6});
            switch (type) {
                case ObjectType::Figure: return Value::row({100, 100, 560, 420});
                case ObjectType::Control: return Value::row({20, 20, 60, 20});
                case ObjectType::Axes: return Value::row({0.13, 0.11, 0.775, 0.815});
                case ObjectType::Menu: return Value::scalar(1);
                // Reached for text, whose position is a point [x y z] and not a rectangle.
                default: return Value::row({0, 0, 0});
            }
        case Kind::Color:
            if (is("BackgroundColor") || (is("Color") && type == ObjectType::Figure)) {
                return Value::row({0.8, 0.8, 0.8});
            }
            if (is("Color") && type == ObjectType::Axes) return Value::row({1, 1, 1});
            if (is("Color") && type == ObjectType::Line) return Value::row({0, 0, 1});
            // Black covers what is left: text colour, ForegroundColor and the three axis colours.
            return Value::row({0, 0, 0});
        case Kind::ColorOrFlat:
            if (is("EdgeColor")) return Value::row({0, 0, 0});
            return Value::text("flat");
        case Kind::ColorMatrix:
            if (is("Colormap")) return jetColormap(64);
            return defaultColorOrder();
    }
    return std::nullopt;
}

// Returns the value to store, which may differ from the one given: choices take the list's
// spelling, colour names become numbers and short vectors become rows. Callers should keep the
// result, not their argument. The type mask is not consulted here; the type only selects the
// Position rule and fills in messages.
Value checked(const Info& info, ObjectType type, const Value& v) {
    switch (info.kind) {
        case Kind::Any: return v;
        case Kind::Text:
            // An empty matrix [] is taken as the empty text. Empty cells and structs are left out
            // on purpose, so they fall to the refusal below.
            if (v.isEmpty() && !v.isCell() && !v.isStruct()) return Value::text("");
            if (!isTextValue(v)) refuse(info, type, expectation(Kind::Text), v);
            return v;
        case Kind::String:
            // Unlike Kind::Text, a character matrix of several rows is allowed here.
            if (v.isChar()) return v;
            if (v.isCell()) {
                for (const Value& e : v.cells()) {
                    // Cell elements may be texts of at most one row or []. One bad element refuses
                    // the whole cell, while an empty cell passes because there is nothing to test.
                    if (!(isTextValue(e) || (e.isDouble() && e.isEmpty()))) {
                        refuse(info, type, expectation(Kind::String), v);
                    }
                }
                return v;
            }
            if (v.isDouble() && v.isEmpty()) return Value::text("");
            refuse(info, type, expectation(Kind::String), v);
        case Kind::Numbers:
            // Shape and finiteness are left open, so NaN, infinities and empty matrices are
            // accepted as data.
            if (!v.isDouble()) refuse(info, type, expectation(Kind::Numbers), v);
            return v;
        case Kind::Scalar:
            if (!v.isDouble() || v.numel() != 1 || !allFinite(v)) {
                refuse(info, type, expectation(Kind::Scalar), v);
            }
            return v;
        case Kind::Positive:
            // The order matters: number(1) is read only once the value is known to hold one
            // element.
            if (!v.isDouble() || v.numel() != 1 || !allFinite(v) || v.number(1) <= 0) {
                refuse(info, type, "a number above 0", v);
            }
            return v;
        case Kind::Vector2: return finiteRow(info, type, v, 2, 2, "two numbers");
        case Kind::Vector3: return finiteRow(info, type, v, 3, 3, "three numbers");
        case Kind::Position: {
            // The meaning of a position depends on the type: a point of two or three numbers for
            // text, one number for a menu, a rectangle for the rest.
            if (type == ObjectType::Text) {
                return finiteRow(info, type, v, 2, 3, "[x y] or [x y z]");
            }
            if (type == ObjectType::Menu) {  // a menu's place among its siblings
                return finiteRow(info, type, v, 1, 1, "a number");
            }
            constexpr std::string_view expected = "four numbers [left bottom width height]";
            Value row = finiteRow(info, type, v, 4, 4, expected);
            // Elements count from 1, so these are width and height. Zero is allowed and negative
            // sizes are refused; left and bottom may be negative.
            if (row.number(3) < 0 || row.number(4) < 0) refuse(info, type, expected, v);
            return row;
        }
        case Kind::Color: return checkedColor(info, type, v);
        case Kind::ColorOrFlat:
            if (isTextValue(v) && !v.isEmpty()) {
                // The keywords are tried before colour names and stored in lower case, so "Flat"
                // becomes "flat". Other words go on to checkedColor(), where "Red" becomes [1 0
                // 0].
                for (std::string_view word : {"none", "flat", "interp"}) {
                    if (iequals(v.text(), word)) return Value::text(word);
                }
            }
            return checkedColor(info, type, v);
        case Kind::ColorMatrix:
            // At least one row is required because allInUnitRange() would let a 0-by-3 matrix
            // through.
            if (!v.isDouble() || v.cols() != 3 || v.rows() < 1 || !allInUnitRange(v)) {
                refuse(info, type, "an m-by-3 matrix of colours from 0 to 1", v);
            }
            return v;
        case Kind::Choice: {
            if (isTextValue(v) && !v.isEmpty()) {
                const std::string word = v.text();
                for (const std::string_view* c = info.choices; !c->empty(); ++c) {
                    // Stores the list's spelling, so "NORMAL" for WindowStyle is kept as "normal"
                    // and later comparisons can be exact.
                    if (iequals(word, *c)) return Value::text(*c);
                }
            }
            // Builds the quoted list for the message, such as one of "auto", "manual". An empty
            // text or a value that is no text ends up here too.
            std::string list;
            for (const std::string_view* c = info.choices; !c->empty(); ++c) {
                list += list.empty() ? "\"" : ", \"";
                list += *c;
                list += "\"";
            }
            refuse(info, type, "one of " + list, v);
        }
        case Kind::Label:
        case Kind::Axes:
            // One handle or an empty matrix passes. Only type and count are tested, not whether
            // the handle refers to an existing object.
            if (!v.isDouble() || v.numel() > 1) refuse(info, type, "a handle", v);
            return v;
        case Kind::ReadOnly:
            // Refuses whatever the value is, so properties of this kind cannot be changed by way
            // of checked().
            throw RuntimeError("The " + std::string(info.name) + " property of a " +
                               typeName(type) + " cannot be set.");
    }
    return v;
}

}  // namespace qm::graphics::props

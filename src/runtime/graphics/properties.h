// The known properties of the object model: canonical names, which object types have them,
// their defaults and the check that turns a set value into its stored form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/graphics/graphics.h"
#include "runtime/value.h"

namespace qm::graphics::props {

// How a property's value is checked and stored.
enum class Kind {
    Any,          // stored as given (UserData)
    Text,         // a character row; [] is the empty text
    String,       // a character array or a cell of character rows (popup and list entries)
    Numbers,      // any double array
    Scalar,       // one finite number
    Positive,     // one finite number above 0
    Vector2,      // two finite numbers
    Vector3,      // three finite numbers
    Position,     // four numbers (width and height not negative); two or three for a text
    Color,        // a colour name or [r g b] in 0..1, stored as a row
    ColorOrFlat,  // a colour, or "none", "flat" or "interp"
    ColorMatrix,  // m-by-3 colours in 0..1 (Colormap, ColorOrder)
    Choice,       // one of a fixed list of words, stored in the list's spelling
    Label,        // the handle of a text of the axes (XLabel, YLabel, ZLabel, Title)
    Axes,         // the handle of an axes of the figure (CurrentAxes)
    ReadOnly,     // Parent, Children, Type: computed, never set
};

struct Info {
    std::string_view name;  // canonical spelling
    Kind kind;
    unsigned types;  // bit (1 << ObjectType) for each type that has the property
    const std::string_view* choices = nullptr;  // Kind::Choice: null-terminated by an empty view
};

// The entry of a known name in any case; null for other names.
const Info* lookup(std::string_view name);

bool appliesTo(const Info& info, ObjectType type);

// The value `get` gives for a property never set; nullopt when the type has no such property.
// Parent, Children, Type and CurrentAxes are computed by the object, not here.
std::optional<Value> defaultValue(const Info& info, ObjectType type);

// Checks a value for a property of an object of `type` and gives the form that is stored.
// Label and Axes handles are checked by the model (they need it); here only their form.
// RuntimeError naming the property for a refused value.
Value checked(const Info& info, ObjectType type, const Value& v);

// What a property of `kind` expects, as its refusal says it: "a text" (Text), "a text or a cell
// of texts" (String), "numbers" (Numbers), "a number" (Scalar).
std::string_view expectation(Kind kind);

// The refusal of a value of class and size `shape` ("1x3 double") for `property` of an object
// of `type`: "Bad value for the String property of a uicontrol: a text or a cell of texts
// expected, not a 1x3 double array."
std::string badValue(std::string_view property, ObjectType type, std::string_view expected,
                     std::string_view shape);

// A colour name in any case ("Red", "r", "white", ...) as [r g b]; nullopt for other texts.
std::optional<Value> namedColor(std::string_view name);

bool iequals(std::string_view a, std::string_view b);

}  // namespace qm::graphics::props

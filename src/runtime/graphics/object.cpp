/*
 * Answers property reads on a graphics object and keeps the list of values behind them. The list
 * is searched without regard to case; reads through lookupValue combine it with values computed
 * from the object's own fields and with defaults for its type. When nothing is found, value
 * throws, while string and number give a fallback. put neither checks a value nor tells the front
 * end, so its callers must do both.
 */
#include "runtime/graphics/graphics.h"

#include <algorithm>

#include "runtime/graphics/properties.h"

namespace qm::graphics {

// These texts are also the value of the Type property and appear in error messages.
const char* typeName(ObjectType type) {
    switch (type) {
        case ObjectType::Root: return "root";
        case ObjectType::Figure: return "figure";
        case ObjectType::Menu: return "uimenu";
        case ObjectType::Control: return "uicontrol";
        case ObjectType::Axes: return "axes";
        case ObjectType::Text: return "text";
        case ObjectType::Line: return "line";
        case ObjectType::Surface: return "surface";
    }
    return "object";
}

std::string_view canonicalPropertyName(std::string_view name) {
    const props::Info* info = props::lookup(name);
    return info ? info->name : std::string_view();
}

// The pointer aims into properties_, so a later put that appends a property can leave it dangling.
const Value* Object::find(std::string_view name) const {
    for (const auto& [key, value] : properties_) {
        if (props::iequals(key, name)) return &value;
    }
    return nullptr;
}

bool Object::has(std::string_view name) const { return find(name) != nullptr; }

const Value& Object::property(std::string_view name) const {
    if (const Value* v = find(name)) return *v;
    throw RuntimeError("The " + std::string(name) + " property of this " + typeName(type_) +
                       " is not set.");
}

const std::string& Object::put(std::string_view name, Value v) {
    for (auto& [key, value] : properties_) {
        if (props::iequals(key, name)) {
            value = std::move(v);
            return key;
        }
    }
    properties_.emplace_back(std::string(name), std::move(v));
    return properties_.back().first;
}

std::optional<Value> Object::lookupValue(std::string_view name) const {
    const props::Info* info = props::lookup(name);
    if (info != nullptr && info->kind == props::Kind::ReadOnly) {
        if (info->name == "Parent") {
            return type_ == ObjectType::Root ? Value::empty() : Value::scalar(parent_);
        }
        if (info->name == "Type") return Value::text(typeName(type_));
        if (info->name == "Children") {
            return children_.empty() ? Value::empty() : Value::column(children_);
        }
    }
    // The field answers before the stored list is searched, so a figure without axes gives an
    // empty value, not a default.
    if (info != nullptr && info->name == "CurrentAxes" && type_ == ObjectType::Figure) {
        return currentAxes_ == 0 ? Value::empty() : Value::scalar(currentAxes_);
    }
    if (const Value* v = find(name)) return *v;
    if (info != nullptr) return props::defaultValue(*info, type_);
    return std::nullopt;
}

Value Object::value(std::string_view name) const {
    if (auto v = lookupValue(name)) return std::move(*v);
    throw RuntimeError("There is no " + std::string(name) + " property of a " +
                       typeName(type_) + ".");
}

std::string Object::string(std::string_view name) const {
    const auto v = lookupValue(name);
    if (v && v->isChar() && v->rows() <= 1) return v->text();
    return {};
}

double Object::number(std::string_view name, double fallback) const {
    const auto v = lookupValue(name);
    if (v && v->isDouble() && !v->isEmpty()) return v->number(1);
    return fallback;
}

std::vector<std::string> Object::stringEntries() const {
    std::vector<std::string> out;
    // find skips the defaults, so a String that was never set gives no entries.
    const Value* v = find("String");
    if (v == nullptr || v->isEmpty()) return out;
    if (v->isCell()) {
        // A cell element that is no text still gives an empty entry, so positions match the cell
        // array.
        for (const Value& e : v->cells()) out.push_back(e.isChar() ? e.text() : std::string());
        return out;
    }
    if (!v->isChar()) return out;
    if (v->rows() == 1) {
        const std::string all = v->text();
        std::size_t start = 0;
        for (;;) {
            const std::size_t bar = all.find('|', start);
            // For "a|b" the second pass has start 2 and bar npos; substr cuts the oversized count
            // at the end and gives "b".
            out.push_back(all.substr(start, bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        return out;
    }
    const auto chars = v->chars();
    for (std::size_t r = 0; r < v->rows(); ++r) {
        std::string row;
        // Characters lie column by column: in a 2-by-3 matrix, r = 1 takes elements 1, 3 and 5.
        for (std::size_t c = 0; c < v->cols(); ++c) row += chars[c * v->rows() + r];
        // An all-blank row finds npos, and npos + 1 wraps to 0, so the whole row is erased.
        row.erase(row.find_last_not_of(' ') + 1);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace qm::graphics

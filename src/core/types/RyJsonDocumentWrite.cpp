// The JSON writer of RyJsonDocument.

#include "core/types/RyJsonDocument.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string formatG(double value, int precision)
{
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

bool readsBackAs(const std::string& text, double value)
{
    return std::strtod(text.c_str(), nullptr) == value;
}

// The text of a number, or "null" for NaN and infinities (JSON has no form
// for them). An integral value below 2^63 is written as an integer; other
// values with 6 significant digits when that reads back exactly, else with the
// fewest of 15 or 17 that do, so writing never loses precision.
std::string numberText(const RyJsonValue& value)
{
    if (value.isInteger())
        return std::to_string(value.toLongLong());
    const double d = value.toDouble();
    if (!std::isfinite(d))
        return "null";
    if (std::trunc(d) == d) {
        if (std::fabs(d) < 9223372036854775808.0)
            return std::to_string(static_cast<long long>(d));
        return formatG(d, 17);
    }
    std::string text = formatG(d, 6);
    if (readsBackAs(text, d))
        return text;
    text = formatG(d, 15);
    if (readsBackAs(text, d))
        return text;
    return formatG(d, 17);
}

}  // namespace

void RyJsonDocument::escapeString_(const std::string& text, std::string& out)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
                out += kHex[static_cast<unsigned char>(c) & 0xF];
            } else {
                out += c;
            }
        }
    }
}

void RyJsonDocument::writeString_(const RyString& text, std::string& out, const RyString& key)
{
    out += '"';
    escapeString_(key.isEmpty() ? text.toStdString() : text.encryptAES(key).toStdString(), out);
    out += '"';
}

void RyJsonDocument::writeValue_(const RyJsonValue& value, std::string& out, bool indented, int level,
                                 const RyString& key)
{
    const std::string indent = indented ? std::string(static_cast<std::size_t>(level) * 2, ' ') : std::string();
    const std::string innerIndent = indented ? indent + "  " : std::string();
    auto scalar = [&out, &key](const std::string& text) {
        out += key.isEmpty() ? text : RyString(text).encryptAES(key).toStdString();
    };
    switch (value.type()) {
    case RyJsonValue::String:
        writeString_(value.toString(), out, key);
        return;
    case RyJsonValue::Bool:
        scalar(value.toBool() ? "true" : "false");
        return;
    case RyJsonValue::Integer:
    case RyJsonValue::Double: {
        const std::string text = numberText(value);
        if (text == "null")
            out += text;
        else
            scalar(text);
        return;
    }
    case RyJsonValue::Null:
        out += "null";
        return;
    case RyJsonValue::Object: {
        const RyJsonObject* members = value.objectPointer().get();
        if (members == nullptr || members->isEmpty()) {
            out += "{}";
            return;
        }
        out += indented ? "{\n" : "{";
        bool first = true;
        for (auto it = members->begin(); it != members->end(); ++it) {
            if (!first)
                out += indented ? ",\n" : ",";
            first = false;
            out += innerIndent;
            out += '"';
            escapeString_(it.base()->first.toStdString(), out);
            out += "\": ";
            writeValue_(*it, out, indented, level + 1, key);
        }
        if (indented) {
            out += '\n';
            out += indent;
        }
        out += '}';
        return;
    }
    case RyJsonValue::Array: {
        const RyJsonArray* values = value.arrayPointer().get();
        if (values == nullptr || values->isEmpty()) {
            out += "[]";
            return;
        }
        out += indented ? "[\n" : "[";
        bool first = true;
        for (const RyJsonValue& element : *values) {
            if (!first)
                out += indented ? ",\n" : ",";
            first = false;
            out += innerIndent;
            writeValue_(element, out, indented, level + 1, key);
        }
        if (indented) {
            out += '\n';
            out += indent;
        }
        out += ']';
        return;
    }
    }
}

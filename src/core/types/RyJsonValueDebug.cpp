// RyJsonValue::toDebugString and the error-reporting RyJsonDocument::fromJson.
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonValue.h"

#include <charconv>
#include <cmath>
#include <string>

RyString RyJsonValue::toDebugString() const
{
    switch (type_) {
    case Bool:
        return RyString(toBool() ? "true" : "false");
    case Integer:
        return RyString(std::to_string(toLongLong()));
    case Double: {
        const double value = toDouble();
        // NaN and infinities have no JSON spelling: the body must stay JSON.
        if (!std::isfinite(value))
            return RyString("null");
        // Six significant digits need at most 13 characters, as in -1.23457e+308, so the
        // conversion cannot run out of room. to_chars writes no terminating zero; the text ends at
        // result.ptr.
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
        return RyString(std::string(buffer, result.ptr));
    }
    // Written through a document so that quoting and escaping come from the JSON writer itself.
    case String: {
        RyJsonDocument document;
        document.setRoot(*this);
        return document.toJson(0);
    }
    case Object:
        return RyString("RyJsonValue(Object)");
    case Array:
        return RyString("RyJsonValue(Array)");
    default:
        return RyString("null");
    }
}

RyJsonDocument RyJsonDocument::fromJson(const RyString& text, RyString& error, const RyString& key)
{
    RyJsonDocument document;
    error = RyString();
    // Cleared again on success, so whatever parse left in error is dropped and a non-empty error
    // after the call means that parsing failed.
    if (document.parse(text, error, key))
        error = RyString();
    return document;
}

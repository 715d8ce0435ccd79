#include "core/types/RyTextConvert.h"

#include "core/types/RyAny.h"

#include <exception>

template <>
bool convertTextTo<int>(const RyString& text, int& out)
{
    // The registered text -> int conversion answers 0 for "abc" as if it were
    // a number; the flag tells the two apart.
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok)
        return false;
    out = value;
    return true;
}

template <>
bool convertTextTo<bool>(const RyString& text, bool& out)
{
    try {
        const RyAny converted = RyAny(text).convert<bool>();
        out = converted.get<bool>();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

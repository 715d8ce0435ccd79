/*
 * Prepares launcher state for display and comparison: it strips tokens from a copy of the state,
 * builds error bodies, turns JSON values into text and keeps key lists free of duplicates. The
 * functions share no state and can be called in any order.
 */
#include "tools/RyNode/RyLaunch/RyLaunchState.h"

#include "core/types/RyJsonDocument.h"

RyJsonObject RyLaunchState::redactDesiredState(const RyJsonObject& state)
{
    RyJsonObject out = state;
    out.remove(RyString("control_token"));
    if (out.contains("control_api")) {
        if (out.at("control_api").isObject()) {
            RyJsonObject api = out.at("control_api").toObject();
            api.remove(RyString("token"));
            api.remove(RyString("control_token"));
            out.insert(RyString("control_api"), RyJsonValue(api));
        } else {
            // A value that is not an object has no members to strip by name, so it is dropped
            // whole rather than shown.
            out.remove(RyString("control_api"));
        }
    }
    return out;
}

RyJsonObject RyLaunchState::makeErrorJson(const RyString& message)
{
    RyJsonObject body;
    body.insert(RyString("ok"), RyJsonValue(false));
    body.insert(RyString("error"), RyJsonValue(message));
    return body;
}

RyString RyLaunchState::jsonCompactText(const RyJsonValue& value)
{
    if (value.isObject() || value.isArray())
        return RyJsonDocument(value).toJson(0);
    return value.toString();
}

void RyLaunchState::appendUniqueKey(RyList<RyString>& list, const RyString& text)
{
    if (text.isEmpty())
        return;
    // Linear scan; the first occurrence keeps its place, so the list stays in insertion order.
    for (const RyString& existing : list)
        if (existing.toStdString() == text.toStdString())
            return;
    list.append(text);
}

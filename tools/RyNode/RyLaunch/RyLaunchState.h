// The launcher's desired-state texts: what of a manifest the controller keeps
// and what it shows.
//
// Pure functions; safe on any thread.
#pragma once

#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

class RyLaunchState {
public:
    // The state without its secrets: no top-level "control_token", and a
    // "control_api" object without "token" and "control_token" (a
    // "control_api" that is not an object is removed).
    static RyJsonObject redactDesiredState(const RyJsonObject& state);

    // {"error": message, "ok": false}, the control API's error body.
    static RyJsonObject makeErrorJson(const RyString& message);

    // An object or array as its compact JSON document (members in key
    // order), any other value as its text form; what change checks compare.
    static RyString jsonCompactText(const RyJsonValue& value);

    // Appends `text` unless it is empty or already in `list` (byte-wise).
    static void appendUniqueKey(RyList<RyString>& list, const RyString& text);
};

// The launcher's desired-state texts: what of a manifest the controller keeps
// and what it shows.
//
// Pure functions; safe on any thread.
#pragma once

#include "core/types/RyJsonObject.h"

class RyLaunchState {
public:
    // The state without its secrets: no top-level "control_token", and a
    // "control_api" object without "token" and "control_token" (a
    // "control_api" that is not an object is removed).
    static RyJsonObject redactDesiredState(const RyJsonObject& state);
};

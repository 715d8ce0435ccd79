/*
 * Defines the static hook shared by the timing scopes, empty until set.
 */
#include "core/gui/platform/RyTraceScope.h"

std::function<void(const char*, bool)> RyTraceScope::observer;

/*
 * Defines the static hook that the counter's add tests and calls.
 */
#include "core/gui/platform/RyTraceCounter.h"

std::function<void(const char*, std::int64_t)> RyTraceCounter::observer;

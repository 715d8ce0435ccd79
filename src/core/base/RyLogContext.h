// The record that opens every log statement.
//
// Every pointer refers to static text (a source path, a function name, a
// category literal); the logger never stores or frees them. The category may
// be null or empty, in which case the statement is always shown.
#pragma once

#include "core/base/RyLogLevel.h"

struct RyLogContext {
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    RyLogLevel level = RyLogLevel::Debug;
    const char* category = nullptr;
};

// Severity of a log statement.
//
// Values other than Debug, Warning and Error pass through unchanged: they get
// no text prefix, the JSON level word "UNKNOWN", and follow the Error rules.
#pragma once

#include <cstdint>

enum RyLogLevel : std::int32_t {
    Debug = 0,
    Warning = 1,
    Error = 2,
};

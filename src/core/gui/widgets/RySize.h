// RySize: a width and a height in pixels. A value.
#pragma once

#include <cstdint>

struct RySize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const RySize&, const RySize&) = default;
};

// Turns the calling thread's event loop one pass at a time until a condition
// holds, for tests whose work arrives as posted events or signals.
#pragma once

#include "core/runtime/RyEventLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace ry::test {

// Fails the test naming `what` when `done` has not held after 20 s (only a
// hang gets there).
inline void spinUntil(const std::function<bool()>& done, const char* what)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "never happened: " << what;
        RyEventLoop loop;
        loop.exec(1);
    }
}

}  // namespace ry::test

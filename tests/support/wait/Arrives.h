// Waits for a future a test's other thread fulfils, failing the test instead
// of hanging when it never is.
#pragma once

#include "support/wait/TestDeadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace ry::test {

// True once `future` is ready; false and a failure naming `what` after 10 s
// (scaled to the build).
template <typename T>
bool arrives(std::future<T>& future, const char* what)
{
    const std::chrono::milliseconds limit = scaledLimit(std::chrono::seconds(10));
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " never happened within " << limit.count() << " ms";
        return false;
    }
    return true;
}

}  // namespace ry::test

// Waits for a future a test's other thread fulfils, failing the test instead
// of hanging when it never is.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace ry::test {

// True once `future` is ready; false and a failure naming `what` after 10 s.
template <typename T>
bool arrives(std::future<T>& future, const char* what)
{
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << what << " never happened within 10 s";
        return false;
    }
    return true;
}

}  // namespace ry::test

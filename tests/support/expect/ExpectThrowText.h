// Checks that a call throws exception type E with exactly the given text.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace ry::test {

// Fails when `call` returns, throws another type, or throws E with another
// text.
template <typename E, typename F>
void expectThrowText(F&& call, const std::string& text)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what() << ", expected: " << text;
    }
}

}  // namespace ry::test

/*
 * Checks that an environment value is handed out only while the process is not in secure
 * execution. The test switches the mode with an override: true forces it on, nullopt returns to
 * the real state.
 */
#include "core/platform/proc/SecureEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Clears the override however the test is left, so that it cannot leak into later tests.
struct SecureModeReset {
    ~SecureModeReset() { ry::plat::TEST_setSecureExecution(std::nullopt); }
};

}  // namespace

TEST(SecureEnvironmentTest, ReadsUnlessSecureExecution)
{
    SecureModeReset reset;
    ::setenv("RY_SECURE_ENV_TEST", "/opt/x/", 1);
    ::unsetenv("RY_SECURE_ENV_UNSET");

    // Tests run as a plain program, never with a file capability.
    EXPECT_FALSE(ry::plat::secureExecution());
    EXPECT_EQ(ry::plat::secureEnvironmentValue("RY_SECURE_ENV_TEST"), std::optional<std::string>("/opt/x/"));
    EXPECT_EQ(ry::plat::secureEnvironmentValue("RY_SECURE_ENV_UNSET"), std::nullopt);
    EXPECT_EQ(ry::plat::secureEnvironmentValue(nullptr), std::nullopt);

    ry::plat::TEST_setSecureExecution(true);
    EXPECT_TRUE(ry::plat::secureExecution());
    // The variable is still set here, so only the mode can explain the missing value.
    EXPECT_EQ(ry::plat::secureEnvironmentValue("RY_SECURE_ENV_TEST"), std::nullopt);

    ry::plat::TEST_setSecureExecution(std::nullopt);
    EXPECT_EQ(ry::plat::secureEnvironmentValue("RY_SECURE_ENV_TEST"), std::optional<std::string>("/opt/x/"));
    ::unsetenv("RY_SECURE_ENV_TEST");
}

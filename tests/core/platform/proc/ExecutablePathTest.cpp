/*
 * Checks that executablePath() gives the absolute path of the running test binary and that a
 * regular file is there.
 */
#include "core/platform/proc/ExecutablePath.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST(ExecutablePathTest, NamesThisTestProgram)
{
    const std::string path = ry::plat::executablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(std::filesystem::path(path).filename(), "ry_platform_tests");
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

/*
 * Sets access and modification times on a temporary file and reads them back in seconds since
 * 1970. A null pointer leaves that time as it was, while a pointer to 0 sets the epoch itself.
 */
#include "core/platform/fs/FileTimes.h"

#include "core/platform/TempFolder.h"
#include "core/platform/fs/FileOps.h"

#include <ctime>
#include <gtest/gtest.h>

using namespace ry::plat;

TEST(FileTimesTest, WrittenTimesReadBack)
{
    TempFolder folder;
    const std::string file = folder / "f";
    ASSERT_TRUE(appendToFile(file, "x"));

    const std::uint64_t newYear2021 = 1609459200;
    const std::uint64_t access = 1600000000;
    ASSERT_TRUE(setFileTimes(file, &access, &newYear2021));
    FileTimes times;
    ASSERT_EQ(readFileTimes(file, times), 0);
    EXPECT_EQ(times.lastWrite, newYear2021);
    EXPECT_EQ(times.lastAccess, access);
    // Nothing here sets the creation time, so it is only required not to lie in the future.
    EXPECT_LE(times.creation, static_cast<std::uint64_t>(std::time(nullptr)));

    const std::uint64_t epoch = 0;
    ASSERT_TRUE(setFileTimes(file, nullptr, &epoch));
    ASSERT_EQ(readFileTimes(file, times), 0);
    EXPECT_EQ(times.lastWrite, 0u);
    EXPECT_EQ(times.lastAccess, access);  // left alone

    ASSERT_TRUE(setFileTimes(file, &epoch, nullptr));
    ASSERT_EQ(readFileTimes(file, times), 0);
    EXPECT_EQ(times.lastAccess, 0u);
    EXPECT_EQ(times.lastWrite, 0u);
}

TEST(FileTimesTest, MissingFile)
{
    TempFolder folder;
    FileTimes times;
    // A marker value: a failed read must leave the caller's struct as it was, not clear it.
    times.lastWrite = 7;
    EXPECT_EQ(readFileTimes(folder / "missing", times), 2);
    EXPECT_EQ(times.lastWrite, 7u);
    const std::uint64_t value = 1;
    EXPECT_FALSE(setFileTimes(folder / "missing", &value, &value));
}

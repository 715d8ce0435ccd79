/*
 * Checks the file information object on one path at a time, first the queries about existence,
 * kind and size, then the purely textual path functions. The queries run over a table of real
 * entries in a temporary folder, including links with and without a target.
 */
#include "core/fs/RyFileInfoPlatform.h"

#include "support/fs/FsTestSupport.h"
#include "core/fs/RyLinuxFileInfoPlatform.h"
#include "core/platform/TempFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(RyFileInfoPlatformTest, QueriesOnOnePath)
{
    const RyFileInfoPlatform& info = RyFileInfoPlatform::instance();
    EXPECT_EQ(&RyFileInfoPlatform::instance(), &info);
    EXPECT_NE(dynamic_cast<const RyLinuxFileInfoPlatform*>(&info), nullptr);

    TempFolder folder;
    writeWholeFile(folder / "file", std::string(1234, 'x'));
    ASSERT_EQ(::mkdir((folder / "dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("nowhere", (folder / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink("file", (folder / "link").c_str()), 0);
    struct Row {
        const char* name;
        bool exists;
        bool isFile;
        bool isDir;
        std::uint64_t size;
    };
    // A link takes its size from its target, 1234 here. A dangling link still exists and counts as
    // a file, with size 0, and a directory reports 0 whatever its size on disk.
    const Row rows[] = {
        {"file", true, true, false, 1234},
        {"dir", true, false, true, 0},
        {"dangling", true, true, false, 0},
        {"link", true, true, false, 1234},
        {"missing", false, false, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RyString path(folder / row.name);
        EXPECT_EQ(info.exists(path), row.exists);
        EXPECT_EQ(info.isFile(path), row.isFile);
        EXPECT_EQ(info.isDir(path), row.isDir);
        EXPECT_EQ(info.size(path), row.size);
    }
}

TEST(RyFileInfoPlatformTest, AbsolutePathAndSeparators)
{
    const RyFileInfoPlatform& info = RyFileInfoPlatform::instance();
    char buffer[4096];
    ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    const std::string cwd = buffer;
    // The folding needs no folder a on disk, and an absolute path is tidied without the working
    // directory.
    EXPECT_EQ(info.absoluteFilePath("a/../b"), cwd + "/b");
    EXPECT_EQ(info.absoluteFilePath("/x/./y"), "/x/y");

    RyString path = "C:\\dir\\file.txt";
    // Changes the string in place. Only the backslashes are replaced; the drive prefix stays.
    info.toNativeSeparators(path);
    EXPECT_EQ(path, "C:/dir/file.txt");
    RyString unchanged = "/a/b";
    info.toNativeSeparators(unchanged);
    EXPECT_EQ(unchanged, "/a/b");
}

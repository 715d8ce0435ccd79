/*
 * Runs the path queries against real entries in a temporary folder: a file, a directory, links to
 * both, a dangling link and names that lead nowhere. One table puts the same path through five
 * queries, so their answers must fit together. The second test sets modes with chmod and reads
 * them back, directly and through a link.
 */
#include "core/platform/fs/FileStatus.h"

#include "core/platform/TempFolder.h"
#include "core/platform/fs/FileOps.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace ry::plat;

TEST(FileStatusTest, KindsAndSizes)
{
    TempFolder folder;
    ASSERT_TRUE(appendToFile(folder / "file", "abc"));
    ASSERT_TRUE(makeDirectoryPath(folder / "dir"));
    // Link targets are relative, so they resolve against the folder holding the link, not the
    // current directory of the test.
    ASSERT_EQ(::symlink("file", (folder / "fileLink").c_str()), 0);
    ASSERT_EQ(::symlink("dir", (folder / "dirLink").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (folder / "dangling").c_str()), 0);

    struct Row {
        const char* name;
        std::string path;
        bool exists, dir, regular, nonDirectory;
        std::uint64_t size;
    };
    // A dangling link exists and counts as a non-directory, yet is not regular and has size 0. The
    // NUL row is six bytes long: cut at the NUL it would name the existing file and report size 3.
    const Row rows[] = {
        {"file", folder / "file", true, false, true, true, 3},
        {"directory", folder / "dir", true, true, false, false, 0},
        {"link to file", folder / "fileLink", true, false, true, true, 3},
        {"link to directory", folder / "dirLink", true, true, false, false, 0},
        {"dangling link", folder / "dangling", true, false, false, true, 0},
        {"missing", folder / "missing", false, false, false, false, 0},
        {"empty", "", false, false, false, false, 0},
        {"NUL inside", folder / std::string("file\0x", 6), false, false, false, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pathExists(row.path), row.exists);
        EXPECT_EQ(isDirectory(row.path), row.dir);
        EXPECT_EQ(isRegularFile(row.path), row.regular);
        EXPECT_EQ(isNonDirectory(row.path), row.nonDirectory);
        EXPECT_EQ(fileSize(row.path), row.size);
    }
}

TEST(FileStatusTest, PermissionBitsFollowLinksAndKeepSpecialBits)
{
    TempFolder folder;
    ASSERT_TRUE(appendToFile(folder / "file", "abc"));
    ASSERT_EQ(::chmod((folder / "file").c_str(), 0640), 0);
    ASSERT_TRUE(makeDirectoryPath(folder / "dir"));
    // The leading 1 is the sticky bit. A result masked with 0777 would come back as 0750 and fail
    // below.
    ASSERT_EQ(::chmod((folder / "dir").c_str(), 01750), 0);
    ASSERT_EQ(::symlink("file", (folder / "link").c_str()), 0);

    EXPECT_EQ(permissionBits(folder / "file"), std::optional<std::uint32_t>(0640u));
    EXPECT_EQ(permissionBits(folder / "dir"), std::optional<std::uint32_t>(01750u));
    EXPECT_EQ(permissionBits(folder / "link"), std::optional<std::uint32_t>(0640u));
    EXPECT_EQ(permissionBits(folder / "missing"), std::nullopt);
    EXPECT_EQ(permissionBits(""), std::nullopt);
}

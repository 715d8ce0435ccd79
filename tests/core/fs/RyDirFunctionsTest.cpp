/*
 * Checks the free functions that create folders, and a volume probe, against real folders on disk.
 * Each test runs inside its own temporary folder, which the fixture makes the working directory,
 * so relative paths land there. The creation functions share one table of paths and expected
 * answers, and the disk is inspected after each call as well as the return value.
 */
#include "core/fs/RyDirFunctions.h"

#include "support/fs/FsTestSupport.h"
#include "core/fs/RyDirPlatform.h"
#include "core/platform/TempFolder.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Follows symbolic links, and answers false when the path cannot be examined.
bool isDirectoryAt(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class RyDirFunctionsTest : public ::testing::Test {
protected:
    // The working directory belongs to the whole process, so it is saved here and restored in
    // TearDown(). That happens before folder_ is destroyed, so the process is not left standing in
    // a removed folder.
    void SetUp() override
    {
        char buffer[4096];
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        savedCwd_ = buffer;
        ASSERT_EQ(::chdir(folder_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(::chdir(savedCwd_.c_str()), 0); }

    TempFolder folder_;
    std::string savedCwd_;
};

}  // namespace

// One table for every way of creating a folder tree: they agree on each row.
TEST_F(RyDirFunctionsTest, FolderCreationAgrees)
{
    struct Creator {
        const char* name;
        // Wrapping each call in a lambda gives all of them one signature, including the one that
        // needs a second argument.
        std::function<bool(const RyString&)> create;
    };
    const Creator creators[] = {
        {"mkpath", [](const RyString& p) { return RyDirPlatform::instance().mkpath(p); }},
        {"ensureDirectoryExists", [](const RyString& p) { return ensureDirectoryExists(p); }},
        {"ensureDirectoryExists long form", [](const RyString& p) { return ensureDirectoryExists(p, true); }},
        {"makeDirectoryPath", [](const RyString& p) { return makeDirectoryPath(p); }},
    };
    struct Row {
        const char* name;
        std::string path;  // relative to the test's folder, which is the cwd
        bool expected;
        std::string directoryAfter;  // checked when not empty
    };
    int round = 0;
    for (const Creator& creator : creators) {
        SCOPED_TRACE(creator.name);
        // Each creator gets its own folder, r0 to r3, so a tree left by one cannot make the next
        // one pass.
        const std::string r = "r" + std::to_string(round++);
        ASSERT_EQ(::mkdir(r.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((r + "/existing").c_str(), 0755), 0);
        writeWholeFile(r + "/file", "x");
        const Row rows[] = {
            {"existing directory", r + "/existing", true, r + "/existing"},
            {"path is a file", r + "/file", false, ""},
            {"parent is a file", r + "/file/sub", false, ""},
            {"nested missing, absolute", folder_ / (r + "/n1/n2/n3"), true, r + "/n1/n2/n3"},
            {"relative, under the cwd", r + "/rel/x", true, r + "/rel/x"},
            {"backslashes", r + "\\bs\\y", true, r + "/bs/y"},
            {"blanks only", "  ", false, ""},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(creator.create(row.path), row.expected);
            if (!row.directoryAfter.empty()) {
                EXPECT_TRUE(isDirectoryAt(row.directoryAfter));
            }
        }
        // The rows that run into the file must fail without replacing it, and the blank path must
        // not have become a folder named by two spaces.
        EXPECT_EQ(readWholeFile(r + "/file"), "x");
        EXPECT_FALSE(isDirectoryAt("  "));
    }
    // The empty path is kept out of the table because the answers differ: makeDirectoryPath()
    // reports success, the other two forms failure.
    EXPECT_FALSE(RyDirPlatform::instance().mkpath(""));
    EXPECT_FALSE(ensureDirectoryExists(""));
    EXPECT_TRUE(makeDirectoryPath(""));
}

TEST_F(RyDirFunctionsTest, MakeDirectoryLevel)
{
    EXPECT_TRUE(makeDirectoryLevel("one"));
    EXPECT_TRUE(isDirectoryAt("one"));
    // A folder that is already there counts as success.
    EXPECT_TRUE(makeDirectoryLevel("one"));
    // Only the last level is created, so a missing parent is a failure and stays missing.
    EXPECT_FALSE(makeDirectoryLevel("missing/two"));
    EXPECT_FALSE(isDirectoryAt("missing"));
    writeWholeFile("file", "x");
    EXPECT_FALSE(makeDirectoryLevel("file"));
}

TEST_F(RyDirFunctionsTest, UserAttributeProbe)
{
    // Both an existing path on the proc file system and a path that does not exist must answer no.
    EXPECT_FALSE(isNtfsVolume("/proc/self/status"));
    EXPECT_FALSE(isNtfsVolume(folder_ / "missing"));
}

/*
 * Checks how relative, empty and oddly spelled paths are turned into absolute ones. The fixture
 * moves the process into a fresh folder and back, so expected values can be built from a known
 * directory.
 */
#include "core/platform/fs/PathNames.h"

#include "core/platform/TempFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace ry::plat;

namespace {

// Runs the test inside a fresh folder so the current directory is known.
class PathNamesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char buffer[4096];
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        saved_ = buffer;
        ASSERT_EQ(::chdir(folder_.path().c_str()), 0);
        // Read back instead of using folder_.path(), because getcwd reports the path with links
        // resolved.
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        cwd_ = buffer;
    }
    // Runs before the members are destroyed, so the process has left the folder by the time
    // folder_ goes away.
    void TearDown() override { ASSERT_EQ(::chdir(saved_.c_str()), 0); }

    TempFolder folder_;
    std::string saved_;
    std::string cwd_;
};

}  // namespace

TEST_F(PathNamesTest, CurrentDirectoryEndsWithSlash)
{
    EXPECT_EQ(currentDirectory(), cwd_ + "/");
    ASSERT_EQ(::chdir("/"), 0);
    EXPECT_EQ(currentDirectory(), "/");
}

TEST_F(PathNamesTest, AbsoluteAndLongForms)
{
    struct Row {
        const char* name;
        std::string input;
        std::string absolute;
        std::string longForm;
    };
    // absolutePath takes blanks and backslashes literally, so " /a/b " counts as relative, and it
    // folds dots. toLongPath trims blanks, tabs and line ends and converts backslashes, but keeps
    // the dots of a path that is already absolute.
    const Row rows[] = {
        {"absolute", "/a/b", "/a/b", "/a/b"},
        {"absolute with dots", "/x/./y/../z", "/x/z", "/x/./y/../z"},
        {"relative", "a/../b", cwd_ + "/b", cwd_ + "/b"},
        {"backslashes", "a\\b", cwd_ + "/a\\b", cwd_ + "/a/b"},
        {"blanks around", " /a/b ", cwd_ + "/ /a/b ", "/a/b"},
        {"tabs and line ends", "\t/x\r\n", cwd_ + "/\t/x\r\n", "/x"},
        {"only blanks", "   ", cwd_ + "/   ", ""},
        {"empty", "", cwd_, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(absolutePath(row.input), row.absolute);
        EXPECT_EQ(toLongPath(row.input), row.longForm);
    }
}

TEST_F(PathNamesTest, SeparatorsAndAbsoluteTest)
{
    EXPECT_EQ(kPathSeparator, "/");
    EXPECT_EQ(toNativeSeparators("a\\b/c\\"), "a/b/c/");
    EXPECT_TRUE(isAbsolutePath("/"));
    EXPECT_FALSE(isAbsolutePath("a/b"));
    EXPECT_FALSE(isAbsolutePath(""));
    EXPECT_FALSE(isAbsolutePath("\\a"));
}

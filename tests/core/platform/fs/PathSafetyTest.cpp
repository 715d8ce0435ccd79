#include "core/platform/fs/PathSafety.h"

#include "core/platform/TempFolder.h"
#include "support/files/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ry::plat;

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using ry::test::linkModeOf;

TEST(PathSafetyTest, NulBytesAreRefusedWith87)
{
    TempFolder temp;
    std::ofstream(temp / "abc") << "x";
    const std::string withNul = temp / "abc" + std::string(1, '\0') + "def";
    UniqueFd fd;
    EXPECT_EQ(removeFile(withNul), 87);
    EXPECT_TRUE(fs::exists(temp / "abc"));
    EXPECT_EQ(createExclusivePrivateFile(withNul, fd), 87);
    EXPECT_FALSE(sameFile(withNul, temp / "abc"));
    EXPECT_FALSE(ensurePrivateDirectory(temp / "dir" + std::string(1, '\0')));
    EXPECT_FALSE(fs::exists(temp / "dir"));
}

TEST(PathSafetyTest, RemoveFileAndSameFile)
{
    TempFolder temp;
    std::ofstream(temp / "f") << "x";
    fs::create_directory(temp / "d");
    ASSERT_EQ(::link((temp / "f").c_str(), (temp / "hard").c_str()), 0);
    EXPECT_TRUE(sameFile(temp / "f", temp / "hard"));
    EXPECT_TRUE(sameFile(temp / "f", temp.path() + "/./f"));
    EXPECT_FALSE(sameFile(temp / "f", temp / "d"));
    EXPECT_FALSE(sameFile(temp / "f", temp / "missing"));
    EXPECT_EQ(removeFile(temp / "f"), 0);
    EXPECT_FALSE(fs::exists(temp / "f"));
    EXPECT_EQ(removeFile(temp / "f"), 2);
    EXPECT_NE(removeFile(temp / "d"), 0);
    EXPECT_TRUE(fs::is_directory(temp / "d"));
}

TEST(PathSafetyTest, CreateExclusivePrivateFile)
{
    TempFolder temp;
    const mode_t old = ::umask(0);
    UniqueFd fd;
    EXPECT_EQ(createExclusivePrivateFile(temp / "new", fd), 0);
    ::umask(old);
    EXPECT_TRUE(fd);
    EXPECT_EQ(linkModeOf(temp / "new"), 0600u);
    const int flags = ::fcntl(fd.get(), F_GETFD);
    EXPECT_TRUE((flags & FD_CLOEXEC) != 0);

    UniqueFd second;
    EXPECT_EQ(createExclusivePrivateFile(temp / "new", second), 80);
    EXPECT_FALSE(second);

    std::ofstream(temp / "target") << "untouched";
    fs::create_symlink(temp / "target", temp / "link");
    UniqueFd viaLink;
    EXPECT_EQ(createExclusivePrivateFile(temp / "link", viaLink), 80);
    EXPECT_EQ(contentOf(temp / "target"), "untouched");
    fs::create_symlink(temp / "nowhere", temp / "dangling");
    EXPECT_EQ(createExclusivePrivateFile(temp / "dangling", viaLink), 80);
    EXPECT_FALSE(fs::exists(temp / "nowhere"));
}

TEST(PathSafetyTest, EnsurePrivateDirectory)
{
    TempFolder temp;
    EXPECT_TRUE(ensurePrivateDirectory(temp / "a/b/c"));
    EXPECT_EQ(linkModeOf(temp / "a/b/c"), 0700u);
    EXPECT_TRUE(ensurePrivateDirectory(temp / "a/b/c"));

    fs::create_directory(temp / "shared");
    ::chmod((temp / "shared").c_str(), 0770);
    fs::create_directory(temp / "real");
    ::chmod((temp / "real").c_str(), 0700);
    fs::create_directory_symlink(temp / "real", temp / "link");
    std::ofstream(temp / "file") << "x";
    struct Case {
        const char* name;
        std::string path;
    };
    std::vector<Case> refused = {
        {"group-writable", temp / "shared"},
        {"symbolic link", temp / "link"},
        {"a file", temp / "file"},
    };
    if (::geteuid() == 0) {
        fs::create_directory(temp / "foreign");
        ::chmod((temp / "foreign").c_str(), 0700);
        ASSERT_EQ(::chown((temp / "foreign").c_str(), 65534, 65534), 0);
        refused.push_back({"owned by another user", temp / "foreign"});
    }
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ensurePrivateDirectory(c.path));
    }
    EXPECT_EQ(linkModeOf(temp / "shared"), 0770u);
}

}  // namespace

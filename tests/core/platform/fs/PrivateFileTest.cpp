/*
 * Checks the helpers for private files. preparePrivateFolder creates or accepts a folder with mode
 * 0700, createPrivateFile then makes one new file directly inside it, and removeFileAtPath deletes
 * a file by its path. Much of the testing is about refusal: loose modes, links, names already
 * taken and names that are not one plain component.
 */
#include "core/platform/fs/PrivateFile.h"

#include "core/platform/TempFolder.h"
#include "support/files/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ry::plat::PrivateFileOpen;

namespace {

using ry::test::linkModeOf;

TEST(PrivateFileTest, FolderIsCreatedPrivateWithParents)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/a/b/spool";
    // The trailing slash must not matter: the call below passes the same folder without it.
    ASSERT_TRUE(ry::plat::preparePrivateFolder(folder + "/"));
    EXPECT_EQ(linkModeOf(folder), 0700u);
    EXPECT_TRUE(ry::plat::preparePrivateFolder(folder)) << "an existing private folder is fine";
}

TEST(PrivateFileTest, UnsafeFoldersAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& base)> make;
    };
    // mkdir's mode is reduced by the umask, so chmod follows to set the loose bits exactly; under
    // 022, asking mkdir for 0770 would give 0750.
    const Case cases[] = {
        {"writable by others", [](const std::string& f, const std::string&) { ::mkdir(f.c_str(), 0700); ::chmod(f.c_str(), 0707); }},
        {"writable by group", [](const std::string& f, const std::string&) { ::mkdir(f.c_str(), 0700); ::chmod(f.c_str(), 0770); }},
        {"link to a private folder", [](const std::string& f, const std::string& b) {
             ::mkdir((b + "/real").c_str(), 0700);
             ::symlink((b + "/real").c_str(), f.c_str());
         }},
        {"a file", [](const std::string& f, const std::string&) { std::ofstream(f) << "x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const std::string folder = temp.path() + "/spool";
        c.make(folder, temp.path());
        EXPECT_FALSE(ry::plat::preparePrivateFolder(folder));
        ry::plat::UniqueFd fd;
        // The file call refuses the folder as well, so ignoring a failed preparePrivateFolder does
        // not lead to a file in it.
        EXPECT_EQ(ry::plat::createPrivateFile(folder, "x", fd), PrivateFileOpen::Failed);
        EXPECT_FALSE(fd.valid());
    }
    // The explicit length keeps the byte after the NUL; without it the string would end at
    // "/tmp/a".
    EXPECT_FALSE(ry::plat::preparePrivateFolder(std::string("/tmp/a\0b", 8)));
}

TEST(PrivateFileTest, CreateIsExclusiveAndPrivate)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/spool";
    ASSERT_TRUE(ry::plat::preparePrivateFolder(folder));
    // With no mask in force, the 0600 checked below must come from the call.
    const mode_t old = ::umask(0);
    ry::plat::UniqueFd fd;
    EXPECT_EQ(ry::plat::createPrivateFile(folder, "one", fd), PrivateFileOpen::Ok);
    ::umask(old);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(linkModeOf(folder + "/one"), 0600u);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(ry::plat::writeAllToFd(fd.get(), "abc", 3));
    // Lets go of the finished file before the same variable is handed to the next calls.
    fd.reset();
    EXPECT_EQ(ry::plat::createPrivateFile(folder, "one", fd), PrivateFileOpen::Exists);
    ::symlink((temp.path() + "/target").c_str(), (folder + "/dangling").c_str());
    // An existing link takes the name even when its target is absent; following it would create
    // target outside the folder.
    EXPECT_EQ(ry::plat::createPrivateFile(folder, "dangling", fd), PrivateFileOpen::Exists);
    EXPECT_FALSE(fs::exists(temp.path() + "/target")) << "the link was not followed";
    // A name has to be one plain component: "a/b" would reach into a subfolder, and the dot names
    // stand for folders.
    for (const char* bad : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ry::plat::createPrivateFile(folder, bad, fd), PrivateFileOpen::Failed);
    }
    EXPECT_EQ(ry::plat::createPrivateFile(folder, std::string("a\0b", 3), fd), PrivateFileOpen::Failed);
}

TEST(PrivateFileTest, RemoveFileAtPath)
{
    TempFolder temp;
    const std::string file = temp.path() + "/f";
    std::ofstream(file) << "x";
    // Cut at the NUL this would be the path of the existing file, which must survive.
    EXPECT_FALSE(ry::plat::removeFileAtPath(file + std::string("\0tail", 5)));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(ry::plat::removeFileAtPath(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(ry::plat::removeFileAtPath(file)) << "nothing there counts as removed";
    EXPECT_FALSE(ry::plat::removeFileAtPath(temp.path())) << "never a directory";
    // An empty path fails, although a path with nothing behind it counts as removed.
    EXPECT_FALSE(ry::plat::removeFileAtPath(""));
}

}  // namespace

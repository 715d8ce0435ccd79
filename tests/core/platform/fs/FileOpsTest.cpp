/*
 * Exercises creating folders, appending to files, opening files for reading and releasing mapped
 * views. The tests share some rules about paths: backslashes are read as slashes, a path holding a
 * NUL is refused, and files are opened only if they are regular. Each test works in its own
 * folder, made in SetUp and deleted in TearDown.
 */
#include "core/platform/fs/FileOps.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ry::plat;

namespace {

class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so it needs a writable buffer, and
        // pattern holds the real path afterwards.
        std::string pattern = ::testing::TempDir() + "ry_fileops_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        // root_ stays empty when mkdtemp failed, and then there is nothing to delete.
        if (!root_.empty())
            std::system(("rm -rf '" + root_ + "'").c_str());
    }

    // Follows links, so a link to a folder counts as a folder and a dangling link does not.
    static bool isDir(const std::string& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    static std::string readAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void writeFile(const std::string& path) { ASSERT_TRUE(appendToFile(path, "x")); }

    std::string root_;
};

}  // namespace

TEST_F(FileOpsTest, MakeDirectoryPathCreatesEveryMissingLevel)
{
    struct Row {
        const char* name;
        std::string path;
        std::string expectDir;
    };
    // The rows share one tree and their order matters: "existing" needs the a/b made by "nested".
    const Row rows[] = {
        {"nested", root_ + "/a/b/c", root_ + "/a/b/c"},
        {"backslashes", root_ + "\\d\\e", root_ + "/d/e"},
        {"doubled and trailing slashes", root_ + "//f///g/", root_ + "/f/g"},
        {"existing", root_ + "/a/b", root_ + "/a/b"},
        {"dot dot inside", root_ + "/a/../h", root_ + "/h"},
        {"root only", "/", "/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(makeDirectoryPath(row.path));
        EXPECT_TRUE(isDir(row.expectDir));
    }
    // An empty path has no level to create and counts as success.
    EXPECT_TRUE(makeDirectoryPath(""));
}

TEST_F(FileOpsTest, MakeDirectoryPathFailsWhereAFileStands)
{
    writeFile(root_ + "/file");
    // A dangling link stands where a folder is needed. It must fail there, and the last check
    // makes sure that the link's target was not created instead.
    ASSERT_EQ(::symlink((root_ + "/missing").c_str(), (root_ + "/dangling").c_str()), 0);
    const std::string rows[] = {root_ + "/file", root_ + "/file/sub", root_ + "/dangling/sub"};
    for (const std::string& path : rows) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(makeDirectoryPath(path));
    }
    EXPECT_FALSE(isDir(root_ + "/missing"));
}

TEST_F(FileOpsTest, MakeDirectoryPathFollowsALinkToADirectory)
{
    ASSERT_TRUE(makeDirectoryPath(root_ + "/real"));
    ASSERT_EQ(::symlink((root_ + "/real").c_str(), (root_ + "/link").c_str()), 0);
    EXPECT_TRUE(makeDirectoryPath(root_ + "/link/inner"));
    EXPECT_TRUE(isDir(root_ + "/real/inner"));
}

TEST_F(FileOpsTest, AppendToFileCreatesThenAppends)
{
    const std::string path = root_ + "/log.txt";
    const std::string binary("\0\xFF\n", 3);
    EXPECT_TRUE(appendToFile(path, "first\n"));
    EXPECT_TRUE(appendToFile(path, binary));
    // Appending nothing is a success and leaves the content as it was.
    EXPECT_TRUE(appendToFile(path, ""));
    EXPECT_EQ(readAll(path), "first\n" + binary);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a log file is its owner's alone";
}

TEST_F(FileOpsTest, AppendToFileWritesOnlyRegularFiles)
{
    const std::string outside = root_ + "/outside.txt";
    std::ofstream(outside) << "kept";
    ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/link.log").c_str()), 0);
    ASSERT_EQ(::mkfifo((root_ + "/fifo.log").c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string path;
    };
    // The link is refused although its target is a regular file, so a log path cannot lead writes
    // elsewhere.
    const Row rows[] = {
        {"a symbolic link", root_ + "/link.log"},
        // Without a reader: an open that waited would never return.
        {"a FIFO", root_ + "/fifo.log"},
        {"a device", "/dev/null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(appendToFile(row.path, "x"));
    }
    EXPECT_EQ(readAll(outside), "kept");
}

TEST_F(FileOpsTest, AppendToFileFailsWithoutAWritablePlace)
{
    EXPECT_FALSE(appendToFile(root_ + "/no/such/folder/log.txt", "x"));
    EXPECT_FALSE(appendToFile(root_, "x"));
    EXPECT_FALSE(appendToFile("", "x"));
    // The 9 characters are "/cut", the NUL and "here". Cut at the NUL, the path would name
    // root_/cut, which the last check shows was not made.
    EXPECT_FALSE(appendToFile(root_ + std::string("/cut\0here", 9), "x"));
    EXPECT_FALSE(makeDirectoryPath(root_ + std::string("/cut\0here", 9)));
    EXPECT_FALSE(isDir(root_ + "/cut"));
}

TEST_F(FileOpsTest, AppendToFileReadsBackslashesAsSlashes)
{
    ASSERT_TRUE(makeDirectoryPath(root_ + "/logs"));
    EXPECT_TRUE(appendToFile(root_ + "\\logs\\a.log", "x"));
    EXPECT_EQ(readAll(root_ + "/logs/a.log"), "x");
}

TEST_F(FileOpsTest, OpenRegularFileForReadingTakesOnlyRegularFiles)
{
    ASSERT_TRUE(appendToFile(root_ + "/body.bin", "0123456789"));
    ASSERT_EQ(::mkdir((root_ + "/folder").c_str(), 0700), 0);
    // A FIFO without a writer would block an ordinary open for reading.
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        bool opens;
        int error;
    };
    // In the last row the path up to the NUL names the existing body.bin, so a cut path would open
    // it and the row would fail.
    const Case cases[] = {
        {"regular file", root_ + "/body.bin", true, 0},
        {"backslashes read as slashes", root_ + "\\body.bin", true, 0},
        {"folder", root_ + "/folder", false, EISDIR},
        {"FIFO", root_ + "/fifo", false, EINVAL},
        {"missing", root_ + "/none", false, ENOENT},
        {"NUL in the path", root_ + std::string("/body.bin\0x", 11), false, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 77 is no real size here; a refused open must leave it untouched, while success replaces
        // it with the 10 bytes of the file.
        std::uint64_t size = 77;
        int error = 0;
        const UniqueFd fd = openRegularFileForReading(c.path, &size, &error);
        EXPECT_EQ(fd.valid(), c.opens);
        if (c.opens) {
            EXPECT_EQ(size, 10u);
            // The descriptor must close on exec, so that programs started later do not inherit it.
            EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            char first = 0;
            // Reading starts at the first byte, so the checks made on opening must not have moved
            // the position.
            EXPECT_EQ(::read(fd.get(), &first, 1), 1);
            EXPECT_EQ(first, '0');
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(size, 77u);
        }
    }
}

TEST_F(FileOpsTest, ReleaseFileViewUnmapsOnlyWhatItIsGiven)
{
    // A null view is accepted whatever size comes with it, so a caller may release a view it never
    // got.
    EXPECT_TRUE(ry::plat::releaseFileView(nullptr, 4096));
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* view = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(view, MAP_FAILED);
    // A size of 0 also answers true but unmaps nothing; munmap itself would refuse that length
    // with EINVAL.
    EXPECT_TRUE(ry::plat::releaseFileView(view, 0));
    // msync answers ENOMEM for a range that is not mapped.
    EXPECT_EQ(::msync(view, page, MS_ASYNC), 0);
    EXPECT_TRUE(ry::plat::releaseFileView(view, page));
    EXPECT_NE(::msync(view, page, MS_ASYNC), 0);
    // errno has to be read straight after the msync above, before another call can change it.
    EXPECT_EQ(errno, ENOMEM);
    // An address inside a page is refused.
    EXPECT_FALSE(ry::plat::releaseFileView(static_cast<const char*>(view) + 1, page));
}

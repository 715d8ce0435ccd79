/*
 * Checks that copying one file carries over bytes, mode and modification time, and that a refused
 * or failed copy spoils nothing. The fixture makes a source with binary content and fixed
 * attributes, and expectCopyOfSource holds a copy against it. copyFile answers 0 or an error
 * number of its own numbering, which the table of refusals pins down. The last test works in a
 * child process because it lowers a limit that holds for the whole process.
 */
#include "core/platform/fs/FileCopy.h"

#include "core/platform/TempFolder.h"
#include "core/platform/fs/FileOps.h"
#include "support/files/TestFiles.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ry::plat;

namespace {

using ry::test::readFile;

// Follows links. A failure is recorded, but the caller goes on with a zeroed struct.
struct stat statOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

class FileCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        source_ = folder_ / "source";
        // The length of 11 is given so that the NUL and the 0xFF byte are kept; a copy that
        // treated the content as text would lose them.
        ASSERT_TRUE(appendToFile(source_, std::string("new bytes\0\xFF", 11)));
        ASSERT_EQ(::chmod(source_.c_str(), 0640), 0);
        const struct timespec times[2] = {{1600000000, 0}, {1609459200, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source_.c_str(), times, 0), 0);
    }

    void expectCopyOfSource(const std::string& path)
    {
        EXPECT_EQ(readFile(path), readFile(source_));
        const struct stat st = statOf(path);
        // The mask takes in the set-id and sticky bits too, so a copy that gained one of them
        // fails.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1609459200);
    }

    TempFolder folder_;
    std::string source_;
};

}  // namespace

TEST_F(FileCopyTest, CopiesBytesModeAndTimes)
{
    EXPECT_EQ(copyFile(source_, folder_ / "fresh", false), 0);
    expectCopyOfSource(folder_ / "fresh");

    // Longer than the source's 11 bytes, so an overwrite that did not cut the file would leave a
    // tail.
    ASSERT_TRUE(appendToFile(folder_ / "old", "old content that is longer"));
    ASSERT_EQ(::chmod((folder_ / "old").c_str(), 0600), 0);
    EXPECT_EQ(copyFile(source_, folder_ / "old", true), 0);
    expectCopyOfSource(folder_ / "old");
}

TEST_F(FileCopyTest, RefusalsLeaveFilesIntact)
{
    ASSERT_TRUE(appendToFile(folder_ / "existing", "keep me"));
    ASSERT_EQ(::link(source_.c_str(), (folder_ / "hardLink").c_str()), 0);
    ASSERT_EQ(::symlink("source", (folder_ / "softLink").c_str()), 0);
    ASSERT_TRUE(makeDirectoryPath(folder_ / "dir"));
    ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);

    struct Row {
        const char* name;
        std::string from;
        std::string to;
        bool overwrite;
        int expected;
    };
    // The destination is the source under another spelling, a hard link or a soft link in several
    // rows, so comparing paths would not be enough, and emptying the destination first would
    // destroy the source. Without overwrite an existing destination is reported first, even when
    // it is the source itself.
    const Row rows[] = {
        {"existing without overwrite", source_, folder_ / "existing", false, 80},
        {"onto itself", source_, source_, true, 32},
        {"onto itself spelled with a dot", source_, folder_ / "./source", true, 32},
        {"onto a hard link of itself", source_, folder_ / "hardLink", true, 32},
        {"onto a link to itself", source_, folder_ / "softLink", true, 32},
        {"onto itself without overwrite", source_, source_, false, 80},
        {"missing source", folder_ / "missing", folder_ / "out1", true, 2},
        {"missing destination folder", source_, folder_ / "no/such/out", true, 2},
        {"directory source", folder_ / "dir", folder_ / "out2", true, 5},
        {"FIFO source does not block", folder_ / "fifo", folder_ / "out3", true, 5},
        {"onto a directory", source_, folder_ / "dir", true, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(copyFile(row.from, row.to, row.overwrite), row.expected);
    }
    EXPECT_EQ(readFile(folder_ / "existing"), "keep me");
    EXPECT_EQ(readFile(source_), std::string("new bytes\0\xFF", 11));
    // A refused source must be noticed before the destination is created.
    EXPECT_EQ(::access((folder_ / "out1").c_str(), F_OK), -1);
    EXPECT_EQ(::access((folder_ / "out2").c_str(), F_OK), -1);
    EXPECT_EQ(::access((folder_ / "out3").c_str(), F_OK), -1);
}

TEST_F(FileCopyTest, FailedCopyRemovesTheDestinationItCreated)
{
    const std::string big = folder_ / "big";
    ASSERT_TRUE(appendToFile(big, std::string(200000, 'b')));
    const std::string target = folder_ / "partial";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file size limit makes the write fail half way (EFBIG).
        ::signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes against a source of 200000. The signal is ignored above because its default
        // action would end the child before copyFile could see the error and clean up.
        const struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const int error = copyFile(big, target, false);
        ::_exit(error == 0 ? 1 : (::access(target.c_str(), F_OK) == 0 ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the copy succeeded, 2: the partial file stayed";
}

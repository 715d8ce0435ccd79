/*
 * Tests how writeFileDurably replaces a file: it writes a ".tmp" neighbour in pieces, flushes it,
 * renames it over the target and then flushes the folder. One test makes single steps fail through
 * a FaultyDurableFileSystem, another kills a forked writer at each step, and both then look at
 * what is left on disk. The rest cover the making of parent folders, syncDirectory, listing by
 * prefix and suffix, and taking the name off a path. Replacement file systems are set through
 * TEST_setFileSystem as plain pointers, so they have to be cleared before the object behind them
 * ends.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"

#include "core/platform/TempFolder.h"
#include "core/platform/fake/fs/FaultyDurableFileSystem.h"
#include "TableTestSupport.h"
#include "support/files/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace ryEmbeddedDbDetail;
using ry::plat::fake::FaultyDurableFileSystem;

namespace {

using ry::test::readFile;
using tabletest::namesIn;
using tabletest::bytesOf;

class RyEmbeddedDbDurableWriteTest : public ::testing::Test {
protected:
    // Runs even after a failed ASSERT, so no later test is left with a pointer to a file system
    // that lived on this test's stack.
    void TearDown() override { TEST_setFileSystem(nullptr); }
    TempFolder folder_;
};

}  // namespace

TEST_F(RyEmbeddedDbDurableWriteTest, FaultsLeaveTheOldTargetOrReportTheFolderFlush)
{
    using Op = FaultyDurableFileSystem::Op;
    struct Row {
        const char* name;
        Op op;
        int nth;
        int err;       // 0 with shortBy: a short write
        bool shortBy;
        bool ok;
        std::string error;
        // False with ok true is the one mixed outcome: the new content is in place, but the flush
        // of its folder failed.
        bool folderSynced;
        std::set<std::string> names;
        bool newContent;
    };
    const std::set<std::string> target{"MANIFEST-2.dbm"};
    const std::set<std::string> withTmp{"MANIFEST-2.dbm", "MANIFEST-2.dbm.tmp"};
    // The success row arms no fault, as its err is 0 and shortBy is false, so its Op does not
    // matter. Expected texts carry Windows codes for the errno that was injected: EACCES and EIO
    // become 5, ENOSPC 112, EXDEV 17. After a failed write or flush the temporary file is gone,
    // while after a failed rename it stays.
    const Row rows[] = {
        {"success", Op::ListFiles, 1, 0, false, true, "", true, target, true},
        {"failed create", Op::Open, 1, EACCES, false, false, "CreateFileW failed: 5", false, target, false},
        {"second write failed", Op::WriteAt, 2, ENOSPC, false, false, "WriteFile failed: 112", false, target, false},
        {"short write", Op::WriteAt, 3, 0, true, false, "short write: ", false, target, false},
        {"failed data flush", Op::SyncData, 1, EIO, false, false, "FlushFileBuffers failed: 5", false, target, false},
        {"rename across file systems", Op::Rename, 1, EXDEV, false, false, "MoveFileExW failed: 17", false, withTmp,
         false},
        {"failed folder flush", Op::SyncFolder, 1, EIO, false, true, "", false, target, true},
    };
    const std::string path = folder_ / "MANIFEST-2.dbm";
    // 2621443 bytes go out as 1048576, 1048576 and 524291, so the rows can hit the second write
    // and the third.
    const std::string fresh((5u << 19) + 3, 'N');  // three pieces
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An earlier row may have left its ".tmp" file, which would spoil the comparison of names
        // below.
        for (const std::string& name : namesIn(folder_.path()))
            ::unlink((folder_ / name).c_str());
        std::ofstream(path, std::ios::binary) << "old manifest";
        FaultyDurableFileSystem faulty;
        if (row.shortBy)
            faulty.shortWrite(row.op, "MANIFEST", row.nth, 1);
        else if (row.err != 0)
            faulty.failCall(row.op, row.op == Op::SyncFolder ? folder_.path() : "MANIFEST", row.nth, row.err);
        TEST_setFileSystem(&faulty);

        RyString error;
        // Starts as the opposite of the expected answer, so the check below also fails if the call
        // never sets it.
        bool folderSynced = !row.folderSynced;
        EXPECT_EQ(writeFileDurably(RyString(path), bytesOf(fresh), &error, &folderSynced), row.ok);
        // Cleared before the checks, and before faulty goes out of scope at the end of this round.
        TEST_setFileSystem(nullptr);
        if (row.ok) {
            EXPECT_TRUE(error.isEmpty()) << error;
        } else {
            EXPECT_TRUE(error.view().starts_with(row.error)) << error;
        }
        EXPECT_EQ(folderSynced, row.folderSynced);
        EXPECT_EQ(namesIn(folder_.path()), row.names);
        EXPECT_EQ(readFile(path), row.newContent ? fresh : "old manifest");
    }
}

TEST_F(RyEmbeddedDbDurableWriteTest, ParentFolderIsMadeOrReported)
{
    const std::string nested = folder_ / "db/deeper/CURRENT";
    EXPECT_TRUE(writeFileDurably(RyString(nested), bytesOf("MANIFEST-1.dbm\n")));
    EXPECT_EQ(readFile(nested), "MANIFEST-1.dbm\n");
    EXPECT_EQ(namesIn(folder_ / "db/deeper"), std::set<std::string>{"CURRENT"});

    // A plain file now holds the name that the next call needs for a folder, so the folder cannot
    // be made.
    std::ofstream(folder_ / "file", std::ios::binary) << "x";
    RyString error;
    EXPECT_FALSE(writeFileDurably(RyString(folder_ / "file/CURRENT"), bytesOf("y"), &error));
    EXPECT_EQ(error, RyString("failed to create directory: ") + RyString(folder_ / "file"));
    // The parent of "/CURRENT" comes out as an empty path, so the expected text ends right after
    // the colon.
    EXPECT_FALSE(writeFileDurably(RyString("/CURRENT"), bytesOf("y"), &error));
    EXPECT_EQ(error, "failed to create directory: ");

    // An empty content writes an empty file.
    EXPECT_TRUE(writeFileDurably(RyString(nested), RyByteArray()));
    EXPECT_EQ(readFile(nested), "");
}

TEST_F(RyEmbeddedDbDurableWriteTest, DirectoryFlushListingAndNames)
{
    RyString error;
    EXPECT_TRUE(syncDirectory(RyString(folder_.path()), &error));
    // An empty path counts as success, while a missing folder fails with code 2, the Windows
    // number for a file not found.
    EXPECT_TRUE(syncDirectory(RyString(), &error));
    EXPECT_FALSE(syncDirectory(RyString(folder_ / "missing"), &error));
    EXPECT_EQ(error, "syncDirectory open failed: 2");
    FaultyDurableFileSystem faulty;
    faulty.failCall(FaultyDurableFileSystem::Op::SyncFolder, "", 1, EIO);
    TEST_setFileSystem(&faulty);
    EXPECT_FALSE(syncDirectory(RyString(folder_.path()), &error));
    EXPECT_EQ(error, "FlushFileBuffers(dir) failed: 5");
    TEST_setFileSystem(nullptr);

    // Only three of these names pass both affixes: "WAL-2.log.tmp" has the wrong end and
    // "BLOB-1.dat" the wrong start. The folder made below has a fitting name but must be skipped,
    // because only plain files are listed.
    for (const char* name : {"WAL-10.log", "WAL-9.log", "WAL-2.log.tmp", "BLOB-1.dat", "WAL-\xc3\xa9.log"})
        std::ofstream(folder_ / name, std::ios::binary) << "x";
    ::mkdir((folder_ / "WAL-dir.log").c_str(), 0700);
    const std::vector<RyString> wal = listFilesWithAffixes(RyString(folder_.path()), "WAL-", ".log");
    ASSERT_EQ(wal.size(), 3u);
    // The order is by bytes, not by number: '1' sorts before '9', so log 10 comes before log 9.
    EXPECT_EQ(wal[0], RyString(folder_ / "WAL-10.log"));
    EXPECT_EQ(wal[1], RyString(folder_ / "WAL-9.log"));
    EXPECT_EQ(wal[2], RyString(folder_ / "WAL-\xc3\xa9.log"));  // 0xC3 sorts after ASCII
    // Empty affixes match all five files, and the folder is still left out.
    EXPECT_EQ(listFilesWithAffixes(RyString(folder_.path()), "", "").size(), 5u);
    EXPECT_TRUE(listFilesWithAffixes(RyString(folder_ / "missing"), "", "").empty());

    // Both kinds of slash end a folder part, and a path that ends in one has an empty name.
    EXPECT_EQ(fileNameOfPath("/db/tables\\L0-3.sst"), "L0-3.sst");
    EXPECT_EQ(fileNameOfPath("/db/tables/L0-3.sst"), "L0-3.sst");
    EXPECT_EQ(fileNameOfPath("/db/tables/"), "");
}

// A writer killed anywhere between its first step and its last leaves the
// old content or the new one, whole. The child stops itself at the chosen
// call and tells the parent, which then kills it there.
TEST_F(RyEmbeddedDbDurableWriteTest, KilledWriterLeavesOneWholeContent)
{
    // Counts the forwarded calls and stops the process just before the chosen one runs, so the
    // steps before it are done and it is not.
    class StopAtCall : public ry::plat::ForwardingDurableFileSystem {
    public:
        StopAtCall(int stopAt, int tellFd) : stopAt_(stopAt), tellFd_(tellFd) {}
        int open(std::string_view p, ry::plat::DurableOpenMode m, ry::plat::UniqueFd& o) noexcept override
        {
            step();
            return target_.open(p, m, o);
        }
        int writeAt(int fd, std::uint64_t off, const void* d, std::size_t n, std::size_t& moved) noexcept override
        {
            step();
            return target_.writeAt(fd, off, d, n, moved);
        }
        int syncData(int fd) noexcept override
        {
            step();
            return target_.syncData(fd);
        }
        int rename(std::string_view from, std::string_view to) noexcept override
        {
            step();
            return target_.rename(from, to);
        }
        int syncFolder(std::string_view p, bool* opened = nullptr) noexcept override
        {
            step();
            return target_.syncFolder(p, opened);
        }
        // Sends one byte to the parent and then sleeps for good, so the process can only end by
        // the parent's kill.
        void stopHere() const
        {
            (void)!::write(tellFd_, "s", 1);
            for (;;)
                ::pause();
        }

    private:
        void step()
        {
            if (++calls_ == stopAt_)
                stopHere();
        }
        int stopAt_;
        int tellFd_;
        int calls_ = 0;
    };

    const std::string path = folder_ / "state";
    const std::string oldContent(1u << 20, 'A');
    // 1572871 bytes make two pieces, 1048576 and 524295, which gives the two writes counted below.
    const std::string newContent((3u << 19) + 7, 'B');
    // open, two writes, flush, rename, folder flush; then past the end.
    for (int stopAt = 1; stopAt <= 7; ++stopAt) {
        SCOPED_TRACE(stopAt);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << oldContent;
        ::unlink((path + ".tmp").c_str());
        int tell[2];
        ASSERT_EQ(::pipe(tell), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(tell[0]);
            StopAtCall stopper(stopAt, tell[1]);
            TEST_setFileSystem(&stopper);
            const bool ok = writeFileDurably(RyString(path), bytesOf(newContent));
            // Leaves at once with _exit, so the child does not run the parent's destructors or the
            // rest of the test program. The parent then reads end of file instead of a byte.
            if (!ok)
                ::_exit(3);
            stopper.stopHere();
        }
        ::close(tell[1]);
        char byte = 0;
        // Blocks until the child stands at its stop. The parent has closed its own write end, so a
        // child that dies early makes this return 0 rather than hang.
        ASSERT_EQ(::read(tell[0], &byte, 1), 1) << "the writer ended before its stop";
        ::close(tell[0]);
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Proves that the signal ended the child and not an exit of its own.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        const std::string now = readFile(path);
        // Each stop comes before its call runs: up to the rename the old
        // content stands, after it the new one.
        EXPECT_TRUE(now == (stopAt > 5 ? newContent : oldContent)) << "size " << now.size();
    }
}

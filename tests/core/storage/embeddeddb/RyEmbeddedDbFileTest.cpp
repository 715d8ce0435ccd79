/*
 * Tests File_, the handle the store reads and writes its files through, in its open modes 0, 1, 2,
 * 3 and 4. The cases cover zero lengths and closed handles, splitting of large writes, append
 * offsets against the cached size, permissions of new files and folders, and the error text of
 * failed calls. Faults and counters are put below File_ with TEST_setFileSystem, while the results
 * on disk are read back by ordinary means.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"

#include "core/platform/TempFolder.h"
#include "core/platform/fake/fs/FaultyDurableFileSystem.h"
#include "support/files/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace ryEmbeddedDbDetail;
using ry::plat::fake::FaultyDurableFileSystem;

namespace {

using ry::test::readFile;

// Uses lstat, so a symbolic link counts as existing even if its target does not.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits and keeps the permission bits, so the result compares directly with
    // values such as 0600.
    return st.st_mode & 07777;
}

// Records the length of every positional write.
class WriteLengths : public ry::plat::ForwardingDurableFileSystem {
public:
    int writeAt(int fd, std::uint64_t offset, const void* data, std::size_t length,
                std::size_t& moved) noexcept override
    {
        // Notes the length asked for before the call is passed on, so a write that fails would be
        // counted too.
        lengths.push_back(length);
        return target_.writeAt(fd, offset, data, length, moved);
    }
    std::vector<std::size_t> lengths;
};

class RyEmbeddedDbFileTest : public ::testing::Test {
protected:
    void TearDown() override { TEST_setFileSystem(nullptr); }
    TempFolder folder_;
};

}  // namespace

TEST_F(RyEmbeddedDbFileTest, ZeroLengthAndClosedHandles)
{
    File_ file;
    char byte = 0;
    struct Row {
        const char* name;
        bool open;
        bool read;
        const char* text;  // expected error prefix, or null for success
    };
    // One File_ serves all rows in this order: the second row opens it again while it is open, and
    // the last two need it closed. A length of 0 is no excuse on a closed handle: the call still
    // fails and says so.
    const Row rows[] = {
        {"read 0 on open", true, true, nullptr},
        {"write 0 on open", true, false, nullptr},
        {"read 0 on closed", false, true, "readAt on closed file: "},
        {"write 0 on closed", false, false, "writeAt on closed file: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.open)
            ASSERT_TRUE(file.open(RyString(folder_ / "f"), 1));
        else
            file.close();
        RyString error;
        const bool ok = row.read ? file.readAt(0, &byte, 0, &error) : file.writeAt(0, &byte, 0, &error);
        EXPECT_EQ(ok, row.text == nullptr);
        if (row.text) {
            EXPECT_TRUE(error.view().starts_with(row.text)) << error;
        }
    }
    RyString error;
    EXPECT_FALSE(file.truncate(0, &error));
    EXPECT_TRUE(error.view().starts_with("truncate on closed file: ")) << error;
    // Emptied first, because a sync on a closed handle must fail without writing any text, and the
    // old text would hide that.
    error.clear();
    EXPECT_FALSE(file.sync(&error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(file.querySize(), 0u);
}

TEST_F(RyEmbeddedDbFileTest, LargeWritesGoInMebibytePieces)
{
    WriteLengths counter;
    TEST_setFileSystem(&counter);
    // 3145729 bytes, one more than three full pieces, so the last write carries a single byte.
    const std::string data((3u << 20) + 1, 'x');
    File_ file;
    ASSERT_TRUE(file.open(RyString(folder_ / "big"), 2));
    ASSERT_TRUE(file.writeAt(0, data.data(), data.size()));
    EXPECT_EQ(counter.lengths, (std::vector<std::size_t>{1048576, 1048576, 1048576, 1}));
    EXPECT_EQ(file.size(), data.size());
    std::string back(data.size(), '\0');
    ASSERT_TRUE(file.readAt(0, back.data(), back.size()));
    EXPECT_EQ(back, data);
    RyString error;
    // Only one byte is left at this offset, so asking for two has to fail instead of returning
    // half an answer.
    EXPECT_FALSE(file.readAt(data.size() - 1, back.data(), 2, &error));
    EXPECT_TRUE(error.view().starts_with("short read: ")) << error;
}

TEST_F(RyEmbeddedDbFileTest, AppendOffsetsOfModeOneAndModeFour)
{
    const std::string path = folder_ / "log";
    // After a cut to 5 bytes the cached size is 5 while the position of an
    // append-mode handle stays at the old end: mode 1 writes at the cached
    // size, mode 4 at the position, and both answer the cached size.
    struct Row {
        const char* name;
        int mode;
        std::string expected;
    };
    // Mode 1 puts AB at 5 and xyz at 7, which fills the file to 10 bytes again. Mode 4 writes at
    // the old end, so AB lands at 10 and xyz at 12, and bytes 5 to 9 read as zeros: 15 bytes in
    // all. The length is passed to the string because it holds NULs.
    const Row rows[] = {
        {"mode 1 at cached size", 1, "01234ABxyz"},
        {"mode 4 at the position", 4, std::string("01234\0\0\0\0\0ABxyz", 15)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << "0123456789";
        }
        File_ file;
        ASSERT_TRUE(file.open(RyString(path), row.mode));
        EXPECT_EQ(file.size(), 10u);
        ASSERT_TRUE(file.truncate(5));
        std::uint64_t at = 99;
        ASSERT_TRUE(file.append("AB", 2, &at));
        EXPECT_EQ(at, 5u);
        ASSERT_TRUE(file.append("xyz", 3, &at));
        EXPECT_EQ(at, 7u);
        // The cached size is 5 + 2 + 3 = 10 in both modes, although the file of mode 4 is 15 bytes
        // long.
        EXPECT_EQ(file.size(), 10u);
        ASSERT_TRUE(file.sync());
        EXPECT_EQ(readFile(path), row.expected);
    }
}

TEST_F(RyEmbeddedDbFileTest, ModeZeroCreatesNothingAndCreatingModesMakePrivateFilesAndFolders)
{
    File_ file;
    RyString error;
    const std::string missing = folder_ / "blobs/BLOB-1.dat";
    EXPECT_FALSE(file.open(RyString(missing), 0, &error));
    EXPECT_EQ(error, "CreateFileW failed: 2");
    EXPECT_FALSE(file.isOpen());
    // Mode 0 must not even make the parent folder of a missing file.
    EXPECT_FALSE(exists(folder_ / "blobs"));

    // With mask 0 nothing is taken away from the requested permissions, so 0600 and 0700 have to
    // come from the code itself. Mask 077 must give the same result.
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const std::string top = folder_ / ("mask" + std::to_string(mask));
        // The mask belongs to the whole process, so it is put back before the ASSERT below can
        // leave the test.
        const mode_t old = ::umask(mask);
        const bool opened = file.open(RyString(top + "/a/b/f.sst"), 1);
        ::umask(old);
        ASSERT_TRUE(opened);
        file.close();
        EXPECT_EQ(modeOf(top + "/a/b/f.sst"), 0600u);
        EXPECT_EQ(modeOf(top + "/a/b"), 0700u);
        EXPECT_EQ(modeOf(top + "/a"), 0700u);
        EXPECT_EQ(modeOf(top), 0700u);
    }
}

TEST_F(RyEmbeddedDbFileTest, UnknownSizeFailsTheAppendInsteadOfWritingAtZero)
{
    const std::string path = folder_ / "blob";
    {
        std::ofstream(path, std::ios::binary) << "keep me";
    }
    for (const int mode : {1, 3, 4}) {
        SCOPED_TRACE(mode);
        FaultyDurableFileSystem faulty;
        // The query at open and the one the append makes.
        faulty.failCall(FaultyDurableFileSystem::Op::FileSize, "blob", 1, EIO, 2);
        TEST_setFileSystem(&faulty);
        File_ file;
        // Opening succeeds although the size query failed. The handle only remembers that the size
        // is unknown, and the append has to ask again.
        ASSERT_TRUE(file.open(RyString(path), mode));
        EXPECT_FALSE(file.sizeKnown());
        RyString error;
        std::uint64_t at = 7;
        EXPECT_FALSE(file.append("XX", 2, &at, &error));
        EXPECT_EQ(error, "WriteFile append failed: 5");
        // A failed append leaves the caller's offset as it was.
        EXPECT_EQ(at, 7u);
        file.close();
        TEST_setFileSystem(nullptr);
        EXPECT_EQ(readFile(path), "keep me");
    }
}

TEST_F(RyEmbeddedDbFileTest, FailedCallsCarryTheirTextAndCode)
{
    struct Row {
        const char* name;
        FaultyDurableFileSystem::Op op;
        int err;
        bool shortBy;  // a short piece instead of an errno
        int mode;
        std::string expected;
    };
    using Op = FaultyDurableFileSystem::Op;
    // The mode decides which call an append makes: modes 3 and 4 write at the position, so those
    // rows inject their fault into WriteAtPosition. The expected text is only a prefix.
    const Row rows[] = {
        {"open", Op::Open, EACCES, false, 1, "CreateFileW failed: 5"},
        {"read", Op::ReadAt, EIO, false, 1, "ReadFile failed: 5"},
        {"write", Op::WriteAt, ENOSPC, false, 1, "WriteFile failed: 112"},
        {"short write", Op::WriteAt, 0, true, 1, "short write: "},
        {"append", Op::WriteAtPosition, ENOSPC, false, 4, "WriteFile append failed: 112"},
        {"short append", Op::WriteAtPosition, 0, true, 3, "short append: "},
        {"truncate", Op::Truncate, EIO, false, 1, "truncate failed: 5"},
        {"flush", Op::SyncData, EIO, false, 1, "FlushFileBuffers failed: 5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FaultyDurableFileSystem faulty;
        if (row.shortBy)
            faulty.shortWrite(row.op, "target", 1, 1);
        else
            faulty.failCall(row.op, "target", 1, row.err);
        TEST_setFileSystem(&faulty);
        File_ file;
        RyString error;
        bool ok = file.open(RyString(folder_ / "target"), row.mode, &error);
        char buffer[4] = {};
        // The open row has already failed here and skips the switch, so ok and error come from the
        // open itself.
        if (ok) {
            switch (row.op) {
            // Writes four bytes first, so that the read has something to read and its failure
            // comes from the fault alone.
            case Op::ReadAt: ok = file.writeAt(0, "abcd", 4) && file.readAt(0, buffer, 4, &error); break;
            case Op::WriteAt: ok = file.writeAt(0, "abcd", 4, &error); break;
            case Op::WriteAtPosition: ok = file.append("abcd", 4, nullptr, &error); break;
            case Op::Truncate: ok = file.truncate(2, &error); break;
            case Op::SyncData: ok = file.sync(&error); break;
            default: break;
            }
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(error.view().starts_with(row.expected)) << error;
        TEST_setFileSystem(nullptr);
    }
}

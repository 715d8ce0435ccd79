/*
 * Exercises the write side of blob storage: Access::externalize moves a record's long value to the
 * end of a blob file and leaves a reference in the record. The database is not opened; the fixture
 * gives it a temporary folder and a threshold of four bytes, and the tests open blob files
 * themselves and pass them in with their numbers. Results are checked in the record, in the raw
 * bytes on disk and in the counter of blob bytes.
 */
#include "TableTestSupport.h"

#include "core/platform/crypto/Crc32.h"
#include "core/platform/fake/fs/FaultyDurableFileSystem.h"
#include "core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace ryEmbeddedDbDetail;
using ry::plat::fake::FaultyDurableFileSystem;
using tabletest::bytesOf;
using Access = RyEmbeddedDbTestAccess;

namespace {

constexpr const char* kCategory = "ry.core.storage.ryembeddeddb";

Record_ sequencedRecord(const std::string& value)
{
    Record_ record;
    record.sequence = 3;
    record.value = bytesOf(value);
    return record;
}

class RyEmbeddedDbBlobStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Access::setDirectories(db_, RyString(folder_.path()));
        Access::options(db_).blobThreshold = 4;
    }

    std::string blobPath(std::uint64_t id) const
    {
        return joinDbPath(Access::blobDir(db_), blobFileName(id)).toStdString();
    }

    bool openBlob(File_& file, std::uint64_t id) const { return file.open(RyString(blobPath(id)), 3); }

    // Declared before db_, so it is destroyed after it and the folder outlives the database.
    TempFolder folder_;
    RyEmbeddedDb db_;
};

}  // namespace

TEST_F(RyEmbeddedDbBlobStoreTest, OnlyValuesLongerThanTheThresholdMove)
{
    File_ file;
    ASSERT_TRUE(openBlob(file, 5));
    // Four bytes equal the threshold, and only a longer value moves; staying inline still counts
    // as success.
    Record_ atThreshold = sequencedRecord("abcd");
    const Record_ before = atThreshold;
    EXPECT_TRUE(Access::externalize(db_, file, 5, atThreshold));
    EXPECT_EQ(atThreshold, before);

    Record_ longer = sequencedRecord("abcde");
    EXPECT_TRUE(Access::externalize(db_, file, 5, longer));
    EXPECT_FALSE(longer.inlineValue);
    EXPECT_TRUE(longer.value.isEmpty());
    // The first value of a new file starts at offset 0. The file number and the length are both 5,
    // and the checksum covers the five value bytes.
    EXPECT_EQ(longer.blob, (BlobRef_{true, 5, 0, 5, ry::plat::crc32("abcde", 5), 0}));
    EXPECT_EQ(longer.sequence, 3u);
    EXPECT_EQ(Access::blobBytesWritten(db_), 5u);
}

TEST_F(RyEmbeddedDbBlobStoreTest, ValuesGoBackToBackAndAnExistingFileIsAppendedTo)
{
    EXPECT_FALSE(Access::blobFileHasData(db_, 8));
    EXPECT_FALSE(Access::blobFileHasData(db_, 0));
    {
        File_ file;
        ASSERT_TRUE(openBlob(file, 8));
        Record_ first = sequencedRecord("first value");
        Record_ second = sequencedRecord("second");
        ASSERT_TRUE(Access::externalize(db_, file, 8, first));
        ASSERT_TRUE(Access::externalize(db_, file, 8, second));
        EXPECT_EQ(first.blob.offset, 0u);
        // The first value is 11 bytes long and the next one follows at once, with no header or
        // padding between them.
        EXPECT_EQ(second.blob.offset, 11u);
        ASSERT_TRUE(file.sync());
    }
    EXPECT_EQ(tabletest::readAll(blobPath(8)), "first valuesecond");
    EXPECT_TRUE(Access::blobFileHasData(db_, 8));

    File_ again;
    ASSERT_TRUE(openBlob(again, 8));
    Record_ third = sequencedRecord("third!");
    ASSERT_TRUE(Access::externalize(db_, again, 8, third));
    // Appending resumes at the size of the reopened file, 11 + 6 = 17; starting at 0 would
    // overwrite the earlier values.
    EXPECT_EQ(third.blob.offset, 17u);
    again.close();
    EXPECT_EQ(tabletest::readAll(blobPath(8)), "first valuesecondthird!");
    EXPECT_EQ(Access::blobBytesWritten(db_), 23u);
}

TEST_F(RyEmbeddedDbBlobStoreTest, DeletionsReferencesAndFailedAppendsStayUnchanged)
{
    File_ file;
    ASSERT_TRUE(openBlob(file, 2));
    Record_ deletion = sequencedRecord("a long value");
    // The value is longer than the threshold, so it is the deleted flag that keeps the record as
    // it is.
    deletion.deleted = true;
    Record_ reference;
    reference.inlineValue = false;
    reference.blob = BlobRef_{true, 1, 40, 9, 7, 0};
    Record_ noFile = sequencedRecord("a long value");
    for (Record_* record : {&deletion, &reference}) {
        const Record_ before = *record;
        EXPECT_TRUE(Access::externalize(db_, file, 2, *record));
        EXPECT_EQ(*record, before);
    }
    const Record_ noFileBefore = noFile;
    // File number 0 means no blob file: the long value stays inline, even though an open file is
    // passed.
    EXPECT_TRUE(Access::externalize(db_, file, 0, noFile));
    EXPECT_EQ(noFile, noFileBefore);
    EXPECT_EQ(file.querySize(), 0u);

    Record_ kept = sequencedRecord("moved first");
    ASSERT_TRUE(Access::externalize(db_, file, 2, kept));
    FaultyDurableFileSystem faulty;
    // Fails the first positional write to BLOB-2 made through the fake with a full disk, which the
    // log reports as Windows error 112.
    faulty.failCall(FaultyDurableFileSystem::Op::WriteAtPosition, "BLOB-2", 1, ENOSPC);
    TEST_setFileSystem(&faulty);
    File_ failing;
    ASSERT_TRUE(openBlob(failing, 2));
    Record_ record = sequencedRecord("does not fit");
    const Record_ before = record;
    {
        CapturedLogLines log(kCategory);
        EXPECT_FALSE(Access::externalize(db_, failing, 2, record));
        EXPECT_TRUE(log.onlyLineContains("WriteFile append failed: 112"));
    }
    failing.close();
    TEST_setFileSystem(nullptr);
    EXPECT_EQ(record, before);
    EXPECT_EQ(tabletest::readAll(blobPath(2)), "moved first");
    EXPECT_EQ(Access::blobBytesWritten(db_), 11u);
}

TEST_F(RyEmbeddedDbBlobStoreTest, FileNumbersParseOnlyInTheFormTheStoreWrites)
{
    EXPECT_EQ(blobFileName(7), RyString("BLOB-7.dat"));
    struct Case {
        const char* name;
        const char* prefix;
        const char* suffix;
        std::int64_t expected;
    };
    // The result 0 means refused, so BLOB-0.dat is refused as well. 9223372036854775807 is the
    // largest signed 64-bit value, and the next number up must not wrap. In the row with prefix
    // "BLOB-." and suffix "dat" the two cover the whole name and leave no digits.
    const Case cases[] = {
        {"BLOB-7.dat", "BLOB-", ".dat", 7},
        {"BLOB-9223372036854775807.dat", "BLOB-", ".dat", 9223372036854775807LL},
        {"WAL-12.log", "WAL-", ".log", 12},
        {"BLOB-0x10.dat", "BLOB-", ".dat", 0},
        {"BLOB-010.dat", "BLOB-", ".dat", 0},
        {"BLOB-1_0.dat", "BLOB-", ".dat", 0},
        {"BLOB-12abc.dat", "BLOB-", ".dat", 0},
        {"BLOB-+7.dat", "BLOB-", ".dat", 0},
        {"BLOB--7.dat", "BLOB-", ".dat", 0},
        {"BLOB- 7.dat", "BLOB-", ".dat", 0},
        {"BLOB-0.dat", "BLOB-", ".dat", 0},
        {"BLOB-.dat", "BLOB-", ".dat", 0},
        {"BLOB-7.tmp", "BLOB-", ".dat", 0},
        {"WAL-7.dat", "BLOB-", ".dat", 0},
        {"WAL-3 (copy).log", "WAL-", ".log", 0},
        {"BLOB-.dat", "BLOB-.", "dat", 0},
        {"BLOB-9223372036854775808.dat", "BLOB-", ".dat", 0},
        {"BLOB-12345678901234567890.dat", "BLOB-", ".dat", 0},
    };
    CapturedLogLines log("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseFileNumber(RyString(c.name), RyString(c.prefix), RyString(c.suffix)), c.expected);
    }
    EXPECT_EQ(log.count(), 0u);
}

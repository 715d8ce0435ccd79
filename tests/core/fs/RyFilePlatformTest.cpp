/*
 * Runs the file platform object against real files in a temporary folder, covering copies,
 * timestamps, metadata attributes and the log lines that failures leave. The fixture gives every
 * test a source file with known bytes, mode and times, and the tests compare results with those
 * values. Where log output matters, a CapturedLogLines object has to exist before the call under
 * test, because the expectation covers what was logged during its lifetime. Failed calls are also
 * checked for side effects: no new files, no changed bytes and no overwritten output arguments.
 */
#include "core/fs/RyFilePlatform.h"

#include "support/fs/FsTestSupport.h"
#include "core/fs/RyDirFunctions.h"
#include "core/fs/RyLinuxFilePlatform.h"
#include "core/platform/TempFolder.h"
#include "core/types/CapturedLogLines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The captures listen on this category even though the object under test is the Linux
// implementation. If the two stopped matching, every expected line would be missed.
constexpr const char* kCategory = "ry.core.platform.ryplatformwin";

class RyFilePlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = folder_ / "file";
        writeWholeFile(file_, "source bytes");
        // An explicit chmod makes the mode exactly 0640 whatever the umask is, so the copy tests
        // can compare against it.
        ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
        // utimensat takes the access time first and the modification time second. The call comes
        // after the write because writing would move the modification time again.
        const struct timespec times[2] = {{1600000000, 0}, {1609459200, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    }

    const RyFilePlatform& files_ = RyFilePlatform::instance();
    TempFolder folder_;
    std::string file_;
};

}  // namespace

TEST_F(RyFilePlatformTest, InstanceIsTheLinuxPlatform)
{
    EXPECT_EQ(&RyFilePlatform::instance(), &files_);
    EXPECT_NE(dynamic_cast<const RyLinuxFilePlatform*>(&files_), nullptr);
}

TEST_F(RyFilePlatformTest, IsFile)
{
    // The symlink leads to a regular file, so a true answer for it shows that isFile follows
    // links.
    ASSERT_EQ(::symlink(file_.c_str(), (folder_ / "link").c_str()), 0);
    EXPECT_TRUE(files_.isFile(file_));
    EXPECT_TRUE(files_.isFile(folder_ / "link"));
    EXPECT_FALSE(files_.isFile(folder_.path()));
    EXPECT_FALSE(files_.isFile(folder_ / "missing"));
}

TEST_F(RyFilePlatformTest, CopyFailuresLogTheirNumber)
{
    writeWholeFile(folder_ / "existing", "keep me");
    ASSERT_EQ(::mkdir((folder_ / "d").c_str(), 0755), 0);
    ASSERT_EQ(::link(file_.c_str(), (folder_ / "hard").c_str()), 0);
    struct Row {
        const char* name;
        std::string source;
        std::string destination;
        bool overwrite;
        const char* line;
    };
    // The expected numbers are not Linux errno values: an existing destination logs 80, while
    // EEXIST is 17. The three "onto" rows with error 32 name one file in different ways.
    // "d/../file" and the hard link differ from the source as text, so comparing path strings
    // would not recognise them, and an overwrite that truncated the destination first would
    // destroy the source.
    const Row rows[] = {
        {"no overwrite onto a file", file_, folder_ / "existing", false, "Failed to copy file. Error: 80"},
        {"missing source", folder_ / "missing", folder_ / "new", true, "Failed to copy file. Error: 2"},
        {"onto itself", file_, file_, true, "Failed to copy file. Error: 32"},
        {"onto itself through ./", file_, folder_ / "d/../file", true, "Failed to copy file. Error: 32"},
        {"onto its hard link", file_, folder_ / "hard", true, "Failed to copy file. Error: 32"},
        {"a directory as source", folder_ / "d", folder_ / "new", true, "Failed to copy file. Error: 5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row keeps an earlier row's line from counting towards this one.
        CapturedLogLines log(kCategory);
        EXPECT_FALSE(files_.copy(row.source, row.destination, row.overwrite));
        EXPECT_TRUE(log.onlyLineContains(row.line)) << (log.count() ? log.lines().front() : "no line");
        EXPECT_EQ(readWholeFile(file_), "source bytes");
        EXPECT_EQ(readWholeFile(folder_ / "existing"), "keep me");
    }
    struct stat st {};
    // Two rows use "new" as destination, and neither failed copy may leave a file there, not even
    // an empty one.
    EXPECT_NE(::lstat((folder_ / "new").c_str(), &st), 0);
}

TEST_F(RyFilePlatformTest, OverwriteKeepsBytesModeAndTime)
{
    // The old content is 24 bytes and the source 12, so an overwrite that did not truncate would
    // leave a visible tail.
    writeWholeFile(folder_ / "target", "older and longer content");
    CapturedLogLines log(kCategory);
    ASSERT_TRUE(files_.copy(file_, folder_ / "target", true));
    ASSERT_TRUE(files_.copy(file_, folder_ / "fresh", false));
    for (const std::string& path : {folder_ / "target", folder_ / "fresh"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(readWholeFile(path), "source bytes");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits. Both copies must carry the source's 0640, whether the
        // destination existed before or was created by the copy.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1609459200);
    }
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(RyFilePlatformTest, TimesReadBackInUnixSeconds)
{
    struct Row {
        const char* name;
        std::uint64_t seconds;
    };
    // The epoch row shows that 0 is stored as a real time and not taken to mean "leave unchanged".
    for (const Row& row : {Row{"2021-01-01", 1609459200}, Row{"epoch", 0}, Row{"2001-09-09", 1000000000}}) {
        SCOPED_TRACE(row.name);
        std::uint64_t creation = 7, access = 7, write = 7;
        ASSERT_TRUE(files_.setLastWriteTime(file_, row.seconds));
        ASSERT_TRUE(files_.getFileMetadata(file_, creation, access, write));
        EXPECT_EQ(write, row.seconds);
        // Setting the write time must not disturb the access time. In the first row this value
        // comes from SetUp, in later rows from the setFileTimes call that ends the previous pass.
        EXPECT_EQ(access, 1600000000u);

        // The offset of 5 keeps the access time different from the write time, so swapped fields
        // would show.
        ASSERT_TRUE(files_.setLastAccessTime(file_, row.seconds + 5));
        ASSERT_TRUE(files_.getFileMetadata(file_, creation, access, write));
        EXPECT_EQ(access, row.seconds + 5);

        // The creation time 123 is accepted here without making the call fail, whereas
        // setCreationTime on its own reports false below.
        ASSERT_TRUE(files_.setFileTimes(file_, 123, 1600000000, row.seconds));
        ASSERT_TRUE(files_.getFileMetadata(file_, creation, access, write));
        EXPECT_EQ(access, 1600000000u);
        EXPECT_EQ(write, row.seconds);
    }
    EXPECT_FALSE(files_.setCreationTime(file_, 1609459200));
    EXPECT_FALSE(files_.setLastWriteTime(folder_ / "missing", 1));
    EXPECT_FALSE(files_.setFileTimes(folder_ / "missing", 1, 1, 1));
}

TEST_F(RyFilePlatformTest, MissingFileMetadataLogsAndLeavesValues)
{
    CapturedLogLines log(kCategory);
    // Three different start values show that a failed read leaves each output alone and does not
    // mix them up.
    std::uint64_t creation = 7, access = 8, write = 9;
    EXPECT_FALSE(files_.getFileMetadata(folder_ / "missing", creation, access, write));
    EXPECT_TRUE(log.onlyLineContains("Failed to open file for metadata: 2"));
    EXPECT_EQ(creation, 7u);
    EXPECT_EQ(access, 8u);
    EXPECT_EQ(write, 9u);
}

TEST_F(RyFilePlatformTest, MetadataValues)
{
    // The volume check serves as the probe for user attribute support, without which the writes
    // below could not succeed.
    if (!isNtfsVolume(file_))
        GTEST_SKIP() << "the test folder's file system keeps no user attributes";
    CapturedLogLines log(kCategory);
    ASSERT_TRUE(files_.writeMetadata(file_, "tag", "a longer first value \xC3\xA9"));
    EXPECT_EQ(files_.readMetadata(file_, "tag"), "a longer first value \xC3\xA9");
    // Replacing a longer value with a shorter one would expose leftover bytes of the first.
    ASSERT_TRUE(files_.writeMetadata(file_, "tag", "short"));
    EXPECT_EQ(files_.readMetadata(file_, "tag"), "short");
    EXPECT_EQ(files_.readMetadata(file_, "other"), "");
    EXPECT_EQ(files_.readMetadata(folder_ / "missing", "tag"), "");

    // Writing 1500 characters succeeds, but reading gives back only the first 1024, and neither
    // step logs anything.
    ASSERT_TRUE(files_.writeMetadata(file_, "long", RyString(1500, 'x')));
    EXPECT_EQ(files_.readMetadata(file_, "long"), RyString(1024, 'x'));
    EXPECT_EQ(log.count(), 0u);

    // Nothing has been logged up to here, so the failed write must produce the single line in the
    // capture. It must not create the file either.
    EXPECT_FALSE(files_.writeMetadata(folder_ / "missing", "tag", "v"));
    EXPECT_TRUE(log.onlyLineContains("Failed to open ADS: 2"));
    struct stat st {};
    EXPECT_NE(::lstat((folder_ / "missing").c_str(), &st), 0);
}

TEST_F(RyFilePlatformTest, MetadataOnFileSystemWithoutUserAttributes)
{
    // procfs refuses every user attribute.
    const RyString path = "/proc/self/status";
    ASSERT_FALSE(isNtfsVolume(path));
    CapturedLogLines log(kCategory);
    EXPECT_FALSE(files_.writeMetadata(path, "tag", "v"));
    EXPECT_TRUE(log.onlyLineContains("ADS metadata unsupported on this volume"));
    // The line is a warning, and front() is usable because the check above needs exactly one line.
    EXPECT_NE(log.lines().front().find("WARNING"), std::string::npos);
    EXPECT_EQ(files_.readMetadata(path, "tag"), "");
}

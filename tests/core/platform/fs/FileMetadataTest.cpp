/*
 * Checks text values kept in a file's extended attributes: how they are stored, how long a read
 * may be, and how missing files and unsupported file systems are told apart. The fixture skips its
 * tests where the temporary folder cannot store user attributes, and the last test uses procfs to
 * reach that case on purpose.
 */
#include "core/platform/fs/FileMetadata.h"

#include "core/platform/TempFolder.h"
#include "core/platform/fs/FileOps.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

using namespace ry::plat;

namespace {

class FileMetadataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = folder_ / "f";
        ASSERT_TRUE(appendToFile(file_, "content"));
        if (!userMetadataSupported(file_))
            GTEST_SKIP() << "the temporary folder's file system stores no user attributes";
    }

    // error starts at -1, so a successful write has to set it to 0. A failed ASSERT leaves only
    // this helper, not the calling test.
    void write(const std::string& name, const std::string& value)
    {
        int error = -1;
        ASSERT_EQ(writeMetadataText(file_, name, value, error), MetadataWrite::Written);
        EXPECT_EQ(error, 0);
    }

    TempFolder folder_;
    std::string file_;
};

}  // namespace

TEST_F(FileMetadataTest, ValuesRoundTripAsUtf16)
{
    // The second value mixes a two-byte character with one that needs a surrogate pair in UTF-16.
    const std::string rows[] = {"hello", "w\xC3\xB6rld \xF0\x9F\x98\x80", ""};
    for (const std::string& value : rows) {
        SCOPED_TRACE(value);
        write("tag", value);
        EXPECT_EQ(readMetadataText(file_, "tag"), value);
    }
    write("tag", "A\xC3\xA9");
    char raw[8] = {};
    // Two characters give 4 bytes, low byte first: 41 00 for "A" and E9 00 for the accented
    // letter, with no terminator. The name gets the prefix "user.ry.".
    ASSERT_EQ(::getxattr(file_.c_str(), "user.ry.tag", raw, sizeof raw), 4);
    EXPECT_EQ(std::string(raw, 4), std::string("A\0\xE9\0", 4));
}

TEST_F(FileMetadataTest, ShorterRewriteReplacesTheWholeValue)
{
    write("tag", "a much longer earlier value");
    write("tag", "short");
    EXPECT_EQ(readMetadataText(file_, "tag"), "short");
}

TEST_F(FileMetadataTest, ReadsStopAt1024Units)
{
    // The write of 1500 units succeeds; it is the read that cuts the value to 1024 without an
    // error.
    write("big", std::string(1500, 'x'));
    EXPECT_EQ(readMetadataText(file_, "big"), std::string(1024, 'x'));
}

TEST_F(FileMetadataTest, MissingFileOrValue)
{
    // A missing value reads like a stored empty one, so the reader cannot tell them apart.
    EXPECT_EQ(readMetadataText(file_, "never"), "");
    EXPECT_EQ(readMetadataText(folder_ / "missing", "tag"), "");
    int error = 0;
    EXPECT_EQ(writeMetadataText(folder_ / "missing", "tag", "v", error), MetadataWrite::Failed);
    EXPECT_EQ(error, 2);
}

TEST(FileMetadataUnsupportedTest, FileSystemWithoutUserAttributes)
{
    // procfs answers ENOTSUP for every user attribute.
    const std::string path = "/proc/self/status";
    ASSERT_FALSE(userMetadataSupported(path));
    int error = -1;
    EXPECT_EQ(writeMetadataText(path, "tag", "v", error), MetadataWrite::Unsupported);
    EXPECT_EQ(readMetadataText(path, "tag"), "");
}

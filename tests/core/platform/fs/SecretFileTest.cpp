/*
 * Exercises reading, writing and removing secret files and narrowing a folder to its owner,
 * against real files in a temporary folder. Each test plants its fixtures with plain streams and
 * system calls, runs the function under test, then compares the outcome, the bytes or the
 * permission bits. Failures are provoked with missing paths, directories where files belong and a
 * name holding a NUL.
 */
#include "core/platform/fs/SecretFile.h"

#include "core/platform/TempFolder.h"
#include "support/files/TestFiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace ry::plat;

namespace {

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

using ry::test::modeOf;

}  // namespace

TEST(SecretFileTest, ReadOutcomes)
{
    TempFolder temp;
    // The explicit length of 5 matters: built from the bare literal, the string would end at the
    // NUL and hold only "ab".
    writeBytes(temp / "blob", std::string("ab\0cd", 5));
    writeBytes(temp / "empty", "");
    ::mkdir((temp / "folder").c_str(), 0700);
    struct Row {
        const char* name;
        std::string path;
        SecretFileRead outcome;
        std::string bytes;
    };
    const Row rows[] = {
        {"whole file, NUL inside", temp / "blob", SecretFileRead::Ok, std::string("ab\0cd", 5)},
        {"empty file", temp / "empty", SecretFileRead::Ok, ""},
        {"missing", temp / "missing", SecretFileRead::OpenFailed, ""},
        {"path holding NUL", std::string(temp / "blob") + std::string("\0x", 2), SecretFileRead::OpenFailed, ""},
        {"a directory", temp / "folder", SecretFileRead::SizeFailed, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Prefilled so that each row, failed reads included, shows the old content is replaced or
        // cleared.
        std::string blob = "earlier content";
        EXPECT_EQ(readSecretFile(row.path, blob), row.outcome);
        EXPECT_EQ(blob, row.bytes);
    }
}

TEST(SecretFileTest, WriteReplacesPrivately)
{
    TempFolder temp;
    // The existing file is made readable by others, so the later 0600 shows that replacing it also
    // narrows its mode.
    writeBytes(temp / "s.volt", "old");
    ::chmod((temp / "s.volt").c_str(), 0644);
    EXPECT_EQ(writeSecretFile(temp / "s.volt", "new bytes"), SecretFileWrite::Ok);
    std::string blob;
    ASSERT_EQ(readSecretFile(temp / "s.volt", blob), SecretFileRead::Ok);
    EXPECT_EQ(blob, "new bytes");
    EXPECT_EQ(modeOf(temp / "s.volt"), 0600u);

    EXPECT_EQ(writeSecretFile(temp / "missing/s.volt", "x"), SecretFileWrite::OpenFailed);
    ::mkdir((temp / "dir.volt").c_str(), 0700);
    EXPECT_EQ(writeSecretFile(temp / "dir.volt", "x"), SecretFileWrite::WriteFailed);
}

TEST(SecretFileTest, RemoveAndRestrict)
{
    TempFolder temp;
    writeBytes(temp / "s.volt", "x");
    EXPECT_TRUE(removeSecretFile(temp / "s.volt"));
    EXPECT_TRUE(removeSecretFile(temp / "s.volt"));  // already gone
    ::mkdir((temp / "dir").c_str(), 0755);
    EXPECT_FALSE(removeSecretFile(temp / "dir"));

    // The folder starts at 0755, so 0700 must come from this call. The repeat shows that a folder
    // already narrowed still counts as success.
    EXPECT_TRUE(restrictFolderToOwner(temp / "dir"));
    EXPECT_EQ(modeOf(temp / "dir"), 0700u);
    EXPECT_TRUE(restrictFolderToOwner(temp / "dir"));
    writeBytes(temp / "file", "x");
    EXPECT_FALSE(restrictFolderToOwner(temp / "file"));
    EXPECT_FALSE(restrictFolderToOwner(temp / "missing"));
}

/*
 * Maps real files from a temporary folder through MappedFile_ and checks the mapped bytes, the
 * state after close and the error text of failed calls. The number of open descriptors is compared
 * before and after, because a mapping stays valid without the descriptor it was made from.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"

#include "core/platform/TempFolder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>

using namespace ryEmbeddedDbDetail;

namespace {

// The count includes the two dot entries and the descriptor opendir itself uses. These are the
// same on each call, so only differences between two counts mean something.
int openDescriptorCount()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

}  // namespace

TEST(RyEmbeddedDbMappedFileTest, MapsWholeFileAndKeepsNoDescriptor)
{
    TempFolder folder;
    const std::string path = folder / "L0-1.sst";
    // The length 11 keeps the zero byte inside the literal, and the 70000 bytes behind it stretch
    // the mapping over many pages.
    const std::string content = std::string("table\0bytes", 11) + std::string(70000, 'z');
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before it is mapped.
    std::ofstream(path, std::ios::binary) << content;

    const int before = openDescriptorCount();
    {
        MappedFile_ mapped;
        ASSERT_TRUE(mapped.map(RyString(path)));
        EXPECT_EQ(openDescriptorCount(), before);
        ASSERT_TRUE(mapped.isMapped());
        EXPECT_EQ(mapped.size(), content.size());
        EXPECT_EQ(std::string(mapped.data(), mapped.size()), content);
        EXPECT_EQ(mapped.path(), path);
        // A second map replaces the first.
        ASSERT_TRUE(mapped.map(RyString(path)));
        mapped.close();
        EXPECT_FALSE(mapped.isMapped());
        EXPECT_EQ(mapped.size(), 0u);
        EXPECT_TRUE(mapped.path().isEmpty());
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(RyEmbeddedDbMappedFileTest, FailuresLeaveNothingMapped)
{
    TempFolder folder;
    std::ofstream(folder / "empty", std::ios::binary).flush();
    struct Row {
        const char* name;
        std::string path;
        std::string expectedPrefix;
    };
    // Only the missing file has its code pinned.
    const Row rows[] = {
        {"missing file", folder / "missing.sst", "CreateFileW mmap failed: 2"},
        {"empty file", folder / "empty", "GetFileSizeEx failed: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MappedFile_ mapped;
        RyString error;
        EXPECT_FALSE(mapped.map(RyString(row.path), &error));
        EXPECT_TRUE(error.view().starts_with(row.expectedPrefix)) << error;
        EXPECT_FALSE(mapped.isMapped());
        EXPECT_EQ(mapped.data(), nullptr);
        EXPECT_TRUE(mapped.path().isEmpty());
    }
}

/*
 * Runs the system implementation on temporary files and checks its calling convention: a call
 * answers 0 or an errno value and hands its results back through out parameters. The first test
 * counts open descriptors around mapping and locking to find leaks. The second walks one file
 * through the open modes, positioned reads and writes and folder operations, and its steps must
 * keep their order because each relies on what the earlier ones left on disk.
 */
#include "core/platform/fs/DurableFileSystem.h"

#include "core/platform/TempFolder.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "support/files/TestFiles.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace ry::plat;

namespace {

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor opendir itself
// uses. The number is therefore too high by a constant, and only the difference between two calls
// means something.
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

using ry::test::modeOf;
using ry::test::readFile;

}  // namespace

TEST(DurableFileSystemTest, MappingAndLockLeaveNoDescriptorBehind)
{
    TempFolder folder;
    DurableFileSystem& fs = DurableFileSystem::system();
    const std::string path = folder / "L0-1.sst";
    std::ofstream(path, std::ios::binary) << "table bytes";
    // The temporary stream above is closed at the end of its statement, so it is not part of this
    // count and its bytes are already in the file.
    const int before = openDescriptorCount();

    DurableMapping mapping;
    ASSERT_EQ(fs.mapFile(path, mapping), 0);
    // A mapping outlives the descriptor it was made from, so the count is back to its old value
    // while the mapping is still in use.
    EXPECT_EQ(openDescriptorCount(), before);
    ASSERT_NE(mapping.address, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(mapping.address), mapping.size), "table bytes");
    fs.unmapFile(mapping);

    UniqueFd lock;
    ASSERT_EQ(fs.lockFile(folder / "LOCK", lock), 0);
    EXPECT_EQ(modeOf(folder / "LOCK"), 0600u);
    // A second descriptor of this same process is refused, as another
    // process would be.
    UniqueFd second;
    const int refused = fs.lockFile(folder / "LOCK", second);
    // An errno value like every other answer; only the mapping makes it 32
    // (passing 32 itself through the mapping would name another error).
    EXPECT_EQ(refused, EWOULDBLOCK);
    EXPECT_EQ(systemErrorNumber(refused), 32);
    EXPECT_NE(systemErrorNumber(32), 32);
    EXPECT_FALSE(second.valid());
    fs.unlockFile(lock);
    EXPECT_FALSE(lock.valid());
    EXPECT_EQ(openDescriptorCount(), before);
    // The same descriptor object that was refused above now gets the lock, which shows that
    // unlockFile really released it.
    ASSERT_EQ(fs.lockFile(folder / "LOCK", second), 0);
    fs.unlockFile(second);
    EXPECT_EQ(openDescriptorCount(), before);

    // Starts at Map so that the Open found below must have been written by the failing call.
    DurableMapStep step = DurableMapStep::Map;
    EXPECT_EQ(fs.mapFile(folder / "missing", mapping, &step), ENOENT);
    EXPECT_EQ(step, DurableMapStep::Open);
    std::ofstream(folder / "empty", std::ios::binary).flush();
    // mmap refuses a length of zero, so an empty file succeeds with a null address; callers must
    // not take null for a failure.
    EXPECT_EQ(fs.mapFile(folder / "empty", mapping), 0);
    EXPECT_EQ(mapping.address, nullptr);
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(DurableFileSystemTest, OpenModesCreatePrivateFilesAndMoveByPosition)
{
    TempFolder folder;
    DurableFileSystem& fs = DurableFileSystem::system();
    UniqueFd fd;
    EXPECT_EQ(fs.open(folder / "missing", DurableOpenMode::ReadExisting, fd), ENOENT);
    EXPECT_FALSE(fd.valid());

    // With the mask cleared, 0600 and 0700 can only come from the implementation and not from the
    // umask of whoever runs the tests.
    const mode_t old = ::umask(0);
    ASSERT_EQ(fs.makeFolders(folder / "a/b/c"), 0);
    ASSERT_EQ(fs.open(folder / "a/b/c/file", DurableOpenMode::ReadWrite, fd), 0);
    ::umask(old);
    EXPECT_EQ(modeOf(folder / "a/b/c/file"), 0600u);
    EXPECT_EQ(modeOf(folder / "a"), 0700u);
    EXPECT_EQ(modeOf(folder / "a/b/c"), 0700u);

    std::size_t moved = 0;
    // Writing 4 bytes at offset 4 of an empty file leaves four zero bytes in front, hence the size
    // of 8. Reading from offset 6 then meets the end after 2 bytes, "il".
    ASSERT_EQ(fs.writeAt(fd.get(), 4, "tail", 4, moved), 0);
    EXPECT_EQ(moved, 4u);
    std::uint64_t size = 0;
    ASSERT_EQ(fs.fileSize(fd.get(), size), 0);
    EXPECT_EQ(size, 8u);
    char buffer[16] = {};
    ASSERT_EQ(fs.readAt(fd.get(), 6, buffer, sizeof buffer, moved), 0);
    EXPECT_EQ(moved, 2u);  // the end came first
    EXPECT_EQ(std::string(buffer, 2), "il");
    // Keeps the four zero bytes and the "t", so the later append of "+" gives 6 bytes.
    ASSERT_EQ(fs.truncate(fd.get(), 5), 0);
    ASSERT_EQ(fs.syncData(fd.get()), 0);
    fd.reset();

    // The append mode writes at the end; truncate empties.
    ASSERT_EQ(fs.open(folder / "a/b/c/file", DurableOpenMode::AppendAtEnd, fd), 0);
    ASSERT_EQ(fs.writeAtPosition(fd.get(), "+", 1, moved), 0);
    fd.reset();
    EXPECT_EQ(readFile(folder / "a/b/c/file"), std::string("\0\0\0\0t+", 6));
    ASSERT_EQ(fs.open(folder / "a/b/c/file", DurableOpenMode::Truncate, fd), 0);
    fd.reset();
    EXPECT_EQ(readFile(folder / "a/b/c/file"), "");

    std::ofstream(folder / "a/b/regular", std::ios::binary) << "x";
    std::vector<std::string> names;
    ASSERT_EQ(fs.listFiles(folder / "a/b", names), 0);
    // Folder "c" lies beside the file but is not listed.
    EXPECT_EQ(names, std::vector<std::string>{"regular"});
    EXPECT_EQ(fs.listFiles(folder / "nowhere", names), ENOENT);
    EXPECT_EQ(fs.makeFolders(folder / "a/b/regular/deeper"), ENOTDIR);

    ASSERT_EQ(fs.rename(folder / "a/b/regular", folder / "a/moved"), 0);
    bool opened = false;
    EXPECT_EQ(fs.syncFolder(folder / "a", &opened), 0);
    EXPECT_TRUE(opened);
    // opened is still true from the call before, so the failing call has to set it back itself.
    EXPECT_EQ(fs.syncFolder(folder / "gone", &opened), ENOENT);
    EXPECT_FALSE(opened);
    EXPECT_EQ(fs.unlink(folder / "a/moved"), 0);
    EXPECT_EQ(fs.unlink(folder / "a/moved"), ENOENT);
    // As a C string this path would end at the NUL and name "a"; it is refused instead of opening
    // that other file.
    EXPECT_EQ(fs.open(std::string("a\0b", 3), DurableOpenMode::ReadWrite, fd), EINVAL);
}

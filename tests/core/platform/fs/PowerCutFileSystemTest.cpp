/*
 * Checks what a simulated power cut leaves of writes, new files, renames and unlinks. Each row
 * starts from a folder holding state with the bytes "old", runs its steps through the fake file
 * system, cuts the power and compares the whole folder with the expected map. File data lasts once
 * syncData has run, new names and renames only after syncFolder, and an unlink lasts without
 * either.
 */
#include "core/platform/fake/fs/PowerCutFileSystem.h"

#include "core/platform/TempFolder.h"

#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

using namespace ry::plat;
using ry::plat::fake::PowerCutFileSystem;

namespace {

// Reads a flat folder into a map from name to bytes, so one comparison catches missing, extra and
// altered files alike. A folder that cannot be opened gives an empty map.
std::map<std::string, std::string> contentsOf(const std::string& folder)
{
    std::map<std::string, std::string> files;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::ifstream in(folder + "/" + name, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            files[name] = bytes.str();
        }
        ::closedir(dir);
    }
    return files;
}

// A short write counts as a failure. The assertions return from this helper only, so the calling
// steps carry on after one fails.
void write(DurableFileSystem& fs, int fd, std::uint64_t offset, const std::string& bytes)
{
    std::size_t moved = 0;
    ASSERT_EQ(fs.writeAt(fd, offset, bytes.data(), bytes.size(), moved), 0);
    ASSERT_EQ(moved, bytes.size());
}

}  // namespace

TEST(PowerCutFileSystemTest, CutLeavesOnlyWhatWasFlushed)
{
    struct Row {
        const char* name;
        std::function<void(PowerCutFileSystem&, const std::string&)> steps;
        std::map<std::string, std::string> after;
    };
    const Row rows[] = {
        {"a write without a flush",
         [](PowerCutFileSystem& fs, const std::string& dir) {
             UniqueFd fd;
             ASSERT_EQ(fs.open(dir + "/state", DurableOpenMode::ReadWrite, fd), 0);
             // Five bytes over three: the cut must undo both the overwritten bytes and the growth.
             write(fs, fd.get(), 0, "NEWER");
         },
         {{"state", "old"}}},
        {"a write, a flush, another write",
         [](PowerCutFileSystem& fs, const std::string& dir) {
             UniqueFd fd;
             ASSERT_EQ(fs.open(dir + "/state", DurableOpenMode::ReadWrite, fd), 0);
             write(fs, fd.get(), 0, "AAAA");
             ASSERT_EQ(fs.syncData(fd.get()), 0);
             // Starts right after the four flushed bytes. The file returns to the state of its
             // last flush, "AAAA", not to the original "old".
             write(fs, fd.get(), 4, "BBBB");
         },
         {{"state", "AAAA"}}},
        {"a new file in a folder never flushed",
         [](PowerCutFileSystem& fs, const std::string& dir) {
             UniqueFd fd;
             ASSERT_EQ(fs.open(dir + "/fresh", DurableOpenMode::Truncate, fd), 0);
             write(fs, fd.get(), 0, "fresh bytes");
             // Flushing the data does not make the name durable, so the file vanishes altogether.
             ASSERT_EQ(fs.syncData(fd.get()), 0);
         },
         {{"state", "old"}}},
        {"a new file, its folder flushed, the data not",
         [](PowerCutFileSystem& fs, const std::string& dir) {
             UniqueFd fd;
             ASSERT_EQ(fs.open(dir + "/fresh", DurableOpenMode::Truncate, fd), 0);
             write(fs, fd.get(), 0, "fresh bytes");
             // The reverse order of trust: the name lasts but its bytes do not, which leaves an
             // empty file.
             ASSERT_EQ(fs.syncFolder(dir), 0);
         },
         {{"state", "old"}, {"fresh", ""}}},
        {"a rename over the target, folder not flushed",
         [](PowerCutFileSystem& fs, const std::string& dir) {
             UniqueFd fd;
             ASSERT_EQ(fs.open(dir + "/state.tmp", DurableOpenMode::Truncate, fd), 0);
             write(fs, fd.get(), 0, "replaced");
             ASSERT_EQ(fs.syncData(fd.get()), 0);
             // Neither name change was flushed, so state gets its old bytes back and state.tmp,
             // never durable itself, disappears.
             ASSERT_EQ(fs.rename(dir + "/state.tmp", dir + "/state"), 0);
         },
         {{"state", "old"}}},
        {"a rename over the target, folder flushed",
         [](PowerCutFileSystem& fs, const std::string& dir) {
             UniqueFd fd;
             ASSERT_EQ(fs.open(dir + "/state.tmp", DurableOpenMode::Truncate, fd), 0);
             write(fs, fd.get(), 0, "replaced");
             ASSERT_EQ(fs.syncData(fd.get()), 0);
             ASSERT_EQ(fs.rename(dir + "/state.tmp", dir + "/state"), 0);
             ASSERT_EQ(fs.syncFolder(dir), 0);
         },
         {{"state", "replaced"}}},
        {"a rename undone brings the flushed source name back",
         [](PowerCutFileSystem& fs, const std::string& dir) {
             UniqueFd fd;
             ASSERT_EQ(fs.open(dir + "/state.tmp", DurableOpenMode::Truncate, fd), 0);
             write(fs, fd.get(), 0, "replaced");
             ASSERT_EQ(fs.syncData(fd.get()), 0);
             // This flush makes the name state.tmp durable before the rename. Undoing the rename
             // must therefore bring back both files.
             ASSERT_EQ(fs.syncFolder(dir), 0);
             ASSERT_EQ(fs.rename(dir + "/state.tmp", dir + "/state"), 0);
         },
         {{"state", "old"}, {"state.tmp", "replaced"}}},
        {"an unlink is durable at once",
         [](PowerCutFileSystem& fs, const std::string& dir) { ASSERT_EQ(fs.unlink(dir + "/state"), 0); },
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        // The unnamed stream closes at the end of the statement, so the bytes are written before
        // the fake takes over the folder and count as its durable starting point.
        std::ofstream(folder / "state", std::ios::binary) << "old";
        PowerCutFileSystem fs(folder.path());
        // Descriptors held by the steps go out of scope before the cut, so closing a file must not
        // count as flushing it.
        row.steps(fs, folder.path());
        fs.cutPower();
        EXPECT_EQ(contentsOf(folder.path()), row.after);
    }
}

/*
 * Exercises file operations that must not be misled by links, embedded NULs or names already in
 * use. Tests set up such entries in a temporary folder, then check both the returned code and what
 * is left on disk: 0 is success, 2 a missing entry, 80 a name already taken and 87 a refused
 * argument. For contained folders, openContainedFolder first yields a descriptor, and the calls
 * ending in At then work on single names inside it.
 */
#include "core/platform/fs/PathSafety.h"

#include "core/platform/TempFolder.h"
#include "support/files/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ry::plat;

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using ry::test::linkModeOf;

TEST(PathSafetyTest, NulBytesAreRefusedWith87)
{
    TempFolder temp;
    std::ofstream(temp / "abc") << "x";
    // Read as a C string this stops at the NUL and names the existing abc, so a call passing it on
    // unchecked would remove the wrong file.
    const std::string withNul = temp / "abc" + std::string(1, '\0') + "def";
    UniqueFd fd;
    EXPECT_EQ(removeFile(withNul), 87);
    EXPECT_TRUE(fs::exists(temp / "abc"));
    EXPECT_EQ(createExclusivePrivateFile(withNul, fd), 87);
    EXPECT_FALSE(sameFile(withNul, temp / "abc"));
    EXPECT_FALSE(ensurePrivateDirectory(temp / "dir" + std::string(1, '\0')));
    EXPECT_FALSE(fs::exists(temp / "dir"));
}

TEST(PathSafetyTest, RemoveFileAndSameFile)
{
    TempFolder temp;
    std::ofstream(temp / "f") << "x";
    fs::create_directory(temp / "d");
    // One file now has two names. sameFile must recognise that, and the spelling "/./f" as well,
    // which comparing text would miss.
    ASSERT_EQ(::link((temp / "f").c_str(), (temp / "hard").c_str()), 0);
    EXPECT_TRUE(sameFile(temp / "f", temp / "hard"));
    EXPECT_TRUE(sameFile(temp / "f", temp.path() + "/./f"));
    EXPECT_FALSE(sameFile(temp / "f", temp / "d"));
    EXPECT_FALSE(sameFile(temp / "f", temp / "missing"));
    EXPECT_EQ(removeFile(temp / "f"), 0);
    EXPECT_FALSE(fs::exists(temp / "f"));
    EXPECT_EQ(removeFile(temp / "f"), 2);
    EXPECT_NE(removeFile(temp / "d"), 0);
    EXPECT_TRUE(fs::is_directory(temp / "d"));
}

TEST(PathSafetyTest, CreateExclusivePrivateFile)
{
    TempFolder temp;
    // With the mask cleared, mode 0600 can come only from the call itself. The umask belongs to
    // the whole process, so it is restored right after the call.
    const mode_t old = ::umask(0);
    UniqueFd fd;
    EXPECT_EQ(createExclusivePrivateFile(temp / "new", fd), 0);
    ::umask(old);
    EXPECT_TRUE(fd);
    EXPECT_EQ(linkModeOf(temp / "new"), 0600u);
    // Close-on-exec keeps the descriptor from leaking into a program started later.
    const int flags = ::fcntl(fd.get(), F_GETFD);
    EXPECT_TRUE((flags & FD_CLOEXEC) != 0);

    UniqueFd second;
    EXPECT_EQ(createExclusivePrivateFile(temp / "new", second), 80);
    EXPECT_FALSE(second);

    std::ofstream(temp / "target") << "untouched";
    fs::create_symlink(temp / "target", temp / "link");
    UniqueFd viaLink;
    EXPECT_EQ(createExclusivePrivateFile(temp / "link", viaLink), 80);
    EXPECT_EQ(contentOf(temp / "target"), "untouched");
    // The sharper case: a create that followed the link would succeed and make nowhere, so the
    // name must count as taken even though its target is absent.
    fs::create_symlink(temp / "nowhere", temp / "dangling");
    EXPECT_EQ(createExclusivePrivateFile(temp / "dangling", viaLink), 80);
    EXPECT_FALSE(fs::exists(temp / "nowhere"));
}

TEST(PathSafetyTest, EnsurePrivateDirectory)
{
    TempFolder temp;
    EXPECT_TRUE(ensurePrivateDirectory(temp / "a/b/c"));
    EXPECT_EQ(linkModeOf(temp / "a/b/c"), 0700u);
    // A second call finds the folder already there with mode 0700 and accepts it.
    EXPECT_TRUE(ensurePrivateDirectory(temp / "a/b/c"));

    fs::create_directory(temp / "shared");
    ::chmod((temp / "shared").c_str(), 0770);
    fs::create_directory(temp / "real");
    ::chmod((temp / "real").c_str(), 0700);
    fs::create_directory_symlink(temp / "real", temp / "link");
    std::ofstream(temp / "file") << "x";
    struct Case {
        const char* name;
        std::string path;
    };
    // These entries exist already and must be neither accepted nor repaired; the check after the
    // loop confirms that shared keeps mode 0770.
    std::vector<Case> refused = {
        {"group-writable", temp / "shared"},
        {"symbolic link", temp / "link"},
        {"a file", temp / "file"},
    };
    // Giving a folder to another user normally needs root, so this row is added only then.
    if (::geteuid() == 0) {
        fs::create_directory(temp / "foreign");
        ::chmod((temp / "foreign").c_str(), 0700);
        ASSERT_EQ(::chown((temp / "foreign").c_str(), 65534, 65534), 0);
        refused.push_back({"owned by another user", temp / "foreign"});
    }
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ensurePrivateDirectory(c.path));
    }
    EXPECT_EQ(linkModeOf(temp / "shared"), 0770u);
}


TEST(PathSafetyTest, ContainedWalkNeverLeavesTheRoot)
{
    TempFolder temp;
    const std::string root = temp / "root";
    fs::create_directories(root + "/a");
    fs::create_directories(temp / "outside");
    fs::create_directory_symlink(temp / "outside", root + "/lib");
    std::ofstream(root + "/file") << "x";
    struct Row {
        const char* folder;
        bool create;
        int result;
    };
    // Rows share one tree and run in order: "a/b" must still be missing, giving 2, before the last
    // row creates it on the way to "a/b/c". A link or a plain file in the path gives 3. Parent
    // steps and empty components give 87, even where the path would end inside the root.
    const Row rows[] = {
        {"", false, 0},           {"a", false, 0},      {"lib", false, 3},     {"lib/x", true, 3},
        {"file", false, 3},       {"a/b", false, 2},    {"a/../lib", true, 87}, {"a//b", true, 87},
        {"a/b/c", true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        UniqueFd folder;
        EXPECT_EQ(openContainedFolder(root, row.folder, row.create, folder), row.result);
        EXPECT_EQ(folder.get() >= 0, row.result == 0);
    }
    // Had the walk followed lib with create set, x would have appeared here, outside the root.
    EXPECT_FALSE(fs::exists(temp / "outside/x"));
    struct stat st {};
    ASSERT_EQ(::stat((root + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    UniqueFd none;
    EXPECT_NE(openContainedFolder(temp / "missing", "", false, none), 0);
}

TEST(PathSafetyTest, SideFilesReplaceAPlantedLinkWithExactModes)
{
    TempFolder temp;
    const std::string root = temp / "root";
    fs::create_directories(root);
    std::ofstream(temp / "victim") << "victim";
    std::ofstream(temp / "source") << "new bytes";
    // The link sits on the side file's own name. Writing through it would replace the bytes of
    // victim.
    fs::create_symlink(temp / "victim", root + "/f.tmp");
    UniqueFd folder;
    ASSERT_EQ(openContainedFolder(root, "", false, folder), 0);
    // This mask would cut 0755 down to 0700, so reading back 0755 shows the requested mode is
    // applied regardless of the mask.
    const mode_t old = ::umask(077);
    EXPECT_EQ(writeSideFileAt(folder, "f.tmp", temp / "source", 0755, false, 0, 0), 0);
    ::umask(old);
    EXPECT_EQ(contentOf(temp / "victim"), "victim");
    PathOwnership entry;
    ASSERT_EQ(queryEntryAt(folder, "f.tmp", entry), 0);
    EXPECT_TRUE(entry.isRegular);
    EXPECT_EQ(entry.mode, 0755u);
    ASSERT_EQ(renameAt(folder, "f.tmp", "f"), 0);
    EXPECT_EQ(contentOf(root + "/f"), "new bytes");
    EXPECT_EQ(queryEntryAt(folder, "f.tmp", entry), 2);
    // A missing source leaves nothing at the name.
    EXPECT_NE(writeSideFileAt(folder, "g", temp / "none", 0644, false, 0, 0), 0);
    EXPECT_EQ(queryEntryAt(folder, "g", entry), 2);
    // The name must be a single entry of the folder; this one would climb out of it.
    EXPECT_EQ(writeSideFileAt(folder, "../g", temp / "source", 0644, false, 0, 0), 87);
    fs::create_symlink(temp / "victim", root + "/link");
    // Only the link goes, not victim. The second call finds nothing and still returns 0, whereas
    // removeFile reports a missing file as 2.
    EXPECT_EQ(removeEntryAt(folder, "link"), 0);
    EXPECT_EQ(removeEntryAt(folder, "link"), 0);
    EXPECT_TRUE(fs::exists(temp / "victim"));
}

}  // namespace

TEST(PathSafetyTest, MoveReplacingWithinAndAcrossFileSystems)
{
    TempFolder temp;
    std::ofstream(temp / "new") << "new bytes";
    std::ofstream(temp / "old") << "old bytes";
    EXPECT_EQ(moveReplacing(temp / "new", temp / "old"), 0);
    EXPECT_EQ(contentOf(temp / "old"), "new bytes");
    EXPECT_FALSE(fs::exists(temp / "new"));
    EXPECT_EQ(moveReplacing(temp / "missing", temp / "old"), 2);
    EXPECT_EQ(moveReplacing(temp / "old" + std::string(1, '\0'), temp / "x"), 87);
    EXPECT_EQ(contentOf(temp / "old"), "new bytes");

    // /dev/shm is a file system of its own on most machines: the copy path.
    char pattern[] = "/dev/shm/ry-move-test-XXXXXX";
    // mkdtemp writes the chosen name into its argument, hence the char array. If it fails, the
    // checks above have already run and only the copy part is skipped.
    if (::mkdtemp(pattern) == nullptr)
        GTEST_SKIP() << "no /dev/shm";
    const std::string other = pattern;
    std::ofstream(other + "/src") << "across";
    ASSERT_EQ(::chmod((other + "/src").c_str(), 0640), 0);
    // Results are stored first and checked after remove_all, so a failed expectation cannot leave
    // the folder in /dev/shm behind.
    const int rc = moveReplacing(other + "/src", temp / "old");
    const bool gone = !fs::exists(other + "/src");
    fs::remove_all(other);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(gone);
    EXPECT_EQ(contentOf(temp / "old"), "across");
    struct stat st {};
    ASSERT_EQ(::stat((temp / "old").c_str(), &st), 0);
    // A rename cannot cross file systems, so the bytes are copied. The mode must then be carried
    // over explicitly: 0640 is that of src.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.path()))
        names.push_back(entry.path().filename().string());
    // Lists the whole folder so that a temporary left over from the copy would show up.
    EXPECT_EQ(names, std::vector<std::string>{"old"});
}

TEST(PathSafetyTest, HardLinkNamesTheSameFileAndNeverItsLinkTarget)
{
    TempFolder temp;
    std::ofstream(temp / "data") << "bytes";
    ASSERT_EQ(hardLink(temp / "data", temp / "second"), 0);
    EXPECT_EQ(contentOf(temp / "second"), "bytes");
    EXPECT_TRUE(sameFile(temp / "data", temp / "second"));
    // The first name may go: the bytes stay under the second.
    ASSERT_EQ(removeFile(temp / "data"), 0);
    EXPECT_EQ(contentOf(temp / "second"), "bytes");

    std::ofstream(temp / "other") << "other";
    // Unlike moveReplacing, linking onto an existing name fails with 80 and leaves its content
    // alone.
    EXPECT_EQ(hardLink(temp / "other", temp / "second"), 80);
    EXPECT_EQ(contentOf(temp / "second"), "bytes");
    EXPECT_EQ(hardLink(temp / "missing", temp / "third"), 2);
    EXPECT_EQ(hardLink(temp / "other" + std::string(1, '\0'), temp / "third"), 87);
    EXPECT_FALSE(fs::exists(temp / "third"));

    // A link is linked as a link: the new name never reaches its target.
    fs::create_symlink(temp / "other", temp / "pointer");
    ASSERT_EQ(hardLink(temp / "pointer", temp / "pointer2"), 0);
    // is_symlink does not follow links, so this holds only if pointer2 is itself a link and not a
    // second name for other.
    EXPECT_TRUE(fs::is_symlink(temp / "pointer2"));
}

TEST(PathSafetyTest, OwnershipQueryDoesNotFollowLinks)
{
    TempFolder temp;
    std::ofstream(temp / "file") << "x";
    ASSERT_EQ(::chmod((temp / "file").c_str(), 0640), 0);
    ASSERT_EQ(::symlink((temp / "file").c_str(), (temp / "link").c_str()), 0);
    PathOwnership file;
    ASSERT_EQ(queryPathOwnership(temp / "file", file), 0);
    EXPECT_EQ(file.mode, 0640u);
    EXPECT_EQ(file.owner, ::geteuid());
    EXPECT_EQ(file.group, ::getegid());
    EXPECT_TRUE(file.isRegular);
    EXPECT_FALSE(file.isLink);
    PathOwnership link;
    // The target is a regular file, so isRegular being false shows that the link itself was
    // examined.
    ASSERT_EQ(queryPathOwnership(temp / "link", link), 0);
    EXPECT_TRUE(link.isLink);
    EXPECT_FALSE(link.isRegular);
    EXPECT_EQ(queryPathOwnership(temp / "none", link), 2);
    // An empty path is refused as an argument, not reported as missing.
    EXPECT_EQ(queryPathOwnership("", link), 87);
}

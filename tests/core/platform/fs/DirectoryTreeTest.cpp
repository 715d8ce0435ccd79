/*
 * Runs listing, searching, copying and removing of folder trees against a real tree that SetUp
 * builds anew for each test. The tree holds links that loop or lead outside, so a walk that
 * followed one would show up as extra names or as damage to the outside folder. Results are
 * compared as sets, because directory order is not fixed. Two tests fork a child to drop
 * privileges or confine it with chroot, and the parent judges the outcome by the child's exit
 * status.
 */
#include "core/platform/fs/DirectoryTree.h"

#include "core/platform/TempFolder.h"
#include "core/platform/fs/FileOps.h"
#include "support/files/TestFiles.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ry::plat;

namespace {

using NameSet = std::set<std::string>;

// Drops order and duplicates alike, so a caller that cares about a name listed twice must compare
// the size of the vector as well.
NameSet asSet(const std::vector<std::string>& names)
{
    return NameSet(names.begin(), names.end());
}

using ry::test::readFile;

// Uses lstat, so a link as the last part of the path counts as existing by itself, even when its
// target is gone.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// root/ holds files with names the filters care about, a sub-tree, a link to
// a file, a link back to its own parent (a loop) and a link to a folder
// outside the tree.
class DirectoryTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = folder_ / "root";
        outside_ = folder_ / "outside";
        ASSERT_TRUE(makeDirectoryPath(root_ + "/sub/deeper"));
        ASSERT_TRUE(makeDirectoryPath(outside_));
        // Each file holds its own name as content, so "abc" contains "abc"; later tests rely on
        // that when they check what survived or was copied.
        for (const char* name : {"app.log", "Old.Log", "app.log.1", "report.txt", "reportXtxt", "abc"})
            ASSERT_TRUE(appendToFile(root_ + "/" + name, name));
        ASSERT_TRUE(appendToFile(root_ + "/sub/inner.txt", "inner"));
        ASSERT_TRUE(appendToFile(root_ + "/sub/deeper/x.log", "x"));
        ASSERT_TRUE(appendToFile(outside_ + "/secret.txt", "secret"));
        ASSERT_EQ(::symlink("app.log", (root_ + "/fileLink").c_str()), 0);
        // From root/sub the target ".." is root/ itself, so a walk that followed it would meet
        // sub/loop/sub/loop and so on without end.
        ASSERT_EQ(::symlink("..", (root_ + "/sub/loop").c_str()), 0);
        ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/outsideLink").c_str()), 0);
    }

    // Parent of both root_ and outside_, so tests can put siblings such as "copy" or "jail" here
    // without changing the tree under test.
    TempFolder folder_;
    std::string root_;
    std::string outside_;
};

}  // namespace

TEST_F(DirectoryTreeTest, ListDirectoryByKindAndFilter)
{
    // Links are sorted by what they point to: fileLink counts as a file and outsideLink as a
    // folder.
    const NameSet files = {"app.log", "Old.Log", "app.log.1", "report.txt", "reportXtxt", "abc", "fileLink"};
    const NameSet dirs = {"sub", "outsideLink"};
    NameSet all = files;
    all.insert(dirs.begin(), dirs.end());
    struct Row {
        const char* name;
        int flags;
        std::vector<std::string> filters;
        NameSet expected;
    };
    // The filter rows fix the matching rules. Case is ignored, so "*.LOG" finds app.log and
    // Old.Log, and the whole name must match, so it leaves out app.log.1. A dot stands only for
    // itself: "*.txt" passes over reportXtxt and "a.c" does not find abc. No filter at all lets
    // every name of the chosen kind through.
    const Row rows[] = {
        {"no kind", 0, {}, {}},
        {"files", kListFiles, {}, files},
        {"dirs", kListDirs, {}, dirs},
        {"both", kListFiles | kListDirs, {}, all},
        {"other bits ignored", kListDirs | 0x40, {}, dirs},
        {"*.LOG", 3, {"*.LOG"}, {"app.log", "Old.Log"}},
        {"*.txt", 3, {"*.txt"}, {"report.txt"}},
        {"dot is literal", 3, {"a.c"}, {}},
        {"question mark", 3, {"?bc"}, {"abc"}},
        {"bracket", 3, {"["}, {}},
        {"two filters, listed once", 3, {"*.log", "app*"}, {"app.log", "Old.Log", "app.log.1"}},
        {"filter on dirs", kListDirs, {"s*"}, {"sub"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> names = listDirectory(root_, row.flags, row.filters);
        EXPECT_EQ(asSet(names), row.expected);
        // The set would hide a repeated name. With the filters "*.log" and "app*", app.log matches
        // both, yet the list must hold 3 names and not 4.
        EXPECT_EQ(names.size(), row.expected.size());
    }
    // A missing folder and a regular file given as the folder both answer with an empty list.
    EXPECT_TRUE(listDirectory(folder_ / "missing", 3, {}).empty());
    EXPECT_TRUE(listDirectory(root_ + "/abc", 3, {}).empty());
    // The backslash is read as a slash. The result also shows that "." and ".." are left out and
    // that 3 asks for files and folders together.
    EXPECT_EQ(asSet(listDirectory(root_ + "\\sub", 3, {})), (NameSet{"deeper", "inner.txt", "loop"}));
}

TEST_F(DirectoryTreeTest, FindFilesStaysInsideTheTree)
{
    // fileLink is reported as a file, but nothing below sub/loop or outsideLink appears, and
    // neither do those two links themselves.
    const NameSet everything = {root_ + "/app.log",        root_ + "/Old.Log",
                                root_ + "/app.log.1",      root_ + "/report.txt",
                                root_ + "/reportXtxt",     root_ + "/abc",
                                root_ + "/fileLink",       root_ + "/sub/inner.txt",
                                root_ + "/sub/deeper/x.log"};
    EXPECT_EQ(asSet(findFiles(root_, "")), everything);
    // The trailing slash must not end up doubled in the results, which are built from the folder
    // as given.
    EXPECT_EQ(asSet(findFiles(root_ + "/", "*.log")),
              (NameSet{root_ + "/app.log", root_ + "/Old.Log", root_ + "/sub/deeper/x.log"}));
    EXPECT_TRUE(findFiles(folder_ / "missing", "").empty());
    EXPECT_TRUE(findFiles("  ", "").empty());
    // A link given as the folder itself is followed (only inner links are not).
    EXPECT_EQ(asSet(findFiles(root_ + "/outsideLink", "")), (NameSet{root_ + "/outsideLink/secret.txt"}));
}

TEST_F(DirectoryTreeTest, FindFilesListsASubFoldersFilesWhereItIsMet)
{
    const std::vector<std::string> found = findFiles(root_, "");
    // The size is one past the last index and serves as "not found"; the two ASSERT_LT checks
    // below stop the test before such a value could be used as an index.
    std::size_t inner = found.size();
    std::size_t deeper = found.size();
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i] == root_ + "/sub/inner.txt")
            inner = i;
        if (found[i] == root_ + "/sub/deeper/x.log")
            deeper = i;
    }
    ASSERT_LT(inner, found.size());
    ASSERT_LT(deeper, found.size());
    // Depth first: nothing from outside "sub" lies between its two files.
    for (std::size_t i = std::min(inner, deeper); i <= std::max(inner, deeper); ++i)
        EXPECT_EQ(found[i].rfind(root_ + "/sub/", 0), 0u) << found[i];
}

TEST_F(DirectoryTreeTest, RemoveTreeNeverFollowsLinks)
{
    // The links inside have to be removed as entries for root_ to vanish, while the file behind
    // outsideLink stays readable.
    EXPECT_TRUE(removeTree(root_));
    EXPECT_FALSE(exists(root_));
    EXPECT_EQ(readFile(outside_ + "/secret.txt"), "secret");
}

TEST_F(DirectoryTreeTest, RemoveTreeRefusals)
{
    const std::string link = folder_ / "linkToOutside";
    ASSERT_EQ(::symlink(outside_.c_str(), link.c_str()), 0);
    // A link to a folder given as the path itself is a success that removes just the link, whereas
    // a link to a file is refused in the rows below.
    EXPECT_TRUE(removeTree(link));
    EXPECT_FALSE(exists(link));
    EXPECT_EQ(readFile(outside_ + "/secret.txt"), "secret");

    struct Row {
        const char* name;
        std::string path;
    };
    const Row rows[] = {
        {"regular file", root_ + "/abc"},
        {"link to a file", root_ + "/fileLink"},
        {"missing", folder_ / "missing"},
        {"empty", ""},
        {"blanks", "   "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(removeTree(row.path));
    }
    EXPECT_EQ(readFile(root_ + "/abc"), "abc");
    EXPECT_TRUE(exists(root_ + "/fileLink"));
}

TEST_F(DirectoryTreeTest, RemoveTreeReportsWhatStays)
{
    // Without write permission on "deeper" its x.log cannot be unlinked, so "deeper", "sub" and
    // root_ stay non-empty and cannot be removed either.
    ASSERT_EQ(::chmod((root_ + "/sub/deeper").c_str(), 0555), 0);
    if (::geteuid() != 0) {
        EXPECT_FALSE(removeTree(root_));
    } else {
        // Root ignores folder permissions: hand the tree to an unprivileged
        // user and remove it as that user in a child.
        const uid_t nobody = 65534;
        // The iterator below visits only what lies inside the folder, so the folder itself is
        // handed over separately; removing root_ from it needs write permission there.
        ASSERT_EQ(::chown(folder_.path().c_str(), nobody, nobody), 0);
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder_.path(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            ASSERT_EQ(::lchown(it->path().c_str(), nobody, nobody), 0) << it->path();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit status, since a failed EXPECT in it would not reach
        // the parent, and leaves with _exit so that no destructors or exit handlers run a second
        // time.
        if (child == 0) {
            // The group has to change first: once the user is no longer root, setgid would be
            // refused.
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(3);
            ::_exit(removeTree(root_) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered true, 3: could not drop privileges";
    }
    // One entry that cannot be removed makes the answer false but does not end the work: abc is
    // gone although x.log stayed.
    EXPECT_TRUE(exists(root_ + "/sub/deeper/x.log"));
    EXPECT_FALSE(exists(root_ + "/abc"));
    EXPECT_EQ(readFile(outside_ + "/secret.txt"), "secret");
}

TEST_F(DirectoryTreeTest, CopyTreeCopiesFilesAndRecreatesLinks)
{
    const std::string copy = folder_ / "copy";
    // The destination exists already with a "sub" folder and an older abc, so this copy has to
    // merge into it. The old content is longer than the new, so bytes left over from it would
    // show.
    ASSERT_TRUE(makeDirectoryPath(copy + "/sub"));
    ASSERT_TRUE(appendToFile(copy + "/abc", "old content"));
    ASSERT_EQ(::chmod((root_ + "/abc").c_str(), 0640), 0);
    // The first entry is the access time, the second the modification time; they differ, so a
    // mix-up would fail the check on st_mtim.
    const struct timespec times[2] = {{1600000000, 0}, {1609459200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/abc").c_str(), times, 0), 0);

    ASSERT_TRUE(copyTree(root_, copy));
    EXPECT_EQ(readFile(copy + "/abc"), "abc");
    struct stat st {};
    ASSERT_EQ(::stat((copy + "/abc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1609459200);
    EXPECT_EQ(readFile(copy + "/sub/deeper/x.log"), "x");

    // readlink adds no terminating NUL. The zeroed buffer and the size less one supply it, and the
    // second target is longer than "..", so nothing of the first remains.
    char target[512] = {};
    ASSERT_GT(::readlink((copy + "/sub/loop").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "..");
    ASSERT_GT(::readlink((copy + "/outsideLink").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), outside_);
    EXPECT_FALSE(exists(copy + "/outsideLink/copied"));
    // Had the copy written through outsideLink, the outside folder would now hold more than its
    // one file.
    EXPECT_EQ(asSet(listDirectory(outside_, 3, {})), (NameSet{"secret.txt"}));

    // Copying again over the links replaces them, not what they point to.
    ASSERT_TRUE(copyTree(root_, copy));
    EXPECT_EQ(readFile(outside_ + "/secret.txt"), "secret");
}

TEST_F(DirectoryTreeTest, CopyTreeIntoItsOwnSubFolderEnds)
{
    // The destination lies inside the source, so the walk comes upon the very folder it is
    // filling. It must skip that folder, or it would go on to sub/copy/sub/copy without end; the
    // rest of "sub" is still copied.
    const std::string inside = root_ + "/sub/copy";
    ASSERT_TRUE(copyTree(root_, inside));
    EXPECT_EQ(readFile(inside + "/abc"), "abc");
    EXPECT_TRUE(exists(inside + "/sub/inner.txt"));
    EXPECT_FALSE(exists(inside + "/sub/copy"));
}

TEST_F(DirectoryTreeTest, CopyTreeOfAMissingSourceStillCreatesTheDestination)
{
    const std::string copy = folder_ / "made/copy";
    EXPECT_FALSE(copyTree(folder_ / "missing", copy));
    // Both levels of "made/copy" are created even though the copy itself fails for want of a
    // source.
    EXPECT_TRUE(exists(copy));
    EXPECT_FALSE(copyTree(root_, ""));
    ASSERT_TRUE(appendToFile(folder_ / "file", "x"));
    EXPECT_FALSE(copyTree(root_, folder_ / "file"));
}

TEST_F(DirectoryTreeTest, MakeDirectoryLevelCreatesOneLevel)
{
    struct Row {
        const char* name;
        std::string path;
        bool expected;
    };
    // Unlike makeDirectoryPath, a missing parent is a failure here. A folder that already exists
    // counts as success, a file of that name does not.
    const Row rows[] = {
        {"new level", root_ + "/new", true},
        {"existing", root_ + "/sub", true},
        {"missing parent", root_ + "/a/b", false},
        {"file", root_ + "/abc", false},
        {"backslash", root_ + "\\other", true},
        {"empty", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(makeDirectoryLevel(row.path), row.expected);
    }
    EXPECT_TRUE(exists(root_ + "/other"));
}

TEST_F(DirectoryTreeTest, RemoveTreeRefusesTheFileSystemRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to confine the attempt with chroot";
    // The child sees only a scratch folder as "/", so even a broken refusal
    // could remove nothing but the canary.
    const std::string jail = folder_ / "jail";
    ASSERT_TRUE(makeDirectoryPath(jail + "/inner"));
    ASSERT_TRUE(appendToFile(jail + "/canary", "alive"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Changing to /inner after the chroot makes ".." mean the new root and keeps the working
        // folder inside the jail.
        if (::chroot(jail.c_str()) != 0 || ::chdir("/inner") != 0)
            ::_exit(3);
        // "/inner/.." and, from /inner, ".." both resolve to the root, and a lone backslash is
        // read as a slash, so comparing the text with "/" would not be enough.
        for (const char* spelling : {"/", "//", "///", "/inner/..", " / ", "\\", ".."}) {
            if (removeTree(spelling))
                ::_exit(1);
        }
        ::_exit(::access("/canary", F_OK) == 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a spelling of / was removed, 2: the canary is gone, 3: no chroot";
}

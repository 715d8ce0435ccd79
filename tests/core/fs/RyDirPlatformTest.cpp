/*
 * Checks the directory platform object on real files: path forms, existence, listing, searching,
 * removing and copying. The fixture makes a temporary folder the working directory and keeps a
 * second one outside it as a target for symbolic links. Listing and removal are tested with links
 * leading out of the tree, and the outside files show whether a link was followed. Tests that
 * expect a refusal also check that the files are still there.
 */
#include "core/fs/RyDirPlatform.h"

#include "support/fs/FsTestSupport.h"
#include "core/fs/RyLinuxDirPlatform.h"
#include "core/platform/TempFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Names = std::set<std::string>;

// Looks at the entry itself and not at a link's target, so a link left dangling still counts as
// present.
bool present(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class RyDirPlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char buffer[4096];
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        savedCwd_ = buffer;
        ASSERT_EQ(::chdir(folder_.path().c_str()), 0);
        // Read back after the change because getcwd returns the path with symbolic links resolved,
        // which may differ from the text of folder_.path(). Expected absolute paths are built from
        // this form.
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        cwd_ = buffer;
    }
    void TearDown() override { ASSERT_EQ(::chdir(savedCwd_.c_str()), 0); }

    // A failed ASSERT returns from this helper only; the calling test records the failure and goes
    // on.
    void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
    void makeLink(const std::string& target, const std::string& link)
    {
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    }

    const RyDirPlatform& dirs_ = RyDirPlatform::instance();
    TempFolder folder_;
    TempFolder outside_;
    std::string savedCwd_, cwd_;
};

}  // namespace

TEST_F(RyDirPlatformTest, InstanceSeparatorAndPathForms)
{
    EXPECT_EQ(&RyDirPlatform::instance(), &dirs_);
    EXPECT_NE(dynamic_cast<const RyLinuxDirPlatform*>(&dirs_), nullptr);
    EXPECT_EQ(dirs_.separator(), "/");

    struct Row {
        const char* name;
        RyString result;
        std::string expected;
    };
    // The results are computed while the table is built. Folding a/../b works on the text, as no
    // folder a exists here, and the current path is the one form that ends in a slash.
    const Row rows[] = {
        {"long form trims", dirs_.toLongPath(" /a/b \t"), "/a/b"},
        {"long form of a relative path", dirs_.toLongPath("a\\b"), cwd_ + "/a/b"},
        {"long form of blanks", dirs_.toLongPath("   "), ""},
        {"absolute path folds", dirs_.absolutePath("a/../b"), cwd_ + "/b"},
        {"current path", dirs_.currentPath(), cwd_ + "/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.result.toStdString(), row.expected);
    }
}

TEST_F(RyDirPlatformTest, ExistsAndIsDir)
{
    makeDir("sub");
    writeWholeFile("file", "x");
    makeLink("nowhere", "dangling");
    makeLink("sub", "dirlink");
    struct Row {
        const char* path;
        bool exists;
        bool isDir;
    };
    // A dangling link exists but is no directory, while a link to a directory counts as one:
    // exists() accepts the link itself, isDir() asks about its target.
    const Row rows[] = {
        {"sub", true, true},       {"file", true, false},     {"dangling", true, false},
        {"dirlink", true, true},   {"missing", false, false}, {"", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(dirs_.exists(row.path), row.exists);
        EXPECT_EQ(dirs_.isDir(row.path), row.isDir);
    }
}

TEST_F(RyDirPlatformTest, EntryListFlagsAndGlobFilters)
{
    for (const char* name : {"app.log", "Old.Log", "app.log.1", "report.txt", "reportXtxt", "abc"})
        writeWholeFile(name, "x");
    makeDir("sub");
    // The names reportXtxt and abc are there to catch a dot taken as a wildcard: *.txt would then
    // also match the first and a.c the second.
    const Names files{"app.log", "Old.Log", "app.log.1", "report.txt", "reportXtxt", "abc"};
    struct Row {
        const char* name;
        RyList<RyString> filters;
        int flags;
        Names expected;
    };
    Names all = files;
    all.insert("sub");
    const Row rows[] = {
        {"flags 0", {}, 0, {}},
        {"files", {}, RyDirPlatform::Files, files},
        {"dirs", {}, RyDirPlatform::Dirs, {"sub"}},
        {"both, other bits ignored", {}, RyDirPlatform::Files | RyDirPlatform::Dirs | 8, all},
        {"*.LOG ignores case", {"*.LOG"}, 3, {"app.log", "Old.Log"}},
        {"'.' is literal", {"*.txt"}, 3, {"report.txt"}},
        {"a.c is not abc", {"a.c"}, 3, {}},
        {"? is one character", {"?bc"}, 3, {"abc"}},
        {"[ is a plain name", {"["}, 3, {}},
        {"several filters, each name once", {"app*", "*.log"}, 1, {"app.log", "app.log.1", "Old.Log"}},
        {"filters on directories", {"s*"}, 2, {"sub"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RyList<RyString> names = dirs_.entryList(folder_.path(), row.filters, row.flags);
        EXPECT_EQ(asSet(names), row.expected);
        // The set hides repeats, so the size is compared too. With the filters app* and *.log,
        // app.log matches both and must still be listed once, making 3 names in all.
        EXPECT_EQ(names.size(), row.expected.size());
    }
    EXPECT_EQ(asSet(dirs_.entryList(folder_.path(), RyDirPlatform::Dirs)), Names{"sub"});
    EXPECT_TRUE(dirs_.entryList(folder_ / "missing", 3).isEmpty());
}

TEST_F(RyDirPlatformTest, FindFilesListsFilesOnlyAndNeverFollowsLinks)
{
    makeDir("tree");
    makeDir("tree/a");
    makeDir("tree/a/b");
    writeWholeFile("tree/top.txt", "x");
    writeWholeFile("tree/a/mid.log", "x");
    writeWholeFile("tree/a/b/deep.txt", "x");
    writeWholeFile(outside_ / "secret.txt", "x");
    // This link leads from tree/a back to tree, so a search that followed it would go round in
    // circles.
    makeLink("..", "tree/a/loop");
    // Following this one would add secret.txt to both the unfiltered and the *.TXT results.
    makeLink(outside_.path(), "tree/a/outside");

    const std::string base = cwd_ + "/tree";
    // Results are absolute paths even when the start folder is given as a relative one, and
    // neither folders nor links are among them.
    EXPECT_EQ(asSet(dirs_.findFiles("tree", "")),
              (Names{base + "/top.txt", base + "/a/mid.log", base + "/a/b/deep.txt"}));
    EXPECT_EQ(asSet(dirs_.findFiles(base, "*.TXT")), (Names{base + "/top.txt", base + "/a/b/deep.txt"}));
    EXPECT_TRUE(dirs_.findFiles("missing", "").isEmpty());
}

TEST_F(RyDirPlatformTest, RemoveRecursively)
{
    writeWholeFile(outside_ / "keep", "outside");

    makeDir("tree");
    makeDir("tree/sub");
    writeWholeFile("tree/sub/f", "x");
    // The removal has to delete this link as an entry and leave alone the folder it points to,
    // which the kept file shows.
    makeLink(outside_.path(), "tree/outside");
    EXPECT_TRUE(dirs_.removeRecursively("tree"));
    EXPECT_FALSE(present("tree"));
    EXPECT_EQ(readWholeFile(outside_ / "keep"), "outside");

    // The same rule for a link given as the path itself: the link goes, its target stays.
    makeLink(outside_.path(), "toplink");
    EXPECT_TRUE(dirs_.removeRecursively("toplink"));
    EXPECT_FALSE(present("toplink"));
    EXPECT_EQ(readWholeFile(outside_ / "keep"), "outside");

    writeWholeFile("plain", "x");
    // A plain file is refused and left in place, since only folders and links to them are removed
    // here.
    EXPECT_FALSE(dirs_.removeRecursively("plain"));
    EXPECT_EQ(readWholeFile("plain"), "x");

    EXPECT_FALSE(dirs_.removeRecursively(""));
}

TEST_F(RyDirPlatformTest, RemoveRecursivelyStopsAtReadOnlyFolder)
{
    makeDir("tree");
    makeDir("tree/ro");
    writeWholeFile("tree/ro/f", "x");
    // Without write permission on the folder an ordinary user cannot delete the file inside it, so
    // the removal has to fail.
    ASSERT_EQ(::chmod("tree/ro", 0555), 0);
    if (::geteuid() != 0) {
        EXPECT_FALSE(dirs_.removeRecursively("tree"));
    } else {
        // Root ignores the folder's mode; the removal runs as an ordinary user.
        constexpr uid_t kNobody = 65534;
        // The temporary folder must let other users pass through, or the child could not reach the
        // tree at all and would fail for the wrong reason.
        ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
        // The child's user becomes the owner, so that the mode of tree/ro is what stops the
        // removal and not foreign ownership.
        for (const char* path : {"tree", "tree/ro", "tree/ro/f"})
            ASSERT_EQ(::lchown(path, kNobody, kNobody), 0) << path;
        // The user is switched in a child because giving up root cannot be undone, and the test
        // process still needs its rights.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group has to change first: once the user id is no longer root, the process may
            // not change its group.
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(2);
            ::_exit(dirs_.removeRecursively(cwd_ + "/tree") ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the removal reported success, 2: no user switch";
    }
    EXPECT_EQ(readWholeFile("tree/ro/f"), "x");
}

TEST_F(RyDirPlatformTest, CopyRecursively)
{
    makeDir("src");
    makeDir("src/sub");
    writeWholeFile("src/a", "new a");
    writeWholeFile("src/sub/b", "new b");
    makeLink("sub/b", "src/link");
    makeDir("dst");
    makeDir("dst/sub");
    // Longer than the new content, so a copy that failed to truncate would leave "new b, longer".
    writeWholeFile("dst/sub/b", "old b, longer");

    EXPECT_TRUE(dirs_.copyRecursively("src", "dst"));
    EXPECT_EQ(readWholeFile("dst/a"), "new a");
    EXPECT_EQ(readWholeFile("dst/sub/b"), "new b");
    // readlink adds no terminator; the zeroed buffer and the size reduced by one supply it.
    char target[64] = {};
    ASSERT_GT(::readlink("dst/link", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "sub/b");

    // A missing source is a failure, yet the destination folders are created all the same, and the
    // next line holds that behaviour in place.
    EXPECT_FALSE(dirs_.copyRecursively("missing", "made/for/nothing"));
    EXPECT_TRUE(dirs_.isDir("made/for/nothing"));

    writeWholeFile("blocker", "x");
    // The destination would lie beneath a plain file, so it cannot be created.
    EXPECT_FALSE(dirs_.copyRecursively("src", "blocker/inside"));
}

/*
 * Checks that replacing a file leaves the old or the new content whole, even when a step fails or
 * the writer is killed. Faults come from a hook: a test installs failChosenStep, sets the two
 * globals it reads, and calls replaceFileDurably. TearDown takes the hook out again so that no
 * fault reaches the next test. Other tests cover modes, links, refused paths and a temporary file
 * with a fixed name.
 */
#include "core/platform/fs/DurableReplace.h"

#include "core/platform/TempFolder.h"
#include "support/files/TestFiles.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ry::plat;

namespace {

using ry::test::readFile;

// Writes in place and keeps the mode of an existing file; the bytes are on their way to the file
// once the stream closes on return.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Leaves out "." and "..", so comparing the whole set also finds a temporary file that was left
// behind.
std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

using ry::test::modeOf;

// The hook is a plain function and can capture nothing, so the chosen step and its error travel
// through these globals.
std::atomic<int> gFailingStep{-1};
std::atomic<int> gFailingErrno{0};

// Answers the errno value to inject, or 0 to let the step go ahead. With the step set to Write and
// the error to EIO, Create passes and Write fails with EIO.
int failChosenStep(DurableReplaceStep step, std::string_view)
{
    return static_cast<int>(step) == gFailingStep.load() ? gFailingErrno.load() : 0;
}

class DurableReplaceTest : public ::testing::Test {
protected:
    void TearDown() override { TEST_setDurableReplaceFaultHook(nullptr); }

    TempFolder folder_;
};

}  // namespace

TEST_F(DurableReplaceTest, FaultAtEachStepKeepsOldContentOrReportsFolderFlush)
{
    struct Row {
        const char* name;
        int step;  // -1: no fault
        int err;
        bool ok;
        bool newContentInPlace;
    };
    // A fault up to and including the rename keeps the old content. The folder flush comes after
    // the rename, so its failure answers false although the new content is already in place; a
    // caller must not read false as "unchanged".
    const Row rows[] = {
        {"success", -1, 0, true, true},
        {"create", static_cast<int>(DurableReplaceStep::Create), ENOSPC, false, false},
        {"write", static_cast<int>(DurableReplaceStep::Write), EIO, false, false},
        {"sync", static_cast<int>(DurableReplaceStep::Sync), EDQUOT, false, false},
        {"rename", static_cast<int>(DurableReplaceStep::Rename), EXDEV, false, false},
        {"folder sync", static_cast<int>(DurableReplaceStep::SyncFolder), EIO, false, true},
    };
    const std::string path = folder_ / "settings.json";
    TEST_setDurableReplaceFaultHook(&failChosenStep);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path, "old content");
        // A row that put new content in place left the mode at 0640, and writeFile does not change
        // it back.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        gFailingStep = row.step;
        gFailingErrno = row.err;

        // Starts at -1, so the success row also proves that err is set to 0.
        int err = -1;
        EXPECT_EQ(replaceFileDurably(path, "new", 0640, &err), row.ok);
        EXPECT_EQ(err, row.err);
        EXPECT_EQ(readFile(path), row.newContentInPlace ? "new" : "old content");
        EXPECT_EQ(modeOf(path), row.newContentInPlace ? 0640u : 0600u);
        EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"settings.json"});
    }
}

TEST_F(DurableReplaceTest, CreatesNewFileWithExactModeAndReplacesLinkNotTarget)
{
    // A mask of 077 would turn 0644 into 0600, so the check on the mode below passes only if the
    // mode is applied regardless of the mask.
    const mode_t oldMask = ::umask(077);
    const std::string path = folder_ / "fresh";
    EXPECT_TRUE(replaceFileDurably(path, std::string("a\0b", 3), 0644));
    ::umask(oldMask);
    EXPECT_EQ(readFile(path), std::string("a\0b", 3));
    EXPECT_EQ(modeOf(path), 0644u);

    // Empty content and the default mode.
    EXPECT_TRUE(replaceFileDurably(path, ""));
    EXPECT_EQ(readFile(path), "");
    // The file had 0644 before: without options the mode argument or its default wins over the
    // mode of the existing file.
    EXPECT_EQ(modeOf(path), 0600u);

    const std::string target = folder_ / "target";
    const std::string link = folder_ / "link";
    writeFile(target, "target bytes");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_TRUE(replaceFileDurably(link, "replaced"));
    struct stat st {};
    // lstat is needed here, because stat would follow a remaining link and report a regular file
    // in either case.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(link), "replaced");
    EXPECT_EQ(readFile(target), "target bytes");
}

TEST_F(DurableReplaceTest, RefusalsCreateNothing)
{
    struct Row {
        const char* name;
        std::string path;
        int err;
    };
    ASSERT_EQ(::mkdir((folder_ / "dir").c_str(), 0755), 0);
    // In the last row a C string would end at the NUL and name "a" in the folder, so the path must
    // be refused before it is used. The name checks below also look into "dir", where the trailing
    // slash could have led a temporary file.
    const Row rows[] = {
        {"missing folder", folder_ / "missing/settings.json", ENOENT},
        {"path is a directory", folder_ / "dir", EISDIR},
        {"trailing slash", folder_ / "dir/", EISDIR},
        {"empty path", "", EINVAL},
        {"path holding NUL", std::string(folder_ / "a") + std::string("\0b", 2), EINVAL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int err = 0;
        EXPECT_FALSE(replaceFileDurably(row.path, "bytes", 0600, &err));
        EXPECT_EQ(err, row.err);
        EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"dir"});
        EXPECT_TRUE(namesIn(folder_ / "dir").empty());
    }
}

// A writer killed at any moment leaves one of the two complete contents.
TEST_F(DurableReplaceTest, KilledWriterLeavesOneWholeContent)
{
    const std::string path = folder_ / "state";
    // The contents differ in letter and in length, 1048576 against 1572871 bytes, so a cut or
    // mixed file equals neither.
    const std::string first(1 << 20, 'A');
    const std::string second((3 << 19) + 7, 'B');
    ASSERT_TRUE(replaceFileDurably(path, first));

    // The delay before the kill grows by 997 microseconds each round and wraps below 9000: round 1
    // waits 997, round 10 waits 9970 - 9000 = 970.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            bool announced = false;
            for (unsigned i = 0;; ++i) {
                if (!replaceFileDurably(path, i % 2 ? first : second))
                    ::_exit(3);
                // One byte after the first full replacement tells the parent that the loop is
                // running, so the kill cannot fall before any work was done.
                if (!announced) {
                    announced = ::write(ready[1], "r", 1) == 1;
                }
            }
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its own write end, so a child that exits early gives end of file
        // here instead of leaving the read waiting.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never finished a first replacement";
        ::close(ready[0]);
        // Vary the moment of the kill across the write, flush and rename.
        ::usleep(static_cast<useconds_t>((round * 997) % 9000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child never ends its loop by itself except with status 3 after a failed replacement,
        // which this check tells apart from the kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

        const std::string now = readFile(path);
        EXPECT_TRUE(now == first || now == second) << "size " << now.size();
    }
}

TEST_F(DurableReplaceTest, NamedTemporaryKeepsModeAndNeverFollowsAPlantedEntry)
{
    const std::string path = folder_ / "launch.json";
    // Lies in the same folder as the file, since a rename works only within one file system.
    const std::string temporary = path + ".tmp";
    DurableReplaceOptions options;
    options.temporaryPath = temporary;

    // A new file takes the options' mode whatever the umask.
    const mode_t oldMask = ::umask(0);
    EXPECT_TRUE(replaceFileDurably(path, "one", options));
    ::umask(oldMask);
    EXPECT_EQ(modeOf(path), 0600u);

    // An existing file keeps its own mode.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    EXPECT_TRUE(replaceFileDurably(path, "two", options));
    EXPECT_EQ(readFile(path), "two");
    EXPECT_EQ(modeOf(path), 0640u);

    // A link planted at the temporary name is removed, its target untouched.
    const std::string victim = folder_ / "victim";
    writeFile(victim, "victim bytes");
    ASSERT_EQ(::symlink(victim.c_str(), temporary.c_str()), 0);
    EXPECT_TRUE(replaceFileDurably(path, "three", options));
    EXPECT_EQ(readFile(victim), "victim bytes");
    EXPECT_EQ(readFile(path), "three");
    EXPECT_EQ(namesIn(folder_.path()), (std::set<std::string>{"launch.json", "victim"}));

    // A stale file there is replaced, and a failure at any step before the
    // rename keeps the old content and leaves no temporary.
    writeFile(temporary, "stale");
    TEST_setDurableReplaceFaultHook(&failChosenStep);
    for (const DurableReplaceStep step : {DurableReplaceStep::Create, DurableReplaceStep::Write,
                                          DurableReplaceStep::Sync, DurableReplaceStep::Rename}) {
        // The rounds share one file, so "three" must outlast all four failures.
        SCOPED_TRACE(static_cast<int>(step));
        gFailingStep = static_cast<int>(step);
        gFailingErrno = EIO;
        int err = 0;
        EXPECT_FALSE(replaceFileDurably(path, "four", options, &err));
        EXPECT_EQ(err, EIO);
        EXPECT_EQ(readFile(path), "three");
    }
    EXPECT_EQ(namesIn(folder_.path()).count("launch.json.tmp"), 0u);
    // The hook is still installed; with the fault off, the EINVAL below cannot be mistaken for an
    // injected error.
    gFailingStep = -1;

    options.temporaryPath = "";
    int err = 0;
    EXPECT_FALSE(replaceFileDurably(path, "five", options, &err));
    EXPECT_EQ(err, EINVAL);
}

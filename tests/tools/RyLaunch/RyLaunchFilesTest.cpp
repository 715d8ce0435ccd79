// The launcher's file operations: their messages, and launch.json written so
// that a failure or a crash at any step leaves the old file whole.
#include "tools/RyNode/RyLaunch/RyLaunchFiles.h"

#include "core/platform/fs/DurableReplace.h"
#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ry::plat::DurableReplaceStep;

// Reads the bytes unchanged. A file that cannot be opened yields an empty string, so a missing
// file shows up in the comparisons as empty text.
std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Step for failChosen to fail, stored as its enum value. It is a global because the hook is called
// with the step and a text and has no place for test data.
std::atomic<int> gFailAt{-1};

// A returned errno value makes the step count as failed with that error; 0 lets it go ahead.
int failChosen(DurableReplaceStep step, std::string_view)
{
    return static_cast<int>(step) == gFailAt.load() ? EIO : 0;
}

// SIGKILL cannot be caught, so no destructor or cleanup code runs, much like a real crash. The
// steps before the rename pass with 0, so the temporary is complete by then.
int killAtRename(DurableReplaceStep step, std::string_view)
{
    if (step == DurableReplaceStep::Rename)
        ::kill(::getpid(), SIGKILL);
    return 0;
}

class RyLaunchFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp needs the name to end in six X and replaces them in place, so after the call
        // pattern holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "ry-launch-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // The hook is global to the process. Left installed, it would make writes in later tests
        // fail.
        ry::plat::TEST_setDurableReplaceFaultHook(nullptr);
        std::error_code ignored;
        // The overload with an error code reports a failed removal there instead of throwing, so
        // cleanup does not hide the test's own result.
        fs::remove_all(dir_, ignored);
    }
    std::string dir_;
};

// A small manifest whose version number tells the writes apart: version 1 is the old file, higher
// numbers are the attempts to replace it.
RyJsonObject sample(int version)
{
    return RyJsonDocument::fromJson(RyString(R"({"nodes": [], "version": )" + std::to_string(version) + "}"))
        .root()
        .toObject();
}

}  // namespace

TEST_F(RyLaunchFilesTest, OperationsAndTheirMessages)
{
    RyString error;
    // Neither a nor b exists yet, so the write has to create both folders. The copy below does the
    // same for c/d.
    const std::string deep = dir_ + "/a/b/file.bin";
    EXPECT_TRUE(RyLaunchFiles::writeTextToFile(RyString(deep), RyString("bytes"), &error)) << error.toStdString();
    EXPECT_EQ(readText(deep), "bytes");
    EXPECT_TRUE(RyLaunchFiles::copyFileCreatingDirs(RyString(deep), RyString(dir_ + "/c/d/copy.bin"), &error));
    EXPECT_EQ(readText(dir_ + "/c/d/copy.bin"), "bytes");
    RyByteArray read;
    EXPECT_TRUE(RyLaunchFiles::readWholeFile(RyString(deep), read, &error));
    EXPECT_EQ(std::string(read.data(), read.size()), "bytes");
    // The target already exists, so the move has to replace it, and the source must be gone
    // afterwards.
    EXPECT_TRUE(RyLaunchFiles::moveFileReplacing(RyString(dir_ + "/c/d/copy.bin"), RyString(deep), &error));
    EXPECT_FALSE(fs::exists(dir_ + "/c/d/copy.bin"));

    std::ofstream(dir_ + "/plain") << "x";
    // The operation is held as a callable taking the message pointer, so the loop can run the same
    // failing call with a message and with null.
    struct Row {
        const char* name;
        std::function<bool(RyString*)> call;
        std::string message;
    };
    // The explicit length 5 keeps the NUL and the two letters after it; without it the literal
    // would end at "/n".
    const std::string nul = dir_ + std::string("/n\0ul", 5);
    // The messages differ in which path they name. A folder that cannot be created is named
    // itself, not the file that was to go into it. A failed copy names both ends.
    const std::vector<Row> rows = {
        {"folder in the way of a write",
         [&](RyString* e) { return RyLaunchFiles::writeTextToFile(RyString(dir_ + "/plain/x"), RyString("y"), e); },
         "failed to create destination directory: " + dir_ + "/plain"},
        {"write onto a folder",
         [&](RyString* e) { return RyLaunchFiles::writeTextToFile(RyString(dir_ + "/a"), RyString("y"), e); },
         "failed to open destination file: " + dir_ + "/a"},
        {"write with a NUL",
         [&](RyString* e) { return RyLaunchFiles::writeTextToFile(RyString(nul), RyString("y"), e); },
         "failed to open destination file: " + nul},
        {"copy of nothing",
         [&](RyString* e) {
             return RyLaunchFiles::copyFileCreatingDirs(RyString(dir_ + "/none"), RyString(dir_ + "/to"), e);
         },
         "failed to copy file: " + dir_ + "/none -> " + dir_ + "/to"},
        {"read of nothing",
         [&](RyString* e) {
             RyByteArray bytes;
             return RyLaunchFiles::readWholeFile(RyString(dir_ + "/none"), bytes, e);
         },
         "failed to open file: " + dir_ + "/none"},
        {"move of nothing",
         [&](RyString* e) {
             // The source is what is missing, yet the message names the destination.
             return RyLaunchFiles::moveFileReplacing(RyString(dir_ + "/none"), RyString(dir_ + "/to"), e);
         },
         "failed to replace file: " + dir_ + "/to"},
        {"json under a file",
         [&](RyString* e) {
             return RyLaunchFiles::writeJsonFileAtomically(RyString(dir_ + "/plain/launch.json"), sample(1), e);
         },
         "failed to create json directory: " + dir_ + "/plain"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyString message;
        EXPECT_FALSE(row.call(&message));
        EXPECT_EQ(message.toStdString(), row.message);
        // Run a second time on purpose: the failures leave the folder such that the same call
        // fails again, now with nowhere to put the message.
        EXPECT_FALSE(row.call(nullptr)) << "the message is optional";
    }
    // Nothing to remove counts as success, be it an empty path, a missing file or a missing parent
    // folder.
    EXPECT_TRUE(RyLaunchFiles::removeFileIfPresent(RyString()));
    EXPECT_TRUE(RyLaunchFiles::removeFileIfPresent(RyString(dir_ + "/none")));
    EXPECT_TRUE(RyLaunchFiles::removeFileIfPresent(RyString(dir_ + "/no/such/folder/file")));
    EXPECT_TRUE(RyLaunchFiles::removeFileIfPresent(RyString(deep)));
    EXPECT_FALSE(fs::exists(deep));
}

TEST_F(RyLaunchFilesTest, JsonWriteFailingAtAnyStepKeepsTheOldFile)
{
    const std::string path = dir_ + "/launch.json";
    ASSERT_TRUE(RyLaunchFiles::writeJsonFileAtomically(RyString(path), sample(1)));
    const std::string old = readText(path);
    // Pins the layout byte for byte: two spaces of indent and no newline at the end. The later
    // comparisons with old rest on this text.
    EXPECT_EQ(old, "{\n  \"nodes\": [],\n  \"version\": 1\n}");
    ry::plat::TEST_setDurableReplaceFaultHook(&failChosen);
    struct Row {
        DurableReplaceStep step;
        std::string message;
    };
    // Steps that work on the temporary name the temporary, and the rename names the final path.
    // Write and sync share one message, so the text alone does not tell them apart.
    const Row rows[] = {
        {DurableReplaceStep::Create, "failed to open destination file: " + path + ".rylaunch.tmp"},
        {DurableReplaceStep::Write, "failed to write destination file: " + path + ".rylaunch.tmp"},
        {DurableReplaceStep::Sync, "failed to write destination file: " + path + ".rylaunch.tmp"},
        {DurableReplaceStep::Rename, "failed to replace file: " + path},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.step));
        // Set before the write, as the hook reads it at each step. The hook itself stays installed
        // for the whole loop.
        gFailAt = static_cast<int>(row.step);
        RyString error;
        EXPECT_FALSE(RyLaunchFiles::writeJsonFileAtomically(RyString(path), sample(2), &error));
        EXPECT_EQ(error.toStdString(), row.message);
        // Version 2 must not show up in any part. A reported failure also removes the temporary,
        // unlike the kill in the next test, where nothing is left running to do so.
        EXPECT_EQ(readText(path), old);
        EXPECT_FALSE(fs::exists(path + ".rylaunch.tmp"));
    }
}

TEST_F(RyLaunchFilesTest, AWriterKilledBeforeTheRenameLeavesTheOldFile)
{
    const std::string path = dir_ + "/launch.json";
    ASSERT_TRUE(RyLaunchFiles::writeJsonFileAtomically(RyString(path), sample(1)));
    const std::string old = readText(path);
    // The write runs in a child so that the kill ends the child and not the test program. Both see
    // the same folder on disk, but the hook is set in the child's memory alone, so the parent's
    // last write runs without it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips the fixture's teardown; otherwise it could
    // delete the folder the parent still checks.
    if (child == 0) {
        ry::plat::TEST_setDurableReplaceFaultHook(&killAtRename);
        (void)RyLaunchFiles::writeJsonFileAtomically(RyString(path), sample(2));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Had the rename step never been reached, the child would exit with 0 and this check would
    // fail, so the test cannot pass without the kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(readText(path), old);
    RyString error;
    EXPECT_EQ(RyJsonDocument::fromJson(RyString(readText(path)), error, RyString()).root().toObject().at("version").toInt(),
              1);
    // The crash left its whole temporary behind; the next write replaces it.
    EXPECT_EQ(readText(path + ".rylaunch.tmp"), "{\n  \"nodes\": [],\n  \"version\": 2\n}");
    // The leftover temporary from the killed child must not block this write, and it must be gone
    // once the write succeeds.
    ASSERT_TRUE(RyLaunchFiles::writeJsonFileAtomically(RyString(path), sample(3)));
    EXPECT_FALSE(fs::exists(path + ".rylaunch.tmp"));
    EXPECT_NE(readText(path).find("\"version\": 3"), std::string::npos);
}

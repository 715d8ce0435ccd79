// Crash safety: a child program (ry_embeddeddb_crash_probe, started with
// fork and exec) runs a flush, a level-0 merge or a blob collection and is
// killed, or loses power, at a named step; an independent python inspector
// then reads what is left on disk, and the store reopens it.
#include "CrashTestSupport.h"
#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using tabletest::describe;

namespace {

using crashtest::ChildResult;
using crashtest::hexText;
using crashtest::kPython;
using crashtest::runChild;
using crashtest::storeContents;

struct CrashCase {
    const char* scenario;
    const char* killSpec;
};

// Each step at its first and last occurrence. The merge and the
// collection count commit.done from the flush that starts them.
const CrashCase kCases[] = {
    {"flush", "blob.appended:BLOB-:1"},
    {"flush", "blob.appended:BLOB-:2"},
    {"flush", "table.tempWritten:L0-:1"},
    {"flush", "table.tempWritten:L0-:2"},
    {"flush", "table.renamed:L0-:1"},
    {"flush", "table.renamed:L0-:2"},
    {"flush", "manifest.tempWritten::1"},
    {"flush", "manifest.renamed::1"},
    {"flush", "current.tempWritten::1"},
    {"flush", "current.renamed::1"},
    {"flush", "commit.done::1"},
    {"flush", "file.deleted:MANIFEST-:1"},
    {"compaction", "table.renamed:L1-:1"},
    {"compaction", "commit.done::2"},
    {"compaction", "file.deleted:L0-:1"},
    {"compaction", "file.deleted:L0-:8"},
    {"collection", "blob.appended:BLOB-:1"},
    {"collection", "blob.appended:BLOB-:3"},
    {"collection", "table.renamed:L1-:1"},
    {"collection", "commit.done::2"},
    {"collection", "file.deleted:L0-:1"},
    {"collection", "file.deleted:L0-:2"},
    {"collection", "file.deleted:BLOB-:1"},
};

// The python inspector's runs, and a folder for the cases.
class InspectedFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(kPython)) {
            const char* strict = std::getenv("RY_TEST_STRICT");
            if (strict && std::string(strict) == "1")
                FAIL() << "python3 missing";
            GTEST_SKIP() << "python3 missing";
        }
    }

    ChildResult inspect(const std::string& root)
    {
        return runChild({kPython, RY_EMBEDDEDDB_INSPECTOR_PATH, root}, folder_.path() + "/inspect.out");
    }

    TempFolder folder_;
};

class RyEmbeddedDbCrashTest : public InspectedFolders, public ::testing::WithParamInterface<bool> {};
class RyEmbeddedDbCrashCaseTest : public InspectedFolders {};

}  // namespace

TEST_P(RyEmbeddedDbCrashTest, WhateverStepACrashHitsTheOldStateOrTheNewOneIsLeft)
{
    const bool powerCut = GetParam();
    int caseNumber = 0;
    for (const CrashCase& crash : kCases) {
        SCOPED_TRACE(std::string(crash.scenario) + " " + crash.killSpec + (powerCut ? " --power-cut" : ""));
        const std::string root = folder_.path() + "/db" + std::to_string(caseNumber++);
        std::vector<std::string> probe = {RY_EMBEDDEDDB_PROBE_PATH, root, crash.scenario, crash.killSpec};
        if (powerCut)
            probe.push_back("--power-cut");
        const ChildResult child = runChild(probe, folder_.path() + "/probe.out");
        if (powerCut)
            ASSERT_EQ(child.exitCode, 0) << "the probe ended without reaching its step";
        else
            ASSERT_TRUE(child.killed) << "exit " << child.exitCode << ": the step was never reached";
        ASSERT_TRUE(child.lines.contains("before") && child.lines.contains("after"));
        const std::string& before = child.lines.at("before");
        const std::string& after = child.lines.at("after");

        const ChildResult left = inspect(root);
        EXPECT_EQ(left.lines.at("I1"), "ok");
        EXPECT_EQ(left.lines.at("I2"), "ok");
        const std::string contents = left.lines.at("contents");
        EXPECT_TRUE(contents == before || contents == after) << "a mix of both states: " << contents;

        // The store opens what is left, sees the same, and sweeps what no
        // manifest needs.
        RyEmbeddedDb db;
        RyEmbeddedDbOptions options;
        options.directory = RyString(root);
        options.blobThreshold = 64;
        ASSERT_EQ(describe(db.open(options)), "0 ");
        ASSERT_TRUE(db.waitForBackgroundWork(-1));
        EXPECT_EQ(storeContents(db), contents);
        db.close();
        const ChildResult reopened = inspect(root);
        EXPECT_EQ(reopened.lines.at("I1"), "ok");
        EXPECT_EQ(reopened.lines.at("I2"), "ok");
        EXPECT_EQ(reopened.lines.at("unlisted"), "") << "an orphan table survived the open";
        EXPECT_EQ(reopened.lines.at("contents"), contents);
        EXPECT_TRUE(tabletest::namesIn(root + "/tmp").empty());
        int manifests = 0;
        for (const std::string& name : tabletest::namesIn(root))
            manifests += name.rfind("MANIFEST-", 0) == 0 ? 1 : 0;
        EXPECT_LE(manifests, 2);
    }
}

// The open of a folder whose last writes live in the WAL alone: its sweep,
// the commit of what it replayed, and the deletion of the replayed WAL.
const char* const kReplaySteps[] = {
    "file.deleted:L0-99.sst.tmp:1", "file.deleted:L0-98.sst:1", "table.tempWritten:L0-:1", "table.renamed:L0-:2",
    "manifest.renamed::1",          "current.renamed::1",       "commit.done::1",          "file.deleted:WAL-:1",
};

TEST_P(RyEmbeddedDbCrashTest, ACrashWhileTheOpenReplaysLosesNoAcknowledgedWrite)
{
    const bool powerCut = GetParam();
    int caseNumber = 0;
    for (const char* step : kReplaySteps) {
        SCOPED_TRACE(std::string(step) + (powerCut ? " --power-cut" : ""));
        const std::string root = folder_.path() + "/replay" + std::to_string(caseNumber++);
        std::vector<std::string> probe = {RY_EMBEDDEDDB_PROBE_PATH, root, "replay", step};
        if (powerCut)
            probe.push_back("--power-cut");
        const ChildResult child = runChild(probe, folder_.path() + "/probe.out");
        if (powerCut)
            ASSERT_EQ(child.exitCode, 0) << "the probe ended without reaching its step";
        else
            ASSERT_TRUE(child.killed) << "exit " << child.exitCode << ": the step was never reached";
        ASSERT_TRUE(child.lines.contains("before") && child.lines.contains("after"));
        const std::string& after = child.lines.at("after");

        const ChildResult left = inspect(root);
        EXPECT_EQ(left.lines.at("I1"), "ok");
        EXPECT_EQ(left.lines.at("I2"), "ok");
        const std::string& contents = left.lines.at("contents");
        EXPECT_TRUE(contents == child.lines.at("before") || contents == after) << "a mix of both states: " << contents;

        // Every write was synced before the crash: the next open has them
        // all, from the tables or from the WAL it replays again.
        RyEmbeddedDb db;
        RyEmbeddedDbOptions options;
        options.directory = RyString(root);
        options.blobThreshold = 64;
        ASSERT_EQ(describe(db.open(options)), "0 ");
        ASSERT_TRUE(db.waitForBackgroundWork(-1));
        EXPECT_EQ(storeContents(db), after);
        db.close();
        const ChildResult reopened = inspect(root);
        EXPECT_EQ(reopened.lines.at("I1"), "ok");
        EXPECT_EQ(reopened.lines.at("I2"), "ok");
        EXPECT_EQ(reopened.lines.at("contents"), after);
        EXPECT_EQ(reopened.lines.at("unlisted"), "") << "an orphan table survived the open";
        EXPECT_TRUE(tabletest::namesIn(root + "/tmp").empty());
        int manifests = 0;
        for (const std::string& name : tabletest::namesIn(root))
            manifests += name.rfind("MANIFEST-", 0) == 0 ? 1 : 0;
        EXPECT_LE(manifests, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(KillOrPowerCut, RyEmbeddedDbCrashTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("PowerCut") : std::string("Kill");
                         });

TEST_F(RyEmbeddedDbCrashCaseTest, AFailedRootFlushKeepsTheMergedTablesUntilACommitIsDurable)
{
    // A flush and the level-0 merge it starts commit while every flush of
    // the root folder fails, so "CURRENT" may still name the manifest from
    // before both when the power goes. The merge's inputs must then still be
    // there; without the deletion rule they are gone, and the store with
    // them.
    int caseNumber = 0;
    for (const bool deletionRule : {true, false}) {
        SCOPED_TRACE(deletionRule ? "with the deletion rule" : "without it");
        const std::string root = folder_.path() + "/db" + std::to_string(caseNumber++);
        std::vector<std::string> probe = {RY_EMBEDDEDDB_PROBE_PATH, root,           "compaction", "end",
                                          "--power-cut",            "--root-flush-fails"};
        if (!deletionRule)
            probe.push_back("--no-deletion-rule");
        const ChildResult child = runChild(probe, folder_.path() + "/probe.out");
        ASSERT_EQ(child.exitCode, 0) << "the probe ended before its work was done";
        ASSERT_TRUE(child.lines.contains("before") && child.lines.contains("after"));

        const ChildResult left = inspect(root);
        EXPECT_EQ(left.lines.at("I1"), "ok");
        if (!deletionRule) {
            EXPECT_NE(left.lines.at("I2"), "ok") << "the case no longer shows what the rule guards against";
            continue;
        }
        EXPECT_EQ(left.lines.at("I2"), "ok");
        EXPECT_EQ(left.lines.at("contents"), child.lines.at("before")) << "no commit was durable";

        RyEmbeddedDb db;
        RyEmbeddedDbOptions options;
        options.directory = RyString(root);
        options.blobThreshold = 64;
        ASSERT_EQ(describe(db.open(options)), "0 ");
        ASSERT_TRUE(db.waitForBackgroundWork(-1));
        EXPECT_EQ(storeContents(db), child.lines.at("before"));
    }
}

TEST_F(RyEmbeddedDbCrashCaseTest, ADamagedBlobValueStopsTheCollectionAndLeavesTheOtherKeys)
{
    // One byte of g4's blob value flipped; the flush that makes its blob file
    // 40 % garbage starts the collection, which must stop at the damage
    // without changing a file, and log it.
    const std::string root = folder_.path() + "/db";
    const ChildResult child = runChild({RY_EMBEDDEDDB_PROBE_PATH, root, "collection", "-", "--flip-blob-of", "g4"},
                                       folder_.path() + "/probe.out");
    ASSERT_EQ(child.exitCode, 0);
    ASSERT_TRUE(child.lines.contains("intact") && child.lines.contains("errors"));
    EXPECT_EQ(child.lines.at("errors"), "1 collections 0") << "one logged failure, no rewrite";

    const ChildResult left = inspect(root);
    EXPECT_EQ(left.lines.at("I1"), "ok");
    EXPECT_NE(left.lines.at("I2").find("checksum mismatch"), std::string::npos) << left.lines.at("I2");
    EXPECT_EQ(left.lines.at("damaged"), hexText("g4"));
    EXPECT_EQ(left.lines.at("contents"), child.lines.at("intact"));
    EXPECT_EQ(left.lines.at("unlisted"), "") << "the stopped collection left a table behind";
}

TEST_F(RyEmbeddedDbCrashCaseTest, AFailureAtEachStepLeavesTheStateBefore)
{
    // One file-system call of the operation fails. The flush then fails
    // with the state before it; a merge or a collection that fails leaves
    // the flush's result. Tables a flush or a merge renamed into place before
    // the failure stay there unlisted until the next open sweeps them.
    struct Row {
        const char* scenario;
        const char* fault;
        const char* result;
        bool leavesTables;
    };
    const Row rows[] = {
        {"flush", "open:BLOB-:1", "failed compactions 0 collections 0", false},
        {"flush", "syncData:BLOB-:1", "failed compactions 0 collections 0", false},
        {"flush", "open:L0-:1", "failed compactions 0 collections 0", false},
        {"flush", "rename:L0-:2", "failed compactions 0 collections 0", true},
        {"flush", "mapFile:L0-:1", "failed compactions 0 collections 0", true},
        {"flush", "open:MANIFEST-:1", "failed compactions 0 collections 0", true},
        {"flush", "rename:CURRENT:1", "failed compactions 0 collections 0", true},
        {"compaction", "open:L1-:1", "ok compactions 0 collections 0", false},
        {"compaction", "rename:MANIFEST-:2", "ok compactions 0 collections 0", true},
        {"collection", "mapFile:L1-:1", "ok compactions 0 collections 0", false},
        {"collection", "rename:MANIFEST-:2", "ok compactions 0 collections 0", false},
    };
    int caseNumber = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.scenario) + " " + row.fault);
        const std::string root = folder_.path() + "/db" + std::to_string(caseNumber++);
        const ChildResult child =
            runChild({RY_EMBEDDEDDB_PROBE_PATH, root, row.scenario, "-", "--fail", row.fault}, folder_.path() + "/probe.out");
        ASSERT_EQ(child.exitCode, 0);
        ASSERT_TRUE(child.lines.contains("before") && child.lines.contains("result"));
        EXPECT_EQ(child.lines.at("result"), row.result);

        const ChildResult left = inspect(root);
        EXPECT_EQ(left.lines.at("I1"), "ok");
        EXPECT_EQ(left.lines.at("I2"), "ok");
        EXPECT_EQ(left.lines.at("contents"), child.lines.at("before"));
        EXPECT_EQ(left.lines.at("unlisted").empty(), !row.leavesTables) << left.lines.at("unlisted");

        RyEmbeddedDb db;
        RyEmbeddedDbOptions options;
        options.directory = RyString(root);
        options.blobThreshold = 64;
        ASSERT_EQ(describe(db.open(options)), "0 ");
        ASSERT_TRUE(db.waitForBackgroundWork(-1));
        EXPECT_EQ(storeContents(db), child.lines.at("before"));
        db.close();
        EXPECT_EQ(inspect(root).lines.at("unlisted"), "") << "the open swept no orphan";
    }
}

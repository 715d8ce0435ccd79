/*
 * Commits the embedded database's manifest into a temporary folder and checks the files, the
 * counter and the change signal that result. A commit writes a MANIFEST file named after the
 * current counter, points CURRENT at it, and then moves the counter on by one; with notifications
 * on and a sink installed it also publishes the new counter. Disk errors come from a replacement
 * file system set through TEST_setFileSystem, which has to be taken out again before the
 * replacement goes out of scope. settleCommit follows a commit and clears old manifests when that
 * commit was durable.
 */
#include "TableTestSupport.h"

#include "core/platform/fake/fs/FaultyDurableFileSystem.h"
#include "core/storage/ipc/RyEmbeddedDbChangeSignal.h"
#include "core/types/CapturedLogLines.h"
#include "support/ipc/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

using namespace ryEmbeddedDbDetail;
using ry::plat::fake::FaultyDurableFileSystem;
using Access = RyEmbeddedDbTestAccess;

namespace {

// Sequences, record count and blob file id are fixed, so the golden text can share one tail for
// all tables. The file name is derived from the level and the id: level 0 and id 7 give
// "L0-7.sst".
TableMeta_ table(std::int32_t kind, std::int32_t level, std::uint64_t fileId, const std::string& indexName)
{
    TableMeta_ meta;
    meta.kind = kind;
    meta.level = level;
    meta.fileId = fileId;
    meta.minSequence = 3;
    meta.maxSequence = 9;
    meta.recordCount = 4;
    meta.blobFileId = 2;
    meta.fileName = TableMeta_::tableFileName(level, fileId);
    meta.indexName = RyString(indexName);
    return meta;
}

// Skips the flushes: the commits of the concurrency test are about order, not
// about the disk.
class NoFlushFileSystem : public ry::plat::ForwardingDurableFileSystem {
public:
    int syncData(int) noexcept override { return 0; }
    int syncFolder(std::string_view, bool* opened) noexcept override
    {
        // The caller may pass null for the flag. Reporting the folder as opened, together with the
        // 0 result, makes the skipped flush look like a complete one.
        if (opened)
            *opened = true;
        return 0;
    }
};

// The store's change signal on the registry (`registry`, "changes").
std::unique_ptr<RyEmbeddedDbChangeSignal> changeSignal(const std::string& registry)
{
    return std::make_unique<RyEmbeddedDbChangeSignal>(RyString(registry), RyString("changes"));
}

// Another process's view of the store's change signal: its own endpoint on
// the same names, read straight from the slot.
class ChangeReader {
public:
    ChangeReader(const std::string& domain, const std::string& object)
        : registry_(RyString(domain), RyString(object)),
          signal_(registry_, RyString(RyEmbeddedDbChangeSignal::kSignalName))
    {
    }
    std::uint64_t publishCount() const
    {
        // An atomic load from the shared slot. Tests compare it with a count taken earlier rather
        // than with a fixed number.
        return ry::ipc::detail::sharedU64(signal_.mapping()->layout()->sequence).load();
    }
    // The last payload as (lastSequence, manifestId); its size must be 16.
    std::pair<std::uint64_t, std::uint64_t> payload() const
    {
        const auto* slot = signal_.mapping()->layout();
        EXPECT_EQ(slot->size, 16u);
        // The payload is two 64-bit words in the machine's own byte order, copied out with memcpy
        // so that the slot's bytes need no particular alignment or type.
        std::uint64_t words[2] = {0, 0};
        std::memcpy(words, slot->payload, sizeof words);
        return {words[0], words[1]};
    }

private:
    ry::ipc::Registry registry_;
    RyEmbeddedDbChangeSignal::Signal signal_;
};

// Every test gets its own folder and database. The folder is declared first, so it is destroyed
// last and still exists while the database is torn down.
class RyEmbeddedDbManifestTest : public ::testing::Test {
protected:
    void SetUp() override { Access::setDirectories(db_, RyString(folder_.path())); }

    std::string file(const std::string& name) const { return tabletest::readAll(folder_ / name); }

    TempFolder folder_;
    RyEmbeddedDb db_;
};

}  // namespace

// A fresh counter of 0 names the file, and the state then moves on to 1. The text therefore holds
// manifestId 0 although the state already says 1. CURRENT holds the bare file name and a newline.
TEST_F(RyEmbeddedDbManifestTest, FirstWriteAfterResetNamesManifestZero)
{
    bool durable = false;
    ASSERT_TRUE(Access::writeManifest(db_, durable).ok());
    EXPECT_TRUE(durable);
    EXPECT_EQ(Access::manifestState(db_).manifestId, 1u);
    EXPECT_EQ(file("CURRENT"), "MANIFEST-0.dbm\n");
    EXPECT_EQ(file("MANIFEST-0.dbm"),
              "{\"activeWalId\": 1,\"manifestId\": 0,\"maxSequence\": 0,\"nextTableId\": 1,\"nextWalId\": 2,"
              "\"replayFromWalId\": 1,\"tables\": []}");
}

TEST_F(RyEmbeddedDbManifestTest, GoldenTextWithTablesAndHighValues)
{
    auto& state = Access::manifestState(db_);
    // In field order: manifest id 4, highest sequence, replay from log 3, active log 5, next log
    // 6, next table 12. The sequence is 2 to the power 63, which the text shows as the signed
    // number -9223372036854775808, so the upper half of the range is written as negative numbers.
    state = ManifestState_{4, 0x8000000000000000ull, 3, 5, 6, 12, {}};
    state.tables.push_back(table(1, 0, 7, ""));
    state.tables.push_back(table(2, 0, 8, "byUser"));
    state.tables.push_back(table(1, 1, 11, ""));
    bool durable = false;
    ASSERT_TRUE(Access::writeManifest(db_, durable).ok());
    // Keys are expected in alphabetical order, which puts kind and level between indexName and
    // maxSequence. %K and %L stand in for the two values that differ between tables and are
    // replaced below.
    const std::string tail = ",\"kind\": %K,\"level\": %L,\"maxSequence\": 9,\"minSequence\": 3,\"recordCount\": 4}";
    auto tableText = [&](const std::string& id, const std::string& name, const std::string& index,
                         const std::string& kind, const std::string& level) {
        std::string text = "{\"blobFileId\": 2,\"fileId\": " + id + ",\"fileName\": \"" + name +
                           "\",\"indexName\": \"" + index + "\"" + tail;
        text.replace(text.find("%K"), 2, kind);
        text.replace(text.find("%L"), 2, level);
        return text;
    };
    // The tables come out in the order they were pushed, two of them on level 0 with different
    // kinds. Any change in spacing, key order or number format breaks this comparison.
    EXPECT_EQ(file("MANIFEST-4.dbm"),
              "{\"activeWalId\": 5,\"manifestId\": 4,\"maxSequence\": -9223372036854775808,\"nextTableId\": 12,"
              "\"nextWalId\": 6,\"replayFromWalId\": 3,\"tables\": [" +
                  tableText("7", "L0-7.sst", "", "1", "0") + "," + tableText("8", "L0-8.sst", "byUser", "2", "0") +
                  "," + tableText("11", "L1-11.sst", "", "1", "1") + "]}");
    EXPECT_EQ(file("CURRENT"), "MANIFEST-4.dbm\n");
}

// Each row first makes one good commit, so that there is a manifest 0 to stay on, and then breaks
// a single step of the second commit. A failure must leave the counter at 1 and CURRENT on
// manifest 0, which lets a retry reuse id 1.
TEST_F(RyEmbeddedDbManifestTest, EachFailedStepKeepsTheCounterAndTheCurrentName)
{
    using Op = FaultyDurableFileSystem::Op;
    struct Row {
        const char* name;
        Op op;
        // Which write fails: the manifest's (1) or "CURRENT"'s (2).
        int nth;
        int err;
        const char* text;
    };
    // Errors are injected as errno values but reported with Windows call names and codes: EACCES
    // gives 5, ENOSPC 112 and EXDEV 17. EIO also gives 5, so only the call name tells a failed
    // flush from a refused open.
    const Row rows[] = {
        {"manifest create", Op::Open, 1, EACCES, "CreateFileW failed: 5"},
        {"manifest write", Op::WriteAt, 1, ENOSPC, "WriteFile failed: 112"},
        {"manifest data flush", Op::SyncData, 1, EIO, "FlushFileBuffers failed: 5"},
        {"manifest rename", Op::Rename, 1, EXDEV, "MoveFileExW failed: 17"},
        {"current create", Op::Open, 2, EACCES, "CreateFileW failed: 5"},
        {"current write", Op::WriteAt, 2, ENOSPC, "WriteFile failed: 112"},
        {"current data flush", Op::SyncData, 2, EIO, "FlushFileBuffers failed: 5"},
        {"current rename", Op::Rename, 2, EXDEV, "MoveFileExW failed: 17"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        RyEmbeddedDb db;
        Access::setDirectories(db, RyString(folder.path()));
        bool durable = false;
        ASSERT_TRUE(Access::writeManifest(db, durable).ok());
        // Installed after the first commit, so that nth counts the calls of the second commit
        // alone: 1 is the manifest's step and 2 is CURRENT's.
        FaultyDurableFileSystem faulty;
        faulty.failCall(row.op, "", row.nth, row.err);
        TEST_setFileSystem(&faulty);
        // Preset to true, so the check below proves that a failed commit clears the flag and does
        // not merely leave it alone.
        durable = true;
        const RyEmbeddedDbStatus status = Access::writeManifest(db, durable);
        // Put back before the checks and the retry, and before the local replacement is destroyed.
        TEST_setFileSystem(nullptr);
        EXPECT_EQ(status.code, RyEmbeddedDbStatus::kIoError);
        // rfind with position 0 is a prefix test; whatever follows the error code in the message
        // is left open.
        EXPECT_EQ(status.message.toStdString().rfind(row.text, 0), 0u) << status.message.toStdString();
        EXPECT_FALSE(durable);
        EXPECT_EQ(Access::manifestState(db).manifestId, 1u);
        EXPECT_EQ(tabletest::readAll(folder / "CURRENT"), "MANIFEST-0.dbm\n");
        // The retry writes the same file.
        ASSERT_TRUE(Access::writeManifest(db, durable).ok());
        EXPECT_TRUE(durable);
        EXPECT_EQ(tabletest::readAll(folder / "CURRENT"), "MANIFEST-1.dbm\n");
        EXPECT_EQ(Access::manifestState(db).manifestId, 2u);
        // The exact set of names also shows that the failed try left no extra file behind.
        EXPECT_EQ(tabletest::namesIn(folder.path()),
                  (std::set<std::string>{"CURRENT", "MANIFEST-0.dbm", "MANIFEST-1.dbm"}));
    }

    // A failed folder flush commits, reported as not durable.
    for (const int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        TempFolder folder;
        RyEmbeddedDb db;
        Access::setDirectories(db, RyString(folder.path()));
        FaultyDurableFileSystem faulty;
        // One commit flushes the folder at least twice, and losing either flush is enough to make
        // it not durable. The renames have already happened by then, so the counter and CURRENT
        // still move on.
        faulty.failCall(Op::SyncFolder, "", nth, EIO);
        TEST_setFileSystem(&faulty);
        bool durable = true;
        const RyEmbeddedDbStatus status = Access::writeManifest(db, durable);
        TEST_setFileSystem(nullptr);
        EXPECT_TRUE(status.ok()) << status.message.toStdString();
        EXPECT_FALSE(durable);
        EXPECT_EQ(Access::manifestState(db).manifestId, 1u);
        EXPECT_EQ(tabletest::readAll(folder / "CURRENT"), "MANIFEST-0.dbm\n");
    }
}

// Traced by id: commits 0, 1 and 2 leave manifests 1 and 2; commit 3 is not durable, so 1, 2 and 3
// stay; commit 4 is durable and leaves 3 and 4.
TEST_F(RyEmbeddedDbManifestTest, DurableCommitsKeepOnlyTheTwoNewestManifests)
{
    auto commit = [&](bool failFolderFlush) {
        FaultyDurableFileSystem faulty;
        if (failFolderFlush)
            faulty.failCall(FaultyDurableFileSystem::Op::SyncFolder, "", 1, EIO);
        TEST_setFileSystem(&faulty);
        bool durable = false;
        const RyEmbeddedDbStatus status = Access::writeManifest(db_, durable);
        // Put back before settleCommit, so the clean-up of old files runs on the regular file
        // system.
        TEST_setFileSystem(nullptr);
        // Inside a lambda this ends only the lambda, not the test.
        ASSERT_TRUE(status.ok());
        Access::settleCommit(db_, durable);
    };
    for (int i = 0; i < 3; ++i)
        commit(false);
    EXPECT_EQ(tabletest::namesIn(folder_.path()), (std::set<std::string>{"CURRENT", "MANIFEST-1.dbm", "MANIFEST-2.dbm"}));
    {
        CapturedLogLines log("ry.core.storage.ryembeddeddb");
        commit(true);
        EXPECT_TRUE(log.onlyLineContains("embedded database commit is not durable yet; obsolete files kept"));
    }
    // Until the folder flush has succeeded, a crash could bring back the earlier CURRENT, so the
    // manifest it names has to stay.
    EXPECT_EQ(tabletest::namesIn(folder_.path()),
              (std::set<std::string>{"CURRENT", "MANIFEST-1.dbm", "MANIFEST-2.dbm", "MANIFEST-3.dbm"}));
    // The next durable commit catches up and removes both manifests that the previous one had to
    // keep.
    commit(false);
    EXPECT_EQ(tabletest::namesIn(folder_.path()), (std::set<std::string>{"CURRENT", "MANIFEST-3.dbm", "MANIFEST-4.dbm"}));
}

TEST_F(RyEmbeddedDbManifestTest, CommitAnnouncesLastSequenceAndTheNextManifestId)
{
    const std::string registry = ry::test::uniqueIpcName("dbchg");
    Access::options(db_).changeNotifications = true;
    Access::installChangeSink(db_, changeSignal(registry));
    ChangeReader reader(registry, "changes");
    const std::uint64_t before = reader.publishCount();
    // No write happens here; the sequence reaches the reader with the next commit.
    Access::setLastSequence(db_, 42, 42);
    bool durable = false;
    ASSERT_TRUE(Access::writeManifest(db_, durable).ok());
    EXPECT_EQ(reader.publishCount(), before + 1);
    // The notice carries the counter after the commit, 1, while the file just written is
    // MANIFEST-0.dbm.
    EXPECT_EQ(reader.payload(), std::make_pair(std::uint64_t{42}, std::uint64_t{1}));
    // The two arguments differ here to show that the payload carries the first one, unsigned and
    // in full.
    Access::setLastSequence(db_, 0xFFFFFFFFFFFFFFF0ull, 7);
    ASSERT_TRUE(Access::writeManifest(db_, durable).ok());
    EXPECT_EQ(reader.payload(), std::make_pair(std::uint64_t{0xFFFFFFFFFFFFFFF0ull}, std::uint64_t{2}));

    // A commit that reaches the publish after a later one is dropped.
    Access::publish(db_, ChangeNotice_{true, 99, 2});
    // Counter 2 is already published, so the notice with 2 is dropped like the older one with 1,
    // and the count stays at two.
    Access::publish(db_, ChangeNotice_{true, 98, 1});
    EXPECT_EQ(reader.publishCount(), before + 2);
    // Order goes by the manifest counter alone: 3 is newer than 2, although sequence 100 is far
    // below the one published before.
    Access::publish(db_, ChangeNotice_{true, 100, 3});
    EXPECT_EQ(reader.payload(), std::make_pair(std::uint64_t{100}, std::uint64_t{3}));
}

// Publishing needs both the option and an installed sink. With one of them absent the commit still
// succeeds and the counter still moves on.
TEST_F(RyEmbeddedDbManifestTest, NothingIsPublishedWithoutTheOptionOrAPublisher)
{
    struct Row {
        const char* name;
        bool option;
        bool publisher;
    };
    const Row rows[] = {{"option off", false, true}, {"no publisher", true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        RyEmbeddedDb db;
        Access::setDirectories(db, RyString(folder.path()));
        const std::string registry = ry::test::uniqueIpcName("dbchg");
        Access::options(db).changeNotifications = row.option;
        if (row.publisher)
            Access::installChangeSink(db, changeSignal(registry));
        ChangeReader reader(registry, "changes");
        const std::uint64_t before = reader.publishCount();
        bool durable = false;
        EXPECT_TRUE(Access::writeManifest(db, durable).ok());
        EXPECT_EQ(Access::manifestState(db).manifestId, 1u);
        EXPECT_EQ(reader.publishCount(), before);
    }
}

// Two threads make 1000 commits each on one database, so the counter must end at exactly 2000; a
// lost or repeated step would show as another number.
TEST_F(RyEmbeddedDbManifestTest, CommitsFromTwoThreadsLeaveTheNewestCounterPublished)
{
    const std::string registry = ry::test::uniqueIpcName("dbchg");
    Access::options(db_).changeNotifications = true;
    Access::installChangeSink(db_, changeSignal(registry));
    ChangeReader reader(registry, "changes");
    const std::uint64_t before = reader.publishCount();
    NoFlushFileSystem fast;
    TEST_setFileSystem(&fast);
    constexpr int kEach = 1000;
    auto committer = [&] {
        for (int i = 0; i < kEach; ++i) {
            bool durable = false;
            if (!Access::writeManifest(db_, durable).ok())
                ADD_FAILURE() << "commit failed";
        }
    };
    std::thread first(committer);
    std::thread second(committer);
    first.join();
    second.join();
    // Only after both joins, since the threads use the local file system until their last commit.
    TEST_setFileSystem(nullptr);
    // Whichever commit reached the publish last, the slot holds the newest
    // counter, and no commit published twice.
    EXPECT_EQ(Access::manifestState(db_).manifestId, static_cast<std::uint64_t>(2 * kEach));
    EXPECT_EQ(reader.payload().second, static_cast<std::uint64_t>(2 * kEach));
    // An upper bound and not an equality, because a commit overtaken by a newer one drops its
    // notice.
    EXPECT_LE(reader.publishCount() - before, static_cast<std::uint64_t>(2 * kEach));
}

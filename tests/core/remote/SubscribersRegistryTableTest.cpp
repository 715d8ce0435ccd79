// The subscribers and domains tables: shared reference counts, tags cut to
// fit, pid lists, the 16-pid limit and the heartbeat that puts back own
// entries another process pruned.
#include "core/platform/ipc/IpcClock.h"
#include "core/platform/ipc/ProcessLiveness.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/AppsRegistryTable.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/IpcNames.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "support/ipc/IpcTestSupport.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace ry::ipc::detail;
using ry::test::uniqueIpcName;

namespace {

class SubscribersRegistryTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TEST_setHeartbeatsPaused(true);
        domain_ = RyString(uniqueIpcName("subs"));
    }

    SubscribersTableLayout& raw() { return *SubscribersRegistryTable::open(domain_)->table(); }
    // Looks an entry of this process up by its key. The key is built from the uncut tag, so an
    // entry whose stored tag was shortened is still found with the full one. Returns null when no
    // entry up to count matches.
    const SubscriberEntry* find(const RyString& channel, const RyString& tag)
    {
        const std::uint64_t key = subscriberKey(domain_, "obj", channel, own_, tag);
        for (std::uint32_t i = 0; i < raw().count; ++i)
            if (raw().entries[i].key == key)
                return &raw().entries[i];
        return nullptr;
    }

    RyString domain_;
    const std::uint32_t own_ = ry::plat::currentProcessId();
};

}  // namespace

TEST_F(SubscribersRegistryTableTest, TwoSubscriptionsShareOneEntry)
{
    // Both calls yield the same key, so the second raises refCount to 2 instead of adding an
    // entry. Each unregister takes one share back, and the entry goes with the last one.
    addSubscriber(domain_, "obj", "chan", own_, "t");
    addSubscriber(domain_, "obj", "chan", own_, "t");
    ASSERT_NE(find("chan", "t"), nullptr);
    EXPECT_EQ(raw().count, 1u);
    EXPECT_EQ(find("chan", "t")->refCount, 2u);
    unregisterSubscriber(domain_, "obj", "chan", own_, "t");
    ASSERT_NE(find("chan", "t"), nullptr);
    EXPECT_EQ(find("chan", "t")->refCount, 1u);
    unregisterSubscriber(domain_, "obj", "chan", own_, "t");
    EXPECT_EQ(find("chan", "t"), nullptr);
    EXPECT_EQ(raw().count, 0u);
}

TEST_F(SubscribersRegistryTableTest, TagIsCutToWhatTheChannelLeaves)
{
    struct Case {
        const char* name;
        std::size_t channelLength;
        std::string expectedTag;
    };
    // Channel and tag share a 160-byte field, each with a terminating zero. A 150-byte channel
    // leaves 160 - 150 - 2 = 8 bytes for the tag, a 159-byte channel leaves none, and a 4-byte
    // channel leaves 154.
    const Case cases[] = {
        {"150-byte channel leaves 8 tag bytes", 150, "abcdefgh"},
        {"159-byte channel leaves none", 159, ""},
        {"short channel keeps the whole tag", 4, "abcdefghijkl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString channel(std::string(c.channelLength, 'c'));
        addSubscriber(domain_, "obj", channel, own_, "abcdefghijkl");
        const SubscriberEntry* entry = find(channel, "abcdefghijkl");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(fieldText(entry->channel).size(), c.channelLength);
        const std::size_t start = c.channelLength + 1;
        // For the 159-byte channel the tag would start at 160, just past the field, so it is taken
        // as empty without reading there.
        const std::string tag = start < 160 ? std::string(entry->channel + start) : std::string();
        EXPECT_EQ(tag, c.expectedTag);
        EXPECT_EQ(subscriberPids(domain_, "obj", channel), std::vector<std::uint32_t>{own_})
            << "the tag is not compared";
    }
}

TEST_F(SubscribersRegistryTableTest, HeartbeatStampsAndPutsBackOwnEntries)
{
    addSubscriber(domain_, "obj", "chan", own_, "t");
    addSubscriber(domain_, "obj", "chan", own_, "t");
    // The overridden clock runs 4000 ms ahead, so the stamp checked below cannot be the one made
    // when the entry was added.
    const std::uint64_t later = ry::plat::ipcTickMilliseconds() + 4000;
    ry::plat::TEST_overrideIpcTick(true, later);
    SubscribersRegistryTable::heartbeat(domain_);
    EXPECT_EQ(find("chan", "t")->lastSeenMs, later);

    auto mapping = SubscribersRegistryTable::open(domain_);
    ASSERT_TRUE(lockTable(mapping));
    // Emptying the list under the table lock imitates a prune by another process, while this
    // process still has its two subscriptions.
    mapping->table()->count = 0;
    unlockTable(mapping);
    SubscribersRegistryTable::heartbeat(domain_);
    // The override ends before the ASSERT below, which would leave the test early on failure and
    // keep the shifted clock for later tests.
    ry::plat::TEST_overrideIpcTick(false);
    ASSERT_NE(find("chan", "t"), nullptr) << "an own entry pruned elsewhere comes back";
    EXPECT_EQ(find("chan", "t")->refCount, 2u) << "with the live subscription count";
    // Offset 5 skips the four letters of "chan" and their terminating zero.
    EXPECT_EQ(std::string(find("chan", "t")->channel + 5), "t");
}

TEST_F(SubscribersRegistryTableTest, SeventeenthPidOfADomainIsNotListed)
{
    registerApp(domain_);
    auto mapping = AppsRegistryTable::open();
    ASSERT_TRUE(lockTable(mapping));
    AppsTableLayout& apps = *mapping->table();
    // The apps table is opened without a domain and can hold several, so the entry is searched for
    // by the hash of this domain's name.
    AppsEntry* entry = nullptr;
    for (std::uint32_t i = 0; i < apps.count; ++i)
        if (apps.entries[i].key == nameHash(domain_))
            entry = &apps.entries[i];
    ASSERT_NE(entry, nullptr);
    // Fresh stamps keep the made-up pids from counting as stale when registerApp runs again.
    const std::uint64_t now = ry::plat::ipcTickMilliseconds();
    for (std::uint32_t j = 0; j < 16; ++j) {
        entry->pids[j] = 1;  // init: alive, and never this process
        entry->pidSeenMs[j] = now;
    }
    entry->pidCount = 16;
    unlockTable(mapping);

    // The 16 places are taken and none holds this process, so registering must neither grow the
    // list nor push a pid out.
    registerApp(domain_);
    EXPECT_EQ(entry->pidCount, 16u);
    for (std::uint32_t j = 0; j < 16; ++j)
        EXPECT_EQ(entry->pids[j], 1u);
    unregisterApp(domain_, false);
    EXPECT_EQ(entry->pidCount, 16u) << "not listed, so nothing to remove";
    ASSERT_TRUE(lockTable(mapping));
    // Takes the made-up pids out again, so that this domain's entry does not linger in a table
    // other domains use too.
    entry->pidCount = 0;
    AppsRegistryTable::pruneStale(apps, now);
    unlockTable(mapping);
}

TEST_F(SubscribersRegistryTableTest, OnePruneProbesEachPidOnce)
{
    // Ten different tags give ten keys and so ten entries, all with the pid of this process.
    for (int i = 0; i < 10; ++i)
        addSubscriber(domain_, "obj", "chan", own_, RyString("tag") + RyString::number(i));
    ASSERT_EQ(raw().count, 10u);
    // The probe counter runs on across tests, so only the difference is compared. The pid list
    // still has ten elements: duplicates are probed once but not merged.
    const std::uint64_t before = ry::plat::TEST_processProbeCount();
    EXPECT_EQ(subscriberPids(domain_, "obj", "chan").size(), 10u);
    EXPECT_EQ(ry::plat::TEST_processProbeCount() - before, 1u) << "ten entries of one pid, one probe";
}

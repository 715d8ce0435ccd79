// The signals registry: raw layout, take-over, limits, clamping, heartbeats
// and pruning of a killed peer's entries, read raw through the table cache.
#include "core/platform/ipc/IpcClock.h"
#include "core/platform/ipc/NamedMapping.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/AppsRegistryTable.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/IpcNames.h"
#include "core/remote/RegistryTable.h"
#include "core/remote/ShmMapping.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/remote/TypeIdentity.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace ry::ipc::detail;
using ry::test::ForkedChild;
using ry::test::IpcPeer;
using ry::test::uniqueIpcName;

namespace {

// Fixed tick for tests that replace the clock. It is large enough for ages to be subtracted
// without wrapping: kNow - 15001 is 984999.
constexpr std::uint64_t kNow = 1000000;

class RegistryTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TEST_setHeartbeatsPaused(true);
        domain_ = RyString(uniqueIpcName("reg"));
    }
    // Returns to the real clock even after a failed assertion, so a replaced tick does not leak
    // into the next test.
    void TearDown() override { ry::plat::TEST_overrideIpcTick(false); }

    std::shared_ptr<RegistryTable::Mapping> table() { return RegistryTable::open(domain_); }

    // Reads the shared table without locking and returns a pointer into a slot, not a copy.
    // Removal moves entries between slots, so look the entry up again after an operation that may
    // prune. Returns null if no counted slot has the key.
    const RegistryEntry* find(const RyString& channel, const RyString& object = "obj")
    {
        RegistryTableLayout& raw = *table()->table();
        const std::uint64_t key = registryKey(domain_, object, channel);
        for (std::uint32_t i = 0; i < raw.count && i < 256; ++i)
            if (raw.entries[i].key == key)
                return &raw.entries[i];
        return nullptr;
    }

    // The sequence of the domain's registry-change slot.
    std::uint64_t changeSequence()
    {
        // Two readings compared with each other show how many change notices were published
        // between them.
        auto slot = ry::ipc::ShmMapping<4096>::open(signalShmName(domain_, "__ry_ipc__", "__registryChanged__"),
                                                    type_id<std::uint64_t>());
        return sharedU64(slot->layout()->sequence).load();
    }

    RyString domain_;
};

std::uint32_t livePidHeldBy(ForkedChild& child)
{
    return static_cast<std::uint32_t>(child.pid());
}

// The child exits at once and is reaped before its pid is returned, so the number no longer names
// that process or its zombie.
std::uint32_t reapedPid()
{
    ForkedChild child([](ForkedChild::Link&) { return 0; });
    const std::uint32_t pid = static_cast<std::uint32_t>(child.pid());
    child.wait();
    return pid;
}

}  // namespace

TEST_F(RegistryTableTest, RawLayoutOfTheThreeTables)
{
    const std::uint32_t own = ry::plat::currentProcessId();
    registerSignal(domain_, "obj", "chan", "ry_sig_0123456789abcdef", 0x1122334455667788ull, "tname");
    addSubscriber(domain_, "obj", "chan", own, "tagA");

    // Fields are copied out by byte offset instead of by member name, so reordering the struct or
    // changing its padding fails here, although code using the members would still compile.
    const auto* reg = static_cast<const std::uint8_t*>(table()->view());
    std::uint32_t header[4];
    std::memcpy(header, reg, sizeof header);
    EXPECT_EQ(header[0], 0x52454731u);
    EXPECT_EQ(header[1], 2u);
    EXPECT_EQ(header[3], 0x544D5331u);
    const RegistryEntry* entry = find("chan");
    ASSERT_NE(entry, nullptr);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry);
    std::uint64_t key = 0, typeId = 0, seen = 0;
    std::uint32_t pid = 0;
    std::memcpy(&key, bytes + 0, 8);
    std::memcpy(&typeId, bytes + 8, 8);
    std::memcpy(&seen, bytes + 16, 8);
    std::memcpy(&pid, bytes + 24, 4);
    // The key is the hash of domain, object and channel joined by "|", so changing the separator
    // or the order would make processes miss each other's entries.
    EXPECT_EQ(key, nameHash(domain_ + "|obj|chan"));
    EXPECT_EQ(typeId, 0x1122334455667788ull);
    EXPECT_NE(seen, 0u);
    EXPECT_EQ(pid, own);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 32), "ry_sig_0123456789abcdef");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 96)), domain_.toStdString());
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 160), "obj");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 224), "chan");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 384), "tname");

    SubscribersTableLayout& subs = *SubscribersRegistryTable::open(domain_)->table();
    ASSERT_EQ(subs.count, 1u);
    const auto* sub = reinterpret_cast<const std::uint8_t*>(&subs.entries[0]);
    EXPECT_EQ(subs.tag, 0x544D5331u);
    std::memcpy(&pid, sub + 16, 4);
    EXPECT_EQ(pid, own);
    std::uint32_t refCount = 0;
    std::memcpy(&refCount, sub + 20, 4);
    EXPECT_EQ(refCount, 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(sub + 152), "chan");
    // "chan" takes four bytes and its NUL one, hence 152 + 5.
    EXPECT_STREQ(reinterpret_cast<const char*>(sub + 152 + 5), "tagA") << "the tag sits behind the channel's NUL";

    AppsTableLayout& apps = *AppsRegistryTable::open()->table();
    const AppsEntry* app = nullptr;
    // This table is opened without a domain and is shared by all of them, so the entry is searched
    // by key; its slot depends on what other domains have registered.
    for (std::uint32_t i = 0; i < apps.count; ++i)
        if (apps.entries[i].key == nameHash(domain_))
            app = &apps.entries[i];
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->pidCount, 1u);
    EXPECT_EQ(app->pids[0], own);
    EXPECT_EQ(std::string(app->registryName), ("ry_ipc_registry_" + sanitizeDomain(domain_)).toStdString());

    struct Size {
        RyString name;
        std::uint64_t size;
    };
    // Each size is a 16-byte header plus the slots: 16 + 256 * 640 = 163856 for signals, 16 + 512
    // * 312 = 159760 for subscribers and 16 + 64 * 344 = 22032 for apps.
    for (const Size& expected : {Size{"ry_ipc_registry_" + sanitizeDomain(domain_), 163856},
                                 Size{"ry_ipc_subs_" + sanitizeDomain(domain_), 159760},
                                 Size{"ry_ipc_registry", 22032}}) {
        SCOPED_TRACE(expected.name.toStdString());
        ry::plat::NamedMapping again;
        // Opening by name and size must find the segment that the calls above brought into being.
        EXPECT_TRUE(again.open(expected.name.view(), expected.size).existed());
    }
}

TEST_F(RegistryTableTest, TakeOverOnlyFromGoneOrSilentOwners)
{
    // Blocks in readLine() until the parent sends "bye", so this pid stays alive through the loop
    // and the prune after it.
    ForkedChild live([](ForkedChild::Link& link) {
        link.readLine();
        return 0;
    });
    const std::uint32_t own = ry::plat::currentProcessId();
    struct Case {
        const char* name;
        std::uint32_t pid;
        std::uint64_t lastSeen;
        bool kept;
    };
    // A living owner keeps its entry at an age of 10000 ms and loses it at 15001 ms, while a gone
    // owner loses it even at 10 ms. A stamp of 0 is not treated as an age of 1000000 ms here:
    // registering again leaves such an entry with its owner.
    const Case cases[] = {
        {"live, stamped 10 s ago", livePidHeldBy(live), kNow - 10000, true},
        {"live, stamped 15001 ms ago", livePidHeldBy(live), kNow - 15001, false},
        {"gone", reapedPid(), kNow - 10, false},
        {"live, never stamped", livePidHeldBy(live), 0, true},
    };
    // The clock stands still from here on, so the ages in the table are exact and a new stamp
    // equals kNow.
    ry::plat::TEST_overrideIpcTick(true, kNow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's position in the array gives the channels ch_0 to ch_3, which the checks after
        // the loop rely on.
        const RyString channel = RyString("ch_") + RyString::number(static_cast<int>(&c - cases));
        registerSignal(domain_, "obj", channel, "ry_sig_a", 1, "first");
        auto mapping = table();
        ASSERT_TRUE(lockTable(mapping));
        RegistryEntry* entry = const_cast<RegistryEntry*>(find(channel));
        ASSERT_NE(entry, nullptr);
        // The entry was made by this process; rewriting owner and stamp under the lock makes it
        // look like another publisher's.
        entry->pid = c.pid;
        entry->lastSeenMs = c.lastSeen;
        unlockTable(mapping);

        registerSignal(domain_, "obj", channel, "ry_sig_b", 2, "second");
        // Looked up again, because the registration may have moved entries.
        entry = const_cast<RegistryEntry*>(find(channel));
        ASSERT_NE(entry, nullptr);
        // Type, type name and segment name follow the newest registration in both outcomes. What a
        // kept entry retains is its pid and stamp.
        EXPECT_EQ(entry->typeId, 2u);
        EXPECT_STREQ(entry->typeName, "second");
        EXPECT_STREQ(entry->shmName, "ry_sig_b");
        EXPECT_EQ(entry->pid, c.kept ? c.pid : own);
        EXPECT_EQ(entry->lastSeenMs, c.kept ? c.lastSeen : kNow);
    }
    auto mapping = table();
    ASSERT_TRUE(lockTable(mapping));
    // Pruning is stricter than registering: ch_3 with stamp 0 goes although its owner lives, while
    // ch_0 at an age of 10000 ms stays.
    RegistryTable::pruneStale(*mapping->table(), kNow);
    unlockTable(mapping);
    EXPECT_EQ(find("ch_3"), nullptr) << "a never-stamped entry goes at the next prune";
    EXPECT_NE(find("ch_0"), nullptr);
    live.send("bye");
    live.wait();
}

TEST_F(RegistryTableTest, FullTableRefusesWithoutNotifying)
{
    // Publishes once up front, so that the change slot is in use before its sequence is taken as
    // the baseline.
    notifyRegistryChangedBestEffort_(domain_);
    const std::uint64_t before = changeSequence();
    auto mapping = table();
    ASSERT_TRUE(lockTable(mapping));
    RegistryTableLayout& raw = *mapping->table();
    const std::uint64_t now = ry::plat::ipcTickMilliseconds();
    // Starts behind the entries already there and fills the rest with distinct keys, the test's
    // own pid and a current stamp. Pruning can then free no slot for the newcomer.
    for (std::uint32_t i = raw.count; i < 256; ++i) {
        std::memset(&raw.entries[i], 0, sizeof(RegistryEntry));
        raw.entries[i].key = 0xF000 + i;
        raw.entries[i].pid = ry::plat::currentProcessId();
        raw.entries[i].lastSeenMs = now;
    }
    raw.count = 256;
    unlockTable(mapping);

    registerSignal(domain_, "obj", "one too many", "ry_sig_c", 3, "t");
    EXPECT_EQ(raw.count, 256u);
    EXPECT_EQ(find("one too many"), nullptr);
    // An unchanged sequence shows that the refused registration told no listener about a change
    // that did not happen.
    EXPECT_EQ(changeSequence(), before);
}

TEST_F(RegistryTableTest, RawCountsAreClampedInEveryTable)
{
    // These two calls put valid entries into the tables before their counts are spoiled.
    registerSignal(domain_, "obj", "chan", "ry_sig_d", 4, "t");
    addSubscriber(domain_, "obj", "chan", ry::plat::currentProcessId(), "");
    auto reg = table();
    auto subs = SubscribersRegistryTable::open(domain_);
    auto apps = AppsRegistryTable::open();
    ASSERT_TRUE(lockTable(reg));
    // The count lies in shared memory, where another process could write any number. Used
    // unclamped as a loop bound, 9999 would lead far past the 256 slots.
    reg->table()->count = 9999;
    unlockTable(reg);
    ASSERT_TRUE(lockTable(subs));
    subs->table()->count = 9999;
    unlockTable(subs);

    // Repeats the registration from above, so the clamping has to happen inside an ordinary
    // operation; for the subscribers a plain query must do it.
    registerSignal(domain_, "obj", "chan", "ry_sig_d", 4, "t");
    EXPECT_LE(reg->table()->count, 256u);
    (void)subscriberPids(domain_, "obj", "chan");
    EXPECT_LE(subs->table()->count, 512u);

    ASSERT_TRUE(lockTable(apps));
    // This table is shared with other domains, so the real count is put back at the end. Otherwise
    // unused slots would go on counting as entries. The minimum allows for entries that the prune
    // removed.
    const std::uint32_t keep = apps->table()->count;
    apps->table()->count = 9999;
    // The pid list inside an entry has a count of its own, which needs its own limit of 16.
    apps->table()->entries[0].pidCount = 9999;
    AppsRegistryTable::pruneStale(*apps->table(), ry::plat::ipcTickMilliseconds());
    EXPECT_LE(apps->table()->count, 64u);
    EXPECT_LE(apps->table()->entries[0].pidCount, 16u);
    apps->table()->count = std::min<std::uint32_t>(keep, apps->table()->count);
    unlockTable(apps);
}

TEST_F(RegistryTableTest, HeartbeatStampsNotifiesAndPutsBackOwnEntries)
{
    registerSignal(domain_, "obj", "chan", "ry_sig_e", 5, "t");
    const std::uint64_t before = changeSequence();
    // Five seconds on is far enough to tell the new stamp from the old one, yet below the 15 s at
    // which an entry goes stale. The replaced tick stands still, so the stamp can be compared for
    // equality.
    ry::plat::TEST_overrideIpcTick(true, ry::plat::ipcTickMilliseconds() + 5000);
    RegistryTable::heartbeat(domain_);
    EXPECT_EQ(find("chan")->lastSeenMs, ry::plat::ipcTickMilliseconds());
    EXPECT_EQ(changeSequence(), before + 1) << "one registry-change value per tick";

    auto mapping = table();
    ASSERT_TRUE(lockTable(mapping));
    // A count of 0 empties the table for its readers. The next heartbeat must restore the channel
    // from what this process knows about its own signals, segment name included.
    mapping->table()->count = 0;
    unlockTable(mapping);
    RegistryTable::heartbeat(domain_);
    ASSERT_NE(find("chan"), nullptr) << "a pruned own channel comes back";
    EXPECT_EQ(find("chan")->pid, ry::plat::currentProcessId());
    EXPECT_STREQ(find("chan")->shmName, "ry_sig_e");
}

TEST_F(RegistryTableTest, HeartbeatSkipsTheTickWhileAPeerHoldsTheMutex)
{
    registerSignal(domain_, "obj", "chan", "ry_sig_f", 6, "t");
    const std::uint64_t stamped = find("chan")->lastSeenMs;
    IpcPeer holder({"lock-mutex", ("ry_ipc_registry_" + sanitizeDomain(domain_) + "_mtx").toStdString()});
    ASSERT_EQ(holder.readLine(), "LOCKED");
    // A heartbeat that got the lock would now write stamped + 3000, so the old stamp shows that
    // the tick was given up and not merely made without visible effect.
    ry::plat::TEST_overrideIpcTick(true, stamped + 3000);
    RegistryTable::heartbeat(domain_);
    EXPECT_EQ(find("chan")->lastSeenMs, stamped);
    EXPECT_EQ(holder.finish(), 0);
}

TEST_F(RegistryTableTest, KilledPeersEntriesGoAtTheNextOperation)
{
    IpcPeer peer({"join", domain_.toStdString(), "peerobj", "peerchan"});
    ASSERT_EQ(peer.readLine(), "READY");
    const std::uint32_t peerPid = static_cast<std::uint32_t>(peer.pid());
    ASSERT_NE(find("peerchan", "peerobj"), nullptr);
    // A single "join" makes the peer both publisher and subscriber, so its death has to be cleaned
    // up in the signals, subscribers and apps tables.
    EXPECT_EQ(subscriberPids(domain_, "peerobj", "peerchan"), std::vector<std::uint32_t>{peerPid});
    // True if the peer's pid stands under this domain's entry in the shared apps table.
    auto listed = [&] {
        AppsTableLayout& apps = *AppsRegistryTable::open()->table();
        for (std::uint32_t i = 0; i < apps.count; ++i)
            if (apps.entries[i].key == nameHash(domain_))
                for (std::uint32_t j = 0; j < apps.entries[i].pidCount; ++j)
                    if (apps.entries[i].pids[j] == peerPid)
                        return true;
        return false;
    };
    EXPECT_TRUE(listed());

    peer.kill();
    peer.wait();
    // Registers an unrelated channel; this ordinary operation, not a heartbeat, must clear out the
    // dead peer.
    registerSignal(domain_, "obj", "parent", "ry_sig_g", 7, "t");
    EXPECT_EQ(find("peerchan", "peerobj"), nullptr);
    EXPECT_TRUE(subscriberPids(domain_, "peerobj", "peerchan").empty());
    EXPECT_FALSE(listed());
}

TEST(RegistryTableRemoveAtTest, LastEntryFillsTheHole)
{
    struct Case {
        const char* name;
        std::uint32_t count;
        std::uint32_t index;
        std::uint32_t countAfter;
        std::uint64_t keyAt0;
    };
    // Slots 0 to 2 hold the keys 10, 11 and 12 whatever the count. An index equal to the count
    // changes nothing. Removing index 0 of 3 copies key 12 into slot 0 and leaves a count of 2.
    // Removing the only entry lowers the count to 0 and leaves key 10 in the slot.
    const Case cases[] = {
        {"index equal to the count", 3, 3, 3, 10},
        {"index 0 of 3", 3, 0, 2, 12},
        {"the only entry", 1, 0, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept on the heap because the layout takes about 160 KB.
        auto table = std::make_unique<SubscribersTableLayout>();
        std::memset(table.get(), 0, sizeof *table);
        for (std::uint32_t i = 0; i < 3; ++i)
            table->entries[i].key = 10 + i;
        table->count = c.count;
        SubscribersRegistryTable::removeAt(*table, c.index);
        EXPECT_EQ(table->count, c.countAfter);
        EXPECT_EQ(table->entries[0].key, c.keyAt0);
        // Slot 1 is neither the hole nor its filler in these cases, so it must stay as it was.
        EXPECT_EQ(table->entries[1].key, 11u);
    }
}

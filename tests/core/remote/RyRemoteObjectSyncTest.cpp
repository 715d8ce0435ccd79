// Configuration exchange between processes: the "__config__|" channel, the
// key channels "__cfg__|" + key, the factory methods called remotely, and the
// whole scenario with a peer object.
#include "core/platform/fs/DurableReplace.h"
#include "core/platform/ipc/IpcClock.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/AppsRegistryTable.h"
#include "core/remote/IpcNames.h"
#include "core/remote/RegistryListing.h"
#include "core/remote/RingQueue.h"
#include "core/remote/RpcNames.h"
#include "core/remote/RyRemoteObject.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/runtime/RyEventLoop.h"
#include "core/types/RyJsonDocument.h"
#include "support/files/TestFiles.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/json/JsonTestText.h"
#include "support/loop/LoopFixture.h"
#include "support/loop/SpinUntil.h"

#include "tests/core/remote/RemoteReplySupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ry::ipc;
using ConfigSignal = Signal<std::uint64_t, RyString>;
using ry::test::expectedReply;
using ry::test::ReplyQueue;
using ry::test::waitReplyOnLoop;
using ry::test::spinUntil;

// Runs the loop for the whole span without a condition to end it early. Tests use it where
// something must not happen, since a wait for a condition could not show that.
void spinFor(std::chrono::milliseconds span)
{
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        RyEventLoop loop;
        loop.exec(1);
    }
}

using ry::test::readFile;

// Parsing and writing again removes differences in white space, so texts from files and slots can
// be compared with one literal. Text that does not parse comes back with a prefix, which makes the
// comparison fail and shows the content.
std::string compactOf(const std::string& text)
{
    RyJsonDocument document;
    RyString error;
    if (!document.parse(RyString(text), error))
        return "unparsable: " + text;
    return document.toJson(0).toStdString();
}

using ry::test::compact;

// Opens the protected configuration state of RyRemoteObject to the tests and registers three keys,
// one with a lambda, one with a member function and one with no callback.
class KeyObject : public RyRemoteObject {
public:
    KeyObject(const RyString& domain, const RyString& name) : RyRemoteObject(domain, RyString("ns"), name) {}

    void registerKeys()
    {
        registerConfig(num, RyString("tun/mtu"), 1280, [this](const int& value) {
            numCalls.push_back(value);
            // With reenter set, the callback changes the configuration from inside a change. This
            // would block on a lock still held by the outer setConfigValue.
            if (reenter)
                setConfigValue(RyString("echo"), RyJsonValue(value));
        });
        registerConfig(flag, RyString("b/flag"), false, this, &KeyObject::onFlag);
        registerConfig(text, RyString("s/text"), RyString("d"));
    }
    void onFlag(const bool& value) { flagCalls.push_back(value); }

    // Reads the counter in the shared slot itself, so a test can tell whether the object published
    // anything, without depending on a subscription.
    std::uint64_t slotSequence() { return configPublisher_.mapping()->layout()->sequence; }
    std::string slotText()
    {
        const auto* layout = configPublisher_.mapping()->layout();
        // The payload holds the sender id in bytes 0 to 7, the text length in bytes 8 to 11 and
        // the text from byte 12. memcpy reads the length without assuming alignment.
        std::uint32_t length = 0;
        std::memcpy(&length, layout->payload + 8, 4);
        return std::string(reinterpret_cast<const char*>(layout->payload + 12), length);
    }
    RyJsonValue user()
    {
        // The user document is copied while the lock is held, and the caller then works on the
        // returned value without it.
        std::lock_guard<ConfigLock> guard(configLock_);
        return userDoc_;
    }
    std::string userPath()
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        return userConfigPath().toStdString();
    }
    std::size_t entryCount()
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        return configEntries().size();
    }
    RyString qualifiedIdOf(const RyString& key)
    {
        // The entries are keyed by their qualified id, so finding one by its plain key takes a
        // walk through them. An empty string means that the key is not registered.
        std::lock_guard<ConfigLock> guard(configLock_);
        for (const auto& [id, entry] : configEntries())
            if (entry.key == key)
                return id;
        return RyString();
    }

    // The starting values of num and flag differ from the registered defaults, 0 against 1280 and
    // true against false, so a registration that failed to write the variable would be noticed.
    int num = 0;
    bool flag = true;
    RyString text;
    bool reenter = false;
    std::vector<int> numCalls;
    std::vector<bool> flagCalls;
};

// Counts the signals of one object. The values list keeps the sender and key of each accepted key
// value, in order of arrival.
struct Received {
    int changed = 0;
    int remote = 0;
    std::vector<std::pair<std::uint64_t, std::string>> values;
};

// The lambdas keep a reference to received, so it has to be alive whenever the object emits one of
// these signals.
void watch(RyRemoteObject& object, Received& received)
{
    RyObject::connectLambda(&object, &RyRemoteObject::configChanged, [&received](RyJsonObject) { ++received.changed; });
    RyObject::connectLambda(&object, &RyRemoteObject::remoteConfigReceived,
                            [&received](std::uint64_t, RyJsonObject) { ++received.remote; });
    RyObject::connectLambda(&object, &RyRemoteObject::remoteConfigValueReceived,
                            [&received](std::uint64_t sender, RyString key) {
                                received.values.emplace_back(sender, key.toStdString());
                            });
}

struct SubscriberRow {
    std::string object;
    std::string channel;
    std::string tag;
    std::uint32_t pid;
};

std::vector<SubscriberRow> subscriberRows(const RyString& domain)
{
    std::vector<SubscriberRow> rows;
    // No table for the domain is treated as a table without subscribers, so the result is empty
    // and not a failure.
    auto mapping = detail::SubscribersRegistryTable::open(domain);
    if (!mapping)
        return rows;
    const auto& table = *mapping->table();
    // The count is read from shared memory, so the index is also capped at 512 and the walk stays
    // bounded whatever the count says.
    for (std::uint32_t i = 0; i < table.count && i < 512; ++i) {
        const auto& entry = table.entries[i];
        const char* channel = entry.channel;
        // strnlen is used because a name may fill its field completely and leave no terminating
        // zero.
        const std::size_t length = ::strnlen(channel, sizeof entry.channel);
        std::string tag;
        // The tag shares the field with the channel name and starts after its terminating zero.
        // For "__config__|Own" the name has 14 characters, so the tag "ns/Own" starts at byte 15.
        // A name that leaves no room gives an empty tag.
        if (length + 1 < sizeof entry.channel)
            tag = std::string(channel + length + 1, ::strnlen(channel + length + 1, sizeof entry.channel - length - 1));
        rows.push_back({std::string(entry.object, ::strnlen(entry.object, sizeof entry.object)),
                        std::string(channel, length), tag, entry.pid});
    }
    return rows;
}

// All three values must be found in the same row. The pid is needed because several processes can
// have the same object and channel listed.
bool registryHas(const RyString& domain, const RyString& object, const std::string& signal, int pid)
{
    for (const RyJsonValue& row : listRegistryEntries(domain)) {
        RyJsonObject o = row.toObject();
        if (o["object"].toString() == object && o["signal"].toString() == RyString(signal) &&
            o["pid"].toInt() == pid)
            return true;
    }
    return false;
}

// The domains table as a listing reads it: pruned first, under its mutex.
bool domainLists(const RyString& domain, int pid)
{
    const auto apps = detail::AppsRegistryTable::open();
    if (!apps || !detail::lockTable(apps)) {
        // The recorded failure already fails the test, whatever value the caller gets and expects.
        ADD_FAILURE() << "the domains table could not be read";
        return true;
    }
    detail::AppsTableLayout& table = *apps->table();
    // Stale entries are removed before the search, so an entry left by a dead process is not
    // reported. The table is changed here, which is why the lock is taken first.
    detail::AppsRegistryTable::pruneStale(table, ry::plat::ipcTickMilliseconds());
    bool listed = false;
    for (std::uint32_t i = 0; i < table.count && i < detail::AppsTableLayout::kCapacity; ++i) {
        // The table is searched by the hash of the domain name, and an entry with another hash is
        // passed over.
        if (table.entries[i].key != detail::nameHash(domain))
            continue;
        // Both loops limit the shared counts by the fixed capacity of their arrays, so a wrong
        // count cannot lead outside the table.
        for (std::uint32_t j = 0; j < table.entries[i].pidCount && j < detail::AppsEntry::kMaxPids; ++j)
            listed = listed || static_cast<int>(table.entries[i].pids[j]) == pid;
    }
    // The lock is released by hand, so no return may be added between lockTable and this line.
    detail::unlockTable(apps);
    return listed;
}

// A fresh folder for one test, removed with everything in it when the test leaves its scope.
class TempRoot {
public:
    TempRoot()
    {
        std::string folder = ::testing::TempDir() + "ry_sync_root_XXXXXX";
        // mkdtemp replaces the XXXXXX inside the string's own buffer. If it fails, path_ stays
        // empty.
        if (::mkdtemp(folder.data()) != nullptr)
            path_ = folder;
    }
    ~TempRoot()
    {
        std::error_code ignored;
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Any id other than the object's own will do: a text that carries the object's own instance id is
// taken for its own echo and dropped.
constexpr std::uint64_t kOtherSender = 0xABCDEF0123456789ULL;

}  // namespace

TEST(RyRemoteObjectSyncTest, OwnSubscriptionIsListedWithTheObjectPathAsTag)
{
    ry::test::runInLoop([] {
        const RyString domain(ry::test::uniqueIpcName("sync"));
        KeyObject object(domain, RyString("Own"));
        const std::uint32_t me = ry::plat::currentProcessId();
        bool found = false;
        for (const SubscriberRow& row : subscriberRows(domain)) {
            // The table can hold further channels of this object, so the row is picked by channel
            // and pid, and found guards against the inner checks never running.
            if (row.channel == "__config__|Own" && row.pid == me) {
                found = true;
                EXPECT_EQ(row.tag, "ns/Own");
                EXPECT_EQ(row.object, "ns/Own");
            }
        }
        EXPECT_TRUE(found);
        // The slot already holds a text right after construction, with no keys and an empty
        // touched list, before any configuration root is loaded.
        EXPECT_EQ(object.slotText(), R"({"__ryconfig__": {"touched": [],"v": 1}})");
    });
}

TEST(RyRemoteObjectSyncTest, SyncOffIgnoresTextsAndOnDeliversTheCurrentOne)
{
    ry::test::runInLoop([] {
        TempRoot root;
        const RyString domain(ry::test::uniqueIpcName("sync"));
        KeyObject object(domain, RyString("Toggle"));
        object.loadConfigRoot(RyString(root.path()));
        Received received;
        watch(object, received);
        ConfigSignal other(object.registry(), RyString("__config__|Toggle"));

        // Turning sync off has to work in both directions: incoming texts are ignored and local
        // changes are not published.
        object.setConfigSyncEnabled(false);
        ASSERT_TRUE(other.publish(kOtherSender, RyString(R"({"ws": {"port": 1}})")));
        spinFor(100ms);
        EXPECT_EQ(received.remote, 0);
        // Taken after the other sender's publication, so the comparison below reacts only to what
        // setConfigValue does.
        const std::uint64_t sequence = object.slotSequence();
        object.setConfigValue(RyString("local"), RyJsonValue(1));
        EXPECT_EQ(object.slotSequence(), sequence);

        // Nothing is published between here and the wait. The text that arrives is the one left in
        // the slot while sync was off.
        object.setConfigSyncEnabled(true);
        spinUntil([&] { return received.remote == 1; }, "the current text after sync on");
        // The received text replaces the user layer as a whole. The value "local" set while sync
        // was off is therefore gone.
        EXPECT_EQ(compact(object.user()), R"({"ws": {"port": 1}})");

        // The object's own publication comes back on its subscription and is
        // dropped.
        object.setConfigValue(RyString("ws/port"), RyJsonValue(2));
        spinFor(100ms);
        EXPECT_EQ(received.remote, 1);
        EXPECT_EQ(compact(object.user()), R"({"ws": {"port": 2}})");
    });
}

TEST(RyRemoteObjectSyncTest, TextFromAnotherProcessBecomesTheUserLayer)
{
    ry::test::runInLoop([] {
        TempRoot root;
        const RyString domain(ry::test::uniqueIpcName("sync"));
        KeyObject object(domain, RyString("Cross"));
        object.loadConfigRoot(RyString(root.path()));
        Received received;
        watch(object, received);
        // Taken before the peer is started, so the elapsed time checked below includes the whole
        // way from publication to the written file.
        const auto start = std::chrono::steady_clock::now();

        const std::string text = R"({"ws": {"port": 9900}})";
        {
            ry::test::IpcPeer peer({"publish-text", domain.toStdString(), "ns/Cross", "__config__|Cross", "77", text});
            // PUBLISHED is awaited before the block ends, so the peer is not taken down before its
            // text is in the slot.
            ASSERT_EQ(peer.readLine(), "PUBLISHED");
        }
        spinUntil([&] { return received.remote == 1; }, "the remote text");
        EXPECT_EQ(received.changed, 1);
        EXPECT_EQ(compact(object.user()), R"({"ws": {"port": 9900}})");
        spinUntil([&] { return std::filesystem::exists(object.userPath()); }, "the user file");
        // The file must not appear earlier than 100 ms after the start. The signals and the user
        // layer are checked before the file, because they do not wait for it.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
        EXPECT_EQ(compactOf(readFile(object.userPath())), R"({"ws": {"port": 9900}})");

        {
            // The same text again brings no change, so neither signal may be emitted a second
            // time.
            ry::test::IpcPeer peer({"publish-text", domain.toStdString(), "ns/Cross", "__config__|Cross", "77", text});
            ASSERT_EQ(peer.readLine(), "PUBLISHED");
        }
        spinFor(150ms);
        EXPECT_EQ(received.remote, 1);
        EXPECT_EQ(received.changed, 1);
    });
}

TEST(RyRemoteObjectSyncTest, KeyRegistrationReadsTheStoredValueAndPublishesDefaults)
{
    ry::test::runInLoop([] {
        TempRoot root;
        const RyString domain(ry::test::uniqueIpcName("keys"));
        // The file name joins the domain, the namespace and the object name with underscores. The
        // object finds its stored values only if the test builds the same name.
        const std::string userFile = root.path() + "/user/" + domain.toStdString() + "_ns_Keys.json";
        std::filesystem::create_directories(root.path() + "/user");
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before loadConfigRoot reads it.
        std::ofstream(userFile) << R"({"tun": {"mtu": 1400}})";
        KeyObject object(domain, RyString("Keys"));
        object.loadConfigRoot(RyString(root.path()));
        // The object already holds subscriptions of its own, so the later checks count from this
        // number.
        const std::size_t held = object.heldSubscriptionCount();
        object.registerKeys();
        // The stored 1400 wins over the default 1280, while the two keys missing from the file
        // take their defaults. Registration writes the variables without running the callbacks, so
        // numCalls stays empty.
        EXPECT_EQ(object.num, 1400);
        EXPECT_FALSE(object.flag);
        EXPECT_EQ(object.text, "d");
        EXPECT_TRUE(object.numCalls.empty());
        EXPECT_EQ(object.qualifiedIdOf("tun/mtu"), domain + "/ns/Keys#tun/mtu");
        EXPECT_EQ(object.heldSubscriptionCount(), held + 3);
        // All three values appear in the published text, but touched names only tun/mtu, the one
        // that came from the user file. Defaults are published without counting as user changes.
        EXPECT_EQ(compactOf(object.slotText()),
                  R"({"__ryconfig__": {"touched": ["tun/mtu"],"v": 1},"b": {"flag": false},"s": {"text": "d"},"tun": {"mtu": 1400}})");
        EXPECT_TRUE(registryHas(domain, RyString("ns/Keys"), "__cfg__|tun/mtu",
                                static_cast<int>(ry::plat::currentProcessId())));

        // A callback that changes the configuration again runs after the lock
        // is released.
        object.reenter = true;
        object.setConfigValue(RyString("tun/mtu"), RyJsonValue(1500));
        EXPECT_EQ(object.num, 1500);
        EXPECT_EQ(object.numCalls, std::vector<int>{1500});
        // Both the outer change and the one made inside the callback reach the user layer, and the
        // callback ran just once, since "echo" is not its key.
        EXPECT_EQ(compact(object.user()), R"({"echo": 1500,"tun": {"mtu": 1500}})");

        // The same key again replaces the entry; both subscriptions stay held.
        object.reenter = false;
        // The entry count stays at 3 because the key is the same, but the subscription count goes
        // from held + 3 to held + 4, because the earlier subscription is not given up.
        object.registerConfig(object.num, RyString("tun/mtu"), 1, [](const int&) {});
        EXPECT_EQ(object.entryCount(), 3u);
        EXPECT_EQ(object.heldSubscriptionCount(), held + 4);
    });
}

TEST(RyRemoteObjectSyncTest, KeyChannelTable)
{
    ry::test::runInLoop([] {
        TempRoot root;
        const RyString domain(ry::test::uniqueIpcName("keys"));
        KeyObject object(domain, RyString("Chan"));
        object.loadConfigRoot(RyString(root.path()));

        // A value waiting on the key channel before the registration is not
        // applied.
        ConfigSignal early(object.registry(), RyString("__cfg__|tun/mtu"));
        // Published before registerKeys, so the value is already in the slot when the object
        // subscribes. The variable must still end at its default of 1280.
        ASSERT_TRUE(early.publish(kOtherSender, RyString("999")));
        object.registerKeys();
        spinFor(100ms);
        EXPECT_EQ(object.num, 1280);

        Received received;
        watch(object, received);
        ConfigSignal mtu(object.registry(), RyString("__cfg__|tun/mtu"));
        ConfigSignal flag(object.registry(), RyString("__cfg__|b/flag"));
        ConfigSignal text(object.registry(), RyString("__cfg__|s/text"));
        // Taken after the registration, which publishes the defaults. From here on the value must
        // not move, since a value received on a key channel is not sent out again as a whole
        // configuration.
        const std::uint64_t configSequence = object.slotSequence();

        // One message and the state expected after it. The fields num, flag and text always give
        // the complete state, so a row also shows that the other keys were left alone.
        struct Row {
            const char* name;
            ConfigSignal* channel;
            std::uint64_t sender;
            const char* value;
            int num;
            bool flag;
            const char* text;
            bool applied;
        };
        const std::uint64_t own = object.instanceId();
        // The order of the rows matters, because each starts from the state the earlier ones left.
        // "16" counts as equal only because "0x10" has already set the number to 16.
        const Row rows[] = {
            {"int hexadecimal", &mtu, kOtherSender, "0x10", 16, false, "d", true},
            {"int not a number", &mtu, kOtherSender, "abc", 16, false, "d", false},
            {"int equal", &mtu, kOtherSender, "16", 16, false, "d", false},
            {"int from own id", &mtu, own, "77", 16, false, "d", false},
            {"bool upper case", &flag, kOtherSender, "TRUE", 16, false, "d", false},
            {"bool true", &flag, kOtherSender, "true", 16, true, "d", true},
            {"text with blank", &text, kOtherSender, "x y", 16, true, "x y", true},
            {"int changed", &mtu, kOtherSender, "1400", 1400, true, "x y", true},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const std::size_t valuesBefore = received.values.size();
            ASSERT_TRUE(row.channel->publish(row.sender, RyString(row.value)));
            // An accepted value can be awaited by its signal. For a rejected one there is nothing
            // to wait for, so the loop runs for a fixed time to let a wrong change show itself.
            if (row.applied)
                spinUntil([&] { return received.values.size() == valuesBefore + 1; }, "the key value");
            else
                spinFor(100ms);
            EXPECT_EQ(object.num, row.num);
            EXPECT_EQ(object.flag, row.flag);
            EXPECT_EQ(object.text, row.text);
            EXPECT_EQ(received.values.size(), valuesBefore + (row.applied ? 1 : 0));
            if (row.applied) {
                EXPECT_EQ(received.values.back().first, kOtherSender);
                // The prefix "__cfg__|" has 8 characters, so "__cfg__|tun/mtu" is cut to
                // "tun/mtu", the key the signal must report.
                EXPECT_EQ(received.values.back().second, row.channel->name().toStdString().substr(8));
            }
            EXPECT_EQ(object.slotSequence(), configSequence);
        }
        // The callback ran for the two accepted numbers only. The unreadable, equal and own-id
        // messages left no call.
        EXPECT_EQ(object.numCalls, (std::vector<int>{16, 1400}));
        EXPECT_EQ(object.flagCalls, std::vector<bool>{true});
        const std::string saved = R"({"b": {"flag": true},"s": {"text": "x y"},"tun": {"mtu": 1400}})";
        // The file is written some time after the change, so its content is polled until it holds
        // all three accepted values.
        spinUntil([&] { return compactOf(readFile(object.userPath())) == saved; }, "the saved key values");
    });
}

// Two processes drive one object's configuration end to end.
TEST(RyRemoteObjectSyncTest, EndToEndWithAPeerObject)
{
    TempRoot root;
    const RyString domain(ry::test::uniqueIpcName("e2e"));
    const std::string name = "Peer";
    const RyString object("e2e/Peer");
    const std::string userFile = root.path() + "/user/" + domain.toStdString() + "_e2e_Peer.json";
    const std::string localFile = root.path() + "/local/" + domain.toStdString() + "_e2e_Peer.json";
    // The peer's working folder goes inside the root, which this test removes
    // even after the SIGKILL of step 8.
    ry::test::IpcPeer peer({"config-object", domain.toStdString(), "e2e", name, root.path()},
                           {"TMPDIR=" + root.path()});
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.readLine().rfind("INSTANCE ", 0), 0u);
    ASSERT_EQ(peer.readLine(), "READY");
    int peerFolders = 0;
    // Counts the peer's working folder inside the root. Finding exactly one shows that the TMPDIR
    // setting took effect and that removing the root will remove the folder too.
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
        peerFolders += entry.path().filename().string().rfind("ry_config_peer_", 0) == 0 ? 1 : 0;
    EXPECT_EQ(peerFolders, 1);
    const int peerPid = static_cast<int>(peer.pid());

    ry::test::runInLoop(
        [&] {
            // 1. The peer's channels are listed.
            for (const char* channel : {"__config__|Peer", "__cfg__|a/num", "__rpc__|100|system/saveAsFactory"}) {
                SCOPED_TRACE(channel);
                EXPECT_TRUE(registryHas(domain, object, channel, peerPid));
            }
            EXPECT_TRUE(domainLists(domain, peerPid));

            // 2. The current text, and the peer's remote signal.
            const Registry registry(domain, object);
            // The same channel serves twice: to receive the peer's texts, and in step 5 to publish
            // one to the peer.
            ConfigSignal config(registry, RyString("__config__|Peer"));
            std::vector<std::string> texts;
            auto configSubscription = config.connect(
                [&texts](std::uint64_t, RyString text) { texts.push_back(compactOf(text.toStdString())); }, true);
            Signal<std::int32_t, RyString> numChanged(registry, RyString("numChanged"));
            std::vector<int> nums;
            auto numSubscription = numChanged.connect([&nums](std::int32_t value, RyString) { nums.push_back(value); });
            spinUntil([&] { return !texts.empty(); }, "the peer's configuration text");
            // The text lists the defaults of the peer's three keys, and the empty touched list
            // shows that no user value has been set.
            EXPECT_EQ(texts.back(),
                      R"({"__ryconfig__": {"touched": [],"v": 1},"a": {"flag": false,"name": "x","num": 5}})");

            // 3. A key value from this process.
            const std::uint64_t sequence = config.mapping()->layout()->sequence;
            ConfigSignal num(registry, RyString("__cfg__|a/num"));
            ASSERT_TRUE(num.publish(kOtherSender, RyString("42")));
            spinUntil([&] { return !nums.empty(); }, "numChanged 42");
            EXPECT_EQ(nums.back(), 42);
            spinUntil([&] { return std::filesystem::exists(userFile); }, "the peer's user file");
            // Only the changed key is saved. The defaults of the other two stay out of the user
            // file.
            EXPECT_EQ(compactOf(readFile(userFile)), R"({"a": {"num": 42}})");
            EXPECT_EQ(config.mapping()->layout()->sequence, sequence);

            // 4. A raw call of "setValue".
            const std::uint32_t me = ry::plat::currentProcessId();
            const RyString client("parent");
            // The reply queue exists before the request is pushed, and its name is built from the
            // method and this process id.
            ReplyQueue setReplies(registry, detail::rpcReturnChannelName(RyString("setValue"), static_cast<int>(me)));
            RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString, RyString> setValue(
                registry, RyString("__rpc__|100|setValue"));
            // Noted before the call, so the wait below ends only on a text that arrives after this
            // point.
            const std::size_t textsBefore = texts.size();
            ASSERT_TRUE(setValue.push(11, me, client, RyString("a/flag"), RyString("true")));
            // This wait runs the loop, because the subscriptions for texts and numbers are served
            // on this same thread while the reply is on its way.
            EXPECT_EQ(waitReplyOnLoop(setReplies, 1), expectedReply(11, true));
            EXPECT_EQ(peer.readLine(), "FLAG 1");
            spinUntil([&] { return texts.size() > textsBefore; }, "the text after setValue");
            // Unlike the key value of step 3, a setValue call does publish the configuration. The
            // earlier num of 42 is now listed as touched beside a/flag.
            EXPECT_EQ(texts.back(),
                      R"({"__ryconfig__": {"touched": ["a/flag","a/num"],"v": 1},"a": {"flag": true,"name": "x","num": 42}})");

            // 5. A whole configuration replaces the peer's user layer.
            ASSERT_TRUE(config.publish(kOtherSender, RyString(R"({"a": {"name": "zz"}})")));
            // The new text has no a/num, so the number falls back from 42 to its default 5, and
            // the flag goes back to false in the same way. Reading nums.back() is allowed because
            // step 3 has put a value there.
            spinUntil([&] { return nums.back() == 5; }, "numChanged 5");
            EXPECT_EQ(peer.readLine(), "FLAG 0");
            spinUntil([&] { return compactOf(readFile(userFile)) == R"({"a": {"name": "zz"}})"; },
                      "the replaced user file");

            // 6. and 7. The factory methods.
            ReplyQueue saveReplies(registry,
                                   detail::rpcReturnChannelName(RyString("system/saveAsFactory"), static_cast<int>(me)));
            RingQueue<100, std::uint64_t, std::uint32_t, RyString> save(registry,
                                                                       RyString("__rpc__|100|system/saveAsFactory"));
            ASSERT_TRUE(save.push(12, me, client));
            EXPECT_EQ(waitReplyOnLoop(saveReplies, 1), expectedReply(12, true));
            // The file is read right after the reply with no polling, so saveAsFactory has to
            // finish writing before it answers.
            EXPECT_EQ(compactOf(readFile(localFile)), R"({"a": {"name": "zz"}})");

            ReplyQueue resetReplies(registry,
                                    detail::rpcReturnChannelName(RyString("system/resetFactory"), static_cast<int>(me)));
            RingQueue<100, std::uint64_t, std::uint32_t, RyString> reset(registry,
                                                                        RyString("__rpc__|100|system/resetFactory"));
            const std::size_t textsBeforeReset = texts.size();
            ASSERT_TRUE(reset.push(13, me, client));
            EXPECT_EQ(waitReplyOnLoop(resetReplies, 1), expectedReply(13, true));
            // As with the save, the user file must already be gone when the reply arrives.
            EXPECT_FALSE(std::filesystem::exists(userFile));
            spinUntil([&] { return texts.size() > textsBeforeReset; }, "the text after resetFactory");
            // The name "zz" is still there although the user file was deleted, because step 6 had
            // stored it in the local file, which the reset leaves in place.
            EXPECT_NE(texts.back().find(R"("name": "zz")"), std::string::npos) << texts.back();

            // 8. A killed peer leaves no entry behind.
            peer.kill();
            // The peer is reaped before the tables are looked at. Until then its pid could still
            // count as a living process.
            peer.wait();
            configSubscription.stop();
            numSubscription.stop();
        },
        60000ms);

    bool peerListed = false;
    // The pid is compared in every row of the domain, so a leftover of any channel would be found,
    // not only the ones checked in step 1.
    for (const RyJsonValue& row : listRegistryEntries(domain))
        peerListed = peerListed || row.toObject()["pid"].toInt() == peerPid;
    EXPECT_FALSE(peerListed);
    // subscriberRows does no pruning of its own, so the killed peer's rows must already be gone
    // from the table it opens. domainLists below prunes first.
    for (const SubscriberRow& row : subscriberRows(domain))
        EXPECT_NE(static_cast<int>(row.pid), peerPid) << row.channel;
    EXPECT_FALSE(domainLists(domain, peerPid));
}

namespace {

// What the subscribers table held when the user file was renamed into place.
std::mutex gRenameMutex;
// The hook is a plain function pointer and cannot capture anything, so the domain goes in and the
// channels come out through these two globals, both under gRenameMutex.
RyString gRenameDomain;
std::vector<std::string> gChannelsAtRename;

// Called at the steps of a durable file replacement. It only observes and returns 0 on each path,
// so the replacement goes on as usual.
int recordSubscribersAtRename(ry::plat::DurableReplaceStep step, std::string_view path)
{
    // Only the rename of a file below "/user/" is of interest. Other steps and other files would
    // add the same channels again and spoil the exact list expected later.
    if (step != ry::plat::DurableReplaceStep::Rename || path.find("/user/") == std::string_view::npos)
        return 0;
    std::lock_guard<std::mutex> lock(gRenameMutex);
    for (const SubscriberRow& row : subscriberRows(gRenameDomain))
        if (row.pid == ry::plat::currentProcessId())
            gChannelsAtRename.push_back(row.channel);
    return 0;
}

}  // namespace

TEST(RyRemoteObjectSyncTest, PendingSaveIsWrittenBeforeAnySubscriptionStops)
{
    ry::test::runInLoop([] {
        TempRoot root;
        const RyString domain(ry::test::uniqueIpcName("dtor"));
        {
            // The globals are prepared before the hook is installed, so nothing from an earlier
            // run of the hook can be mixed in.
            std::lock_guard<std::mutex> lock(gRenameMutex);
            gRenameDomain = domain;
            gChannelsAtRename.clear();
        }
        auto object = std::make_unique<KeyObject>(domain, RyString("Dtor"));
        object->loadConfigRoot(RyString(root.path()));
        // This change leaves a save waiting. No loop runs between here and the destruction, so the
        // file has to be written by the destructor.
        object->setConfigValue(RyString("n"), RyJsonValue(1));
        // Installed just before the destruction and removed right after it, so the hook sees this
        // one save and does not reach into other tests.
        ry::plat::TEST_setDurableReplaceFaultHook(&recordSubscribersAtRename);
        object.reset();
        ry::plat::TEST_setDurableReplaceFaultHook(nullptr);
        std::vector<std::string> seen;
        {
            std::lock_guard<std::mutex> lock(gRenameMutex);
            seen = gChannelsAtRename;
        }
        // The order of rows in the table is not part of the rule, so the list is sorted before the
        // comparison.
        std::sort(seen.begin(), seen.end());
        // All three subscriptions of the object must still be listed at the moment of the rename.
        // An empty list would mean that the destructor never wrote the file, or wrote it after the
        // subscriptions had stopped.
        EXPECT_EQ(seen, (std::vector<std::string>{"__config__|Dtor", "__rpc__|100|system/resetFactory",
                                                  "__rpc__|100|system/saveAsFactory"}));
        // The second half of the order: once the destructor has returned, no subscription of this
        // process is left in the domain.
        for (const SubscriberRow& row : subscriberRows(domain))
            EXPECT_NE(row.pid, ry::plat::currentProcessId()) << row.channel;
    });
}

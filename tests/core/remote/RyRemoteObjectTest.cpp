// RyRemoteObject: identity, held subscriptions, remote methods served from
// raw request queues with the replies read raw from the reply slots.
#include "core/platform/ipc/IpcScope.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/AppsRegistryTable.h"
#include "core/remote/Encoder.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/IpcNames.h"
#include "core/remote/RegistryListing.h"
#include "core/remote/RingQueue.h"
#include "core/remote/RpcNames.h"
#include "core/remote/RyRemoteObject.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyThread.h"
#include "core/types/CapturedLogLines.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "support/loop/SpinUntil.h"

#include "tests/core/remote/RemoteReplySupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ry::ipc;

using ry::test::spinUntil;

// Test double whose handlers each append their name and arguments to `calls` and, except for
// `fail`, return `answer`. A test can thus check both that a request reached the right handler
// with the right values and that the handler's result travelled back in the reply.
class TestServer : public RyRemoteObject {
public:
    // The name space is fixed to "tst", so the default object's path is "tst/Server" and one named
    // "A" is "tst/A". The registry checks below spell those paths out.
    explicit TestServer(const RyString& domain, const RyString& name = RyString("Server"))
        : RyRemoteObject(domain, RyString("tst"), name)
    {
    }
    // Registers one method per argument shape, from no argument up to three texts, plus a trailing
    // bool and a throwing handler. The registered text becomes the last part of the request
    // channel name: "one" is reached through "__rpc__|100|one" at a capacity of 100. `drainNow` is
    // passed on unchanged to every registration.
    void exposeAll(bool drainNow = true)
    {
        registerRemoteMethod(RyString("none"), this, &TestServer::none, drainNow);
        registerRemoteMethod(RyString("one"), this, &TestServer::one, drainNow);
        registerRemoteMethod(RyString("two"), this, &TestServer::two, drainNow);
        registerRemoteMethod(RyString("three"), this, &TestServer::three, drainNow);
        registerRemoteMethod(RyString("flag"), this, &TestServer::flag, drainNow);
        registerRemoteMethod(RyString("fail"), this, &TestServer::fail, drainNow);
    }
    bool none()
    {
        calls.push_back("none");
        return answer;
    }
    bool one(RyString a)
    {
        calls.push_back("one " + a.toStdString());
        return answer;
    }
    bool two(RyString a, RyString b)
    {
        calls.push_back("two " + a.toStdString() + " " + b.toStdString());
        return answer;
    }
    bool three(RyString a, RyString b, RyString c)
    {
        calls.push_back("three " + a.toStdString() + " " + b.toStdString() + " " + c.toStdString());
        return answer;
    }
    // The bool is logged as 1 or 0, so x, y and true give "flag x y 1". A flag decoded with the
    // wrong value then shows up as a different text.
    bool flag(RyString a, RyString b, bool f)
    {
        calls.push_back("flag " + a.toStdString() + " " + b.toStdString() + (f ? " 1" : " 0"));
        return answer;
    }
    // Records the call before it throws. The exception text matters:
    // BadRequestsGetNoReplyAndServingGoesOn looks for "handler broke" in the logged warning.
    bool fail(RyString)
    {
        calls.push_back("fail");
        throw std::runtime_error("handler broke");
    }
    // Has no lock. The tests that read it create the server on the same thread they read from, so
    // a server living on another thread must not have this inspected directly.
    std::vector<std::string> calls;
    // The value the handlers return. It can be changed between requests, which is how
    // SignatureTableGivesTheExactReplies gets both a true and a false reply from one server.
    bool answer = true;
};

using ry::test::expectedReply;
using ry::test::ReplyQueue;
using ry::test::waitReplyOnLoop;
using ry::test::replyChannel;

// Pushes raw request bytes into a method's 100-slot request queue.
template <typename... A>
void pushRaw(const Registry& registry, const char* method, const std::vector<std::uint8_t>& bytes)
{
    // `A...` lists the method's own arguments after the fixed id, pid and client text. The queue
    // object only opens the channel here; its typed push is bypassed so that truncated or corrupt
    // payloads can be sent.
    RingQueue<100, std::uint64_t, std::uint32_t, RyString, A...> queue(registry,
                                                                       detail::rpcRequestChannelName(RyString(method)));
    // Goes one level below RingQueue::push and hands over the bytes as they are, using the queue's
    // own mapping, endpoint mutex and event. A failing ASSERT returns from this helper only, so
    // the calling test carries on after recording the failure.
    ASSERT_TRUE(detail::pushQueue(detail::queueView(*queue.mapping()->layout()), *detail::openEndpointMutex(queue.shmName()),
                                  nullptr, queue.event(), bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

// Builds the part that every request starts with: an 8-byte id, a 4-byte pid and the client text.
// Method arguments are appended afterwards, or the result is cut short to make a bad request.
std::vector<std::uint8_t> header(std::uint64_t id, std::uint32_t pid)
{
    // 4096 bytes are just room for the encoder to write into; the resize to `used()` drops the
    // unused tail. Without that the zero padding would be sent as part of the payload.
    std::vector<std::uint8_t> bytes(4096);
    detail::Encoder e(bytes.data(), bytes.size());
    e.writeU64(id);
    e.writeU32(pid);
    e.writeString(RyString("client"));
    bytes.resize(e.used());
    return bytes;
}

// Appends a text as a 4-byte count in host byte order followed by its characters without a
// terminator. "x" adds five bytes: the count 1 and then 'x'. The corrupt-count case relies on
// exactly this layout.
void appendText(std::vector<std::uint8_t>& bytes, const std::string& text)
{
    const auto n = static_cast<std::uint32_t>(text.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(&n);
    bytes.insert(bytes.end(), p, p + 4);
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// Returns false whenever stat fails, whatever the reason, so a false result is only as good as the
// path passed in. The eviction test therefore checks the same path for true first.
bool fileExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Needs object, signal and pid to match in the same row. The pid keeps a row of another process on
// the same channel from counting as ours.
bool registryHas(const RyString& domain, const RyString& object, const RyString& signal, int pid)
{
    for (const RyJsonValue& row : listRegistryEntries(domain)) {
        RyJsonObject o = row.toObject();
        if (o["object"].toString() == object && o["signal"].toString() == signal && o["pid"].toInt() == pid) {
            return true;
        }
    }
    return false;
}

// Counts this process's rows over every object and signal in the domain. Zero after the last
// object is gone is therefore a stronger check than looking for single channels with registryHas.
int ownRegistryRows(const RyString& domain)
{
    const auto pid = static_cast<int>(ry::plat::currentProcessId());
    int rows = 0;
    for (const RyJsonValue& row : listRegistryEntries(domain)) {
        rows += row.toObject()["pid"].toInt() == pid ? 1 : 0;
    }
    return rows;
}

// The domains table read raw: whether `domain` lists this process.
bool inDomainsTable(const RyString& domain)
{
    // Both loops stop at the stored count and at the array's capacity, so a count larger than the
    // array cannot lead the scan past its end. Entries are matched by the hash of the domain name,
    // not by the name itself.
    const detail::AppsTableLayout& apps = *detail::AppsRegistryTable::open()->table();
    for (std::uint32_t i = 0; i < apps.count && i < detail::AppsTableLayout::kCapacity; ++i) {
        if (apps.entries[i].key != detail::nameHash(domain))
            continue;
        for (std::uint32_t j = 0; j < apps.entries[i].pidCount && j < detail::AppsEntry::kMaxPids; ++j)
            if (apps.entries[i].pids[j] == ry::plat::currentProcessId())
                return true;
    }
    return false;
}

}  // namespace

// Backslashes count as slashes, slashes at either end are dropped, and an empty name space leaves
// the bare name. So "\tunvpn" and "/tunvpn/" both give "tunvpn/Name", while the inner separator of
// "a\b" is kept as "a/b/Name".
TEST(RyRemoteObjectTest, ObjectPathTable)
{
    struct Row {
        const char* nameSpace;
        const char* path;
    };
    const std::vector<Row> rows = {{"", "Name"},           {"/", "Name"},           {"//", "Name"},
                                   {"/tunvpn/", "tunvpn/Name"}, {"tunvpn\\", "tunvpn/Name"}, {"\\tunvpn", "tunvpn/Name"},
                                   {"a\\b", "a/b/Name"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nameSpace);
        EXPECT_EQ(RyRemoteObject::objectPathFor(RyString(row.nameSpace), RyString("Name")), RyString(row.path));
    }
}

TEST(RyRemoteObjectTest, IdentityHoldersAndDestruction)
{
    ry::test::runInLoop([] {
        // Each test takes a domain name of its own, so registry rows and channels of other tests
        // cannot satisfy or break its checks.
        const RyString domain(ry::test::uniqueIpcName("holders"));
        std::uint64_t ids[3] = {};
        {
            TestServer a(domain, RyString("A"));
            // Same domain and same name on purpose: the two objects share a path and its channels,
            // and only `instanceId()` tells them apart.
            TestServer b(domain, RyString("A"));
            EXPECT_EQ(a.className(), RyString("RyRemoteObject"));
            EXPECT_EQ(a.objectName(), RyString("A"));
            EXPECT_EQ(a.objectPath(), RyString("tst/A"));
            EXPECT_NE(a.instanceId(), b.instanceId());
            EXPECT_TRUE(isAlive(a.aliveToken()));
            // The two built-in methods hold ids 1 and 2.
            EXPECT_EQ(a.heldSubscriptionCount(), 2u);
            for (auto& id : ids) {
                // An empty subscription is enough, since only the returned id is of interest. With
                // 1 and 2 taken, three holds must give 3, 4 and 5 in order.
                id = a.holdSubscription(RyRemoteObject::QueueSubscription());
            }
            EXPECT_EQ(ids[0], 3u);
            EXPECT_EQ(ids[1], 4u);
            EXPECT_EQ(ids[2], 5u);
            const auto pid = static_cast<int>(ry::plat::currentProcessId());
            EXPECT_TRUE(registryHas(domain, RyString("tst/A"), RyString("__config__|A"), pid));
            EXPECT_TRUE(registryHas(domain, RyString("tst/A"), RyString("__rpc__|100|system/saveAsFactory"), pid));
            EXPECT_TRUE(registryHas(domain, RyString("tst/A"), RyString("__rpc__|100|system/resetFactory"), pid));
            // One entry although both `a` and `b` serve this channel: subscribers are listed per
            // process, not per object.
            EXPECT_EQ(detail::subscriberPids(domain, RyString("tst/A"), RyString("__rpc__|100|system/resetFactory")).size(),
                      1u);
        }
        // Checked after the scope has destroyed both objects. The pid is shared between them, so
        // it may only disappear once the second one is gone.
        EXPECT_TRUE(detail::subscriberPids(domain, RyString("tst/A"), RyString("__rpc__|100|system/saveAsFactory")).empty());
        EXPECT_TRUE(detail::subscriberPids(domain, RyString("tst/A"), RyString("__rpc__|100|system/resetFactory")).empty());
    });
}

TEST(RyRemoteObjectTest, LastObjectOfADomainTakesItsChannelsAndHeartbeatsAlong)
{
    ry::test::runInLoop(
        [] {
            // Taken before any object exists here, because the count may already include tasks of
            // domains used earlier in the process. The final check compares against this value and
            // not against zero.
            const std::size_t before = detail::heartbeatTaskCount();
            const auto pid = static_cast<int>(ry::plat::currentProcessId());
            {
                SCOPED_TRACE("two live objects of one path keep the channels until both are gone");
                const RyString domain(ry::test::uniqueIpcName("leave"));
                // Held by pointer so that the test decides when each one dies. Plain locals would
                // both end at the closing brace, with no point in between to look at the registry.
                auto a = std::make_unique<TestServer>(domain, RyString("A"));
                auto b = std::make_unique<TestServer>(domain, RyString("A"));
                a.reset();
                // `b` still uses the channel, so the destruction of `a` must leave the shared row
                // and the domain entry in place.
                EXPECT_TRUE(registryHas(domain, RyString("tst/A"), RyString("__config__|A"), pid));
                EXPECT_TRUE(inDomainsTable(domain));
                b.reset();
                EXPECT_EQ(ownRegistryRows(domain), 0);
                EXPECT_FALSE(inDomainsTable(domain));
            }
            // Each domain used to keep three heartbeat tasks for the life of
            // the process; many short-lived domains then crowd the loop.
            RyCoreApplication* app = RyCoreApplication::instance();
            for (int i = 0; i < 20; ++i) {
                SCOPED_TRACE(i);
                // A new domain in each round makes the single server both the first and the last
                // object of its domain, so the full setup and teardown runs 20 times.
                const RyString domain(ry::test::uniqueIpcName("leave"));
                { TestServer server(domain); }
                EXPECT_EQ(ownRegistryRows(domain), 0);
                EXPECT_FALSE(inDomainsTable(domain));
                EXPECT_TRUE(detail::subscriberPids(domain, RyString("tst/Server"), RyString("__config__|Server")).empty());
                // The loop takes what the object left (first heartbeat ticks,
                // polls) before the next domain, as in a process that lets it turn.
                spinUntil(
                    [&] {
                        // The sum over the four queue depths has to reach zero; work left in any
                        // one of them keeps the wait going.
                        const auto depth = app->fiberPool().stats().depth;
                        return depth[0] + depth[1] + depth[2] + depth[3] == 0;
                    },
                    "the loop's queued work");
            }
            // At most, not equal: tasks already counted in `before` may themselves end while the
            // test runs. The wait is needed because the tasks leave the loop some time after their
            // object is destroyed.
            spinUntil([&] { return detail::heartbeatTaskCount() <= before; }, "the ended heartbeats leave the loop");
        },
        std::chrono::milliseconds(60000));
}

// Sends each method shape through a typed queue and compares the whole reply and the recorded
// call. The loop over `answer` repeats every row, so both handler results are covered.
TEST(RyRemoteObjectTest, SignatureTableGivesTheExactReplies)
{
    ry::test::runInLoop([] {
        const RyString domain(ry::test::uniqueIpcName("sigs"));
        TestServer server(domain);
        server.exposeAll();
        const std::uint32_t me = ry::plat::currentProcessId();
        struct Row {
            const char* method;
            // Every row needs a queue type with different arguments. Wrapping the push in a
            // std::function hides that type, so the rows fit in one table and share one checking
            // loop.
            std::function<void(const Registry&, std::uint64_t)> push;
            const char* call;
        };
        const std::vector<Row> rows = {
            {"none",
             [&](const Registry& r, std::uint64_t id) {
                 // The channel name is written out instead of built by the helper, so a change in
                 // the naming scheme makes this test fail. The typed arguments have to follow the
                 // order id, pid, client text, then the method's own.
                 RingQueue<100, std::uint64_t, std::uint32_t, RyString> q(r, RyString("__rpc__|100|none"));
                 EXPECT_TRUE(q.push(id, me, RyString("c")));
             },
             "none"},
            {"one",
             [&](const Registry& r, std::uint64_t id) {
                 RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> q(r, RyString("__rpc__|100|one"));
                 EXPECT_TRUE(q.push(id, me, RyString("c"), RyString("x")));
             },
             "one x"},
            {"two",
             [&](const Registry& r, std::uint64_t id) {
                 RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString, RyString> q(r, RyString("__rpc__|100|two"));
                 EXPECT_TRUE(q.push(id, me, RyString("c"), RyString("x"), RyString("y")));
             },
             "two x y"},
            {"three",
             [&](const Registry& r, std::uint64_t id) {
                 RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString, RyString, RyString> q(
                     r, RyString("__rpc__|100|three"));
                 EXPECT_TRUE(q.push(id, me, RyString("c"), RyString("x"), RyString("y"), RyString("z")));
             },
             "three x y z"},
            {"flag",
             [&](const Registry& r, std::uint64_t id) {
                 RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString, RyString, bool> q(
                     r, RyString("__rpc__|100|flag"));
                 EXPECT_TRUE(q.push(id, me, RyString("c"), RyString("x"), RyString("y"), true));
             },
             "flag x y 1"},
        };
        for (bool answer : {true, false}) {
            server.answer = answer;
            for (const Row& row : rows) {
                SCOPED_TRACE(std::string(row.method) + (answer ? " true" : " false"));
                ReplyQueue replies(server.registry(), replyChannel(row.method, me));
                // The id fills the upper half of the 64 bits as well, so cutting it to 32 bits on
                // the way would be noticed. It ends in 01 in the true pass and in 02 in the false
                // pass, so a stale reply cannot pass for the new one.
                const std::uint64_t id = 0x1122334455667700ULL + (answer ? 1 : 2);
                // Cleared per row because the comparison below expects exactly one entry; a
                // request served twice fails as well as one not served.
                server.calls.clear();
                row.push(server.registry(), id);
                // The server stays alive through both passes, so each method's reply channel keeps
                // counting. The true pass waits for its first reply and the false pass for its
                // second.
                EXPECT_EQ(waitReplyOnLoop(replies, answer ? 1 : 2), expectedReply(id, answer));
                EXPECT_EQ(server.calls, (std::vector<std::string>{row.call}));
            }
        }
    });
}

// Puts three undecodable requests in front of a good one on the same queue. The bad ones must be
// consumed without a reply and without blocking what follows.
TEST(RyRemoteObjectTest, BadRequestsGetNoReplyAndServingGoesOn)
{
    ry::test::runInLoop([] {
        CapturedLogLines log("ry.core.remote.ryremoteobject");
        const RyString domain(ry::test::uniqueIpcName("bad"));
        TestServer server(domain);
        server.exposeAll();
        const std::uint32_t me = ry::plat::currentProcessId();
        ReplyQueue flagReplies(server.registry(), replyChannel("flag", me));
        ReplyQueue oneReplies(server.registry(), replyChannel("one", me));
        {
            SCOPED_TRACE("the bool byte missing");
            auto bytes = header(1, me);
            appendText(bytes, "x");
            appendText(bytes, "y");
            pushRaw<RyString, RyString, bool>(server.registry(), "flag", bytes);
        }
        {
            SCOPED_TRACE("a text count too large");
            auto bytes = header(2, me);
            appendText(bytes, "x");
            // The last five bytes are the count of "x" and the character itself, so this hits the
            // lowest count byte on a little-endian machine. The count becomes 127 while a single
            // character follows.
            bytes[bytes.size() - 5] = 0x7F;
            pushRaw<RyString, RyString, bool>(server.registry(), "flag", bytes);
        }
        {
            SCOPED_TRACE("11 bytes");
            auto bytes = header(3, me);
            // Eight bytes hold the id, which leaves three of the four pid bytes. Decoding fails
            // before the caller is even known.
            bytes.resize(11);
            pushRaw<RyString, RyString, bool>(server.registry(), "flag", bytes);
        }
        {
            // The well-formed request: two texts and a one-byte bool. Being last in the queue, its
            // reply also shows that the three before it were passed over.
            auto bytes = header(4, me);
            appendText(bytes, "x");
            appendText(bytes, "y");
            bytes.push_back(1);
            pushRaw<RyString, RyString, bool>(server.registry(), "flag", bytes);
        }
        EXPECT_EQ(waitReplyOnLoop(flagReplies, 1), expectedReply(4, true));
        // One write in total. Had any of the bad requests been answered, the count would be higher
        // even though the awaited reply is right.
        EXPECT_EQ(detail::sharedU64(flagReplies.mapping()->layout()->writeSequence).load(), 1u);

        // A throwing handler: the warning, no reply, and the next request is served.
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> fail(server.registry(),
                                                                              RyString("__rpc__|100|fail"));
        ReplyQueue failReplies(server.registry(), replyChannel("fail", me));
        ASSERT_TRUE(fail.push(5, me, RyString("c"), RyString("x")));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> one(server.registry(), RyString("__rpc__|100|one"));
        ASSERT_TRUE(one.push(6, me, RyString("c"), RyString("after")));
        EXPECT_EQ(waitReplyOnLoop(oneReplies, 1), expectedReply(6, true));
        // Read together with the logged warning below: the handler did run, and its exception led
        // to no reply, not even a false one.
        EXPECT_EQ(detail::sharedU64(failReplies.mapping()->layout()->writeSequence).load(), 0u);
        EXPECT_TRUE(log.onlyLineContains("[RyRemoteObject] Remote method failed: fail: handler broke"));
    });
}

// The request is queued before the method exists on the server, which is why exposeAll is not
// called here. Only the drain at registration, asked for with `true`, is meant to pick it up.
TEST(RyRemoteObjectTest, WaitingRequestIsServedByTheInitialDrain)
{
    ry::test::runInLoop([] {
        const RyString domain(ry::test::uniqueIpcName("wait"));
        TestServer server(domain);
        const std::uint32_t me = ry::plat::currentProcessId();
        ReplyQueue replies(server.registry(), replyChannel("one", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> q(server.registry(), RyString("__rpc__|100|one"));
        ASSERT_TRUE(q.push(9, me, RyString("c"), RyString("early")));
        server.registerRemoteMethod(RyString("one"), &server, &TestServer::one, true);
        EXPECT_EQ(waitReplyOnLoop(replies, 1), expectedReply(9, true));
        EXPECT_EQ(server.calls, (std::vector<std::string>{"one early"}));
    });
}

// Three requests carry pids without a usable caller: a process that has ended, 0, and the largest
// 32-bit value. They must leave no reply channel behind, neither as a mapping nor as a registry
// row.
TEST(RyRemoteObjectTest, CallerPidTableCreatesNoReplyEndpointForGoneCallers)
{
    ry::test::runInLoop([] {
        const RyString domain(ry::test::uniqueIpcName("pids"));
        TestServer server(domain);
        server.exposeAll();
        std::uint32_t reaped = 0;
        {
            ry::test::IpcPeer peer({"exit", "0"});
            ASSERT_TRUE(peer.started());
            reaped = static_cast<std::uint32_t>(peer.pid());
            // Waits for the child to end and collects it. Until then the pid would still belong to
            // an existing process and the case would test nothing.
            peer.wait();
        }
        const std::uint32_t me = ry::plat::currentProcessId();
        ReplyQueue mine(server.registry(), replyChannel("none", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString> q(server.registry(), RyString("__rpc__|100|none"));
        std::uint64_t id = 1;
        for (std::uint32_t pid : {reaped, 0u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(pid);
            ASSERT_TRUE(q.push(id++, pid, RyString("c")));
        }
        // Goes into the same queue behind the other three, so its reply marks the point where they
        // have been dealt with. The checks for absence below mean something only after that.
        ASSERT_TRUE(q.push(100, me, RyString("c")));
        EXPECT_EQ(waitReplyOnLoop(mine, 1), expectedReply(100, true));
        EXPECT_EQ(server.replyPublisherCount(), 1u);
        for (std::uint32_t pid : {reaped, 0u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(pid);
            const RyString channel = replyChannel("none", pid);
            const RyString shm = detail::signalShmName(domain, server.objectPath(), channel);
            EXPECT_FALSE(fileExists(ry::plat::ipcObjectPath(shm.view(), ry::plat::IpcObjectKind::Mapping)));
            // Looks for this process's pid, not the caller's, because the server would be the one
            // to register the reply channel.
            EXPECT_FALSE(registryHas(domain, server.objectPath(), channel, static_cast<int>(ry::plat::currentProcessId())));
        }
    });
}

// A reply publisher outlives its caller until a reply to a new caller needs another publisher. The
// test makes one for a live peer, ends the peer, then sends a request under its own pid to trigger
// the clean-up.
TEST(RyRemoteObjectTest, GoneCallersPublisherIsEvictedAtTheNextNewReply)
{
    ry::test::runInLoop([] {
        const RyString domain(ry::test::uniqueIpcName("evict"));
        TestServer server(domain);
        server.exposeAll();
        const std::uint32_t me = ry::plat::currentProcessId();
        RingQueue<100, std::uint64_t, std::uint32_t, RyString> q(server.registry(), RyString("__rpc__|100|none"));
        auto peer = std::make_unique<ry::test::IpcPeer>(std::vector<std::string>{"hold-event", ry::test::uniqueIpcName("e")});
        // `rfind` with position 0 is a starts-with test. Waiting for the line makes sure the peer
        // is running before its pid is used as a caller.
        ASSERT_EQ(peer->readLine().rfind("READY", 0), 0u);
        const auto peerPid = static_cast<std::uint32_t>(peer->pid());
        ASSERT_TRUE(q.push(1, peerPid, RyString("c")));
        spinUntil([&] { return server.replyPublisherCount() == 1; }, "the peer's reply publisher");
        const RyString channel = replyChannel("none", peerPid);
        const RyString shm = detail::signalShmName(domain, server.objectPath(), channel);
        // Confirms that the mapping exists while the peer lives; without this the later check for
        // its absence could pass on a wrong path.
        EXPECT_TRUE(fileExists(ry::plat::ipcObjectPath(shm.view(), ry::plat::IpcObjectKind::Mapping)));
        peer.reset();  // killed and reaped
        ReplyQueue mine(server.registry(), replyChannel("none", me));
        ASSERT_TRUE(q.push(2, me, RyString("c")));
        EXPECT_EQ(waitReplyOnLoop(mine, 1), expectedReply(2, true));
        // Still 1, since the peer's publisher left as the new one came. Without the eviction the
        // count would be 2.
        EXPECT_EQ(server.replyPublisherCount(), 1u);
        EXPECT_FALSE(fileExists(ry::plat::ipcObjectPath(shm.view(), ry::plat::IpcObjectKind::Mapping)));
        EXPECT_FALSE(registryHas(domain, server.objectPath(), channel, static_cast<int>(me)));
    });
}

// Nothing reads the replies to "none", so its 100 slots fill up. The 101st call must still run its
// handler, lose only its reply, and leave other methods working.
TEST(RyRemoteObjectTest, FullReplyQueueDropsTheReplyAndServingGoesOn)
{
    ry::test::runInLoop([] {
        const RyString domain(ry::test::uniqueIpcName("full"));
        TestServer server(domain);
        server.exposeAll();
        const std::uint32_t me = ry::plat::currentProcessId();
        ReplyQueue replies(server.registry(), replyChannel("none", me));
        ReplyQueue oneReplies(server.registry(), replyChannel("one", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString> q(server.registry(), RyString("__rpc__|100|none"));
        for (std::uint64_t id = 1; id <= 101; ++id) {
            ASSERT_TRUE(q.push(id, me, RyString("c")));
            // The request queue has 100 slots as well. Pausing at 50 and 100 until the server has
            // caught up keeps the pushes from failing, so that only the reply side runs full.
            if (id % 50 == 0) {
                spinUntil([&] { return server.calls.size() == id; }, "the served batch");
            }
        }
        spinUntil([&] { return server.calls.size() == 101; }, "the 101st call");
        // 101 calls but 100 writes: the last reply was dropped and did not overwrite an unread
        // one.
        EXPECT_EQ(detail::sharedU64(replies.mapping()->layout()->writeSequence).load(), 100u);
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> one(server.registry(), RyString("__rpc__|100|one"));
        ASSERT_TRUE(one.push(7, me, RyString("c"), RyString("x")));
        EXPECT_EQ(waitReplyOnLoop(oneReplies, 1), expectedReply(7, true));
    });
}

// The channel name carries the configured number as it is, while the queue behind it has 25 or 100
// slots. For 7 and 0 the name says 7 or 0, but the layout is the 100-slot one.
TEST(RyRemoteObjectTest, CapacityTable)
{
    struct Row {
        std::uint32_t capacity;
        const char* channel;
        int layout;
    };
    for (const Row& row : {Row{100, "__rpc__|100|m", 100}, Row{7, "__rpc__|7|m", 100}, Row{0, "__rpc__|0|m", 100},
                           Row{25, "__rpc__|25|m", 25}}) {
        SCOPED_TRACE(row.capacity);
        ry::test::runInLoop([&] {
            auto& setting = detail::rpcQueueCapacityRef();
            // The capacity is a process-wide setting, so the old value is put back at the end of
            // each row. The inner block destroys the server and its queues before that happens.
            const std::uint32_t saved = setting.load();
            setting.store(row.capacity);
            {
                const RyString domain(ry::test::uniqueIpcName("cap"));
                TestServer server(domain);
                server.registerRemoteMethod(RyString("m"), &server, &TestServer::none, true);
                const std::uint32_t me = ry::plat::currentProcessId();
                // Has to be built after the store above, because the name includes the capacity in
                // force. With capacity 7 and pid 42 it is "__rpc_ret__|7|m|42".
                const RyString ret = detail::rpcReturnChannelName(RyString("m"), static_cast<std::int32_t>(me));
                // Generic over both queue types, since the slot count is a template argument and
                // cannot be chosen at run time. One write on the reply queue is taken as proof
                // that client and server agree on name and layout.
                auto serve = [&](auto& requests, auto& replies) {
                    ASSERT_TRUE(requests.push(3, me, RyString("c")));
                    auto& rq = *replies.mapping()->layout();
                    spinUntil([&] { return detail::sharedU64(rq.writeSequence).load() == 1; }, "the reply");
                };
                if (row.layout == 25) {
                    RingQueue<25, std::uint64_t, std::uint32_t, RyString> requests(server.registry(), RyString(row.channel));
                    RingQueue<25, std::uint64_t, bool, RyString, bool> replies(server.registry(), ret);
                    serve(requests, replies);
                } else {
                    RingQueue<100, std::uint64_t, std::uint32_t, RyString> requests(server.registry(), RyString(row.channel));
                    ReplyQueue replies(server.registry(), ret);
                    serve(requests, replies);
                }
                EXPECT_EQ(ret, RyString("__rpc_ret__|" + std::to_string(row.capacity) + "|m|" + std::to_string(me)));
            }
            setting.store(saved);
        });
    }
}

TEST(RyRemoteObjectTest, NormalizedMethodNameRegistersThePlainName)
{
    ry::test::runInLoop([] {
        const RyString domain(ry::test::uniqueIpcName("norm"));
        TestServer server(domain);
        // Input in the form a stringified method pointer takes: brackets, blanks, the ampersand
        // and the class qualifier have to go, leaving "tunIsOpen" in the channel name.
        server.registerRemoteMethod(normalizeMethodName(RyString("( &Cls::tunIsOpen )")), &server, &TestServer::none,
                                    true);
        EXPECT_TRUE(registryHas(domain, server.objectPath(), RyString("__rpc__|100|tunIsOpen"),
                                static_cast<int>(ry::plat::currentProcessId())));
    });
}

TEST(RyRemoteObjectTest, ObjectDestroyedAfterTheHopIsNotCalledAndSendsNoReply)
{
    ry::test::runInLoop([] {
        const RyString domain(ry::test::uniqueIpcName("hop"));
        RyThread worker(RyString("ServerThread"));
        ASSERT_TRUE(worker.start());
        std::promise<TestServer*> made;
        // Created on the worker so that the object belongs to that thread. The promise hands the
        // pointer back and also makes this thread wait until construction is done.
        worker.post([&] { made.set_value(new TestServer(domain)); });
        TestServer* server = made.get_future().get();
        const RyString object = server->objectPath();
        // Registered here: the drain runs on this thread and hops to the worker.
        server->registerRemoteMethod(RyString("one"), server, &TestServer::one, false);
        const std::uint32_t me = ry::plat::currentProcessId();
        // A registry of its own, built from the copied path. The queues below must outlive the
        // server, so they cannot lean on `server->registry()`.
        Registry registry(domain, object);
        ReplyQueue replies(registry, replyChannel("one", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> q(registry, RyString("__rpc__|100|one"));
        std::promise<void> hopped, deleted;
        // Shared because the task captures it by value; a plain std::future cannot be copied into
        // the lambda.
        auto hoppedFuture = hopped.get_future().share();
        // The worker is held until the request was drained (and its delivery
        // posted behind this task), then destroys the server on its own thread.
        worker.post([&, hoppedFuture] {
            hoppedFuture.wait();
            delete server;
            deleted.set_value();
        });
        ASSERT_TRUE(q.push(1, me, RyString("c"), RyString("x")));
        auto& layout = *q.mapping()->layout();
        // Once the read sequence is 1, the request has left the queue on this thread, while the
        // worker is still blocked in the task above. Only then is the worker released to delete
        // the server ahead of the delivery.
        spinUntil([&] { return detail::sharedU64(layout.readSequence).load() == 1; }, "the drain");
        hopped.set_value();
        deleted.get_future().wait();
        // A further task posted behind the delivery. When it has run, the delivery has had its
        // turn, and a missing reply is a result and not just a matter of timing.
        std::promise<void> flushed;
        worker.post([&] { flushed.set_value(); });
        flushed.get_future().wait();
        // The server and its `calls` are gone by now, so the untouched reply queue is what can
        // still be checked.
        EXPECT_EQ(detail::sharedU64(replies.mapping()->layout()->writeSequence).load(), 0u);
        worker.quit();
        worker.wait();
    });
}

TEST(RyRemoteObjectDeathTest, ConfigLockTakenTwiceBySameOwnerAsserts)
{
#ifndef NDEBUG
    // In this style the child process starts the test binary anew and runs just this test, instead
    // of continuing from a fork of a process in which other tests may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RyRemoteObject::ConfigLock lock;
            lock.lock();
            lock.lock();
        },
        "configLock taken twice");
#else
    GTEST_SKIP() << "the owner check is a debug-build assertion";
#endif
}

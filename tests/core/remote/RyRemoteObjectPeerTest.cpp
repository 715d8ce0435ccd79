// Remote methods across two processes: a server object in the peer program
// answered through raw request queues, and a second calling process.
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/RegistryListing.h"
#include "core/remote/RingQueue.h"
#include "core/remote/RpcNames.h"
#include "core/remote/RyRemoteObject.h"
#include "core/runtime/RyEventLoop.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "tests/core/remote/RemoteReplySupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ry::ipc;
using ry::test::expectedReply;
using ry::test::hex;
using ry::test::ReplyQueue;

// The server is the peer process: this thread waits without a loop.
std::string waitPeerReply(ReplyQueue& replies, std::uint64_t sequence)
{
    // The pump passed to waitReply only sleeps for 2 ms, because the reply is written by the peer
    // process and nothing on this thread has to run for it to arrive.
    return ry::test::waitReply(replies, sequence, [] { std::this_thread::sleep_for(2ms); });
}

using ry::test::replyChannel;

// The object, signal and pid must match in one row. The pid matters because another process may
// list the same object and channel.
bool registryHas(const RyString& domain, const RyString& object, const char* signal, int pid)
{
    for (const RyJsonValue& row : listRegistryEntries(domain)) {
        RyJsonObject o = row.toObject();
        if (o["object"].toString() == object && o["signal"].toString() == RyString(signal) && o["pid"].toInt() == pid) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Requests are pushed straight into the peer's shared queues, so the exact reply bytes and the
// peer's printed lines can both be checked. Reading each CALL line before the reply shows which
// handler ran and with what arguments.
TEST(RyRemoteObjectPeerTest, PeerServerAnswersExactRepliesAndGoesOnAfterBadRequests)
{
    const RyString domain(ry::test::uniqueIpcName("peerserve"));
    // The namespace is passed as "/peerns/", but the object is looked up below as "peerns/Server",
    // so the outer slashes must be dropped when the path is built.
    ry::test::IpcPeer peer({"serve", domain.toStdString(), "/peerns/", "Server"});
    ASSERT_TRUE(peer.started());
    const std::string instance = peer.readLine();
    // rfind with position 0 is a prefix test: it gives 0 only if the line starts with "INSTANCE ".
    // The whole line is kept for the comparison with a local object at the end.
    ASSERT_EQ(instance.rfind("INSTANCE ", 0), 0u);
    // The registry is looked at only after READY. Before that line the peer may not have
    // registered its methods yet.
    ASSERT_EQ(peer.readLine(), "READY");
    const RyString object("peerns/Server");
    const int peerPid = static_cast<int>(peer.pid());
    EXPECT_TRUE(registryHas(domain, object, "__config__|Server", peerPid));
    EXPECT_TRUE(registryHas(domain, object, "__rpc__|100|system/saveAsFactory", peerPid));
    EXPECT_TRUE(registryHas(domain, object, "__rpc__|100|system/resetFactory", peerPid));

    const Registry registry(domain, object);
    const std::uint32_t me = ry::plat::currentProcessId();
    const RyString client("parent");
    {
        SCOPED_TRACE("signature table");
        // The reply queue is opened before the request is pushed. Its channel name carries this
        // process id, so the peer answers into a queue that belongs to this caller alone.
        ReplyQueue noneReplies(registry, replyChannel("none", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString> none(registry, RyString("__rpc__|100|none"));
        // The eight bytes of this call id all differ, so a truncated or reordered id would show in
        // the compared reply.
        ASSERT_TRUE(none.push(0x0102030405060708ULL, me, client));
        EXPECT_EQ(peer.readLine(), "CALL none");
        EXPECT_EQ(waitPeerReply(noneReplies, 1), expectedReply(0x0102030405060708ULL, true));

        ReplyQueue oneReplies(registry, replyChannel("one", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> one(registry, RyString("__rpc__|100|one"));
        ASSERT_TRUE(one.push(2, me, client, RyString("x")));
        EXPECT_EQ(peer.readLine(), "CALL one x");
        EXPECT_EQ(waitPeerReply(oneReplies, 1), expectedReply(2, true));
        // The text "false" makes the handler return false, which lets the same method check both
        // result values.
        ASSERT_TRUE(one.push(3, me, client, RyString("false")));
        EXPECT_EQ(peer.readLine(), "CALL one false");
        // The number waited for counts the writes in this reply queue and is separate from the
        // call id: call 3 is the second reply of method "one".
        EXPECT_EQ(waitPeerReply(oneReplies, 2), expectedReply(3, false));

        ReplyQueue twoReplies(registry, replyChannel("two", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString, RyString> two(registry, RyString("__rpc__|100|two"));
        ASSERT_TRUE(two.push(4, me, client, RyString("a"), RyString("b")));
        EXPECT_EQ(peer.readLine(), "CALL two a b");
        EXPECT_EQ(waitPeerReply(twoReplies, 1), expectedReply(4, true));

        ReplyQueue threeReplies(registry, replyChannel("three", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString, RyString, RyString> three(
            registry, RyString("__rpc__|100|three"));
        ASSERT_TRUE(three.push(5, me, client, RyString("a"), RyString("b"), RyString("c")));
        EXPECT_EQ(peer.readLine(), "CALL three a b c");
        EXPECT_EQ(waitPeerReply(threeReplies, 1), expectedReply(5, true));

        ReplyQueue flagReplies(registry, replyChannel("flag", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString, RyString, bool> flag(registry,
                                                                                              RyString("__rpc__|100|flag"));
        // The boolean travels as a real bool argument, not as text. The peer prints it as 0 and
        // returns it, so the expected result is false.
        ASSERT_TRUE(flag.push(6, me, client, RyString("a"), RyString("b"), false));
        EXPECT_EQ(peer.readLine(), "CALL flag a b 0");
        EXPECT_EQ(waitPeerReply(flagReplies, 1), expectedReply(6, false));
    }
    {
        SCOPED_TRACE("a malformed request and a throwing handler, then the next request");
        ReplyQueue oneReplies(registry, replyChannel("one", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> one(registry, RyString("__rpc__|100|one"));
        // The call id takes eight bytes and the process id four, so a request needs at least
        // twelve before its texts begin. These eleven hold id 9 and only three bytes of the
        // process id, so decoding must fail.
        std::uint8_t eleven[11] = {9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
        // The bytes go in through the low-level push, since the typed push can only write
        // well-formed requests. It uses the queue's own endpoint mutex and event, so the peer is
        // woken as for a normal request.
        ASSERT_TRUE(detail::pushQueue(detail::queueView(*one.mapping()->layout()),
                                      *detail::openEndpointMutex(one.shmName()), nullptr, one.event(), eleven, 11));
        ReplyQueue failReplies(registry, replyChannel("fail", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> fail(registry, RyString("__rpc__|100|fail"));
        ASSERT_TRUE(fail.push(10, me, client, RyString("x")));
        // The line shows that the handler was entered before it threw, so the missing reply
        // checked below does not come from a lost request.
        EXPECT_EQ(peer.readLine(), "CALL fail x");
        ASSERT_TRUE(one.push(11, me, client, RyString("after")));
        EXPECT_EQ(peer.readLine(), "CALL one after");
        // The count goes on from the two replies of the signature table, calls 2 and 3. The answer
        // to call 11 is therefore write 3, although this ReplyQueue was opened anew.
        EXPECT_EQ(waitPeerReply(oneReplies, 3), expectedReply(11, true));
        // A total of 3 shows that the malformed request got no reply of its own, and the 0 below
        // shows the same for the throwing handler. Both are read after reply 11 has arrived, when
        // the peer has already gone past the malformed request.
        EXPECT_EQ(detail::sharedU64(oneReplies.mapping()->layout()->writeSequence).load(), 3u);
        EXPECT_EQ(detail::sharedU64(failReplies.mapping()->layout()->writeSequence).load(), 0u);
    }
    {
        SCOPED_TRACE("an object of the same name here has another instance id");
        ry::test::runInLoop([&] {
            // This object shares the namespace and name with the peer's but lives in another
            // process and domain. The whole INSTANCE line is compared, so only the number can make
            // the two differ.
            RyRemoteObject local(RyString(ry::test::uniqueIpcName("local")), RyString("peerns"), RyString("Server"));
            EXPECT_NE("INSTANCE " + std::to_string(local.instanceId()), instance);
        });
    }
    EXPECT_EQ(peer.finish(), 0);
}

TEST(RyRemoteObjectPeerTest, TwoCallersGetRepliesInTheirOwnQueuesOnTheServingThread)
{
    ry::test::runInLoop([] {
        const RyString domain(ry::test::uniqueIpcName("twocallers"));
        struct Server : RyRemoteObject {
            explicit Server(const RyString& d) : RyRemoteObject(d, RyString("tst"), RyString("Server")) {}
            bool one(RyString text)
            {
                seen.push_back(text.toStdString());
                // The thread is recorded inside the handler, to be compared with the thread that
                // runs the event loop.
                thread = std::this_thread::get_id();
                return true;
            }
            std::vector<std::string> seen;
            std::thread::id thread;
        } server(domain);
        server.registerRemoteMethod(RyString("one"), &server, &Server::one, true);
        const std::uint32_t me = ry::plat::currentProcessId();
        // Opened before the push at the end of the setup, so the reply to this process has a queue
        // to land in.
        ReplyQueue mine(server.registry(), replyChannel("one", me));
        RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> requests(server.registry(),
                                                                                  RyString("__rpc__|100|one"));
        // The second caller is driven from a helper thread while this loop serves.
        std::atomic<bool> done{false};
        // These two are plain variables written by the helper thread. They are read only after
        // join(), which orders the writes before the reads.
        std::string peerReply;
        int peerPid = 0;
        std::thread caller([&] {
            ry::test::IpcPeer peer({"call", domain.toStdString(), "tst/Server", "one", "77", "fromPeer"});
            peerPid = peer.pid();
            peerReply = peer.readLine();
            peer.finish();
            // Set last, once the peer has answered and finished, so the serving loop below does
            // not stop while the peer still needs it.
            done = true;
        });
        // Call 76 belongs to this process and call 77 to the peer. The different ids show that
        // neither caller receives the other's answer.
        ASSERT_TRUE(requests.push(76, me, RyString("parent"), RyString("fromParent")));
        const auto limit = std::chrono::steady_clock::now() + 30s;
        // Both conditions are needed: the flag covers the peer's reply and the write sequence
        // covers this process's own. Either may come first.
        while (!done.load() || detail::sharedU64(mine.mapping()->layout()->writeSequence).load() < 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the two replies never came";
            // The server handles requests only while a loop runs on this thread, so each pass runs
            // a short one and then looks at the conditions again.
            RyEventLoop loop;
            loop.exec(2);
        }
        caller.join();
        EXPECT_EQ(peerReply, "REPLY " + expectedReply(77, true));
        // The first write has sequence 1 and is read from slot 1. The bytes are taken directly
        // from the shared slot and compared as hexadecimal text.
        EXPECT_EQ(hex(mine.mapping()->layout()->slots[1].payload, 14), expectedReply(76, true));
        EXPECT_EQ(server.thread, std::this_thread::get_id());
        EXPECT_EQ(server.seen.size(), 2u);
        const std::string a = replyChannel("one", me).toStdString();
        const std::string b = replyChannel("one", static_cast<std::uint32_t>(peerPid)).toStdString();
        // The two channel names agree up to the last '|' and differ only after it, where the
        // caller's process id goes. That part keeps the replies apart.
        EXPECT_EQ(a.substr(0, a.rfind('|')), b.substr(0, b.rfind('|')));
        EXPECT_NE(a, b);
        // One reply publisher is held for each calling process, so two callers of the same method
        // make two.
        EXPECT_EQ(server.replyPublisherCount(), 2u);
    });
}

// The console's shape of two texts and a boolean, for a method of any name,
// through the peer's "--flag" marker.
TEST(RyRemoteObjectPeerTest, TheFlagMarkerCallsTwoTextsAndABoolean)
{
    ry::test::runInLoop([] {
        const RyString domain(ry::test::uniqueIpcName("flagmark"));
        struct Server : RyRemoteObject {
            explicit Server(const RyString& d) : RyRemoteObject(d, RyString("tst"), RyString("Server")) {}
            bool setState(RyString a, RyString b, bool on)
            {
                // The boolean is written as 1 or 0 after the two texts, so one string shows the
                // order and the value of all three arguments.
                seen.push_back(a.toStdString() + " " + b.toStdString() + (on ? " 1" : " 0"));
                return on;
            }
            std::vector<std::string> seen;
        } server(domain);
        server.registerRemoteMethod(RyString("setState"), &server, &Server::setState, true);
        std::atomic<bool> done{false};
        std::string reply;
        std::thread caller([&] {
            // After the marker come the two texts and the boolean as "1". The handler must see
            // true and return it, which gives the line "hs-1 node-a 1" and a true reply to call
            // 78.
            ry::test::IpcPeer peer({"call", domain.toStdString(), "tst/Server", "setState", "78", "--flag", "hs-1",
                                    "node-a", "1"});
            reply = peer.readLine();
            peer.finish();
            done = true;
        });
        const auto limit = std::chrono::steady_clock::now() + 30s;
        // The peer blocks until its call is answered, and the answer is produced by the loop run
        // here, so the peer is driven from the helper thread.
        while (!done.load()) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the reply never came";
            RyEventLoop loop;
            loop.exec(2);
        }
        caller.join();
        EXPECT_EQ(reply, "REPLY " + expectedReply(78, true));
        EXPECT_EQ(server.seen, (std::vector<std::string>{"hs-1 node-a 1"}));
    });
}


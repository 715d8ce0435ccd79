// The reply router against a real serving peer: replies of two holders on one
// reply channel reach the holder that expects each call id, withdrawn and
// unknown ids are dropped, and one channel has one router while it is held.
#include "core/remote/RpcReplyRouter.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/LoopPoller.h"
#include "core/remote/RingQueue.h"
#include "core/remote/RpcNames.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

using namespace ry::ipc;
using ry::test::IpcPeer;
using ry::test::uniqueIpcName;

namespace {

struct Reply {
    bool ok = false;
    RyString text;
    bool value = false;
};

using RequestQueue = RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString>;

class RpcReplyRouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        domain_ = RyString(uniqueIpcName("router"));
        server_ = std::make_unique<IpcPeer>(std::vector<std::string>{"serve", domain_.toStdString(), "ns", "obj"});
        ASSERT_EQ(server_->readLine().rfind("INSTANCE ", 0), 0u);
        ASSERT_EQ(server_->readLine(), "READY");
        target_ = std::make_unique<Registry>(domain_, RyString("ns/obj"));
        requests_ = std::make_unique<RequestQueue>(*target_, detail::rpcRequestChannelName(RyString("one")));
    }

    // Pushes one "one"(text) request under this process's pid and waits until
    // the server has run it.
    void call(std::uint64_t callId, const char* text)
    {
        ASSERT_TRUE(requests_->push(callId, ry::plat::currentProcessId(), RyString("test"), RyString(text)));
        ASSERT_EQ(server_->readLine(), std::string("CALL one ") + text);
    }

    // Runs this thread's loop-less deliveries until `replies` holds `count`;
    // a reply that never comes fails loudly after 30 s instead of hanging.
    static void pollUntil(const std::map<std::uint64_t, Reply>& replies, std::size_t count)
    {
        const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (replies.size() < count) {
            if (std::chrono::steady_clock::now() > hang) {
                ADD_FAILURE() << "the router never delivered reply " << replies.size() + 1;
                return;
            }
            detail::LoopPoller::instance().pollAll();
        }
    }

    RyString domain_;
    std::unique_ptr<IpcPeer> server_;
    std::unique_ptr<Registry> target_;      // outlives the queue
    std::unique_ptr<RequestQueue> requests_;

    void TearDown() override
    {
        requests_.reset();
        target_.reset();
    }
};

TEST_F(RpcReplyRouterTest, EachHolderGetsTheRepliesOfItsOwnCalls)
{
    // Two clients of one method in one process: one channel, one router.
    const auto first = RpcReplyRouter::forChannel(domain_, RyString("ns/obj"), RyString("one"));
    const auto second = RpcReplyRouter::forChannel(domain_, RyString("ns/obj"), RyString("one"));
    ASSERT_EQ(first, second);
    EXPECT_EQ(first->channelName(),
              detail::rpcReturnChannelName(RyString("one"),
                                           static_cast<std::int32_t>(ry::plat::currentProcessId())));

    std::map<std::uint64_t, Reply> ofFirst, ofSecond;
    auto into = [](std::map<std::uint64_t, Reply>& replies) {
        return [&replies](std::uint64_t id, bool ok, const RyString& text, bool value) {
            replies[id] = Reply{ok, text, value};
        };
    };
    // Interleaved calls whose results differ ("false" answers false), so a
    // reply handed to the wrong holder shows.
    const std::uint64_t a = RpcReplyRouter::nextCallId();
    const std::uint64_t b = RpcReplyRouter::nextCallId();
    const std::uint64_t c = RpcReplyRouter::nextCallId();
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    first->expect(a, into(ofFirst));
    second->expect(b, into(ofSecond));
    first->expect(c, into(ofFirst));
    call(a, "false");
    call(b, "x");
    call(c, "false");
    pollUntil(ofFirst, 2);
    pollUntil(ofSecond, 1);

    ASSERT_EQ(ofFirst.size(), 2u);
    ASSERT_EQ(ofSecond.size(), 1u);
    for (std::uint64_t id : {a, c}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(ofFirst.count(id));
        EXPECT_TRUE(ofFirst[id].ok);
        EXPECT_FALSE(ofFirst[id].value);
        EXPECT_EQ(ofFirst[id].text, RyString());
    }
    ASSERT_TRUE(ofSecond.count(b));
    EXPECT_TRUE(ofSecond[b].ok);
    EXPECT_TRUE(ofSecond[b].value);
    EXPECT_EQ(first->expectedCount(), 0u);
}

TEST_F(RpcReplyRouterTest, WithdrawnAndUnknownIdsAreDropped)
{
    const auto router = RpcReplyRouter::forChannel(domain_, RyString("ns/obj"), RyString("one"));
    std::map<std::uint64_t, Reply> replies;
    auto sink = [&replies](std::uint64_t id, bool ok, const RyString& text, bool value) {
        replies[id] = Reply{ok, text, value};
    };
    const std::uint64_t late = RpcReplyRouter::nextCallId();
    router->expect(late, sink);
    EXPECT_TRUE(router->forget(late));
    EXPECT_FALSE(router->forget(late));
    call(late, "late");
    call(RpcReplyRouter::nextCallId(), "nobody");  // never expected
    // The next call's reply comes after the two dropped ones in the queue.
    const std::uint64_t next = RpcReplyRouter::nextCallId();
    router->expect(next, sink);
    call(next, "false");
    pollUntil(replies, 1);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies.count(next));
    EXPECT_FALSE(replies[next].value);
}

TEST_F(RpcReplyRouterTest, ARouterLivesAsLongAsItsHolders)
{
    std::weak_ptr<RpcReplyRouter> gone;
    {
        const auto router = RpcReplyRouter::forChannel(domain_, RyString("ns/obj"), RyString("two"));
        gone = router;
    }
    EXPECT_TRUE(gone.expired());
    const auto fresh = RpcReplyRouter::forChannel(domain_, RyString("ns/obj"), RyString("two"));
    const auto other = RpcReplyRouter::forChannel(domain_, RyString("ns/other"), RyString("two"));
    EXPECT_NE(fresh, other);
    EXPECT_EQ(fresh->channelName(), other->channelName());
}

TEST_F(RpcReplyRouterTest, ReplyTextsAreCappedAndCleaned)
{
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "refused", "refused"},
        {"controls", "a\nb\tc\x1B[2Jd\x7F", "a b c [2Jd "},
        {"C1 control", "x\xC2\x9B" "1m", "x 1m"},
        {"other two-byte letters stay", "\xC2\xA9\xC3\xA9", "\xC2\xA9\xC3\xA9"},
        {"exactly the limit", std::string(512, 'a'), std::string(512, 'a')},
        {"over the limit", std::string(2000, 'a'), std::string(512, 'a')},
        // 511 bytes, then a sequence that would cross byte 512: it goes whole.
        {"cut before a sequence", std::string(511, 'a') + euro + "tail", std::string(511, 'a')},
        {"a sequence ending at the limit", std::string(509, 'a') + euro + "tail", std::string(509, 'a') + euro},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RpcReplyRouter::cleanReplyText(RyString(c.text)).toStdString(), c.expected);
    }
}

TEST_F(RpcReplyRouterTest, SinksGetTheCleanedText)
{
    const auto router = RpcReplyRouter::forChannel(domain_, RyString("ns/obj"), RyString("one"));
    // This process writes the reply itself, as a serving process would.
    RingQueue<100, std::uint64_t, bool, RyString, bool> replies(*target_, router->channelName());
    std::map<std::uint64_t, Reply> got;
    const std::uint64_t id = RpcReplyRouter::nextCallId();
    router->expect(id, [&got](std::uint64_t callId, bool ok, const RyString& text, bool value) {
        got[callId] = Reply{ok, text, value};
    });
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "line\r\n\x07";
    ASSERT_EQ(text.size(), 1400u);
    ASSERT_TRUE(replies.push(id, false, RyString(text), false));
    pollUntil(got, 1);
    ASSERT_TRUE(got.count(id));
    EXPECT_FALSE(got[id].ok);
    const std::string& cleaned = got[id].text.toStdString();
    EXPECT_EQ(cleaned.size(), RpcReplyRouter::kReplyTextLimit);
    EXPECT_EQ(cleaned.find_first_of("\r\n\x07"), std::string::npos);
    EXPECT_EQ(cleaned.substr(0, 14), "line   line   ");
}

}  // namespace

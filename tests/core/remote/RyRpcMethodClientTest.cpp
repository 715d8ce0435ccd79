// The remote-method client against a real serving peer (ry_ipc_peer serve)
// for its five argument lists, and against a server scripted in this test for
// what a real one does not do on demand: answer late, out of order, with an
// error text, or only once the caller's loop has run other work.
#include "core/remote/RyRpcMethodClient.h"

#include "core/base/RyLogger.h"
#include "core/remote/RingQueue.h"
#include "core/remote/RpcNames.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ry::ipc;
using ry::test::IpcPeer;
using ry::test::runInLoop;
using ry::test::runInLoopAsync;
using ry::test::uniqueIpcName;

namespace {

constexpr int kHangGuardMs = 20000;  // only ends a test whose reply never comes

using NoneClient = RyRpcMethodClient<>;
using OneClient = RyRpcMethodClient<RyString>;
using TwoClient = RyRpcMethodClient<RyString, RyString>;
using ThreeClient = RyRpcMethodClient<RyString, RyString, RyString>;
using FlagClient = RyRpcMethodClient<RyString, RyString, bool>;

// Lines of one log category written while it lives.
class CategoryLines {
public:
    explicit CategoryLines(std::string category) : category_("[" + std::move(category) + "]")
    {
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            if (line.find(category_) == std::string::npos)
                return;
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~CategoryLines() { RyLogger::instance().removeCallback(id_); }
    std::size_t count()
    {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    std::string category_;
    std::int64_t id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The serving side of method "one" in this process: it takes each request
// off the queue and answers when the test says so.
class ScriptedServer {
public:
    struct Request {
        std::uint64_t callId = 0;
        RyString text;
    };
    using OnRequest = std::function<void(ScriptedServer&, const Request&)>;

    ScriptedServer(const RyString& domain, OnRequest onRequest)
        : registry_(domain, RyString("ns/obj")),
          requests_(registry_, detail::rpcRequestChannelName(RyString("one"))),
          replies_(registry_, detail::rpcReturnChannelName(RyString("one"),
                                                            static_cast<std::int32_t>(ry::plat::currentProcessId()))),
          onRequest_(std::move(onRequest))
    {
        subscription_ = requests_.connect(
            [this](std::uint64_t callId, std::uint32_t, RyString, RyString text) {
                received_.push_back(Request{callId, text});
                if (onRequest_)
                    onRequest_(*this, received_.back());
            },
            true);
    }
    ~ScriptedServer() { subscription_.stop(); }

    void answer(std::uint64_t callId, bool ok, const RyString& text, bool value)
    {
        ASSERT_TRUE(replies_.push(callId, ok, text, value));
    }
    const std::vector<Request>& received() const { return received_; }

private:
    Registry registry_;
    RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString> requests_;
    RingQueue<100, std::uint64_t, bool, RyString, bool> replies_;
    RingQueue<100, std::uint64_t, std::uint32_t, RyString, RyString>::Subscription subscription_;
    OnRequest onRequest_;
    std::vector<Request> received_;
};

class RyRpcMethodClientTest : public ::testing::Test {
protected:
    RyString domain_ = RyString(uniqueIpcName("rpcclient"));
    RyString object_ = RyString("ns/obj");
};

// Starts `ry_ipc_peer serve` on the fixture's domain and waits until it is ready.
std::unique_ptr<IpcPeer> startServer(const RyString& domain)
{
    auto server = std::make_unique<IpcPeer>(std::vector<std::string>{"serve", domain.toStdString(), "ns", "obj"});
    EXPECT_EQ(server->readLine().rfind("INSTANCE ", 0), 0u);
    EXPECT_EQ(server->readLine(), "READY");
    return server;
}

struct ShapeRow {
    const char* label;
    std::function<bool(const RyString& domain, const RyString& object, RyString& lastError)> call;
    bool expected;
};

std::vector<ShapeRow> shapeRows()
{
    std::vector<ShapeRow> rows;
    auto row = [&rows](const char* label, bool expected, auto callable) {
        rows.push_back(ShapeRow{label, callable, expected});
    };
    row("none", true, [](const RyString& d, const RyString& o, RyString& e) {
        auto c = NoneClient::create(d, o, RyString("none"), RyString("test"));
        const bool r = c->callRemote(kHangGuardMs);
        e = c->lastError();
        return r;
    });
    for (const char* text : {"x", "false"})
        row(text == std::string("x") ? "one true" : "one false", text == std::string("x"),
            [text](const RyString& d, const RyString& o, RyString& e) {
                auto c = OneClient::create(d, o, RyString("one"), RyString("test"));
                const bool r = c->callRemote(RyString(text), kHangGuardMs);
                e = c->lastError();
                return r;
            });
    row("two", true, [](const RyString& d, const RyString& o, RyString& e) {
        auto c = TwoClient::create(d, o, RyString("two"), RyString("test"));
        const bool r = c->callRemote(RyString("a"), RyString("b"), kHangGuardMs);
        e = c->lastError();
        return r;
    });
    row("three", true, [](const RyString& d, const RyString& o, RyString& e) {
        auto c = ThreeClient::create(d, o, RyString("three"), RyString("test"));
        const bool r = c->callRemote(RyString("a"), RyString("b"), RyString("c"), kHangGuardMs);
        e = c->lastError();
        return r;
    });
    for (bool flag : {true, false})
        row(flag ? "flag true" : "flag false", flag, [flag](const RyString& d, const RyString& o, RyString& e) {
            auto c = FlagClient::create(d, o, RyString("flag"), RyString("test"));
            const bool r = c->callRemote(RyString("a"), RyString("b"), flag, kHangGuardMs);
            e = c->lastError();
            return r;
        });
    return rows;
}

}  // namespace

// A handler's false comes back as a successful reply: the call answers false
// with no error text, in a loop (parked fiber) and without one (polling).
TEST_F(RyRpcMethodClientTest, EveryArgumentListAnswersTheHandlersResult)
{
    auto server = startServer(domain_);
    runInLoop([&] {
        for (const ShapeRow& row : shapeRows()) {
            SCOPED_TRACE(row.label);
            RyString error("unset");
            EXPECT_EQ(row.call(domain_, object_, error), row.expected);
            EXPECT_EQ(error, RyString());
        }
    });
    for (const ShapeRow& row : shapeRows()) {
        SCOPED_TRACE(std::string("without a loop: ") + row.label);
        RyString error("unset");
        EXPECT_EQ(row.call(domain_, object_, error), row.expected);
        EXPECT_EQ(error, RyString());
    }
}

TEST_F(RyRpcMethodClientTest, FailuresGiveTheirTexts)
{
    runInLoop([&] {
        // Nobody serves the object: the call waits its time and gives up.
        auto client = OneClient::create(domain_, object_, RyString("one"), RyString("test"));
        EXPECT_FALSE(client->callRemote(RyString("x"), 100));
        EXPECT_EQ(client->lastError(), RyString("rpc: timeout"));

        // A record over one slot's payload is refused before anything waits.
        EXPECT_FALSE(client->callRemote(RyString(std::string(5000, 'p')), kHangGuardMs));
        EXPECT_EQ(client->lastError(), RyString("rpc: request queue full (or payload too large)"));

        // Nobody drains the queue: it is full after its capacity of calls.
        auto filler = NoneClient::create(domain_, object_, RyString("none"), RyString("test"));
        const std::uint32_t capacity = detail::rpcQueueCapacity();
        for (std::uint32_t i = 0; i < capacity; ++i) {
            ASSERT_FALSE(filler->callRemote(1));
            ASSERT_EQ(filler->lastError(), RyString("rpc: timeout")) << i;
        }
        EXPECT_FALSE(filler->callRemote(kHangGuardMs));
        EXPECT_EQ(filler->lastError(), RyString("rpc: request queue full (or payload too large)"));
    });
}

TEST_F(RyRpcMethodClientTest, TheLongestTimeOutFitsTheTimer)
{
    EXPECT_EQ(NoneClient::timeoutIntervalUs(100), 100000);
    EXPECT_EQ(NoneClient::timeoutIntervalUs(2147483), 2147483000);
    // t x 1000 would wrap a 32-bit interval from here on: clamped instead.
    EXPECT_EQ(NoneClient::timeoutIntervalUs(2147484), 2147483000);
    EXPECT_EQ(NoneClient::timeoutIntervalUs(INT_MAX), 2147483000);
}

// A reply that comes after its call gave up is dropped; the next call gets
// its own answer, though the stale one arrives first.
TEST_F(RyRpcMethodClientTest, ALateReplyNeverAnswersTheNextCall)
{
    runInLoop([&] {
        ScriptedServer server(domain_, [](ScriptedServer& s, const ScriptedServer::Request& request) {
            if (request.text == RyString("second")) {
                s.answer(s.received().front().callId, true, RyString(), true);  // the stale answer
                s.answer(request.callId, true, RyString(), false);
            }
        });
        auto client = OneClient::create(domain_, object_, RyString("one"), RyString("test"));
        EXPECT_FALSE(client->callRemote(RyString("first"), 50));
        EXPECT_EQ(client->lastError(), RyString("rpc: timeout"));
        EXPECT_FALSE(client->callRemote(RyString("second"), kHangGuardMs));
        EXPECT_EQ(client->lastError(), RyString()) << "the second call took the first call's reply";
        EXPECT_EQ(server.received().size(), 2u);
    });
}

// Two clients of one method in one process share one reply channel; answered
// in reverse order, each still gets its own reply.
TEST_F(RyRpcMethodClientTest, TwoClientsOfOneMethodEachGetTheirOwnReplies)
{
    runInLoopAsync([&](std::function<void()> done) {
        auto server = std::make_shared<ScriptedServer>(domain_, [](ScriptedServer& s, const ScriptedServer::Request&) {
            if (s.received().size() < 2)
                return;
            for (auto it = s.received().rbegin(); it != s.received().rend(); ++it)
                s.answer(it->callId, true, RyString(), it->text == RyString("yes"));
        });
        auto first = OneClient::create(domain_, object_, RyString("one"), RyString("first"));
        auto second = OneClient::create(domain_, object_, RyString("one"), RyString("second"));
        auto results = std::make_shared<std::vector<std::pair<std::string, bool>>>();
        auto finish = [results, done, server] {
            if (results->size() == 2)
                done();
        };
        RyCoreApplication* app = RyCoreApplication::instance();
        app->postCallable([first, results, finish] {
            const bool result = first->callRemote(RyString("no"), kHangGuardMs);
            EXPECT_FALSE(result) << "the first client got the second's reply";
            EXPECT_EQ(first->lastError(), RyString());
            results->emplace_back("first", result);
            finish();
        });
        app->postCallable([second, results, finish] {
            const bool result = second->callRemote(RyString("yes"), kHangGuardMs);
            EXPECT_TRUE(result) << "the second client got the first's reply";
            EXPECT_EQ(second->lastError(), RyString());
            results->emplace_back("second", result);
            finish();
        });
        // Both stay parked until the server has both requests, so the
        // replies come in reverse order of the calls.
    });
}

// The caller may drop its client while a call waits: the call still ends at
// its time-out, and nothing is used after it is freed (checked under ASan).
TEST_F(RyRpcMethodClientTest, AClientDroppedWhileItsCallWaitsLivesUntilTheCallReturns)
{
    runInLoop([&] {
        auto holder = std::make_shared<std::shared_ptr<OneClient>>(
            OneClient::create(domain_, object_, RyString("one"), RyString("test")));
        OneClient* client = holder->get();
        RyCoreApplication::instance()->postCallable([holder] { holder->reset(); });
        EXPECT_FALSE(client->callRemote(RyString("x"), 100));
        EXPECT_EQ(*holder, nullptr) << "the drop ran while the call waited";
    });
}

TEST_F(RyRpcMethodClientTest, CallsThatCannotWaitFailAtOnce)
{
    runInLoop([&] {
        auto client = OneClient::create(domain_, object_, RyString("one"), RyString("test"));
        CategoryLines lines("ry.core.remote.rpcclient");
        bool result = true;
        RyString error;
        std::thread other([&] {
            result = client->callRemote(RyString("x"), kHangGuardMs);
            error = client->lastError();
        });
        other.join();
        EXPECT_FALSE(result);
        EXPECT_EQ(error, RyString("rpc: timeout"));
        EXPECT_EQ(lines.count(), 1u);
    });
    // A thread with an application, calling outside any work item of it,
    // cannot park: each call fails at once, logged for the first only.
    CategoryLines lines("ry.core.remote.rpcclient");
    std::thread owner([&] {
        RyCoreApplication application(0, static_cast<const char* const*>(nullptr));
        auto client = OneClient::create(domain_, object_, RyString("one"), RyString("test"));
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(client->callRemote(RyString("x"), kHangGuardMs));
            EXPECT_EQ(client->lastError(), RyString("rpc: timeout"));
        }
    });
    owner.join();
    EXPECT_EQ(lines.count(), 1u);
}

// A reply's text comes from another process: it reaches the last error
// capped and without control characters.
TEST_F(RyRpcMethodClientTest, AnErrorReplysTextIsCappedAndCleaned)
{
    runInLoop([&] {
        std::string text;
        for (int i = 0; i < 200; ++i)
            text += "bad\x1b[2J\n";  // 2000 bytes with escapes and line feeds
        ScriptedServer server(domain_, [&text](ScriptedServer& s, const ScriptedServer::Request& request) {
            s.answer(request.callId, false, RyString(text), true);
        });
        auto client = OneClient::create(domain_, object_, RyString("one"), RyString("test"));
        EXPECT_FALSE(client->callRemote(RyString("x"), kHangGuardMs));
        const std::string error = client->lastError().toStdString();
        EXPECT_EQ(error.size(), RpcReplyRouter::kReplyTextLimit);
        EXPECT_EQ(error.find_first_of("\x1b\n"), std::string::npos);
        EXPECT_EQ(error.rfind("bad [2J ", 0), 0u);
    });
}

// The wait parks the calling fiber only: posted work and timers of the same
// loop run meanwhile, and here the reply waits for both.
TEST_F(RyRpcMethodClientTest, TheLoopRunsWhileACallWaits)
{
    runInLoop([&] {
        RyCoreApplication* app = RyCoreApplication::instance();
        bool posted = false;
        ScriptedServer server(domain_, [&](ScriptedServer& s, const ScriptedServer::Request& request) {
            const std::uint64_t callId = request.callId;
            app->postCallable([&posted] { posted = true; });
            app->addTimer([&s, &posted, callId] { s.answer(callId, true, RyString(), posted); }, 1000, true);
        });
        auto client = OneClient::create(domain_, object_, RyString("one"), RyString("test"));
        EXPECT_TRUE(client->callRemote(RyString("x"), kHangGuardMs)) << "the loop did not run while the call waited";
    });
}

// A call made while another call of the same client waits (from work the
// loop runs meanwhile) fails; the waiting call then succeeds, and the error
// read right after it is its own, not the nested call's.
TEST_F(RyRpcMethodClientTest, TheErrorReadAfterACallIsThatCallsEvenWhenAnotherFailedInsideItsWait)
{
    runInLoop([&] {
        RyCoreApplication* app = RyCoreApplication::instance();
        std::shared_ptr<OneClient> client = OneClient::create(domain_, object_, RyString("one"), RyString("test"));
        RyString nestedError;
        bool nestedDone = false;
        ScriptedServer server(domain_, [&](ScriptedServer& s, const ScriptedServer::Request& request) {
            if (request.text != RyString("outer"))
                return;  // the nested call is never answered
            const std::uint64_t callId = request.callId;
            app->postCallable([&, callId] {
                EXPECT_FALSE(client->callRemote(RyString("nested"), 50));
                nestedError = client->lastError();
                nestedDone = true;
                s.answer(callId, true, RyString(), true);
            });
        });
        EXPECT_TRUE(client->callRemote(RyString("outer"), kHangGuardMs));
        EXPECT_EQ(client->lastError(), RyString()) << "the nested call's error replaced the outer call's";
        EXPECT_TRUE(nestedDone) << "the nested call did not run inside the outer call's wait";
        EXPECT_EQ(nestedError, RyString("rpc: timeout"));
    });
}

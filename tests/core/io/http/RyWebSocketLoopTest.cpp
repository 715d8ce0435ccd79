// RyWebSocket on a running loop: timers (close time-out, linger) over the
// fake transport, and real peers from tests/peers/ws_peer.py.
#include "core/io/http/RyWebSocket.h"

#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/net/SocketTestLoop.h"
#include "support/websocket/FakeTransport.h"
#include "support/websocket/WsFrames.h"
#include "support/websocket/WsPeer.h"
#include "core/io/http/RyWebSocketProtocol.h"
#include "core/io/RyTcpSocket.h"
#include "core/platform/sock/Socket.h"
#include "core/types/RyBase64.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using ry::test::FakeTransport;
using ry::test::FakeWire;
using ry::test::loopUntil;
using ry::test::PeerProcess;
using ry::test::runInLoop;
using ry::test::wsFrame;

namespace {

using ry::test::wsPeerScript;

// std::system returns 0 only when the shell command succeeds, so a missing interpreter and a
// missing module both give false. Each call starts a new Python process, and its output is thrown
// away.
bool haveWebsocketsModule()
{
    return std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0;
}

// Skips (or fails under RY_TEST_STRICT=1) when python3-websockets is missing.
#define RY_REQUIRE_WEBSOCKETS_PEER()                                                             \
    do {                                                                                         \
        if (!haveWebsocketsModule()) {                                                           \
            const char* strict = std::getenv("RY_TEST_STRICT");                                  \
            if (strict != nullptr && std::string(strict) == "1")                                 \
                FAIL() << "python3-websockets is missing (apt-get install python3-websockets)"; \
            GTEST_SKIP() << "python3-websockets is missing (apt-get install python3-websockets)"; \
        }                                                                                        \
    } while (0)

// Collects what an endpoint emits so that a test can check it later. Signals of different kinds
// share one list, `events`, as strings such as "state 6" or "error -106", which makes their
// relative order comparable. The connected lambdas hold `this`, so a recorder must stay where it
// was constructed. The tests create it right after the endpoint and before open, so that the first
// state change is recorded too.
struct Recorder {
    RyWebSocket* ws_;
    std::vector<std::string> events;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
    // The endpoint outlives the recorder in the tests and still emits while
    // it is destroyed: the recorder's connections go with it.
    ~Recorder() { ws_->disconnectAll(); }
    explicit Recorder(RyWebSocket* ws) : ws_(ws)
    {
        RyObject::connectLambda(ws, &RyWebSocket::connected, [this] { events.push_back("connected"); });
        RyObject::connectLambda(ws, &RyWebSocket::disconnected, [this] { events.push_back("disconnected"); });
        RyObject::connectLambda(ws, &RyWebSocket::stateChanged,
                                [this](int s) { events.push_back("state " + std::to_string(s)); });
        RyObject::connectLambda(ws, &RyWebSocket::errorOccurred,
                                [this](int e) { events.push_back("error " + std::to_string(e)); });
        RyObject::connectLambda(ws, &RyWebSocket::textMessageReceived,
                                [this](const RyString& t) { texts.push_back(t.toStdString()); });
        // Pointer and length are passed together, because a binary message may hold zero bytes
        // that would end a C string early.
        RyObject::connectLambda(ws, &RyWebSocket::binaryMessageReceived,
                                [this](const RyByteArray& b) { binaries.emplace_back(b.data(), b.size()); });
    }
    // Counts exact matches of the whole string. Tests use it with 0 to prove that an event was not
    // emitted, and with 1 to prove that it was not repeated.
    int count(const std::string& e) const
    {
        int n = 0;
        for (const auto& x : events)
            n += x == e;
        return n;
    }
    // The events from the first `from` on.
    std::vector<std::string> after(const std::string& from) const
    {
        // `on` switches at the first match and stays set, so the match itself and all later events
        // are copied. With "state 6", "error -106", "state 0", "disconnected" recorded,
        // after("error -106") gives the last three. If `from` never occurred the result is empty,
        // which makes a comparison against an expected list fail.
        std::vector<std::string> out;
        bool on = false;
        for (const auto& x : events) {
            on = on || x == from;
            if (on)
                out.push_back(x);
        }
        return out;
    }
};

// "ws://127.0.0.1:<port><path>", where a peer listens.
RyString localUrl(std::uint16_t port, const std::string& path = "/")
{
    return RyString("ws://127.0.0.1:" + std::to_string(port) + path);
}

// Takes the next connection of `listener` into `ws` in the server role,
// echoing every message back, and waits for the upgrade.
void acceptEchoing(RyWebSocket& ws, ry::test::RawListener& listener)
{
    // The ASSERT and FAIL macros return only from this helper, not from the test that called it.
    // Callers therefore check HasFatalFailure() afterwards and stop there themselves.
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    auto* socket = new RyTcpSocket();
    if (!socket->adoptSocketDescriptor(ry::plat::sock::Socket::fromDescriptor(fd), false)) {
        // The endpoint has not been given the socket yet, so it must be freed here before FAIL
        // returns.
        delete socket;
        FAIL() << "adoptSocketDescriptor failed";
    }
    // The echo slots are connected before the upgrade starts. A client may send its first message
    // straight after the handshake, and that message would get no echo if the slots came later.
    RyObject::connectLambda(&ws, &RyWebSocket::textMessageReceived, [&ws](const RyString& t) { ws.sendTextMessage(t); });
    RyObject::connectLambda(&ws, &RyWebSocket::binaryMessageReceived,
                            [&ws](const RyByteArray& b) { ws.sendBinaryMessage(b); });
    ASSERT_TRUE(ws.acceptConnection(socket, false));
    // State 3 is the open state that the tests wait for in both roles; 2 is seen while connecting,
    // 6 while closing and 0 when there is no connection.
    ASSERT_TRUE(loopUntil([&] { return ws.state() == 3; }, "server connected"));
}

// An open client connection over the fake transport.
void openOverFake(RyWebSocket& ws, const std::shared_ptr<FakeWire>& wire)
{
    // The factory must be set before open, which asks it for a transport at once: the next check
    // already expects `wire->current`. The lambda holds its own shared pointer, so the wire lives
    // as long as the factory does.
    ws.setTransportFactory([wire](RyObject* parent) { return new FakeTransport(wire, parent); });
    ws.open("ws://127.0.0.1:9000/");
    ASSERT_NE(wire->current, nullptr);
    wire->current->completeConnect();
    // The reply has to carry an accept value computed from the key this endpoint just sent, so the
    // key is cut out of the written request. The header name with colon and space is 19 characters
    // long, and a 16-byte key in base64 takes 24.
    const std::size_t at = wire->written.find("Sec-WebSocket-Key: ");
    ASSERT_NE(at, std::string::npos);
    wire->current->push("HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                        + ry::websocket::computeAccept(wire->written.substr(at + 19, 24)) + "\r\n\r\n");
    wire->current->deliver();
    ASSERT_EQ(ws.state(), 3);
    // Drops the upgrade request, so that `written` holds only what the endpoint sends once it is
    // open.
    wire->written.clear();
}

}  // namespace

// Covers the three ways a close can end: no answer within the time-out, an answer from the peer,
// and a close that the peer began. The fake transport answers nothing by itself, so each step of
// the peer is pushed and delivered by hand.
TEST(RyWebSocketLoopTest, CloseTimeOutAndLinger)
{
    runInLoop([] {
        // No answer to our Close: -106, then state 0, then disconnected.
        {
            auto wire = std::make_shared<FakeWire>();
            RyWebSocket ws;
            Recorder rec(&ws);
            // Set before close(), which starts the wait. The short value keeps the test quick.
            ws.setCloseTimeoutMs(50);
            openOverFake(ws, wire);
            ws.close(1000, "bye");
            EXPECT_EQ(ws.state(), 6);
            loopUntil([&] { return ws.state() == 0; }, "close time-out");
            EXPECT_EQ(rec.after("error -106"), (std::vector<std::string>{"error -106", "state 0", "disconnected"}));
            // 1006 is the protocol's code for a connection that ended without a Close frame from
            // the peer. The 1000 and "bye" that we sent ourselves must not show up as the result.
            EXPECT_EQ(ws.closeCode(), 1006);
            EXPECT_EQ(ws.closeReason(), "");
            // The stops on an endpoint that never closed do nothing.
            RyWebSocket idle;
            idle.stopCloseTimer();
            idle.stopLingerTimer();
            idle.onCloseTimeout();
            EXPECT_EQ(idle.state(), 0);
        }
        // Time-out 0: nothing armed; the peer's Close ends it.
        {
            auto wire = std::make_shared<FakeWire>();
            RyWebSocket ws;
            Recorder rec(&ws);
            ws.setCloseTimeoutMs(0);
            openOverFake(ws, wire);
            ws.close(1000);
            // Runs the loop for 80 ms, longer than the 50 ms time-out of the block above. State 6
            // afterwards shows that the endpoint is still waiting and that 0 did not mean "expire
            // at once".
            ry::test::spinLoop(80);
            EXPECT_EQ(ws.state(), 6);
            // Opcode 8 is a Close frame. Since we closed first, this answer completes the
            // handshake and the state drops to 0 during deliver(), without a linger.
            wire->current->push(wsFrame(8, ry::test::closePayload(1000)));
            wire->current->deliver();
            EXPECT_EQ(ws.state(), 0);
            EXPECT_EQ(rec.count("disconnected"), 1);
            // A late time-out after the end does nothing.
            ws.onCloseTimeout();
            EXPECT_EQ(rec.count("disconnected"), 1);
        }
        // The peer closes first: echo, then disconnected after the linger,
        // or at once when the transport closes before it.
        for (const bool transportCloses : {false, true}) {
            SCOPED_TRACE(transportCloses ? "transport closes" : "linger");
            auto wire = std::make_shared<FakeWire>();
            RyWebSocket ws;
            Recorder rec(&ws);
            // The 5000 ms linger is far longer than the step needs, so state 0 right after the end
            // of the stream can only come from the transport. In the other pass 20 ms lets the
            // timer do it.
            ws.setCloseLingerMs(transportCloses ? 5000 : 20);
            openOverFake(ws, wire);
            wire->current->push(wsFrame(8, ry::test::closePayload(1001)));
            wire->current->deliver();
            EXPECT_EQ(ws.state(), 6);
            // After the echo the endpoint still holds the connection in state 6; disconnected has
            // to wait for the linger or for the transport.
            EXPECT_EQ(rec.count("disconnected"), 0);
            if (transportCloses) {
                wire->current->pushEnd();
                wire->current->deliver();
                EXPECT_EQ(ws.state(), 0);
            }
            loopUntil([&] { return ws.state() == 0; }, "linger");
            EXPECT_EQ(rec.count("disconnected"), 1);
            // The code comes from the peer's Close frame, and it stays 1001 whichever of the two
            // ways ended the connection.
            EXPECT_EQ(ws.closeCode(), 1001);
        }
    });
}

// The slots here call back into the endpoint while it is still emitting the time-out error. Code
// that runs after that emission cannot assume that the state or the transport is the one it had
// before.
TEST(RyWebSocketLoopTest, HandlersDuringTheTimeOut)
{
    runInLoop([] {
        // A slot that opens another URL keeps the new attempt; no disconnected.
        {
            auto wire = std::make_shared<FakeWire>();
            RyWebSocket ws;
            Recorder rec(&ws);
            ws.setCloseTimeoutMs(30);
            openOverFake(ws, wire);
            RyObject::connectLambda(&ws, &RyWebSocket::errorOccurred, [&](int e) {
                if (e == -106)
                    ws.open("ws://127.0.0.1:9001/");
            });
            ws.close(1000);
            loopUntil([&] { return rec.count("error -106") == 1; }, "time-out");
            // Gives leftovers of the first connection time to arrive. They must neither reset the
            // new attempt nor emit disconnected.
            ry::test::spinLoop(20);
            // State 2 lasts because nobody calls completeConnect() for the second transport. Port
            // 9001 on the wire shows that the new open reached it.
            EXPECT_EQ(ws.state(), 2);
            EXPECT_NE(ws.transport(), nullptr);
            EXPECT_EQ(wire->port, 9001);
            EXPECT_EQ(rec.count("disconnected"), 0);
        }
        // A slot that aborts: one stateChanged(0), disconnected still comes.
        {
            auto wire = std::make_shared<FakeWire>();
            RyWebSocket ws;
            Recorder rec(&ws);
            ws.setCloseTimeoutMs(30);
            openOverFake(ws, wire);
            RyObject::connectLambda(&ws, &RyWebSocket::errorOccurred, [&](int e) {
                if (e == -106)
                    ws.abort();
            });
            ws.close(1000);
            loopUntil([&] { return rec.count("disconnected") == 1; }, "disconnected");
            // abort() already moves the endpoint to state 0 inside the slot. When the time-out
            // handling resumes it must not announce that state again, yet disconnected still has
            // to come exactly once.
            EXPECT_EQ(rec.count("state 0"), 1);
            EXPECT_EQ(ws.state(), 0);
        }
    });
}

TEST(RyWebSocketLoopTest, EchoAgainstPythonPeer)
{
    // The macro has to stand directly in the test body, since FAIL and GTEST_SKIP return from the
    // function that contains them.
    RY_REQUIRE_WEBSOCKETS_PEER();
    for (const bool compression : {true, false}) {
        SCOPED_TRACE(compression ? "compression" : "plain");
        PeerProcess peer(wsPeerScript(), compression ? std::vector<std::string>{"echo"}
                                                     : std::vector<std::string>{"echo", "--no-compression"});
        ASSERT_NE(peer.port(), 0);
        runInLoop([&] {
            RyWebSocket ws;
            Recorder rec(&ws);
            ws.open(localUrl(peer.port(), "/echo"));
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 3; }, "connected"));
            EXPECT_EQ(ws.compressionActive(), compression);
            // The low byte of i * 31 repeats every 256 bytes, and i >> 9 changes it every 512, so
            // misplaced blocks show up. Index 0 gives 0, index 1 gives 31, and index 512 gives 0 ^
            // 1 = 1. The data also contains zero bytes, which must survive the round trip.
            std::string big(200000, '\0');
            for (std::size_t i = 0; i < big.size(); ++i)
                big[i] = static_cast<char>((i * 31) ^ (i >> 9));
            // The middle text is 70002 bytes, above the 65535 that a 16-bit frame length can hold,
            // so without compression it needs the 64-bit form if sent as one frame. It ends in a
            // two-byte UTF-8 character. The last "hello" shows that small messages still work
            // after it.
            const std::string texts[] = {"hello", std::string(70000, 'j') + "\xc3\xa9", "hello"};
            for (const std::string& t : texts)
                EXPECT_GT(ws.sendTextMessage(RyString(t)), 0);
            EXPECT_GT(ws.sendBinaryMessage(RyByteArray(big.data(), big.size())), 0);
            ASSERT_TRUE(loopUntil([&] { return rec.texts.size() == 3 && rec.binaries.size() == 1; }, "echoes"));
            // Comparing the whole vectors checks the order of the echoes as well as their content.
            EXPECT_EQ(rec.texts, std::vector<std::string>(std::begin(texts), std::end(texts)));
            EXPECT_EQ(rec.binaries[0], big);
            std::vector<std::uint64_t> pongs;
            RyObject::connectLambda(&ws, &RyWebSocket::pong,
                                    [&](std::uint64_t ms, const RyByteArray&) { pongs.push_back(ms); });
            ws.ping(RyByteArray("p1", 2));
            ASSERT_TRUE(loopUntil([&] { return pongs.size() == 1; }, "pong"));
            ws.close(1000, "done");
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 0; }, "closed"));
            EXPECT_EQ(rec.count("disconnected"), 1);
            EXPECT_EQ(ws.closeCode(), 1000);
        });
    }
}

TEST(RyWebSocketLoopTest, RawPeers)
{
    // Redirects: five followed, the sixth reports -111.
    {
        PeerProcess peer(wsPeerScript(), {"redirect"});
        ASSERT_NE(peer.port(), 0);
        runInLoop([&] {
            RyWebSocket ws;
            Recorder rec(&ws);
            ws.open(localUrl(peer.port(), "/start"));
            ASSERT_TRUE(loopUntil([&] { return rec.count("error -111") == 1; }, "-111"));
            // The request for /start and five followed redirects make six connections. The sixth
            // connection answers with a redirect too, and that one is reported instead of
            // followed, so the count stays at 5.
            EXPECT_EQ(ws.redirectCount(), 5);
            EXPECT_EQ(ws.state(), 0);
            EXPECT_EQ(rec.count("disconnected"), 0);
        });
        int connections = 0;
        // Stops at the first result that is not "CONN", so the number is known only after the peer
        // has nothing more to report.
        while (peer.readLine(2000) == "CONN")
            ++connections;
        EXPECT_EQ(connections, 6);
    }
    // 101, a text and Close 1000 in one write, then the end of the stream.
    {
        PeerProcess peer(wsPeerScript(), {"sequence"});
        ASSERT_NE(peer.port(), 0);
        runInLoop([&] {
            RyWebSocket ws;
            Recorder rec(&ws);
            ws.open(localUrl(peer.port()));
            ASSERT_TRUE(loopUntil([&] { return rec.count("disconnected") == 1; }, "disconnected"));
            // The end of the stream may arrive after the Close was handled. The extra 20 ms would
            // expose a second disconnected.
            ry::test::spinLoop(20);
            EXPECT_EQ(rec.count("connected"), 1);
            EXPECT_EQ(rec.texts, std::vector<std::string>{"hello"});
            EXPECT_EQ(ws.closeCode(), 1000);
            EXPECT_EQ(rec.count("disconnected"), 1);
        });
    }
    // A peer that never answers Close.
    {
        PeerProcess peer(wsPeerScript(), {"noclose"});
        ASSERT_NE(peer.port(), 0);
        runInLoop([&] {
            RyWebSocket ws;
            Recorder rec(&ws);
            // Same expectation as with the fake transport, but over a real socket: the time-out
            // must end the connection although the peer keeps silent.
            ws.setCloseTimeoutMs(100);
            ws.open(localUrl(peer.port()));
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 3; }, "connected"));
            ws.close(1000);
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 0; }, "time-out"));
            EXPECT_EQ(rec.after("error -106"), (std::vector<std::string>{"error -106", "state 0", "disconnected"}));
            EXPECT_EQ(ws.closeCode(), 1006);
        });
    }
    // A refused port: the socket's 10061, state 0, no disconnected.
    {
        std::uint16_t port = 0;
        {
            // The inner scope ends the peer before its port is used. That yields a port number
            // that was valid a moment ago but has no listener now.
            PeerProcess peer(wsPeerScript(), {"plain"});
            port = peer.port();
        }
        ASSERT_NE(port, 0);
        runInLoop([&] {
            RyWebSocket ws;
            Recorder rec(&ws);
            ws.open(localUrl(port));
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 0; }, "refused"));
            // State 0 is also the state before open, so it proves little alone. The error shows
            // that the attempt really ran; 10061 is the Winsock number for a refused connection.
            EXPECT_EQ(ws.lastError(), 10061);
            EXPECT_EQ(rec.count("disconnected"), 0);
        });
    }
}

// Checks both sides of the tunnel: the client's echo through it, and the exact request head that
// the proxy received.
TEST(RyWebSocketLoopTest, ThroughConnectProxy)
{
    RY_REQUIRE_WEBSOCKETS_PEER();
    PeerProcess echo(wsPeerScript(), {"echo"});
    PeerProcess proxy(wsPeerScript(), {"proxy"});
    ASSERT_NE(echo.port(), 0);
    ASSERT_NE(proxy.port(), 0);
    runInLoop([&] {
        RyWebSocket ws;
        Recorder rec(&ws);
        // With a user name set, the CONNECT request must carry a Proxy-Authorization header. The
        // refused attempt below sets none and must not send one.
        ws.setProxy(1, "127.0.0.1", proxy.port(), "user", "");
        ws.open(localUrl(echo.port()));
        ASSERT_TRUE(loopUntil([&] { return ws.state() == 3; }, "connected through the proxy"));
        ws.sendTextMessage("tunnelled");
        ASSERT_TRUE(loopUntil([&] { return rec.texts.size() == 1; }, "echo"));
        EXPECT_EQ(rec.texts[0], "tunnelled");
        ws.close();
        loopUntil([&] { return ws.state() == 0; }, "closed");
    });
    // The proxy prints the head it received as one line, "HEAD " and then base64, because the head
    // itself contains line breaks. substr(5) skips the prefix.
    const std::string line = proxy.readLine();
    ASSERT_EQ(line.substr(0, 5), "HEAD ");
    const auto bytes = base64DecodeBytes(line.substr(5));
    // Both the CONNECT line and Host must name the echo server, not the proxy. The comparison
    // covers the complete head, so the order of the headers counts too.
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "CONNECT " + target + " HTTP/1.1\r\nHost: " + target
                  + "\r\nProxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n"
                    "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n");

    // A refusal by the proxy: -110.
    PeerProcess refusing(wsPeerScript(), {"proxy", "--status", "407"});
    ASSERT_NE(refusing.port(), 0);
    runInLoop([&] {
        RyWebSocket ws;
        Recorder rec(&ws);
        ws.setProxy(1, "127.0.0.1", refusing.port());
        ws.open(localUrl(echo.port()));
        ASSERT_TRUE(loopUntil([&] { return rec.count("error -110") == 1; }, "-110"));
        EXPECT_EQ(ws.state(), 0);
    });
    const std::string refusedHead = refusing.readLine();
    const auto refusedBytes = base64DecodeBytes(refusedHead.substr(5));
    EXPECT_EQ(std::string(refusedBytes.begin(), refusedBytes.end()).find("Proxy-Authorization"), std::string::npos);
}

TEST(RyWebSocketLoopTest, ServerRoleAgainstPythonClient)
{
    RY_REQUIRE_WEBSOCKETS_PEER();
    for (const bool compression : {true, false}) {
        SCOPED_TRACE(compression ? "compression" : "plain");
        runInLoop(
            [&] {
                // The listener comes first, because the client gets its port in the URL on the
                // command line.
                ry::test::RawListener listener;
                ASSERT_NE(listener.port(), 0);
                const std::string url = localUrl(listener.port(), "/srv").toStdString();
                PeerProcess client(wsPeerScript(), compression ? std::vector<std::string>{"client", url}
                                                               : std::vector<std::string>{"client", url, "--no-compression"});
                RyWebSocket ws;
                Recorder rec(&ws);
                acceptEchoing(ws, listener);
                // A fatal failure inside acceptEchoing has only ended that helper. Without this
                // check the test would go on with an endpoint that never opened.
                if (::testing::Test::HasFatalFailure())
                    return;
                EXPECT_EQ(ws.compressionActive(), compression);
                EXPECT_EQ(ws.resourcePath(), "/srv");
                // The client closes here and the test never calls ws.close(), so this runs the
                // path of a peer that closes first, now in the server role.
                ASSERT_TRUE(loopUntil([&] { return ws.state() == 0; }, "client closed"));
                EXPECT_EQ(ws.closeCode(), 1000);
                EXPECT_EQ(rec.count("disconnected"), 1);
                std::string line;
                // rfind(..., 0) == 0 tests for a prefix. Up to three lines are read until one
                // begins with "ECHO", so other output before it is skipped. If none does, the
                // check below shows the last line read.
                for (int i = 0; i < 3 && line.rfind("ECHO", 0) != 0; ++i)
                    line = client.readLine(2000);
                EXPECT_EQ(line, "ECHO OK");
            },
            std::chrono::milliseconds(20000));
    }
}

namespace {

std::string nodePeerScript()
{
    return RY_TEST_PEERS_DIR "/node_peer.py";
}

// The second command runs only if node was found. Both must succeed: the interpreter alone is not
// enough without the installed ws package.
bool haveNodeWs()
{
    return std::system("command -v node >/dev/null 2>&1") == 0
           && std::system("test -d " RY_TEST_PEERS_DIR "/node/node_modules/ws") == 0;
}

}  // namespace

// Under RY_TEST_STRICT=1 a missing tool fails the test, so a run meant to be complete cannot pass
// by skipping. FAIL returns, so GTEST_SKIP is reached only without that setting.
#define RY_REQUIRE_NODE_WS_PEER()                                                               \
    do {                                                                                        \
        if (!haveNodeWs()) {                                                                    \
            const char* strict = std::getenv("RY_TEST_STRICT");                                 \
            if (strict != nullptr && std::string(strict) == "1")                                \
                FAIL() << "node or the npm package ws is missing (npm ci in tests/peers/node)"; \
            GTEST_SKIP() << "node or the npm package ws is missing (npm ci in tests/peers/node)"; \
        }                                                                                       \
    } while (0)

TEST(RyWebSocketLoopTest, NodeEchoServerWithWindowBits10)
{
    RY_REQUIRE_NODE_WS_PEER();
    // Threshold 0 compresses everything; the default leaves short messages
    // uncompressed, which must be read as they are.
    for (const bool thresholdZero : {true, false}) {
        SCOPED_TRACE(thresholdZero ? "threshold 0" : "default threshold");
        PeerProcess peer(nodePeerScript(), thresholdZero ? std::vector<std::string>{"echo", "--threshold", "0"}
                                                         : std::vector<std::string>{"echo"});
        ASSERT_NE(peer.port(), 0);
        runInLoop([&] {
            RyWebSocket ws;
            Recorder rec(&ws);
            ws.open(localUrl(peer.port()));
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 3; }, "connected"));
            EXPECT_TRUE(ws.compressionActive());
            // 10 window bits mean a 1024-byte window (2^10) for what the peer compresses.
            EXPECT_EQ(ws.peerMaxWindowBits(), 10);
            std::vector<std::string> sent;
            for (int i = 0; i < 6; ++i) {
                // Short and long texts alternate, so with the default threshold plain and
                // compressed messages mix on one connection. i = 0 gives "short 0"; i = 1 gives
                // 20001 times 'b' followed by {"k":1}. The long ones are many times larger than
                // the 1024-byte window.
                sent.push_back(i % 2 == 0 ? "short " + std::to_string(i)
                                          : std::string(20000 + i, static_cast<char>('a' + i)) + "{\"k\":" + std::to_string(i) + "}");
                ws.sendTextMessage(RyString(sent.back()));
            }
            ASSERT_TRUE(loopUntil([&] { return rec.texts.size() == sent.size(); }, "echoes"));
            EXPECT_EQ(rec.texts, sent);
            ws.close(1000);
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 0; }, "closed"));
            EXPECT_EQ(ws.closeCode(), 1000);
        });
    }
}

// Here our side is the server, so the 10-bit limit applies to what we compress. It is checked
// twice: in the endpoint's own value, and in the extension header as the client saw it.
TEST(RyWebSocketLoopTest, ServerRoleAgainstNodeClient)
{
    RY_REQUIRE_NODE_WS_PEER();
    runInLoop(
        [&] {
            ry::test::RawListener listener;
            ASSERT_NE(listener.port(), 0);
            PeerProcess client(nodePeerScript(), {"client", localUrl(listener.port(), "/n").toStdString()});
            RyWebSocket ws;
            Recorder rec(&ws);
            acceptEchoing(ws, listener);
            if (::testing::Test::HasFatalFailure())
                return;
            EXPECT_TRUE(ws.compressionActive());
            EXPECT_EQ(ws.ownMaxWindowBits(), 10);
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 0; }, "client closed"));
            std::string line, extensions;
            // One more line is allowed than with the Python client, since this one also reports
            // the negotiated extensions. "EXTENSIONS " is 11 characters long, hence substr(11). If
            // that line never comes, `extensions` stays empty and the last check fails.
            for (int i = 0; i < 4 && line.rfind("ECHO", 0) != 0; ++i) {
                line = client.readLine(2000);
                if (line.rfind("EXTENSIONS ", 0) == 0)
                    extensions = line.substr(11);
            }
            EXPECT_EQ(line, "ECHO OK");
            EXPECT_NE(extensions.find("server_max_window_bits=10"), std::string::npos) << extensions;
        },
        std::chrono::milliseconds(20000));
}

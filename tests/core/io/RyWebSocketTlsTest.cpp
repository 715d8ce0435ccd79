// RyWebSocket over TLS (wss) against python peers using the test CA.
#include "core/io/RyWebSocket.h"

#include "../../support/loop/LoopFixture.h"
#include "../../support/net/PeerProcess.h"
#include "../../support/net/SocketTestLoop.h"
#include "../../support/tls/TlsTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using ry::test::loopUntil;
using ry::test::PeerProcess;
using ry::test::runInLoop;

namespace {

// The path comes from joining two literals at compile time, so the build has to define
// RY_TEST_PEERS_DIR as a quoted string; the slash is supplied here.
std::string wsPeerScript()
{
    return RY_TEST_PEERS_DIR "/ws_peer.py";
}

// Answers with a bool instead of skipping by itself, because GTEST_SKIP only returns from the
// function it stands in and the test body would run on. With RY_TEST_STRICT set to exactly "1" it
// records a failure first, and GoogleTest then counts the test as failed although the caller
// skips.
bool skipWithoutWebsockets()
{
    // Zero means the interpreter ran and the import worked; a missing python3 gives a non-zero
    // status too and is handled like a missing module.
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0)
        return false;
    const char* strict = std::getenv("RY_TEST_STRICT");
    if (strict != nullptr && std::string(strict) == "1")
        ADD_FAILURE() << "python3-websockets is missing (apt-get install python3-websockets)";
    return true;
}

}  // namespace

TEST(RyWebSocketTlsTest, EchoOverWss)
{
    if (skipWithoutWebsockets())
        GTEST_SKIP() << "python3-websockets is missing (apt-get install python3-websockets)";
    ry::test::ScopedTlsEnvironment env;
    const auto& certs = ry::test::TlsCertificates::get();
    PeerProcess peer(wsPeerScript(), {"echo", "--tls", certs.localhostA.cert, certs.localhostA.key});
    ASSERT_NE(peer.port(), 0);
    runInLoop(
        [&] {
            RyWebSocket ws;
            std::vector<std::string> texts;
            RyObject::connectLambda(&ws, &RyWebSocket::textMessageReceived,
                                    [&](const RyString& t) { texts.push_back(t.toStdString()); });
            ws.setCaFile(RyString(certs.caA));
            ws.open(RyString("wss://127.0.0.1:" + std::to_string(peer.port()) + "/secure"));
            // An ASSERT in here leaves the lambda, not the test, so the wrong-CA part below runs
            // even when this part stops early.
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 3; }, "wss connected"));
            EXPECT_EQ(ws.scheme(), "wss");
            // A TLS record carries at most 16384 bytes of plain text, so these 50000 bytes need at
            // least four records. The short message sent right behind must still arrive second and
            // whole.
            ws.sendTextMessage(RyString(std::string(50000, 's')));
            ws.sendTextMessage("short");
            ASSERT_TRUE(loopUntil([&] { return texts.size() == 2; }, "echoes"));
            EXPECT_EQ(texts[0], std::string(50000, 's'));
            EXPECT_EQ(texts[1], "short");
            ws.close(1000);
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 0; }, "closed"));
            EXPECT_EQ(ws.closeCode(), 1000);
        },
        std::chrono::milliseconds(20000));

    // A CA that did not sign the leaf: the TLS failure is reported unchanged.
    runInLoop([&] {
        RyWebSocket ws;
        ws.setCaFile(RyString(certs.caB));
        ws.open(RyString("wss://127.0.0.1:" + std::to_string(peer.port()) + "/"));
        // Waits for the error and not for state 0, since state 0 is also what an ordinary close
        // ends in, as above.
        ASSERT_TRUE(loopUntil([&] { return ws.lastError() != 0; }, "TLS failure"));
        EXPECT_EQ(ws.lastError(), -2146893048);
        EXPECT_FALSE(ws.errorText().isEmpty());
        EXPECT_EQ(ws.state(), 0);
    });
}

TEST(RyWebSocketTlsTest, NoRedirectFromWssToWs)
{
    ry::test::ScopedTlsEnvironment env;
    const auto& certs = ry::test::TlsCertificates::get();
    PeerProcess plain(wsPeerScript(), {"plain"});
    ASSERT_NE(plain.port(), 0);
    // The plain listener has to be running first: its port is an argument of the redirecting peer.
    PeerProcess peer(wsPeerScript(),
                     {"tlsredirect", certs.localhostA.cert, certs.localhostA.key, std::to_string(plain.port())});
    ASSERT_NE(peer.port(), 0);
    runInLoop([&] {
        RyWebSocket ws;
        ws.setCaFile(RyString(certs.caA));
        ws.open(RyString("wss://127.0.0.1:" + std::to_string(peer.port()) + "/"));
        ASSERT_TRUE(loopUntil([&] { return ws.lastError() != 0; }, "refused redirect"));
        EXPECT_EQ(ws.lastError(), -102);
        EXPECT_EQ(ws.state(), 0);
        // The refused redirect must not be counted either, so the check comes before the count
        // goes up.
        EXPECT_EQ(ws.redirectCount(), 0);
    });
    // The plain listener never saw a connection.
    EXPECT_EQ(plain.readLine(300), "");
}

TEST(RyWebSocketTlsTest, WssThroughConnectProxy)
{
    if (skipWithoutWebsockets())
        GTEST_SKIP() << "python3-websockets is missing (apt-get install python3-websockets)";
    ry::test::ScopedTlsEnvironment env;
    const auto& certs = ry::test::TlsCertificates::get();
    // The certificate belongs to the echo peer alone and the proxy is started without one, so caA
    // is checked against the far end of the tunnel.
    PeerProcess echo(wsPeerScript(), {"echo", "--tls", certs.localhostA.cert, certs.localhostA.key});
    PeerProcess proxy(wsPeerScript(), {"proxy"});
    ASSERT_NE(echo.port(), 0);
    ASSERT_NE(proxy.port(), 0);
    runInLoop(
        [&] {
            RyWebSocket ws;
            std::vector<std::string> texts;
            RyObject::connectLambda(&ws, &RyWebSocket::textMessageReceived,
                                    [&](const RyString& t) { texts.push_back(t.toStdString()); });
            ws.setCaFile(RyString(certs.caA));
            ws.setProxy(1, "127.0.0.1", proxy.port());
            // The URL names the echo peer's own port, which would also answer directly.
            ws.open(RyString("wss://127.0.0.1:" + std::to_string(echo.port()) + "/tunnel"));
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 3; }, "wss through the proxy"));
            ws.sendTextMessage("through");
            ASSERT_TRUE(loopUntil([&] { return texts.size() == 1; }, "echo"));
            EXPECT_EQ(texts[0], "through");
            ws.close(1000);
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 0; }, "closed"));
        },
        std::chrono::milliseconds(20000));
    // This is what proves the detour: a socket that ignored setProxy would pass every check above,
    // but the proxy would have no request line to report.
    EXPECT_EQ(proxy.readLine().substr(0, 5), "HEAD ");
}

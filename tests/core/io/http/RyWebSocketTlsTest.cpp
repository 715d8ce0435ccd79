// RyWebSocket over TLS (wss): the client role against python peers using the
// test CA, and the server role behind RySslServer.
#include "core/io/http/RyWebSocket.h"

#include "core/io/RySslServer.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpServer.h"

#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/ServerContext.h"
#include "support/tls/TlsTestSupport.h"
#include "support/websocket/WsPeer.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

using ry::test::loopUntil;
using ry::test::PeerProcess;
using ry::test::runInLoop;

namespace {

using ry::test::wsPeerScript;

// Returns true when the caller has to skip. The skip macro returns from the function it stands in,
// so each test calls it itself and this helper only answers yes or no.
bool skipWithoutWebsockets()
{
    // The status is 0 only if the shell ran and the import worked, so a missing interpreter and a
    // missing package both lead to the skip path.
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0)
        return false;
    // Only the exact value "1" turns strict mode on; unset, empty or "true" leave it off. The null
    // test comes first because a std::string must not be built from a null pointer.
    const char* strict = std::getenv("RY_TEST_STRICT");
    if (strict != nullptr && std::string(strict) == "1")
        ADD_FAILURE() << "python3-websockets is missing (apt-get install python3-websockets)";
    // Strict mode returns true as well. The failure added above is non-fatal and outranks the skip
    // that follows, so the test then counts as failed and not as skipped.
    return true;
}

}  // namespace

// One echo peer serves both halves: first a client that trusts the signing CA, then a second
// client that trusts another CA and must fail against the same certificate.
TEST(RyWebSocketTlsTest, EchoOverWss)
{
    if (skipWithoutWebsockets())
        GTEST_SKIP() << "python3-websockets is missing (apt-get install python3-websockets)";
    ry::test::ScopedTlsEnvironment env;
    const auto& certs = ry::test::TlsCertificates::get();
    PeerProcess peer(wsPeerScript(), {"echo", "--tls", certs.localhostA.cert, certs.localhostA.key});
    // Port 0 counts as a peer that did not come up. The fatal assert stops the test before a URL
    // is built from it.
    ASSERT_NE(peer.port(), 0);
    // A fatal assert inside the lambda returns from the lambda only, so the second half below
    // still runs after a failure here.
    runInLoop(
        [&] {
            RyWebSocket ws;
            std::vector<std::string> texts;
            RyObject::connectLambda(&ws, &RyWebSocket::textMessageReceived,
                                    [&](const RyString& t) { texts.push_back(t.toStdString()); });
            // The CA file has to be in place before open(), which starts the connection whose
            // certificate check depends on it.
            ws.setCaFile(RyString(certs.caA));
            ws.open(RyString("wss://127.0.0.1:" + std::to_string(peer.port()) + "/secure"));
            // State 3 is the connected state and 0 the closed one. open() only starts the work, so
            // the loop has to turn until the TLS and WebSocket handshakes are both through.
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 3; }, "wss connected"));
            EXPECT_EQ(ws.scheme(), "wss");
            // Sent uncompressed, 50000 bytes need at least four TLS records, since one record
            // carries at most 16384 bytes (3 x 16384 = 49152). The short message sent right behind
            // must not overtake it, which the indexed checks on texts verify.
            ws.sendTextMessage(RyString(std::string(50000, 's')));
            ws.sendTextMessage("short");
            ASSERT_TRUE(loopUntil([&] { return texts.size() == 2; }, "echoes"));
            EXPECT_EQ(texts[0], std::string(50000, 's'));
            EXPECT_EQ(texts[1], "short");
            ws.close(1000);
            // The close code is read only after state 0, when the closing handshake has run its
            // course.
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 0; }, "closed"));
            EXPECT_EQ(ws.closeCode(), 1000);
        },
        std::chrono::milliseconds(20000));

    // A CA that did not sign the leaf: the TLS failure is reported unchanged.
    runInLoop([&] {
        RyWebSocket ws;
        ws.setCaFile(RyString(certs.caB));
        ws.open(RyString("wss://127.0.0.1:" + std::to_string(peer.port()) + "/"));
        // Waits for the error and not for state 0, because a fresh endpoint may already be in
        // state 0 and the wait would then end before anything happened.
        ASSERT_TRUE(loopUntil([&] { return ws.lastError() != 0; }, "TLS failure"));
        EXPECT_EQ(ws.lastError(), -2146893048);
        EXPECT_FALSE(ws.errorText().isEmpty());
        EXPECT_EQ(ws.state(), 0);
    });
}

// A redirect from wss to ws would drop the encryption, so the client must refuse it. There is no
// check for the python package here: a peer mode that came to need it would fail this test, not
// skip it.
TEST(RyWebSocketTlsTest, NoRedirectFromWssToWs)
{
    ry::test::ScopedTlsEnvironment env;
    const auto& certs = ry::test::TlsCertificates::get();
    // The plain listener starts first because its port is an argument of the TLS peer, which uses
    // it as the redirect target.
    PeerProcess plain(wsPeerScript(), {"plain"});
    ASSERT_NE(plain.port(), 0);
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
        // A refused redirect is not counted; the counter stays at 0 although a redirect answer
        // arrived.
        EXPECT_EQ(ws.redirectCount(), 0);
    });
    // The plain listener never saw a connection.
    EXPECT_EQ(plain.readLine(300), "");
}

// Three parties take part: the client, the proxy and the TLS echo peer. The client still checks
// the echo peer's certificate against the test CA, so TLS runs through the tunnel and does not end
// at the proxy.
TEST(RyWebSocketTlsTest, WssThroughConnectProxy)
{
    if (skipWithoutWebsockets())
        GTEST_SKIP() << "python3-websockets is missing (apt-get install python3-websockets)";
    ry::test::ScopedTlsEnvironment env;
    const auto& certs = ry::test::TlsCertificates::get();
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
            // The proxy must be set before open(). The URL goes on naming the echo peer, not the
            // proxy.
            ws.setProxy(1, "127.0.0.1", proxy.port());
            ws.open(RyString("wss://127.0.0.1:" + std::to_string(echo.port()) + "/tunnel"));
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 3; }, "wss through the proxy"));
            ws.sendTextMessage("through");
            ASSERT_TRUE(loopUntil([&] { return texts.size() == 1; }, "echo"));
            EXPECT_EQ(texts[0], "through");
            ws.close(1000);
            ASSERT_TRUE(loopUntil([&] { return ws.state() == 0; }, "closed"));
        },
        std::chrono::milliseconds(20000));
    // This is the proof of the detour. A client that ignored the proxy and went straight to the
    // echo peer would pass all the checks above, but the proxy would then have no request head to
    // report.
    EXPECT_EQ(proxy.readLine().substr(0, 5), "HEAD ");
}

namespace {

// Returns null after recording the builder's error text. The check is an EXPECT because a fatal
// assert cannot be used in a function that returns a value.
SslContextTable* localhostServerContext()
{
    const auto& certs = ry::test::TlsCertificates::get();
    std::string error;
    SslContextTable* t = ry::test::buildServerContext(certs.localhostA.cert, certs.localhostA.key, &error);
    EXPECT_NE(t, nullptr) << error;
    return t;
}

// A server-role endpoint behind RySslServer: each queued TLS socket goes to
// one echoing RyWebSocket.
struct WssEchoServer {
    RySslServer server;
    // Members are destroyed in reverse order, so the endpoints go before the server whose sockets
    // they took.
    std::vector<std::unique_ptr<RyWebSocket>> endpoints;
    RyObject context;

    bool start()
    {
        // The context goes in before listen(), so no connection can arrive at a listener that has
        // no certificate.
        server.installServerContext(localhostServerContext());
        // Port 0 lets the system pick a free port; tests read it back through boundPort().
        if (!server.listen("127.0.0.1", 0))
            return false;
        RyObject::connectWithContext(&server, &RyTcpServer::newConnection, &context, [this] {
            // Drains the queue until null, so several connections waiting behind one signal are
            // each given an endpoint.
            while (RyTcpSocket* s = server.nextPendingConnection()) {
                auto ws = std::make_unique<RyWebSocket>();
                // The lambdas capture the raw pointer because ws is moved into the vector below.
                // The object itself stays where it is, even when the vector grows, so w remains
                // valid as long as the entry exists.
                RyWebSocket* w = ws.get();
                RyObject::connectLambda(w, &RyWebSocket::textMessageReceived,
                                        [w](const RyString& t) { w->sendTextMessage(t); });
                RyObject::connectLambda(w, &RyWebSocket::binaryMessageReceived,
                                        [w](const RyByteArray& b) { w->sendBinaryMessage(b); });
                // The echo handlers are connected first, so a message that follows the request
                // closely finds them in place. The true goes with the TLS socket and the endpoint
                // then reports the scheme wss.
                EXPECT_TRUE(w->acceptConnection(s, true));
                endpoints.push_back(std::move(ws));
            }
        });
        return true;
    }
};

}  // namespace

// The first part needs no python, so the skip check stands between the two parts and our own
// client is tested on every machine.
TEST(RyWebSocketTlsTest, ServerRoleBehindTlsServer)
{
    ry::test::ScopedTlsEnvironment env;
    const auto& certs = ry::test::TlsCertificates::get();

    // Our own wss client against the server role, in the same loop.
    runInLoop(
        [&] {
            WssEchoServer srv;
            ASSERT_TRUE(srv.start());
            RyWebSocket client;
            std::vector<std::string> texts;
            RyObject::connectLambda(&client, &RyWebSocket::textMessageReceived,
                                    [&](const RyString& t) { texts.push_back(t.toStdString()); });
            client.setCaFile(RyString(certs.caA));
            client.open(RyString("wss://127.0.0.1:" + std::to_string(srv.server.boundPort()) + "/tls"));
            ASSERT_TRUE(loopUntil([&] { return client.state() == 3; }, "wss client connected"));
            // A plain assert is enough here: the client can reach state 3 only after an endpoint
            // has answered its handshake, so the endpoint must already be stored.
            ASSERT_EQ(srv.endpoints.size(), 1u);
            RyWebSocket& server = *srv.endpoints[0];
            ASSERT_TRUE(loopUntil([&] { return server.state() == 3; }, "server role connected"));
            EXPECT_EQ(server.role(), 1);
            EXPECT_EQ(server.scheme(), "wss");
            EXPECT_EQ(server.resourcePath(), "/tls");
            // rfind with position 0 is a prefix test. The port after the colon differs from run to
            // run and is left out.
            EXPECT_TRUE(server.url().toStdString().rfind("wss://127.0.0.1:", 0) == 0) << server.url().toStdString();
            // 70000 is above 65535, the largest length a 16-bit frame length can hold, so as a
            // single uncompressed frame this message needs the 64-bit length form.
            client.sendTextMessage(RyString(std::string(70000, 't')));
            client.sendTextMessage("short");
            ASSERT_TRUE(loopUntil([&] { return texts.size() == 2; }, "echoes"));
            EXPECT_EQ(texts[0], std::string(70000, 't'));
            EXPECT_EQ(texts[1], "short");
            client.close(1000);
            // Both ends are awaited because each one reaches state 0 on its own, not necessarily
            // in the same turn of the loop.
            ASSERT_TRUE(loopUntil([&] { return client.state() == 0 && server.state() == 0; }, "both closed"));
            EXPECT_EQ(client.closeCode(), 1000);
            EXPECT_EQ(server.closeCode(), 1000);
        },
        std::chrono::milliseconds(20000));

    // python3-websockets trusting only the test CA, host name checked.
    if (skipWithoutWebsockets())
        GTEST_SKIP() << "python3-websockets is missing (apt-get install python3-websockets)";
    for (const bool compression : {true, false}) {
        SCOPED_TRACE(compression ? "compression" : "plain");
        runInLoop(
            [&] {
                WssEchoServer srv;
                ASSERT_TRUE(srv.start());
                std::vector<std::string> args{"client",
                                              "wss://127.0.0.1:" + std::to_string(srv.server.boundPort()) + "/py",
                                              "--cafile", certs.caA};
                // The only difference between the two passes. The server must follow the client:
                // compressionActive() is expected to equal the loop variable.
                if (!compression)
                    args.push_back("--no-compression");
                PeerProcess client(wsPeerScript(), args);
                // The client is another process, so its connection arrives at some later turn and
                // has to be awaited, unlike in the first part.
                ASSERT_TRUE(loopUntil([&] { return srv.endpoints.size() == 1; }, "TLS connection queued"));
                RyWebSocket& server = *srv.endpoints[0];
                ASSERT_TRUE(loopUntil([&] { return server.state() == 3; }, "server role connected"));
                EXPECT_EQ(server.compressionActive(), compression);
                EXPECT_EQ(server.scheme(), "wss");
                std::string line;
                loopUntil(
                    [&] {
                        // The peer's output is polled from inside the loop, because the server
                        // under test runs in this same loop. Blocking on the verdict would stop
                        // the echoes the peer is waiting for. Matching only "ECHO" lets a bad
                        // verdict end the wait too, and the comparison below then shows it.
                        line = client.readLine(5);
                        return line.rfind("ECHO", 0) == 0;
                    },
                    "the echo verdict");
                EXPECT_EQ(line, "ECHO OK");
                ASSERT_TRUE(loopUntil([&] { return server.state() == 0; }, "client closed"));
                EXPECT_EQ(server.closeCode(), 1000);
            },
            std::chrono::milliseconds(20000));
    }
}

// The road of a service that serves HTTPS and WebSocket on one port: the
// HTTP server parses the upgrade request, the route takes the socket over
// without writing, and the endpoint answers and runs the connection.
TEST(RyWebSocketTlsTest, UpgradedConnectionTakenOverFromTheHttpServer)
{
    ry::test::ScopedTlsEnvironment env;
    const auto& certs = ry::test::TlsCertificates::get();
    runInLoop(
        [&] {
            RyHttpServer http;
            // The route and the test body share endpoints without a lock, which relies on the
            // handler running inline in this loop.
            http.setDispatchMode(RyHttpDispatchMode::Inline);
            std::vector<std::unique_ptr<RyWebSocket>> endpoints;
            http.addAsyncRoute(
                "ws", "GET", "/ws/:id",
                [&](const RyHttpRequest& request, RyHttpResponder respond) {
                    // Headers and path are copied out and captured by value, so the takeover
                    // callback does not depend on the request reference after the handler has
                    // returned. A repeated header name keeps its last value.
                    std::map<std::string, std::string> headers;
                    for (const auto& [name, value] : request.headers)
                        headers[name.toStdString()] = value.toStdString();
                    const std::string path = request.target.toStdString();
                    RyHttpContext context(&request);
                    // The takeover is registered on the context before respond() is given the
                    // context's response; the order matters, since respond() ends the handler's
                    // part.
                    context.takeOverSocket([&endpoints, headers, path](RyAbstractSocket* socket) {
                        auto ws = std::make_unique<RyWebSocket>();
                        RyWebSocket* w = ws.get();
                        RyObject::connectLambda(w, &RyWebSocket::textMessageReceived,
                                                [w](const RyString& t) { w->sendTextMessage("echo " + t); });
                        // The callback receives the abstract socket type while the endpoint takes
                        // a RyTcpSocket. If the cast gives null, the assert leaves the callback
                        // before an endpoint is stored, and the size check further down fails as
                        // well.
                        auto* tcp = dynamic_cast<RyTcpSocket*>(socket);
                        ASSERT_NE(tcp, nullptr);
                        // The HTTP server has already read the request from the socket, so the
                        // path and headers are passed in; acceptConnection(), used by
                        // WssEchoServer, gets only the socket.
                        EXPECT_TRUE(w->acceptUpgradedConnection(tcp, true, path, headers));
                        endpoints.push_back(std::move(ws));
                    });
                    respond(context.response);
                },
                true);
            std::string error;
            ASSERT_TRUE(http.listenTls("127.0.0.1", 0, certs.localhostA.cert, certs.localhostA.key, &error)) << error;
            RyWebSocket client;
            std::vector<std::string> texts;
            RyObject::connectLambda(&client, &RyWebSocket::textMessageReceived,
                                    [&](const RyString& t) { texts.push_back(t.toStdString()); });
            client.setCaFile(RyString(certs.caA));
            client.open(RyString("wss://127.0.0.1:" + std::to_string(http.sslServer()->boundPort()) + "/ws/hs-1?x=1"));
            ASSERT_TRUE(loopUntil([&] { return client.state() == 3; }, "wss client connected"));
            ASSERT_EQ(endpoints.size(), 1u);
            RyWebSocket& server = *endpoints[0];
            EXPECT_EQ(server.role(), 1);
            EXPECT_EQ(server.scheme(), "wss");
            // The query string has to survive the route match: the path comes from the request
            // target, not from the pattern.
            EXPECT_EQ(server.resourcePath(), "/ws/hs-1?x=1");
            client.sendTextMessage("hello");
            ASSERT_TRUE(loopUntil([&] { return texts.size() == 1; }, "the echo"));
            // The added prefix shows that the answer came from the endpoint made in the route.
            EXPECT_EQ(texts[0], "echo hello");
            client.close(1000);
            ASSERT_TRUE(loopUntil([&] { return client.state() == 0 && server.state() == 0; }, "both closed"));
            EXPECT_EQ(server.closeCode(), 1000);
            http.close();
        },
        std::chrono::milliseconds(20000));
}

// A TLS socket ends quietly when the peer stops between records without
// close_notify. The WebSocket still fails such an end when no Close frame came
// first (a crashed service ends so); after the peer's Close it is a clean end.
TEST(RyWebSocketTlsTest, AnEndWithoutCloseNotifyFailsOnlyWithoutACloseFrame)
{
    ry::test::ScopedTlsEnvironment env;
    const auto& certs = ry::test::TlsCertificates::get();
    struct Row {
        const char* name;
        bool closeFirst;
        // The full sequence of error codes is compared, so {} demands no error and {-7} demands
        // exactly one.
        std::vector<int> errors;
        // 1005 is the WebSocket code for "no status received", as no Close frame brought one; 1000
        // comes from the peer's Close.
        int closeCode;
    };
    const Row rows[] = {
        {"no Close frame", false, {-7}, 1005},
        {"the peer's Close first", true, {}, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"drop", "--tls", certs.localhostA.cert, certs.localhostA.key};
        if (row.closeFirst)
            args.push_back("--close-first");
        PeerProcess peer(wsPeerScript(), args);
        ASSERT_NE(peer.port(), 0);
        runInLoop(
            [&] {
                RyWebSocket ws;
                std::vector<std::string> texts;
                std::vector<int> errors;
                int disconnects = 0;
                RyObject::connectLambda(&ws, &RyWebSocket::textMessageReceived,
                                        [&](const RyString& t) { texts.push_back(t.toStdString()); });
                RyObject::connectLambda(&ws, &RyWebSocket::errorOccurred, [&](int code) { errors.push_back(code); });
                RyObject::connectLambda(&ws, &RyWebSocket::disconnected, [&] { ++disconnects; });
                ws.setCaFile(RyString(certs.caA));
                ws.open(RyString("wss://127.0.0.1:" + std::to_string(peer.port()) + "/"));
                ASSERT_TRUE(loopUntil([&] { return texts.size() == 1; }, "the text"));
                EXPECT_EQ(texts[0], "hello");
                // Sent only in the row where the peer has not begun to close.
                if (!row.closeFirst)
                    ws.sendTextMessage("bye");
                // State 0 alone is not enough, since the signal may come after it. Either signal
                // ends the wait, so a wrong outcome reaches the checks below and does not just
                // time out.
                ASSERT_TRUE(loopUntil([&] { return ws.state() == 0 && (!errors.empty() || disconnects > 0); },
                                      "the end", 20000));
                EXPECT_EQ(errors, row.errors);
                EXPECT_EQ(ws.closeCode(), row.closeCode);
                if (row.errors.empty())
                    EXPECT_EQ(disconnects, 1);
                else
                    EXPECT_NE(ws.errorText().toStdString().find("without a Close frame or close_notify"),
                              std::string::npos)
                        << ws.errorText().toStdString();
            },
            std::chrono::milliseconds(30000));
    }
}

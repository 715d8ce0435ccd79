// The opening handshake both ways: the request a client writes, the answers
// it accepts or refuses, the requests a server accepts, and the bounds on a head.
#include "core/io/http/RyWebSocket.h"

#include "WebSocketTestHarness.h"
#include "support/loop/LoopFixture.h"
#include "support/websocket/FakeTransport.h"
#include "support/websocket/WsFrames.h"
#include "core/io/http/RyWebSocketProtocol.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/base/RyLogger.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

using ry::test::FakeTransport;
using ry::test::FakeWire;
using ry::test::FrameSpec;
using ry::test::parseWsFrames;
using ry::test::wsFrame;
using wstest::Harness;
using wstest::LogCapture;
using wstest::kRequest;

static void RequestBytesBody();
TEST(RyWebSocketTest, RequestBytes)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&RequestBytesBody);
}
// Starts two connections on one socket. The first request is compared byte for byte; the second
// shows that a new key is made.
static void RequestBytesBody()
{
    Harness h;
    h.ws.setOrigin("http://o.test");
    h.ws.setRequestedProtocols(RyList<RyString>({RyString("chat"), RyString("v2")}));
    // Set as X-B and then X-A, but expected in the order X-A, X-B at the end of the request.
    h.ws.setExtraHeader("X-B", "2");
    h.ws.setExtraHeader("X-A", "1");
    // Must not reach the request, whose own "Connection: Upgrade" line the handshake depends on.
    h.ws.setExtraHeader("connection", "close");
    // The line break would put a header line of its own into the request, so the entry has to be
    // dropped whole and not shortened.
    h.ws.setExtraHeader("X-Bad", "a\r\nInjected: 1");
    h.ws.setExtraHeader("Bad Name", "v");
    LogCapture log;
    h.start("ws://127.0.0.1:9000/chat?room=1");
    EXPECT_EQ(h.wire->host, "127.0.0.1");
    EXPECT_EQ(h.wire->port, 9000);
    // The key is random, so it is read from the written request and put into the expected text. 16
    // bytes in base64 make 24 characters: five groups of 3 bytes give 20, and the last byte gives
    // 4 with its padding.
    const std::string key = h.key();
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(h.wire->written, "GET /chat?room=1 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                                   + key
                                   + "\r\nOrigin: http://o.test\r\nSec-WebSocket-Protocol: chat, v2\r\n"
                                     "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
                                     "server_no_context_takeover\r\nX-A: 1\r\nX-B: 2\r\n\r\n");
    EXPECT_TRUE(log.has("[RyWebSocket] Dropping invalid header: X-Bad"));
    EXPECT_TRUE(log.has("[RyWebSocket] Dropping invalid header: Bad Name"));
    // The log names the dropped header but must not repeat its value, which could otherwise put a
    // line break into the log as well.
    EXPECT_FALSE(log.has("Injected"));
    EXPECT_EQ(h.ws.connectPhase(), 4);
    // Removes the first request, so that the key read next is the one of the second request.
    h.wire->written.clear();
    h.start();
    EXPECT_EQ(h.key().size(), 24u);
    EXPECT_NE(h.key(), key);
}

static void OpenFailuresBody();
TEST(RyWebSocketTest, OpenFailures)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&OpenFailuresBody);
}
// Covers the ways an open can end before an answer is received. In each of them the socket must be
// back in state 0 without a transport, with the cause in lastError.
static void OpenFailuresBody()
{
    struct Row {
        const char* name;
        const char* url;
        // 0 means no proxy at all, and -1 stands for a proxy configured with port 0.
        int proxyPort;
        bool refuseConnect;
        int error;
        // The number of connect attempts: 0 shows that a bad URL or proxy is found before the
        // network is touched.
        int connects;
    };
    const Row rows[] = {
        {"bad url", "ws://h:0/", 0, false, -100, 0},
        {"proxy without port", "ws://127.0.0.1/", -1, false, -109, 0},
        {"connect refused at once", "ws://127.0.0.1/", 0, true, -101, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Harness h;
        if (r.proxyPort >= 0 && r.proxyPort != 0)
            h.ws.setProxy(1, "127.0.0.1", static_cast<std::uint16_t>(r.proxyPort));
        if (r.proxyPort == -1)
            h.ws.setProxy(1, "127.0.0.1", 0);
        // Set before open, because the refusal is meant to come from within the connect call
        // itself.
        h.wire->refuseConnect = r.refuseConnect;
        h.ws.open(r.url);
        EXPECT_EQ(h.ws.lastError(), r.error);
        EXPECT_EQ(h.ws.state(), 0);
        EXPECT_EQ(h.wire->connects, r.connects);
        EXPECT_EQ(h.ws.transport(), nullptr);
        // The connection was never established, so its end must not be reported; a caller learns
        // of the failure through the error.
        EXPECT_FALSE(h.saw("disconnected"));
    }
    // A key without random bytes fails the handshake.
    Harness h;
    // Makes the random source fail for the rest of this function. The key cannot be made then, and
    // the handshake must end with the same -102 as a refused answer and not go on with a
    // predictable key.
    ry::plat::ScopedRandomSource failing([](void*, std::size_t) { return false; });
    h.start();
    EXPECT_EQ(h.ws.lastError(), -102);
    EXPECT_EQ(h.ws.state(), 0);
    EXPECT_EQ(h.ws.transport(), nullptr);
}

static void AnswerTableBody();
TEST(RyWebSocketTest, AnswerTable)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&AnswerTableBody);
}
// Each row starts from a valid answer to the request just sent and changes one thing about it, so
// a refusal can be put down to that one change.
static void AnswerTableBody()
{
    struct Row {
        const char* name;
        // Requests the subprotocol "chat". Without a request, a protocol named by the server is
        // accepted, as a later row shows.
        bool requestProtocols;
        bool compression;
        std::string extra;      // header lines added to a valid answer
        // "lower-accept", "no-upgrade" and "no-connection" select an edit of the valid answer
        // further down; other text is sent as it stands.
        std::string override_;  // a whole answer instead, "" for none
        bool ok;
        // The log text is compared too, because the refusals share the error -102 and would
        // otherwise look alike. Null in the rows that succeed.
        const char* logLine;
    };
    // The window size 7 is just below the permitted range of 8 to 15. The two protocol rows use
    // the same answer line and differ in whether the client asked for a protocol.
    const Row rows[] = {
        {"accept differs in case", false, true, "", "lower-accept", false, "[RyWebSocket] Accept mismatch"},
        {"no upgrade", false, true, "", "no-upgrade", false, "[RyWebSocket] Missing/invalid Upgrade header"},
        {"no connection", false, true, "", "no-connection", false, "[RyWebSocket] Missing/invalid Connection header"},
        {"other protocol", true, true, "Sec-WebSocket-Protocol: v9\r\n", "", false,
         "[RyWebSocket] Server returned unsupported subprotocol: v9"},
        {"server bits 7", false, true, "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=7\r\n", "",
         false, "[RyWebSocket] Invalid server_max_window_bits: 7"},
        {"deflate while disabled", false, false, "Sec-WebSocket-Extensions: permessage-deflate\r\n", "", false,
         "[RyWebSocket] Server negotiated permessage-deflate but it wasn't requested"},
        {"status 200", false, true, "", "HTTP/1.1 200 OK\r\n\r\n", false, "[RyWebSocket] Handshake status not 101"},
        {"any protocol when none requested", false, true, "Sec-WebSocket-Protocol: v9\r\n", "", true, nullptr},
        {"client bits without value", false, true,
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n", "", true, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Harness h;
        LogCapture log;
        if (r.requestProtocols)
            h.ws.setRequestedProtocols(RyList<RyString>({RyString("chat")}));
        h.ws.setCompressionEnabled(r.compression);
        h.start();
        // Has to come after start, since a valid answer depends on the key the client has just
        // sent.
        std::string reply = h.answer(r.extra);
        const std::string accept = ry::websocket::computeAccept(h.key());
        if (r.override_ == "lower-accept") {
            // Base64 is case-sensitive, so an accept value with the right letters in the wrong
            // case is a different value and must be refused.
            std::string lower = accept;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The key is random; this makes sure that lowering the case really changed something.
            ASSERT_NE(lower, accept);
            reply.replace(reply.find(accept), accept.size(), lower);
        } else if (r.override_ == "no-upgrade") {
            // The length of the header line with its line end: "Upgrade: websocket" is 18
            // characters and 2 for the line break. The Connection line below has 19 + 2 = 21.
            reply.erase(reply.find("Upgrade: websocket\r\n"), 20);
        } else if (r.override_ == "no-connection") {
            reply.erase(reply.find("Connection: Upgrade\r\n"), 21);
        } else if (!r.override_.empty()) {
            reply = r.override_;
        }
        h.feed(reply);
        if (r.ok) {
            EXPECT_EQ(h.ws.state(), 3);
            EXPECT_TRUE(h.saw("connected"));
        } else {
            EXPECT_EQ(h.ws.lastError(), -102);
            EXPECT_EQ(h.ws.state(), 0);
            EXPECT_FALSE(h.saw("connected"));
            // No "connected" was reported, so there must be no "disconnected" either.
            EXPECT_FALSE(h.saw("disconnected"));
            EXPECT_TRUE(log.has(r.logLine));
        }
    }
    {
        // A protocol that was not asked for is not just tolerated but also recorded as the
        // accepted one.
        Harness h;
        h.start();
        h.feed(h.answer("Sec-WebSocket-Protocol: v9\r\n"));
        EXPECT_EQ(h.ws.acceptedProtocol(), "v9");
    }
    {
        // The parameter without a value leaves the own window at 15 bits. The request offers
        // client_no_context_takeover, but the answer does not take it up, so it must not be in
        // force.
        Harness h;
        h.start();
        h.feed(h.answer("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"));
        EXPECT_TRUE(h.ws.compressionActive());
        EXPECT_EQ(h.ws.ownMaxWindowBits(), 15);
        EXPECT_FALSE(h.ws.ownNoContextTakeover());
    }
}

static void HeadWithoutEndIsBoundedBody();
TEST(RyWebSocketTest, HeadWithoutEndIsBounded)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&HeadWithoutEndIsBoundedBody);
}
// 70 * 1024 = 71680 bytes without a line end exceed the 65536 allowed for a head. The socket must
// give up at that point and not collect bytes until a blank line comes.
static void HeadWithoutEndIsBoundedBody()
{
    Harness h;
    LogCapture log;
    h.start();
    h.feed(std::string(70 * 1024, 'a'));
    EXPECT_EQ(h.ws.lastError(), -102);
    EXPECT_EQ(h.ws.state(), 0);
    EXPECT_TRUE(log.has("[RyWebSocket] Handshake head too large"));
    // Server role: the same bound on the request.
    Harness s;
    // Here the peer's bytes are the request, and the outcome has to be the same as for a client.
    s.accept(std::string(70 * 1024, 'b'));
    EXPECT_EQ(s.ws.lastError(), -102);
    EXPECT_EQ(s.ws.state(), 0);
}

static void EverythingInOneReadThenByteByByteBody();
TEST(RyWebSocketTest, EverythingInOneReadThenByteByByte)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&EverythingInOneReadThenByteByByteBody);
}
// The server's answer, a text frame, a close frame and the end of the stream are queued together.
// The result must not depend on how the reads divide them.
static void EverythingInOneReadThenByteByByteBody()
{
    const std::string tail = wsFrame(1, "hello") + wsFrame(8, ry::test::closePayload(1000, "bye"));
    for (const bool slowly : {false, true}) {
        SCOPED_TRACE(slowly ? "one byte per read" : "one read");
        Harness h;
        h.start();
        const std::string all = h.answer() + tail;
        // The second argument limits how much one read returns: 1 splits each header line and
        // frame, while 4096 holds the complete sequence.
        h.t()->push(all, slowly ? 1 : 4096);
        // The end of the stream is queued before anything is delivered, so it follows directly on
        // the close frame.
        h.t()->pushEnd();
        h.t()->deliver();
        EXPECT_EQ(h.texts, std::vector<std::string>{"hello"});
        EXPECT_EQ(h.ws.closeCode(), 1000);
        EXPECT_EQ(h.ws.closeReason(), "bye");
        // Both the close frame and the end of the stream finish the connection, but the end must
        // be reported once.
        EXPECT_EQ(h.count("disconnected"), 1);
        EXPECT_EQ(h.ws.state(), 0);
        // The order: connected, the text, then the end.
        std::vector<std::string> order;
        // Other events, such as the state changes, are left out, because the order of these three
        // is what counts here.
        for (const auto& e : h.events)
            if (e == "connected" || e == "text" || e == "disconnected")
                order.push_back(e);
        EXPECT_EQ(order, (std::vector<std::string>{"connected", "text", "disconnected"}));
    }
    // Frames in the read of the 101 are delivered right after "connected".
    Harness h;
    h.openClient("", wsFrame(2, "bin"));
    EXPECT_EQ(h.binaries, std::vector<std::string>{"bin"});
}

static void ServerRequestTableBody();
TEST(RyWebSocketTest, ServerRequestTable)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&ServerRequestTableBody);
}
// Feeds request heads to the server role. A refused one must leave the socket in state 0 with
// nothing written to the peer; an accepted one is checked for the protocol and extensions chosen.
static void ServerRequestTableBody()
{
    struct Row {
        const char* name;
        std::string request;
        bool ok;
        const char* answerExtensions;  // "" none
        const char* protocol;
        // On by default, so the rows leave it out except for the one that turns compression off.
        bool compression = true;
    };
    const std::string base = kRequest;
    // The line must occur in the base request: erase throws when find returns npos. The same holds
    // for the replacement below.
    auto without = [&](const std::string& line) {
        std::string r = base;
        r.erase(r.find(line), line.size());
        return r;
    };
    auto replaced = [&](const std::string& a, const std::string& b) {
        std::string r = base;
        r.replace(r.find(a), a.size(), b);
        return r;
    };
    // Extra header lines can simply be appended, because the base request has no closing blank
    // line yet; the loop adds it. In the row with "x, v2, chat" the server supports chat and v2,
    // and v2 wins because it comes first in the client's list.
    const Row rows[] = {
        {"lower-case get", replaced("GET ", "get "), false, "", ""},
        {"no second space", "GET /chat\r\n" + base.substr(base.find("\r\n") + 2), false, "", ""},
        {"version 12", replaced("Version: 13", "Version: 12"), false, "", ""},
        {"blank key", replaced("dGhlIHNhbXBsZSBub25jZQ==", "  "), false, "", ""},
        {"client bits 16", base + "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=16\r\n", false,
         "", ""},
        {"protocols in the client's order", base + "Sec-WebSocket-Protocol: x, v2, chat\r\n", true, "", "v2"},
        {"no supported protocol", base + "Sec-WebSocket-Protocol: x, y\r\n", true, "", ""},
        {"deflate ignored when disabled", base + "Sec-WebSocket-Extensions: permessage-deflate\r\n", true, "", "",
         false},
        {"client bits without value", base + "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n",
         true, "permessage-deflate", ""},
        {"no host", without("Host: example.test:8080\r\n"), true, "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Harness h;
        h.ws.setSupportedProtocols(RyList<RyString>({RyString("chat"), RyString("v2")}));
        h.ws.setCompressionEnabled(r.compression);
        h.accept(r.request + "\r\n");
        if (!r.ok) {
            EXPECT_EQ(h.ws.lastError(), -102);
            EXPECT_EQ(h.ws.state(), 0);
            // A refused request gets no HTTP error answer either.
            EXPECT_TRUE(h.wire->written.empty());
            continue;
        }
        EXPECT_EQ(h.ws.state(), 3);
        EXPECT_EQ(h.ws.acceptedProtocol(), r.protocol);
        EXPECT_EQ(h.ws.acceptedExtensions(), r.answerExtensions);
        // Holds for a client that names its window parameter without a value too: it counts as the
        // full 15 bits.
        EXPECT_EQ(h.ws.peerMaxWindowBits(), 15);
        // The header may appear only when a protocol was chosen; with no match it is left out and
        // the connection is still accepted.
        const bool hasProtocolLine = h.wire->written.find("Sec-WebSocket-Protocol") != std::string::npos;
        EXPECT_EQ(hasProtocolLine, std::string(r.protocol) != "");
    }
    // One full case with its exact answer.
    Harness h;
    h.ws.setSupportedProtocols(RyList<RyString>({RyString("chat")}));
    // The base request carries a fixed key, so the accept value can be written out here. The
    // answer lists server_no_context_takeover before the window size, although the client named
    // them the other way round.
    h.accept(base + "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate; "
                    "client_max_window_bits=10; server_no_context_takeover\r\nOrigin: http://o.test\r\n\r\n");
    EXPECT_EQ(h.wire->written, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                               "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate; "
                               "server_no_context_takeover; client_max_window_bits=10\r\n\r\n");
    // Put together from the request's Host header and its target, as the server side was given no
    // URL.
    EXPECT_EQ(h.ws.url(), "ws://example.test:8080/chat?x=1");
    EXPECT_EQ(h.ws.resourcePath(), "/chat?x=1");
    EXPECT_EQ(h.ws.peerMaxWindowBits(), 10);
    // Header names are looked up in lower case, whatever case the request used.
    EXPECT_EQ(h.ws.requestHeaders().at("origin"), "http://o.test");
    EXPECT_EQ(h.ws.role(), 1);
    // A socket that is not connected is refused.
    RyWebSocket other;
    EXPECT_FALSE(other.acceptConnection(nullptr, false));
    // This transport is never marked as connected, which is what makes it unacceptable here.
    FakeTransport idle(std::make_shared<FakeWire>(), nullptr);
    EXPECT_FALSE(other.acceptConnection(&idle, false));
}

static void HeadLimitIgnoresReadBoundariesBody();
TEST(RyWebSocketTest, HeadLimitIgnoresReadBoundaries)
{
    ry::test::runInLoop(&HeadLimitIgnoresReadBoundariesBody);
}
// Tries head lengths just below, at and above the limit, with the bytes divided at different
// places, for the three heads the class reads: a server's answer, a client's request and a proxy's
// answer.
static void HeadLimitIgnoresReadBoundariesBody()
{
    // A head whose blank line starts at `blankAt`, padded in its last
    // header line; the same verdict whichever read ends where.
    const auto padded = [](std::string head, std::size_t blankAt) {
        // The size is taken after "X-Pad: " was added, so the padding fills the head up to exactly
        // blankAt bytes and the blank line starts there. The head passed in must end with a line
        // break and be shorter than blankAt, since the subtraction is unsigned.
        head += "X-Pad: ";
        head.append(blankAt - head.size(), 'p');
        return head + "\r\n\r\n";
    };
    enum class Role { Client, Server, Proxy };
    // The size of the first read, with 0 for everything in one read. The values around 65536 end
    // the first read before, inside or after the four bytes that finish the head.
    const std::size_t splits[] = {0, 1000, 65535, 65536, 65537, 65538, 65539, 65540};
    for (const Role role : {Role::Client, Role::Server, Role::Proxy}) {
        for (std::size_t blankAt = 65532; blankAt <= 65537; ++blankAt) {
            // The limit applies to the position where the blank line starts and not to the total:
            // 65536 is accepted although the head is then 65540 bytes long, and 65537 is refused.
            const bool accepted = blankAt <= 65536;
            for (const std::size_t split : splits) {
                // The total is blankAt + 4 bytes, so such a split would leave nothing for the
                // second read. With blankAt 65532 the total is 65536, and the splits from 65536
                // upwards are skipped.
                if (split >= blankAt + 4)
                    continue;
                SCOPED_TRACE("role " + std::to_string(static_cast<int>(role)) + " blank line at "
                             + std::to_string(blankAt) + " first read " + std::to_string(split));
                Harness h;
                std::string bytes;
                if (role == Role::Server) {
                    bytes = padded(kRequest, blankAt);
                    auto* fake = new FakeTransport(h.wire, nullptr);
                    fake->setConnected();
                    // The first part is waiting in the transport before the socket takes it over,
                    // and the rest is fed afterwards, so a server's first read happens as part of
                    // accepting.
                    if (split != 0)
                        fake->push(bytes.substr(0, split), split);
                    else
                        fake->push(bytes, bytes.size());
                    ASSERT_TRUE(h.ws.acceptConnection(fake, false));
                    if (split != 0)
                        h.feed(bytes.substr(split), bytes.size());
                    EXPECT_EQ(h.ws.state(), accepted ? 3 : 0);
                    EXPECT_EQ(h.ws.lastError(), accepted ? 0 : -102);
                    continue;
                }
                // Must come before start, which then opens the connection through the proxy.
                if (role == Role::Proxy)
                    h.ws.setProxy(1, "127.0.0.1", 3128);
                h.start();
                // The valid answer already ends with its blank line. Its last two characters are
                // cut off so that the padding can follow as one more header line.
                if (role == Role::Proxy)
                    bytes = padded("HTTP/1.1 200 Connection established\r\n", blankAt);
                else
                    bytes = padded(h.answer().substr(0, h.answer().size() - 2), blankAt);
                if (split != 0) {
                    h.feed(bytes.substr(0, split), split);
                    h.feed(bytes.substr(split), bytes.size());
                } else {
                    h.feed(bytes, bytes.size());
                }
                if (role == Role::Proxy) {
                    // A proxy's head that is too long has an error of its own, -110. After an
                    // accepted one the socket is not connected yet; the sign of success is that
                    // the WebSocket request is written next.
                    EXPECT_EQ(h.ws.lastError(), accepted ? 0 : -110);
                    EXPECT_EQ(h.wire->written.find("GET /chat HTTP/1.1\r\n") != std::string::npos, accepted);
                } else {
                    EXPECT_EQ(h.ws.state(), accepted ? 3 : 0);
                    EXPECT_EQ(h.ws.lastError(), accepted ? 0 : -102);
                }
            }
        }
    }
}

static void UpgradedConnectionBody();
TEST(RyWebSocketTest, UpgradedConnection)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&UpgradedConnectionBody);
}
// Takes over a connection whose request head was already read and parsed elsewhere, so the path
// and headers come as arguments and the transport holds just what followed them.
static void UpgradedConnectionBody()
{
    // Headers as an HTTP server hands them: any letter case, untrimmed.
    const std::map<std::string, std::string> headers = {
        {"Host", "example.test"},
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Version", " 13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ== "},
    };
    {
        Harness h;
        // Keeps the extension line out of the answer and the echoed frames uncompressed, so both
        // can be compared as plain text.
        h.ws.setCompressionEnabled(false);
        // Connected before the socket is accepted, because the early frame is delivered during
        // that call and its echo would otherwise be missing.
        RyObject::connectLambda(&h.ws, &RyWebSocket::textMessageReceived,
                                [&h](const RyString& text) { h.ws.sendTextMessage(text); });
        auto* fake = new FakeTransport(h.wire, nullptr);
        fake->setConnected();
        // A frame that arrived right behind the request is read at once.
        ry::test::FrameSpec masked;
        masked.masked = true;
        fake->push(wsFrame(1, "early", masked));
        ASSERT_TRUE(h.ws.acceptUpgradedConnection(fake, false, "/ws/hs-1", headers));
        EXPECT_EQ(h.ws.transport(), fake);
        // The socket becomes the transport's parent and with that its owner.
        EXPECT_EQ(fake->parent(), &h.ws);
        EXPECT_EQ(h.ws.state(), 3);
        EXPECT_EQ(h.ws.connectPhase(), 5);
        EXPECT_EQ(h.ws.role(), 1);
        EXPECT_EQ(h.ws.url(), "ws://example.test/ws/hs-1");
        // The header came in as "Sec-WebSocket-Version" with the value " 13"; it is kept under a
        // lower-case name and without the blank.
        EXPECT_EQ(h.ws.requestHeaders().at("sec-websocket-version"), "13");
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
        // Compares the beginning only, since the echo of the early frame already follows the
        // answer.
        ASSERT_EQ(h.wire->written.substr(0, answer.size()), answer);
        // The early text is reported after "connected", so a listener sees no message on a socket
        // it does not yet know to be open.
        EXPECT_EQ(h.events, (std::vector<std::string>{"state 2", "state 3", "connected", "text"}));
        // Leaves just the frames in the written bytes, as the HTTP answer cannot be parsed as
        // frames.
        h.wire->written.erase(0, answer.size());
        h.feed(wsFrame(1, "hello", masked));
        const auto frames = h.frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].payload, "early");
        EXPECT_EQ(frames[1].payload, "hello");
        // Frames from the server must go out unmasked, even though the text came in masked.
        EXPECT_FALSE(frames[1].masked);
    }
    {
        // Without a key: -102, nothing written, the socket dropped.
        Harness h;
        auto* fake = new FakeTransport(h.wire, nullptr);
        fake->setConnected();
        // The remaining headers stay valid, so the refusal is due to the missing key alone.
        std::map<std::string, std::string> noKey = headers;
        noKey.erase("Sec-WebSocket-Key");
        EXPECT_FALSE(h.ws.acceptUpgradedConnection(fake, false, "/ws/hs-1", noKey));
        EXPECT_EQ(h.ws.lastError(), -102);
        EXPECT_EQ(h.ws.state(), 0);
        EXPECT_EQ(h.ws.transport(), nullptr);
        EXPECT_TRUE(h.wire->written.empty());
        EXPECT_FALSE(h.saw("connected"));
    }
    RyWebSocket other;
    // A null socket is refused even with a complete set of headers.
    EXPECT_FALSE(other.acceptUpgradedConnection(nullptr, false, "/", headers));
}

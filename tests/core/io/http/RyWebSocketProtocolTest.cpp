/*
 * Checks the protocol functions of ry::websocket as plain input-to-output calls, without opening a
 * connection. Tables of rows feed URL parsing, redirects, frame sizes, UTF-8 and refusals, and
 * SCOPED_TRACE names the row that failed. The last test chains both ends of the handshake: a
 * request head goes through answerUpgradeRequest, and the response this produces goes into
 * checkUpgradeAnswer, so both roles are checked against the same bytes. The refusal cases of the
 * client reuse that response and need it built first.
 */
#include "core/io/http/RyWebSocketProtocol.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ws = ry::websocket;

TEST(RyWebSocketProtocolTest, ParseUrl)
{
    // Rows with ok false hold placeholders in the later fields; the loop looks no further than the
    // result of parseUrl for them.
    struct Row {
        const char* name;
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    };
    // The scheme comes back in lower case, a missing port becomes 80 for ws, a missing path
    // becomes "/", and query and fragment stay in the path. Ports are read as plain decimal from 1
    // to 65535: 010 gives 10, not octal 8, while +80, 0x50 and x refuse the URL.
    const Row rows[] = {
        {"capital scheme", "WS://h/x", true, "ws", "h", 80, "/x"},
        {"wss port no path", "wss://h:8443", true, "wss", "h", 8443, "/"},
        {"query and fragment", "ws://h/a/b?q=1#f", true, "ws", "h", 80, "/a/b?q=1#f"},
        {"leading zero is decimal", "ws://h:010/", true, "ws", "h", 10, "/"},
        {"port 0", "ws://h:0/", false, "", "", 0, ""},
        {"port 65536", "ws://h:65536/", false, "", "", 0, ""},
        {"port x", "ws://h:x/", false, "", "", 0, ""},
        {"port 0x50", "ws://h:0x50/", false, "", "", 0, ""},
        {"port signed", "ws://h:+80/", false, "", "", 0, ""},
        {"empty host", "ws://:80/", false, "", "", 0, ""},
        {"blank in path", "ws://h/a b", false, "", "", 0, ""},
        {"CR in host", "ws://h\r/", false, "", "", 0, ""},
        {"DEL in path", "ws://h/\x7f", false, "", "", 0, ""},
        {"other scheme", "http://h/", false, "", "", 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ws::Url u;
        ASSERT_EQ(ws::parseUrl(r.url, &u), r.ok);
        if (!r.ok)
            continue;
        EXPECT_EQ(u.scheme, r.scheme);
        EXPECT_EQ(u.host, r.host);
        EXPECT_EQ(u.port, r.port);
        EXPECT_EQ(u.path, r.path);
    }
}

TEST(RyWebSocketProtocolTest, HostHeaderAndRedirects)
{
    // The port is left out when it is the default for the security flag, so 443 vanishes with true
    // but stays with false. Port 0 counts as not given.
    EXPECT_EQ(ws::hostHeader("h", 443, true), "h");
    EXPECT_EQ(ws::hostHeader("h", 80, false), "h");
    EXPECT_EQ(ws::hostHeader("h", 80, true), "h:80");
    EXPECT_EQ(ws::hostHeader("h", 443, false), "h:443");
    EXPECT_EQ(ws::hostHeader("h", 0, false), "h");
    struct Row {
        const char* location;
        const char* expected;
    };
    const Row rows[] = {
        {"http://o/p", "ws://o/p"},
        {"HTTPS://o/p", "wss://o/p"},
        {" wss://o/p ", "wss://o/p"},
        {"//o/p", "ws://o/p"},
        {"/abs", "ws://h:81/abs"},
        {"rel", "ws://h:81/a/rel"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.location);
        // The base is ws on h:81 with path /a/b?q#f. Its query and fragment are cut and its last
        // segment replaced, so "rel" becomes /a/rel. A location starting with // keeps the base
        // scheme but changes the host, and http and https map to ws and wss.
        EXPECT_EQ(ws::resolveRedirect(r.location, "ws", "h:81", "/a/b?q#f"), r.expected);
    }
    // A base path without a slash has no directory to keep, so the result hangs off the root.
    EXPECT_EQ(ws::resolveRedirect("rel", "ws", "h", "noslash"), "ws://h/rel");
}

TEST(RyWebSocketProtocolTest, HttpHeadAndExtensions)
{
    ws::HttpHead head;
    // Names are stored in lower case, which makes Upgrade and upgrade one key whose later value c
    // replaces a. The line without a colon is skipped instead of failing the parse, so four header
    // lines leave two entries.
    ASSERT_TRUE(ws::parseHttpHead("HTTP/1.1 101 Switching\r\nUpgrade: a\r\nX-Y:  b \r\nnocolon\r\nupgrade: c", &head));
    EXPECT_EQ(head.status, 101);
    EXPECT_EQ(head.headers.at("upgrade"), "c");
    EXPECT_EQ(head.headers.at("x-y"), "b");
    EXPECT_EQ(head.headers.size(), 2u);
    // The status has to be present and made of digits: a missing code, 1x1 and +10 are refused.
    EXPECT_FALSE(ws::parseHttpHead("HTTP/1.1", &head));
    EXPECT_FALSE(ws::parseHttpHead("HTTP/1.1 1x1 X", &head));
    EXPECT_FALSE(ws::parseHttpHead("HTTP/1.1 +10 X", &head));

    const auto exts = ws::parseExtensions(
        " Permessage-Deflate; Client_Max_Window_Bits; server_max_window_bits=\"10\"; =x; k=1; k=2, , other ;a=\"");
    ASSERT_EQ(exts.size(), 2u);
    EXPECT_EQ(exts[0].name, "permessage-deflate");
    // Five parameters are written and three remain: =x has no name and is dropped, and the second
    // k overwrites the first.
    ASSERT_EQ(exts[0].params.size(), 3u);
    EXPECT_EQ(exts[0].params[0].first, "client_max_window_bits");
    // A parameter written without a value is still found and gives an empty string, so the
    // dereference is valid.
    EXPECT_EQ(*exts[0].value("client_max_window_bits"), "");
    EXPECT_EQ(*exts[0].value("server_max_window_bits"), "10");
    EXPECT_EQ(*exts[0].value("k"), "2");
    EXPECT_EQ(exts[1].name, "other");
    // One lone quote does not enclose anything, so it stays as the value.
    EXPECT_EQ(*exts[1].value("a"), "\"");
}

TEST(RyWebSocketProtocolTest, AcceptFramesUtf8AndCloseCodes)
{
    EXPECT_EQ(ws::computeAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    const std::uint8_t key[4] = {1, 2, 3, 4};
    struct Len {
        std::size_t size;
        std::size_t header;
    };
    // The sizes sit on both sides of the switches in length encoding: a 2-byte header up to 125,
    // two more length bytes from 126, eight from 65536. Masking adds the 4 key bytes, so 65536
    // bytes of payload make a frame of 65550.
    for (const Len l : {Len{0, 2}, Len{125, 2}, Len{126, 4}, Len{65535, 4}, Len{65536, 10}}) {
        SCOPED_TRACE(l.size);
        const std::string payload(l.size, 'p');
        EXPECT_EQ(ws::buildFrame(2, payload, false, true, false, key).size(), l.header + l.size);
        const std::string masked = ws::buildFrame(2, payload, true, true, false, key);
        ASSERT_EQ(masked.size(), l.header + 4 + l.size);
        // The key repeats from the start of the payload, not of the frame: payload byte 5 is 'p' ^
        // key[1], that is 'p' ^ 2.
        for (std::size_t i = 0; i < l.size; ++i)
            ASSERT_EQ(static_cast<std::uint8_t>(masked[l.header + 4 + i]), static_cast<std::uint8_t>('p' ^ key[i % 4]));
    }
    // The three flags are masked, fin and rsv1. Without fin and with rsv1, opcode 9 gives 0x40 |
    // 0x09 = 0x49. The explicit length 2 keeps the zero byte in the expected string.
    EXPECT_EQ(ws::buildFrame(9, "", false, false, true, key), std::string("\x49\x00", 2));

    struct Utf {
        const char* name;
        std::string bytes;
        bool ok;
    };
    // Several refused rows would pass a decoder that just collects bits: ED A0 80 gives U+D800, F4
    // 90 80 80 gives 0x110000, one past the last code point, and C0 80 spells zero in two bytes.
    const Utf utf[] = {
        {"ascii", "abc", true},
        {"e acute", "\xc3\xa9", true},
        {"U+1F600", "\xf0\x9f\x98\x80", true},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
        {"overlong C0 80", "\xc0\x80", false},
        {"overlong E0 80 80", "\xe0\x80\x80", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above max", "\xf4\x90\x80\x80", false},
        {"cut", "\xe2\x82", false},
        {"stray continuation", "\x80", false},
        {"F8 lead", "\xf8\x88\x80\x80\x80", false},
    };
    for (const Utf& u : utf) {
        SCOPED_TRACE(u.name);
        EXPECT_EQ(ws::isValidUtf8(u.bytes.data(), u.bytes.size()), u.ok);
    }
    for (int code : {1000, 1003, 1007, 1014, 1016, 2999, 4999})
        EXPECT_TRUE(ws::isValidCloseCode(code)) << code;
    for (int code : {999, 1004, 1005, 1006, 1015, 5000, 0})
        EXPECT_FALSE(ws::isValidCloseCode(code)) << code;
}

TEST(RyWebSocketProtocolTest, UpgradeRequestAnswerAndCheck)
{
    // The request: refusals, dropped and skipped extra headers.
    ws::UpgradeRequest request;
    request.hostHeader = "h:81";
    request.key = "dGhlIHNhbXBsZSBub25jZQ==";
    request.protocols = {"chat", "v2"};
    // The name with a blank and the value with a line break are dropped and reported; the break
    // would otherwise start a new header line. The host entry is left out without a report, since
    // the request writes its own Host line.
    request.extraHeaders = {{"Bad Name", "x"}, {"X-Ok", "1"}, {"X-Split", "a\r\nb"}, {"host", "evil"}};
    std::string text;
    std::string error;
    std::vector<std::string> dropped;
    ASSERT_TRUE(ws::buildUpgradeRequest(request, &text, &error, &dropped));
    EXPECT_EQ(text, "GET / HTTP/1.1\r\nHost: h:81\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Protocol: chat, v2\r\nX-Ok: 1\r\n\r\n");
    EXPECT_EQ(dropped, (std::vector<std::string>{"Bad Name", "X-Split"}));
    // A bad extra header is merely dropped, but a bad origin or subprotocol name fails the whole
    // request.
    request.origin = "o\r\nX: y";
    EXPECT_FALSE(ws::buildUpgradeRequest(request, &text, &error, &dropped));
    EXPECT_EQ(error, "Invalid Origin");
    // The bad origin has to go first, or its error could be the one reported below.
    request.origin.clear();
    request.protocols = {"a b"};
    EXPECT_FALSE(ws::buildUpgradeRequest(request, &text, &error, &dropped));
    EXPECT_EQ(error, "Invalid subprotocol name: a b");

    // The server's answer to it, then the client's check of that answer.
    const std::string head = "GET /p HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Protocol: x, v2\r\n"
                             "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits; server_max_window_bits=10";
    ws::ServerUpgrade upgrade;
    ASSERT_TRUE(ws::answerUpgradeRequest(head, {"v2", "chat"}, true, &upgrade));
    EXPECT_EQ(upgrade.path, "/p");
    EXPECT_EQ(upgrade.protocol, "v2");
    // The valueless client_max_window_bits of the offer is not repeated, while the requested
    // server limit is. The server compresses with that window, so the 10 shows up as its own.
    EXPECT_EQ(upgrade.extensions, "permessage-deflate; server_max_window_bits=10");
    EXPECT_TRUE(upgrade.deflate.active);
    EXPECT_EQ(upgrade.deflate.ownMaxWindowBits, 10);
    EXPECT_FALSE(upgrade.deflate.ownNoContextTakeover);
    ws::UpgradeAnswer answer;
    // The check takes a head without its closing blank line, so the final CR LF CR LF is cut off.
    const std::string response = upgrade.response.substr(0, upgrade.response.size() - 4);
    ASSERT_TRUE(ws::checkUpgradeAnswer(response, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", {"chat", "v2"}, true, &answer));
    EXPECT_EQ(answer.protocol, "v2");
    EXPECT_TRUE(answer.deflate.active);
    // The same parameter seen from the client: the server's 10 is now the peer's window, and the
    // client's own stays at the default 15.
    EXPECT_EQ(answer.deflate.peerMaxWindowBits, 10);
    EXPECT_EQ(answer.deflate.ownMaxWindowBits, 15);

    struct Refusal {
        const char* name;
        std::vector<std::string> requested;
        bool offered;
        const char* error;
    };
    const Refusal refusals[] = {
        {"protocol not requested", {"chat"}, true, "Server returned unsupported subprotocol: v2"},
        {"deflate not offered", {}, false, "Server negotiated permessage-deflate but it wasn't requested"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        ws::UpgradeAnswer refused;
        EXPECT_FALSE(ws::checkUpgradeAnswer(response, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", r.requested, r.offered, &refused));
        EXPECT_EQ(refused.error, r.error);
    }
    ws::UpgradeAnswer wrongKey;
    EXPECT_FALSE(ws::checkUpgradeAnswer(response, "other", {}, true, &wrongKey));
    EXPECT_EQ(wrongKey.error, "Accept mismatch expected=other got=s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    // Requests the server does not answer; the headers are kept for the owner.
    ws::ServerUpgrade refused;
    EXPECT_FALSE(ws::answerUpgradeRequest("GET /p HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                                          "Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: k",
                                          {}, true, &refused));
    EXPECT_EQ(refused.headers.at("sec-websocket-version"), "12");
    EXPECT_FALSE(ws::answerUpgradeRequest("POST /p HTTP/1.1", {}, true, &refused));
    std::string badBits = head;
    // The head contains "=10" once, in the window parameter. A window of 16 is one past the
    // largest, 15, and the request is refused instead of being answered without compression.
    badBits.replace(badBits.find("=10"), 3, "=16");
    EXPECT_FALSE(ws::answerUpgradeRequest(badBits, {}, true, &refused));
}

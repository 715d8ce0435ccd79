/*
 * Runs RyHttpClient against a scripted peer process and compares request bytes, outcomes, response
 * state and log lines with exact expectations. Most tests put the wanted response, as hex, into
 * the URL; the peer replays it and prints each connection and request on its output, where
 * nextRequest() reads them back. A Watch collects the client's signals while the loop runs, and
 * runOne() copies the client's state into a RunResult before the client goes away. The peer's
 * lines are a queue shared by a whole test, so they must be read in the order the requests were
 * made, or later checks see the wrong one.
 */
#include "core/io/http/RyHttpClient.h"

#include "core/platform/fake/sock/FakeResolver.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyLogger.h"
#include "core/runtime/RyTimer.h"
#include "core/types/CapturedLogLines.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/net/SocketTestLoop.h"
#include "support/netns/NetnsTestGuard.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using ry::test::loopUntil;
using ry::test::PeerProcess;
using ry::test::runInLoop;

namespace {

// The code expected when the server's certificate carries the wrong name.
constexpr int kTlsFailure = -2146893048;
// The category whose lines the tests capture. The same text stands in brackets inside the expected
// log lines, so the two change together.
constexpr const char* kCategory = "ry.core.io.ryhttpclient";

std::string httpPeerScript()
{
    return RY_TEST_PEERS_DIR "/http_peer.py";
}

// A null tls gives a plain HTTP peer. The extra arguments go last, after the mode and the
// certificate.
std::vector<std::string> peerArguments(const std::string& mode, const ry::test::CertPair* tls,
                                       std::vector<std::string> more = {})
{
    std::vector<std::string> args{"--mode", mode};
    if (tls != nullptr) {
        args.insert(args.end(), {"--cert", tls->cert, "--key", tls->key});
    }
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Two lower-case digits per byte, so a carriage return becomes "0d". The loop variable is unsigned
// because a negative char would index outside digits.
std::string hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses hex() pair by pair: "0d0a" gives CR and LF. A lone last digit is dropped, and a pair
// that does not start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// What one client emitted.
struct Outcome {
    // One entry for each finished signal, an empty body included, so signals() also counts
    // responses without content.
    std::vector<std::string> bodies;
    std::vector<int> errors;
    int signals() const { return static_cast<int>(bodies.size() + errors.size()); }
};

struct Watch {
    Outcome outcome;
    RyObject context;  // last: goes first, taking the connections with it

    // Build it before the request: a refused URL emits its error inside request() itself. The
    // handlers capture this, so a Watch must not be copied or moved.
    explicit Watch(RyHttpClient* client)
    {
        RyObject::connectWithContext(client, &RyHttpClient::finished, &context, [this](RyByteArray body) {
            outcome.bodies.emplace_back(body.data(), body.size());
        });
        RyObject::connectWithContext(client, &RyHttpClient::errorOccurred, &context,
                                     [this](int code) { outcome.errors.push_back(code); });
    }
    // Returns on the first signal of either kind. A test that expects a second one has to wait on
    // its own condition.
    bool waitDone(int limitMs = 20000)
    {
        return loopUntil([&] { return outcome.signals() > 0; }, "finished or errorOccurred", limitMs);
    }
};

// The next "REQUEST <hex>" of a raw peer, after its "CONN <n>" line.
struct Seen {
    int connection = 0;
    std::string request;
};

// Takes two lines from the peer, so each call uses up exactly one connection. A line of the wrong
// kind is recorded as a test failure, and what was read so far is returned; the caller goes on.
Seen nextRequest(PeerProcess& peer)
{
    Seen seen;
    const std::string conn = peer.readLine();
    // rfind with position 0 looks only at the start of the line, which makes it a prefix test.
    if (conn.rfind("CONN ", 0) != 0) {
        ADD_FAILURE() << "expected a connection, got \"" << conn << "\"";
        return seen;
    }
    seen.connection = std::stoi(conn.substr(5));
    const std::string request = peer.readLine();
    if (request.rfind("REQUEST", 0) != 0) {
        ADD_FAILURE() << "expected a request, got \"" << request << "\"";
        return seen;
    }
    // The word and its space take 8 characters. A shorter or equal line means the peer received
    // nothing, and the request stays empty.
    seen.request = unhex(request.size() > 8 ? request.substr(8) : std::string());
    return seen;
}

std::string origin(bool tls, std::uint16_t port)
{
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

// Hex lets CR, LF and other bytes the client refuses in a URL travel in the path. The options
// follow as a query, for example "end=hold&seg=1".
std::string sendUrl(bool tls, std::uint16_t port, const std::string& response, const std::string& options = "")
{
    return origin(tls, port) + "/send/" + hex(response) + (options.empty() ? "" : "?" + options);
}

// ---- request bytes ----------------------------------------------------------

struct HeaderSet {
    const char* name;
    const char* value;
};

struct RequestCase {
    const char* name;
    // A plain int, so the table can also pass a code that names no method.
    int method;
    std::string pathAndQuery;  // appended to the origin; may be empty
    std::string body;
    const char* contentType;
    std::vector<HeaderSet> headers;
    // With "{host}" for "127.0.0.1:<port>".
    std::string expected;
    // Only null or not null counts: with text here checkRequestBytes() writes the scheme in
    // capitals, whatever the text says.
    const char* scheme = nullptr;  // written scheme, default "http"/"https"
};

// Each search starts from the beginning again, so the host must not contain the mark itself or the
// loop would not end.
std::string withHost(std::string text, const std::string& host)
{
    const std::string mark = "{host}";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), host);
    return text;
}

// The headers the client adds when the caller sets none of them, in the order it sends them. A row
// that overrides one spells out the remaining lines itself.
const std::string kDefaults = "Connection: close\r\nAccept: */*\r\nUser-Agent: RyHttpClient/1.0\r\n";

std::vector<RequestCase> requestCases()
{
    // The rows fix one order: Host, the caller's headers sorted by byte value, the defaults not
    // overridden, then type and length. Byte order puts "A-h" before "a-h" before "b-h", and the
    // first two count as different headers. Defaults are suppressed without regard to case. Type
    // and length appear when there is a body, or for POST, PUT and PATCH even without one; an
    // empty type then becomes application/octet-stream.
    return {
        {"capital scheme, path /api", RyHttpClient::Get, "/api", "", "", {},
         "GET /api HTTP/1.1\r\nHost: {host}\r\n" + kDefaults + "\r\n", "CAPS"},
        {"no path gives /", RyHttpClient::Get, "", "", "", {}, "GET / HTTP/1.1\r\nHost: {host}\r\n" + kDefaults + "\r\n"},
        {"query kept", RyHttpClient::Get, "/q?a=1&b=%20", "", "", {},
         "GET /q?a=1&b=%20 HTTP/1.1\r\nHost: {host}\r\n" + kDefaults + "\r\n"},
        {"accept in lower case suppresses the default", RyHttpClient::Get, "/a", "", "", {{"accept", "application/json"}},
         "GET /a HTTP/1.1\r\nHost: {host}\r\naccept: application/json\r\nConnection: close\r\n"
         "User-Agent: RyHttpClient/1.0\r\n\r\n"},
        {"Content-Length given suppresses the computed one", RyHttpClient::Post, "/p", "abc", "text/plain",
         {{"Content-Length", "3"}},
         "POST /p HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\n" + kDefaults + "Content-Type: text/plain\r\n\r\nabc"},
        {"DELETE without body: no type, no length", RyHttpClient::Delete, "/d", "", "", {},
         "DELETE /d HTTP/1.1\r\nHost: {host}\r\n" + kDefaults + "\r\n"},
        {"GET with a body sends both", RyHttpClient::Get, "/g", "xy", "text/plain", {},
         "GET /g HTTP/1.1\r\nHost: {host}\r\n" + kDefaults + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nxy"},
        {"POST with an empty type", RyHttpClient::Post, "/p", "", "", {},
         "POST /p HTTP/1.1\r\nHost: {host}\r\n" + kDefaults +
             "Content-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n"},
        {"headers in byte order", RyHttpClient::Put, "/h", "1", "a/b", {{"b-h", "2"}, {"a-h", "3"}, {"A-h", "1"}},
         "PUT /h HTTP/1.1\r\nHost: {host}\r\nA-h: 1\r\na-h: 3\r\nb-h: 2\r\n" + kDefaults +
             "Content-Type: a/b\r\nContent-Length: 1\r\n\r\n1"},
        {"host, connection and user-agent given", RyHttpClient::Patch, "/x", "z", "", 
         {{"Host", "example.test"}, {"connection", "keep-alive"}, {"User-Agent", "t/1"}},
         "PATCH /x HTTP/1.1\r\nHost: example.test\r\nUser-Agent: t/1\r\nconnection: keep-alive\r\nAccept: */*\r\n"
         "Content-Type: application/octet-stream\r\nContent-Length: 1\r\n\r\nz"},
        {"OPTIONS", RyHttpClient::Options, "/o", "", "", {}, "OPTIONS /o HTTP/1.1\r\nHost: {host}\r\n" + kDefaults + "\r\n"},
        {"unknown method code sends GET", 42, "/u", "", "", {}, "GET /u HTTP/1.1\r\nHost: {host}\r\n" + kDefaults + "\r\n"},
    };
}

// Sends every row to one peer, with a new client per row, and compares the raw request with the
// row's text. The headers and order expected are the same with and without TLS.
void checkRequestBytes(bool tls)
{
    // Stays null without TLS; the uses below are guarded by the same flag.
    const ry::test::TlsCertificates* certs = tls ? &ry::test::TlsCertificates::get() : nullptr;
    ry::test::ScopedTlsEnvironment env;
    PeerProcess peer(httpPeerScript(), peerArguments("raw", tls ? &certs->localhostA : nullptr));
    ASSERT_NE(peer.port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    int connection = 0;
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.name);
        // A failing ASSERT inside this lambda leaves only the lambda. The lines after it still run
        // and read from the peer.
        runInLoop([&] {
            RyHttpClient client;
            Watch watch(&client);
            if (tls)
                client.setCaFile(RyString(certs->caA));
            for (const HeaderSet& h : c.headers)
                client.setHeader(h.name, h.value);
            std::string url = origin(tls, peer.port()) + c.pathAndQuery;
            // Replaces just the scheme, 5 characters for "https" and 4 for "http", and leaves the
            // rest of the URL as it was.
            if (c.scheme != nullptr)
                url.replace(0, tls ? 5 : 4, tls ? "HTTPS" : "HTTP");
            // The body goes in with its length, so its size does not depend on a terminating zero.
            ASSERT_TRUE(client.request(c.method, RyString(url), RyByteArray(c.body.data(), c.body.size()),
                                       RyString(c.contentType)));
            ASSERT_TRUE(watch.waitDone());
            EXPECT_EQ(watch.outcome.errors, std::vector<int>{});
            EXPECT_EQ(client.statusCode(), 200);
        });
        const Seen seen = nextRequest(peer);
        // The peer numbers its connections. Equality with a counter raised once per row shows that
        // each request opened one connection, with no reuse and no retry.
        EXPECT_EQ(seen.connection, ++connection);
        EXPECT_EQ(seen.request, withHost(c.expected, host));
    }
}

// ---- scripted responses -------------------------------------------------------

struct ResponseCase {
    const char* name;
    std::string response;
    const char* end;  // "close", "hold", "abrupt"
    int method = RyHttpClient::Get;
    // Rows whose status line holds no valid number expect 0 here, and still finish normally.
    int status = 200;
    std::string body;
    int error = 0;  // expected code instead of "finished"
};

// A copy of what the client held, because the client itself is destroyed when the lambda in
// runOne() returns.
struct RunResult {
    Outcome outcome;
    int status = 0;
    RyString reason;
    RyHttpClient::HeaderMap headers;
    RyString rawHeaders;
    std::uint64_t peak = 0;
};

// Makes one request with a new client and returns everything it left behind. A maxBody of 0 does
// not lift the limit: rows that pass 0 and announce 10^12 bytes still expect BodyTooLarge.
RunResult runOne(const std::string& url, int method = RyHttpClient::Get, const std::string& caFile = "",
                 std::int64_t maxBody = 0, int limitMs = 20000)
{
    RunResult result;
    runInLoop(
        [&] {
            RyHttpClient client;
            Watch watch(&client);
            if (!caFile.empty())
                client.setCaFile(RyString(caFile));
            client.setMaxBodySize(maxBody);
            (void)client.request(method, RyString(url));
            // On a timeout this leaves the lambda with result still at its defaults. The caller
            // then sees no signals and no status.
            ASSERT_TRUE(watch.waitDone(limitMs));
            // Nothing further arrives once the outcome is in.
            ry::test::spinLoop(20);
            result.outcome = watch.outcome;
            result.status = client.statusCode();
            result.reason = client.reasonPhrase();
            result.headers = client.responseHeaders();
            result.rawHeaders = client.rawHeaders();
            result.peak = client.receiveBufferPeak();
            // The client must already count as idle after its outcome, without an abort() by the
            // caller.
            EXPECT_FALSE(client.isRunning());
        },
        std::chrono::milliseconds(limitMs + 10000));
    return result;
}

// Checks a result against its row. A row with an error code is done after that code, as its status
// and body are not compared.
void expectOutcome(const RunResult& r, const ResponseCase& c)
{
    ASSERT_EQ(r.outcome.signals(), 1) << "one outcome per request";
    if (c.error != 0) {
        EXPECT_EQ(r.outcome.errors, std::vector<int>{c.error});
        return;
    }
    // With exactly one signal and no errors there must be one body, which makes front() below
    // valid.
    ASSERT_EQ(r.outcome.errors, std::vector<int>{});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.outcome.bodies.front(), c.body);
}

// Ends with the blank line that closes the head, so a row appends its chunks directly.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

}  // namespace

TEST(RyHttpClientTest, RequestBytesPlain)
{
    checkRequestBytes(false);
}

// Same rows as the plain test; only the scheme's length and the certificate differ.
TEST(RyHttpClientTest, RequestBytesTls)
{
    checkRequestBytes(true);
}

// The Host header has to keep the capitals of the URL, though the connection goes to the address
// the resolver returned. The fake resolver must be in place before the request, because the name
// exists nowhere else.
TEST(RyHttpClientTest, HostAsWrittenThroughTheResolver)
{
    PeerProcess peer(httpPeerScript(), peerArguments("raw", nullptr));
    ASSERT_NE(peer.port(), 0);
    ry::plat::sock::ScopedFakeResolver fake;
    fake.script("Api.Example.Test", {"127.0.0.1"});
    const RunResult r = runOne("http://Api.Example.Test:" + std::to_string(peer.port()) + "/v1");
    EXPECT_EQ(r.outcome.errors, std::vector<int>{});
    const Seen seen = nextRequest(peer);
    EXPECT_EQ(seen.request, "GET /v1 HTTP/1.1\r\nHost: Api.Example.Test:" + std::to_string(peer.port()) + "\r\n" +
                                kDefaults + "\r\n");
}

// Follows one body through both ways of letting go of it: a request that completes, and one
// aborted before the loop had a chance to write it.
TEST(RyHttpClientTest, TheRequestBodyIsNotKeptOnceWrittenOrAborted)
{
    ry::test::ScopedTlsEnvironment env;
    PeerProcess peer(httpPeerScript(), peerArguments("raw", nullptr));
    ASSERT_NE(peer.port(), 0);
    const std::string secret = R"({"password": "hunter2"})";
    runInLoop([&] {
        RyHttpClient client;
        Watch watch(&client);
        ASSERT_TRUE(client.post(RyString(sendUrl(false, peer.port(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")),
                                RyByteArray(secret.data(), secret.size()), "application/json"));
        // Nothing has been written yet, as the loop has not turned since post().
        EXPECT_TRUE(client.holdsRequestBody());
        ASSERT_TRUE(watch.waitDone());
        EXPECT_EQ(client.statusCode(), 200);
        EXPECT_FALSE(client.holdsRequestBody());

        ASSERT_TRUE(client.post(RyString(origin(false, peer.port()) + "/x"), RyByteArray(secret.data(), secret.size()),
                                "application/json"));
        // Comes straight after post(), so the body is dropped by abort() and not by having been
        // sent.
        client.abort();
        EXPECT_FALSE(client.holdsRequestBody());
    });
    // Shows that the first request really carried the body. Without this the checks above would
    // also pass for a client that never sent it.
    EXPECT_NE(nextRequest(peer).request.find("hunter2"), std::string::npos);
}

// A name with a space or colon, or a value with CR, LF or NUL, is refused with one warning each. A
// blank name is dropped without a line, and setting a name again replaces its value.
TEST(RyHttpClientTest, SetHeaderRefusesInjection)
{
    CapturedLogLines log(kCategory);
    RyHttpClient client;
    client.setHeader("X-Good", " spaced value ");
    client.setHeader("   ", "ignored silently");
    client.setHeader("X Bad", "v1");
    client.setHeader("X-Split", "a\r\nInjected: yes");
    client.setHeader("X-Lf", "a\nb");
    // The explicit length of 3 keeps the NUL and the "b"; built from the bare literal the string
    // would end after "a" and be valid.
    client.setHeader("X-Nul", RyString(std::string("a\0b", 3)));
    client.setHeader("X-Colon:", "v");
    client.setHeader("X-Good", "replaced");
    // Both accepted calls used the same name, so one entry is left and it holds the later value.
    ASSERT_EQ(client.requestHeaders().size(), 1u);
    EXPECT_EQ(client.requestHeaders().begin()->first, "X-Good");
    EXPECT_EQ(client.requestHeaders().begin()->second, "replaced");
    const auto lines = log.lines();
    // An ASSERT, since the loop below indexes names by the number of lines.
    ASSERT_EQ(lines.size(), 5u);
    const char* names[] = {"X Bad", "X-Split", "X-Lf", "X-Nul", "X-Colon:"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_NE(lines[i].find(std::string("[WARNING]")), std::string::npos);
        EXPECT_NE(lines[i].find(std::string("[RyHttpClient] Ignoring invalid header: ") + names[i]), std::string::npos);
        // The warning may quote the header's name but not its value, which can hold text made to
        // look like another line.
        EXPECT_EQ(lines[i].find("Injected"), std::string::npos) << "a value reached the log";
    }
}

TEST(RyHttpClientTest, ResponseTable)
{
    // Rows with "hold" keep the connection open, so the client has to find the end by the length
    // or the last chunk; a client waiting for the close would time out. Rows with "close" let the
    // close end the body or follow it. In the row with two chunks "A" is hex for 10 and "3 " is 3
    // despite the space, so 13 bytes arrive. Signs and a 0x prefix are refused in chunk sizes and
    // make a status 0.
    const std::vector<ResponseCase> cases = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hold", RyHttpClient::Get, 200, "hello"},
        {"bytes past the length stay unread", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", "close",
         RyHttpClient::Get, 200, "ok"},
        {"HEAD with CL 100", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "hold", RyHttpClient::Head, 200, ""},
        {"CL 0", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "hold", RyHttpClient::Get, 204, ""},
        {"chunked hello", kChunkedHead + "5\r\nhello\r\n0\r\n\r\n", "hold", RyHttpClient::Get, 200, "hello"},
        {"chunk extension", kChunkedHead + "5;name=value\r\nhello\r\n0\r\n\r\n", "hold", RyHttpClient::Get, 200,
         "hello"},
        {"two chunks, upper-case hex", kChunkedHead + "A\r\n0123456789\r\n3 \r\nabc\r\n0\r\n\r\n", "hold",
         RyHttpClient::Get, 200, "0123456789abc"},
        {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                       "5\r\nhello\r\n0\r\n\r\n",
         "hold", RyHttpClient::Get, 200, "hello"},
        {"size zz", kChunkedHead + "zz\r\nhello\r\n0\r\n\r\n", "hold", RyHttpClient::Get, 0, "",
         RyHttpClient::InvalidChunkSize},
        {"size 0x5", kChunkedHead + "0x5\r\nhello\r\n0\r\n\r\n", "hold", RyHttpClient::Get, 0, "",
         RyHttpClient::InvalidChunkSize},
        {"size -5", kChunkedHead + "-5\r\nhello\r\n0\r\n\r\n", "hold", RyHttpClient::Get, 0, "",
         RyHttpClient::InvalidChunkSize},
        {"missing CRLF after a chunk", kChunkedHead + "5\r\nhelloXY0\r\n\r\n", "hold", RyHttpClient::Get, 0, "",
         RyHttpClient::MissingChunkCrlf},
        {"close-delimited", "HTTP/1.1 200 OK\r\n\r\nuntil the end", "close", RyHttpClient::Get, 200, "until the end"},
        {"302 with a body", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved", "hold",
         RyHttpClient::Get, 302, "moved"},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", "hold", RyHttpClient::Get, 404, "nope"},
        {"100 Continue, then 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         "hold", RyHttpClient::Get, 200, "hi"},
        {"103 with a header, then 201", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\n"
                                        "Content-Length: 1\r\n\r\nc",
         "hold", RyHttpClient::Get, 201, "c"},
        {"garbage status line", "garbage\r\n\r\nbody", "close", RyHttpClient::Get, 0, "body"},
        {"status +200 is no number", "HTTP/1.1 +200 OK\r\nContent-Length: 0\r\n\r\n", "hold", RyHttpClient::Get, 0, ""},
        {"status 0x1F is no number", "HTTP/1.1 0x1F OK\r\nContent-Length: 0\r\n\r\n", "hold", RyHttpClient::Get, 0, ""},
    };
    // Twenty rows run twice take 40 connections, within the 200 passed here.
    PeerProcess peer(httpPeerScript(), peerArguments("raw", nullptr, {"--connections", "200"}));
    ASSERT_NE(peer.port(), 0);
    int connection = 0;
    for (const ResponseCase& c : cases) {
        // The second pass delivers the same bytes one at a time, so each token, CRLF and chunk
        // border is split somewhere. The outcome may not depend on how the bytes were cut.
        for (const bool segmented : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (segmented ? ", one byte per segment" : ", whole"));
            const std::string options = std::string("end=") + c.end + (segmented ? "&seg=1" : "");
            const RunResult r = runOne(sendUrl(false, peer.port(), c.response, options), c.method);
            expectOutcome(r, c);
            // For the 302 row this also shows that the Location was not followed.
            EXPECT_EQ(nextRequest(peer).connection, ++connection) << "another request was made";
        }
    }
}

TEST(RyHttpClientTest, ResponseRecord)
{
    PeerProcess peer(httpPeerScript(), peerArguments("raw", nullptr));
    ASSERT_NE(peer.port(), 0);
    // The reason keeps its inner double space and loses the trailing one. Header names are stored
    // in lower case with trimmed values, and the second "x-a" replaces the first. The line without
    // a colon is missing from the map but kept in the raw text, which runs up to and including the
    // blank line.
    const std::string head = "HTTP/1.1 200 Fine  Thanks \r\nX-A:  one \r\nx-a: two\r\nNo colon here\r\n"
                             "Content-Length: 3\r\n\r\n";
    const RunResult r = runOne(sendUrl(false, peer.port(), head + "abc", "end=hold"));
    ASSERT_EQ(r.outcome.bodies, std::vector<std::string>{"abc"});
    EXPECT_EQ(r.reason, "Fine  Thanks");
    EXPECT_EQ(r.rawHeaders, head);
    const RyHttpClient::HeaderMap expected{{"content-length", "3"}, {"x-a", "two"}};
    EXPECT_EQ(r.headers, expected);
}

// Each response here is broken, oversized or misleading. The client must end it with one outcome,
// at most one log line and bounded memory, on a single connection.
TEST(RyHttpClientTest, HostileTable)
{
    PeerProcess peer(httpPeerScript(), peerArguments("raw", nullptr));
    ASSERT_NE(peer.port(), 0);
    struct Case {
        const char* name;
        std::string path;  // after the origin
        int error;
        std::string body;
        const char* logLine;  // expected once, or null for none
        // Passed to setMaxBodySize(); rows that leave it out use 0 and so the client's own limit.
        std::int64_t maxBody = 0;
    };
    const std::string o;
    // Gives only the path and query. The origin is put in front when the case runs.
    auto send = [&](const std::string& response, const char* end) {
        return "/send/" + hex(response) + "?end=" + end;
    };
    // Size 400 is hex for 1024, one above the limit of 1023, so it is refused from its size line
    // before any data. With a limit of 12 the first chunk of 8 fits, but 8 + 8 = 16 does not, and
    // the second size line fails. These count as a bad chunk size, not as a body too large. A
    // length of 010 is decimal ten, not octal eight. The lengths -5 and 0x10 are treated as
    // absent, so the body runs to the close.
    const Case cases[] = {
        {"chunk size 7fffffffffffffff", send(kChunkedHead + "7fffffffffffffff\r\nabc", "hold"),
         RyHttpClient::InvalidChunkSize, "", "[ERROR] [ry.core.io.ryhttpclient] [RyHttpClient] invalid chunk size: 7fffffffffffffff"},
        {"chunk larger than the limit allows", send(kChunkedHead + "400\r\n", "hold"), RyHttpClient::InvalidChunkSize,
         "", "[RyHttpClient] invalid chunk size: 400", 1023},
        {"8 KiB size line without CRLF", send(kChunkedHead + std::string(8192, '1'), "hold"),
         RyHttpClient::InvalidChunkSize, "", "[RyHttpClient] invalid chunk size: 1111"},
        {"1 MiB of head without its end", "/gen/head-endless", RyHttpClient::HeadTooLarge, "",
         "[ERROR] [ry.core.io.ryhttpclient] [RyHttpClient] response head too large"},
        {"endless body", "/gen/body-endless", RyHttpClient::BodyTooLarge, "",
         "[ERROR] [ry.core.io.ryhttpclient] [RyHttpClient] response body too large", 1 << 20},
        {"CL 10^12", send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", "hold"),
         RyHttpClient::BodyTooLarge, "", "[RyHttpClient] response body too large"},
        {"CL of 30 digits", send("HTTP/1.1 200 OK\r\nContent-Length: 100000000000000000000000000000\r\n\r\n", "hold"),
         RyHttpClient::BodyTooLarge, "", "[RyHttpClient] response body too large"},
        {"chunks over the limit", send(kChunkedHead + "8\r\n12345678\r\n8\r\n12345678\r\n", "hold"),
         RyHttpClient::InvalidChunkSize, "", "[RyHttpClient] invalid chunk size: 8", 12},
        {"CL 010 reads ten bytes", send("HTTP/1.1 200 OK\r\nContent-Length: 010\r\n\r\n0123456789", "hold"), 0,
         "0123456789", nullptr},
        {"CL -5 is unknown", send("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", "close"), 0, "abc", nullptr},
        {"CL 0x10 is unknown", send("HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\nabc", "close"), 0, "abc", nullptr},
        {"close before the head ends", send("HTTP/1.1 200 OK\r\nContent-Le", "close"), RyHttpClient::IncompleteResponse,
         "", "[WARNING] [ry.core.io.ryhttpclient] [RyHttpClient] connection closed before the response was complete"},
        {"close with nothing sent", send("", "close"), RyHttpClient::IncompleteResponse, "",
         "[RyHttpClient] connection closed before the response was complete"},
        {"CL 100, 10 bytes sent", send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", "close"),
         RyHttpClient::IncompleteResponse, "", "[RyHttpClient] connection closed before the response was complete"},
        {"close inside a chunk", send(kChunkedHead + "10\r\nabc", "close"), RyHttpClient::IncompleteResponse, "",
         "[RyHttpClient] connection closed before the response was complete"},
        {"close before the last chunk", send(kChunkedHead + "3\r\nabc\r\n", "close"), RyHttpClient::IncompleteResponse,
         "", "[RyHttpClient] connection closed before the response was complete"},
        {"redirect loop", "/redirect", 0, "moved", nullptr},
    };
    int connection = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so the counts below cover this request only.
        CapturedLogLines log(kCategory);
        const RunResult r = runOne(origin(false, peer.port()) + c.path, RyHttpClient::Get, "", c.maxBody, 60000);
        ASSERT_EQ(r.outcome.signals(), 1);
        if (c.error != 0) {
            EXPECT_EQ(r.outcome.errors, std::vector<int>{c.error});
        } else {
            EXPECT_EQ(r.outcome.bodies, std::vector<std::string>{c.body});
        }
        if (c.logLine != nullptr) {
            // The client must log the failure exactly once. The count is tested before front() is
            // called for the message, as there may be no line.
            EXPECT_TRUE(log.onlyLineContains(c.logLine)) << "log: " << (log.count() ? log.lines().front() : "none");
        } else {
            // A response accepted as valid leaves nothing in the log, the redirect included.
            EXPECT_EQ(log.count(), 0u);
        }
        // Bounded memory: the head never above 64 KiB plus one read.
        EXPECT_LE(r.peak, RyHttpClient::kMaxHeadSize + 16 * 1024);
        EXPECT_EQ(nextRequest(peer).connection, ++connection) << "another request was made";
    }
    // The redirect was the last case: its status is 302, and nothing followed it.
    EXPECT_EQ(peer.readLine(300), "");
}

TEST(RyHttpClientTest, UrlTable)
{
    PeerProcess peer(httpPeerScript(), peerArguments("raw", nullptr));
    ASSERT_NE(peer.port(), 0);
    const std::string port = std::to_string(peer.port());
    // Each of these must be refused before a connection is tried: another scheme, a missing host,
    // a port that is empty, not plain digits or outside 1 to 65535, a bracketed host, and blanks
    // or control bytes in host or path. Rows with the peer's real port would reach it if they got
    // through.
    const std::string urls[] = {
        "ftp://127.0.0.1:" + port + "/",
        "http://",
        "http:///path",
        "https://:443/",
        "http://127.0.0.1:0/",
        "http://127.0.0.1:65536/",
        "http://127.0.0.1:/",
        "http://127.0.0.1:+80/",
        "http://127.0.0.1:0x50/",
        "http://127.0.0.1: 80/",
        "x",
        "",
        "http//127.0.0.1/",
        "http://[::1]:80/",
        "http://127.0.0.1 :" + port + "/",
        "http://127.0.0.1\r\nX: y/",
        "http://127.0.0.1:" + port + "/a b",
        "http://127.0.0.1:" + port + "/a\r\nInjected: yes",
        "http://127.0.0.1:" + port + "/a\x7f",
        "http://127.0.0.1:" + port + "/a\tb",
    };
    runInLoop([&] {
        for (const std::string& url : urls) {
            SCOPED_TRACE(url);
            RyHttpClient client;
            Watch watch(&client);
            EXPECT_FALSE(client.request(RyHttpClient::Get, RyString(url)));
            // Read right after request() with no turn of the loop between, so the error has to be
            // emitted inside the call.
            EXPECT_EQ(watch.outcome.errors, std::vector<int>{RyHttpClient::UrlRefused});
            EXPECT_FALSE(client.isRunning());
        }
        // Gives a connection opened by mistake time to reach the peer, where it would take number
        // 1.
        ry::test::spinLoop(50);
    });
    // The first connection the server sees is the valid request below.
    const RunResult ok = runOne("hTtP://127.0.0.1:" + port);
    EXPECT_EQ(ok.outcome.bodies, std::vector<std::string>{"ok"});
    EXPECT_EQ(nextRequest(peer).connection, 1);
}

TEST(RyHttpClientTest, RefusedUrlLeavesTheRunningRequestAlone)
{
    PeerProcess peer(httpPeerScript(), peerArguments("raw", nullptr));
    ASSERT_NE(peer.port(), 0);
    runInLoop([&] {
        RyHttpClient client;
        Watch watch(&client);
        // Still under way when the next call is made, because the loop has not turned since.
        ASSERT_TRUE(client.get(RyString(sendUrl(false, peer.port(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1",
                                                 "pause=200&split=10"))));
        EXPECT_FALSE(client.get("ftp://x/"));
        // waitDone() would return at once here, as the refused URL has already counted as a
        // signal. The wait is therefore for the body.
        ASSERT_TRUE(loopUntil([&] { return watch.outcome.bodies.size() == 1; }, "the first response"));
        EXPECT_EQ(watch.outcome.errors, std::vector<int>{RyHttpClient::UrlRefused});
    });
}

TEST(RyHttpClientTest, ConnectionFailures)
{
    runInLoop([&] {
        {
            SCOPED_TRACE("a name that does not resolve is reported once, as 11001");
            ry::plat::sock::ScopedFakeResolver fake;
            RyHttpClient client;
            Watch watch(&client);
            // The lookup fails within get(), which returns false. The turns of the loop that
            // follow would bring out a second report.
            EXPECT_FALSE(client.get("http://nowhere.test/"));
            ry::test::spinLoop(20);
            EXPECT_EQ(watch.outcome.errors, std::vector<int>{11001});
            EXPECT_FALSE(client.isRunning());
        }
        {
            SCOPED_TRACE("a refused connection passes 10061 through");
            // The listener is opened only to learn a port number and is closed at the end of its
            // block, which leaves a port where nothing listens.
            std::uint16_t closed = 0;
            {
                ry::test::RawListener probe;
                closed = probe.port();
            }
            RyHttpClient client;
            Watch watch(&client);
            // True, unlike the failed lookup above: the attempt has started, and the refusal
            // arrives later through the loop.
            EXPECT_TRUE(client.get(RyString("http://127.0.0.1:" + std::to_string(closed) + "/")));
            ASSERT_TRUE(watch.waitDone());
            EXPECT_EQ(watch.outcome.errors, std::vector<int>{10061});
        }
    });
    SCOPED_TRACE("no application on the thread: -2");
    std::vector<int> errors;
    bool answer = true;
    // The client is created, used and destroyed on a thread without an event loop, so the error
    // has to come out during get(). The join comes before the checks, which lets errors and answer
    // be read without a lock.
    std::thread plain([&] {
        RyHttpClient client;
        RyObject::connectLambda(&client, &RyHttpClient::errorOccurred, [&](int code) { errors.push_back(code); });
        answer = client.get("http://127.0.0.1:9/");
    });
    plain.join();
    EXPECT_FALSE(answer);
    EXPECT_EQ(errors, std::vector<int>{RyHttpClient::ConnectRefused});
}

TEST(RyHttpClientTest, RealServerMethods)
{
    PeerProcess peer(httpPeerScript(), peerArguments("echo", nullptr));
    ASSERT_NE(peer.port(), 0);
    struct Case {
        int method;
        const char* text;
        std::string body;
        // Each row passes application/json, but the header is expected only where a body is sent
        // or the method is POST, PUT or PATCH. PATCH with an empty body covers the second reason
        // alone.
        bool withType;
    };
    const Case cases[] = {
        {RyHttpClient::Get, "GET", "", false},       {RyHttpClient::Post, "POST", "{\"a\":1}", true},
        {RyHttpClient::Put, "PUT", "put body", true}, {RyHttpClient::Patch, "PATCH", "", true},
        {RyHttpClient::Delete, "DELETE", "", false},  {RyHttpClient::Options, "OPTIONS", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        runInLoop([&] {
            RyHttpClient client;
            Watch watch(&client);
            ASSERT_TRUE(client.request(c.method, RyString(origin(false, peer.port()) + "/echo?x=1"),
                                       RyByteArray(c.body.data(), c.body.size()), "application/json"));
            ASSERT_TRUE(watch.waitDone());
            ASSERT_EQ(watch.outcome.errors, std::vector<int>{});
            EXPECT_EQ(client.statusCode(), 200);
            EXPECT_EQ(client.reasonPhrase(), "OK");
            EXPECT_EQ(client.responseHeaders().at("x-echo"), "yes");
            const std::string& text = watch.outcome.bodies.front();
            EXPECT_NE(text.find(std::string("METHOD ") + c.text + "\n"), std::string::npos) << text;
            EXPECT_NE(text.find("PATH /echo?x=1\n"), std::string::npos) << text;
            EXPECT_NE(text.find("H Connection: close\n"), std::string::npos) << text;
            // Compares two truth values, so a header sent where none belongs fails just like a
            // missing one.
            EXPECT_EQ(text.find("H Content-Type: application/json\n") != std::string::npos, c.withType) << text;
            // The echo gives the body in hex, so an empty one reads "BODY " followed directly by
            // the line end.
            EXPECT_NE(text.find("BODY " + hex(c.body) + "\n"), std::string::npos) << text;
        });
        // In echo mode the peer prints one line with method and path as text, so nextRequest(),
        // which expects two lines and hex, does not fit here. Reading it keeps the output in step
        // with the rows.
        EXPECT_EQ(peer.readLine(), std::string("REQUEST ") + c.text + " /echo?x=1");
    }
    // A 404 is a finished response with a status, not an error signal.
    const RunResult missing = runOne(origin(false, peer.port()) + "/status/404");
    EXPECT_EQ(missing.outcome.errors, std::vector<int>{});
    EXPECT_EQ(missing.status, 404);
    const RunResult head = runOne(origin(false, peer.port()) + "/h", RyHttpClient::Head);
    // HEAD still finishes once, with an empty body, so the list holds one empty string.
    EXPECT_EQ(head.outcome.bodies, std::vector<std::string>{""});
    EXPECT_EQ(head.status, 200);
}

// Plays through a whole call as a caller would make it: a client and a timer under one parent
// object, and one completion for success, failure and timeout. The log is captured meanwhile to
// show that the authorization token stays out of it.
TEST(RyHttpClientTest, AgentCallPattern)
{
    PeerProcess peer(httpPeerScript(), peerArguments("echo", nullptr));
    ASSERT_NE(peer.port(), 0);
    const std::string token = "s3cr3t-t0ken-value";
    std::vector<std::string> lines;
    // The callback may run on the thread that logs, so the lines are guarded.
    std::mutex linesLock;
    const std::int64_t id = RyLogger::instance().addCallback([&](const std::string& line) {
        std::lock_guard<std::mutex> hold(linesLock);
        lines.push_back(line);
    });
    // Turns debug lines on, as they are the most likely place for a header value to show up.
    RyLogger::instance().parseRules("ry.*.debug=true");
    runInLoop([&] {
        RyObject agent;
        struct Call {
            bool done = false;
            int transport = 0;
            int status = 0;
            std::string body;
            bool timedOut = false;
        };
        Call call;
        // A new client per call, its own timer bounding it.
        auto* client = new RyHttpClient(&agent);
        auto* timer = new RyTimer(&agent);
        timer->setSingleShot(true);
        // Finished, error and timeout all end here, and the done flag lets only the first one
        // count. Client and timer are captured by value because the lambda is copied into the
        // connections; call is captured by reference and outlives them.
        auto complete = [&, client, timer](int transport) {
            if (call.done)
                return;
            call.done = true;
            timer->stop();
            call.transport = transport;
            // Status and body are read before the client is released.
            call.status = client->statusCode();
            call.body = std::string(client->body().data(), client->body().size());
            // This runs inside one of the client's own signals, so the deletion is put off until
            // the loop turns.
            client->deleteLater();
        };
        RyObject::connectLambda(timer, &RyTimer::timeout, [&, client] {
            call.timedOut = true;
            // An abort emits nothing, so complete() has to be called by hand. It passes 0 like a
            // success, and timedOut is what tells the two apart.
            client->abort();
            complete(0);
        });
        RyObject::connectLambda(client, &RyHttpClient::finished, [complete](RyByteArray) { complete(0); });
        RyObject::connectLambda(client, &RyHttpClient::errorOccurred, [complete](int code) { complete(code); });
        client->setHeader("Accept", "application/json");
        client->setHeader("Authorization", RyString("Bearer " + token));
        timer->start(15000);
        const std::string json = "{\"name\":\"node-1\"}";
        ASSERT_TRUE(client->request(RyHttpClient::Post, RyString(origin(false, peer.port()) + "/api/v1/devices"),
                                    RyByteArray(json.data(), json.size()), "application/json"));
        ASSERT_TRUE(loopUntil([&] { return call.done; }, "the call's completion"));
        EXPECT_FALSE(call.timedOut);
        EXPECT_EQ(call.transport, 0);
        EXPECT_EQ(call.status, 200);
        EXPECT_NE(call.body.find("H Accept: application/json\n"), std::string::npos) << call.body;
        EXPECT_NE(call.body.find("H Authorization: Bearer " + token + "\n"), std::string::npos) << call.body;
        EXPECT_NE(call.body.find("H Content-Type: application/json\n"), std::string::npos) << call.body;
        EXPECT_NE(call.body.find("BODY " + hex(json)), std::string::npos) << call.body;
    });
    // Rules and callbacks belong to the one logger of the process. They are put back here so that
    // later tests are not affected and no line is written to lines after it is gone.
    RyLogger::instance().parseRules("");
    RyLogger::instance().removeCallback(id);
    std::lock_guard<std::mutex> hold(linesLock);
    bool sawClientLine = false;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(token), std::string::npos) << "the token reached the log: " << line;
        // Remembers whether the client logged at all. A search for the token in lines from
        // elsewhere would pass without testing the client.
        sawClientLine = sawClientLine || line.find("[RyHttpClient]") != std::string::npos;
    }
    EXPECT_TRUE(sawClientLine) << "the client's debug line was not captured, so the check proved nothing";
}

TEST(RyHttpClientTest, Https)
{
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    ry::test::ScopedTlsEnvironment env;
    {
        SCOPED_TRACE("a request succeeds");
        PeerProcess peer(httpPeerScript(), peerArguments("echo", &certs.localhostA));
        ASSERT_NE(peer.port(), 0);
        const RunResult r = runOne(origin(true, peer.port()) + "/secure", RyHttpClient::Get, certs.caA);
        ASSERT_EQ(r.outcome.errors, std::vector<int>{});
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.outcome.bodies.front().find("PATH /secure\n"), std::string::npos);
    }
    {
        // The CA file is the one that worked above; the peer shows another certificate. The
        // request must fail and log one TLS error.
        SCOPED_TRACE("a wrong name");
        PeerProcess peer(httpPeerScript(), peerArguments("raw", &certs.otherA));
        ASSERT_NE(peer.port(), 0);
        CapturedLogLines log(kCategory);
        const RunResult r = runOne(origin(true, peer.port()) + "/", RyHttpClient::Get, certs.caA);
        EXPECT_EQ(r.outcome.errors, std::vector<int>{kTlsFailure});
        ASSERT_EQ(log.count(), 1u);
        EXPECT_NE(log.lines().front().find("[ERROR] [ry.core.io.ryhttpclient] [RyHttpClient] TLS error: "),
                  std::string::npos)
            << log.lines().front();
    }
    PeerProcess peer(httpPeerScript(), peerArguments("raw", &certs.localhostA));
    ASSERT_NE(peer.port(), 0);
    // There is no length and no chunking, so the end of the stream is the only mark of the end of
    // the body. The next two cases differ just in how that end is signalled.
    const std::string closeDelimited = "HTTP/1.1 200 OK\r\n\r\n" + std::string(3000, 'q');
    {
        SCOPED_TRACE("a close-delimited body ended with close_notify");
        const RunResult r = runOne(sendUrl(true, peer.port(), closeDelimited, "end=close"), RyHttpClient::Get, certs.caA);
        ASSERT_EQ(r.outcome.errors, std::vector<int>{});
        EXPECT_EQ(r.outcome.bodies.front(), std::string(3000, 'q'));
    }
    {
        SCOPED_TRACE("a close-delimited body without close_notify");
        const RunResult r =
            runOne(sendUrl(true, peer.port(), closeDelimited, "end=abrupt"), RyHttpClient::Get, certs.caA);
        // Without close_notify a complete body cannot be told from one cut short, so the client
        // must report an error and not hand over the 3000 bytes it has.
        EXPECT_EQ(r.outcome.errors, std::vector<int>{-7});
    }
    {
        SCOPED_TRACE("a chunked body over TLS, one byte per segment");
        // The size lines and the final chunk arrive split, and the peer holds the connection, so
        // the end must come from the chunks and not from the close.
        const RunResult r = runOne(sendUrl(true, peer.port(), kChunkedHead + "3\r\nabc\r\n0\r\n\r\n", "end=hold&seg=1"),
                                   RyHttpClient::Get, certs.caA);
        EXPECT_EQ(r.outcome.bodies, std::vector<std::string>{"abc"});
    }
}

// A body past the size handed to the socket whole, and an answer (the
// echo's hex, twice the body) read over many passes of the loop: both
// arrive whole over plain TCP and TLS, and the client keeps no copy.
TEST(RyHttpClientTest, LargeBodiesBothWaysArriveWhole)
{
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    ry::test::ScopedTlsEnvironment env;
    // Within the echo peer's 1 MiB.
    std::string body(900u << 10, '\0');
    // The value depends on the position, so a block lost, repeated or out of place would change
    // the hex.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        PeerProcess peer(httpPeerScript(), peerArguments("echo", tls ? &certs.localhostA : nullptr));
        ASSERT_NE(peer.port(), 0);
        runInLoop(
            [&] {
                RyHttpClient client;
                Watch watch(&client);
                if (tls)
                    client.setCaFile(RyString(certs.caA));
                // 64 MiB, far above the answer of about 1.8 MiB, so the limit plays no part in
                // this test.
                client.setMaxBodySize(64 << 20);
                ASSERT_TRUE(client.request(RyHttpClient::Post, RyString(origin(tls, peer.port()) + "/big"),
                                           RyByteArray(body.data(), body.size()), "application/octet-stream"));
                // 60 seconds, inside the 90 the loop is given, so a stall is reported by this
                // wait.
                ASSERT_TRUE(watch.waitDone(60000));
                ASSERT_EQ(watch.outcome.errors, std::vector<int>{});
                EXPECT_EQ(client.statusCode(), 200);
                // The large body must be gone as well once it has been written, like the small one
                // in the earlier test.
                EXPECT_FALSE(client.holdsRequestBody());
                const std::string& text = watch.outcome.bodies.front();
                // Prints only the first 200 characters on failure, because the whole text runs to
                // almost two million.
                EXPECT_NE(text.find("BODY " + hex(body) + "\n"), std::string::npos) << text.substr(0, 200);
            },
            std::chrono::milliseconds(90000));
        EXPECT_EQ(peer.readLine(), "REQUEST POST /big");
    }
}

TEST(RyHttpClientTest, LastBytesAndCloseTogether)
{
    PeerProcess peer(httpPeerScript(), peerArguments("raw", nullptr));
    ASSERT_NE(peer.port(), 0);
    std::string body;
    // Counts upwards, "0,1,2," and so on, until at least 5000 bytes are there. A missing piece
    // would break the sequence.
    for (int i = 0; body.size() < 5000; ++i)
        body += std::to_string(i) + ",";
    // The head first; after a pause the whole body and the end of the stream
    // land together, so one read loop meets the bytes and the close.
    const RunResult r =
        runOne(sendUrl(false, peer.port(), "HTTP/1.1 200 OK\r\n\r\n" + body, "pause=300&end=close"));
    ASSERT_EQ(r.outcome.errors, std::vector<int>{});
    ASSERT_EQ(r.outcome.bodies.size(), 1u);
    // The size is compared first, and the content as a plain truth value, so a failure does not
    // print both bodies in full.
    EXPECT_EQ(r.outcome.bodies.front().size(), body.size());
    EXPECT_TRUE(r.outcome.bodies.front() == body);
}

TEST(RyHttpClientTest, FinishedHandlerStartsTheNextRequest)
{
    PeerProcess peer(httpPeerScript(), peerArguments("raw", nullptr));
    ASSERT_NE(peer.port(), 0);
    // A stray response sits in the socket behind the first one's body, which
    // fills one read of the TCP socket (1024 bytes) exactly; the second
    // request must never see the stray one.
    const std::string firstBody(1024, 'h');
    // The length covers firstBody exactly, so the first response ends where the stray one begins.
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + firstBody
                              + "HTTP/1.1 500 Stray\r\nContent-Length: 5\r\n\r\nstray";
    const std::string second = "HTTP/1.1 201 Created\r\nContent-Length: 6\r\n\r\nsecond";
    runInLoop([&] {
        RyHttpClient client;
        Watch watch(&client);
        int statusInHandler = 0;
        // Connected after the Watch, and it relies on the Watch having stored the body first. A
        // size of 1 then means the first response, and the second one does not start a third
        // request.
        RyObject::connectLambda(&client, &RyHttpClient::finished, [&](RyByteArray) {
            if (watch.outcome.bodies.size() == 1) {
                // The first response's status must still be readable in the handler. It is taken
                // before get() starts the next request.
                statusInHandler = client.statusCode();
                EXPECT_TRUE(client.get(RyString(sendUrl(false, peer.port(), second, "end=hold"))));
            }
        });
        ASSERT_TRUE(client.get(RyString(sendUrl(false, peer.port(), first, "pause=200&end=close"))));
        // Waits for signals of both kinds, so an error from the second request ends the wait too
        // and shows in the checks below.
        ASSERT_TRUE(loopUntil([&] { return watch.outcome.signals() >= 2; }, "both outcomes"));
        // Leaves time for a third outcome, which the stray response would cause if it were read.
        ry::test::spinLoop(100);
        EXPECT_EQ(statusInHandler, 200);
        EXPECT_EQ(watch.outcome.bodies, (std::vector<std::string>{firstBody, "second"}));
        EXPECT_EQ(watch.outcome.errors, std::vector<int>{});
        EXPECT_EQ(client.statusCode(), 201);
    });
}

// The handler deletes the client that is calling it. After the signal the client must not touch
// its own members, whichever path emitted it.
TEST(RyHttpClientTest, HandlersMayDeleteTheClient)
{
    PeerProcess peer(httpPeerScript(), peerArguments("raw", nullptr));
    ASSERT_NE(peer.port(), 0);
    struct Case {
        const char* name;
        std::string response;
        const char* options;
        bool error;
    };
    // Four ways to reach a signal: the close seen during a read, the length reached with bytes
    // left over, a bad chunk size, and a close after 3 of 9 bytes. Each leaves a different part of
    // the client on the call stack when it is deleted.
    const Case cases[] = {
        {"finished inside the read that meets the close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(3000, 'b'),
         "pause=200&end=close", false},
        {"finished by the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokmore", "end=hold", false},
        {"error inside the read loop", kChunkedHead + "zz\r\n", "end=hold", true},
        {"error from the close", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", "end=close", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runInLoop([&] {
            auto* client = new RyHttpClient();
            int outcomes = 0;
            RyObject::connectLambda(client, &RyHttpClient::finished, [&, client](RyByteArray) {
                // Counted before the delete, because the lambda and its captures may go together
                // with the client's connections.
                ++outcomes;
                delete client;
            });
            RyObject::connectLambda(client, &RyHttpClient::errorOccurred, [&, client](int) {
                // Adds 100 where success adds 1, so the sum shows which signals came and how
                // often: 2, 101 or 200 would mean a second one.
                outcomes += 100;
                delete client;
            });
            ASSERT_TRUE(client->get(RyString(sendUrl(false, peer.port(), c.response, c.options))));
            ASSERT_TRUE(loopUntil([&] { return outcomes != 0; }, "an outcome"));
            // Lets leftover socket or timer events run after the deletion, where one aimed at the
            // old client would show.
            ry::test::spinLoop(50);
            EXPECT_EQ(outcomes, c.error ? 100 : 1);
        });
        // Takes this case's two lines off the peer's output; the call also checks that a
        // connection and a request were made.
        nextRequest(peer);
    }
}

TEST(RyHttpClientTest, AbortAndDestructionAreSilent)
{
    PeerProcess peer(httpPeerScript(), peerArguments("raw", nullptr));
    ASSERT_NE(peer.port(), 0);
    runInLoop([&] {
        // Outlives the client of the second block, so a signal sent during or after its deletion
        // could still be recorded.
        Outcome seen;
        {
            RyHttpClient client;
            Watch watch(&client);
            ASSERT_TRUE(client.get(RyString(sendUrl(false, peer.port(), "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab",
                                                     "end=hold"))));
            // Bytes have arrived but 2 of 9 do not complete the body, so the abort hits a response
            // in progress.
            ASSERT_TRUE(loopUntil([&] { return client.receiveBufferPeak() > 0; }, "the first bytes"));
            client.abort();
            EXPECT_FALSE(client.isRunning());
            // An abort also clears the status already parsed from the head.
            EXPECT_EQ(client.statusCode(), 0);
            ry::test::spinLoop(100);
            // No signal may come from the abort itself or from the loop turns after it.
            EXPECT_EQ(watch.outcome.signals(), 0);
        }
        {
            auto* client = new RyHttpClient();
            // Connected straight to the client and not through a Watch, so the handlers stay
            // attached right up to its deletion.
            RyObject::connectLambda(client, &RyHttpClient::finished,
                                    [&](RyByteArray) { seen.bodies.push_back("unexpected"); });
            RyObject::connectLambda(client, &RyHttpClient::errorOccurred, [&](int code) { seen.errors.push_back(code); });
            ASSERT_TRUE(client->get(RyString(sendUrl(false, peer.port(), "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab",
                                                      "end=hold"))));
            ry::test::spinLoop(100);
            delete client;
            ry::test::spinLoop(100);
            EXPECT_EQ(seen.signals(), 0);
        }
    });
    // The server saw both connections end (its hold returned for each).
    EXPECT_EQ(nextRequest(peer).connection, 1);
    // Number 2 belongs to the deleted client. It would be higher if the aborted request had been
    // tried again.
    EXPECT_EQ(nextRequest(peer).connection, 2);
}

// Default ports need 80 and 443, so these run in a namespace of their own.
TEST(RyHttpClientNetnsTest, DefaultPortsLeaveTheHostBare)
{
    // Stands first, so a skipped run does not start peers that ask for ports 80 and 443.
    RY_SKIP_UNLESS_TEST_NETNS();
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    ry::test::ScopedTlsEnvironment env;
    PeerProcess plain(httpPeerScript(), peerArguments("raw", nullptr, {"--port", "80"}));
    PeerProcess secure(httpPeerScript(), peerArguments("raw", &certs.localhostA, {"--port", "443"}));
    PeerProcess other(httpPeerScript(), peerArguments("raw", &certs.localhostA, {"--port", "8443"}));
    // The URLs below are fixed text, so each peer must have got exactly the port it asked for.
    ASSERT_EQ(plain.port(), 80);
    ASSERT_EQ(secure.port(), 443);
    ASSERT_EQ(other.port(), 8443);
    struct Case {
        const char* url;
        // Each peer has its own output. Reading from the one named here proves that the request
        // went to the right port.
        PeerProcess* peer;
        const char* requestHead;
    };
    // The Host header leaves out the scheme's default port, even where the URL writes 443, and
    // keeps 8443. The capital scheme in the first row must still lead to port 443.
    const Case cases[] = {
        {"HTTPS://127.0.0.1/api", &secure, "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"https://127.0.0.1:443/", &secure, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"https://127.0.0.1:8443/x", &other, "GET /x HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n"},
        {"http://127.0.0.1/p", &plain, "GET /p HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The CA file is handed to the plain HTTP row as well and must make no difference there.
        const RunResult r = runOne(c.url, RyHttpClient::Get, certs.caA);
        EXPECT_EQ(r.outcome.bodies, std::vector<std::string>{"ok"});
        EXPECT_EQ(nextRequest(*c.peer).request, std::string(c.requestHead) + kDefaults + "\r\n");
    }
}

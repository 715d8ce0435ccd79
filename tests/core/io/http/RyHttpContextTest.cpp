/*
 * These tests fix the observable behaviour of the HTTP request context and the response record it
 * fills: defaults, reason phrases, the sending and JSON calls, request lookups, socket hand-over
 * and body size. No server is started. A test builds a request, passes its address to a context,
 * makes calls on that context and then reads the fields of `context.response` and the `responded`
 * flag directly. The request is declared before the context that points to it, so it outlives it.
 * Only the nesting test needs an event loop, because its result depends on the stack of a fiber.
 */
#include "core/io/http/RyHttpContext.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"

#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <memory>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

// Reads the response's own `body` only. Content held in `sharedBody`, `chunks` or a file does not
// show up here, so tests of those forms check their fields separately.
RyString bodyText(const RyHttpResponse& response)
{
    return RyString(response.body);
}

// The size is passed along with the pointer, so a body with NUL bytes in it reaches the request
// whole. An empty string leaves `request.body` as the default constructor made it.
RyHttpRequest requestWithBody(const std::string& body)
{
    RyHttpRequest request;
    request.method = "POST";
    request.path = "/j";
    if (!body.empty())
        request.body = RyByteArray(body.data(), body.size());
    return request;
}

// `depth` arrays nested inside one another.
std::string nestedArrays(int depth)
{
    // A depth of 3 gives `[[[]]]`. The depth must not be negative, since the cast would turn it
    // into a huge length.
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace

TEST(RyHttpContextTest, FreshRecordsHaveTheirDefaults)
{
    const RyHttpResponse response;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, RyString("OK"));
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.isEmpty());
    // The flags are joined into one check, so a failure says that some flag is set but not which
    // one.
    EXPECT_FALSE(response.chunked || response.fileBody || response.headOnly || response.closeConnection ||
                 response.takeOver || response.takeOverImmediately);
    // A sum of zero stands for three zero fields; a failure prints the total, not the field that
    // changed.
    EXPECT_EQ(response.fileOffset + response.fileLength + response.fileChunkSize, 0u);
    EXPECT_FALSE(static_cast<bool>(response.takeOverHandler));

    const RyHttpServerLimits limits;
    EXPECT_EQ(limits.maxRequestLineBytes, 8192u);
    EXPECT_EQ(limits.maxHeaderBytes, 32768u);
    EXPECT_EQ(limits.maxHeaderCount, 100u);
    EXPECT_EQ(limits.maxBodyBytes, 8388608u);
    EXPECT_EQ(limits.maxChunkBytes, 2097152u);
    EXPECT_EQ(limits.maxPipelinedRequests, 16u);
    EXPECT_EQ(limits.maxSessions + limits.maxInFlightRequests + limits.maxThreadPoolBacklog, 0u);
    EXPECT_EQ(limits.maxMultipartParts, 256u);
    EXPECT_EQ(limits.maxMultipartPartHeaderBytes, 16384u);
    EXPECT_EQ(limits.maxMultipartFieldBytes, 2097152u);
    EXPECT_FALSE(limits.streamMultipartToDisk);
    EXPECT_EQ(limits.multipartTempDir, RyString("http_multipart_tmp"));

    const RyHttpServerTimeouts timeouts;
    EXPECT_EQ(timeouts.headerTimeoutMs, 10000);
    EXPECT_EQ(timeouts.bodyTimeoutMs, 30000);
    EXPECT_EQ(timeouts.keepAliveTimeoutMs, 15000);
    EXPECT_EQ(timeouts.writeTimeoutMs, 30000);
    // The numeric values are pinned as well as the names, so reordering the enumerators fails
    // here.
    EXPECT_EQ(static_cast<int>(RyHttpDispatchMode::Inline), 0);
    EXPECT_EQ(static_cast<int>(RyHttpDispatchMode::ThreadPool), 1);

    const RyHttpServerStats stats;
    EXPECT_EQ(stats.totalRequests + stats.completedRequests + stats.inFlightRequests + stats.busyRejections, 0u);
    EXPECT_TRUE(stats.responsesByStatus.empty());
}

TEST(RyHttpContextTest, ReasonPhrases)
{
    // Each row pairs a status with its exact phrase. The last rows cover numbers below, between
    // and above the listed ones, which share one fallback text instead of giving null or an empty
    // string.
    const std::pair<int, const char*> table[] = {
        {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {204, "No Content"},
        {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {408, "Request Timeout"}, {411, "Length Required"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {416, "Range Not Satisfiable"},
        {426, "Upgrade Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {202, "Accepted"}, {401, "Unauthorized"},
        {409, "Conflict"}, {415, "Unsupported Media Type"}, {417, "Expectation Failed"},
        {422, "Unprocessable Content"}, {505, "HTTP Version Not Supported"},
        // Unregistered numbers keep the neutral phrase.
        {0, "HTTP Response"}, {299, "HTTP Response"}, {418, "HTTP Response"}, {999, "HTTP Response"},
    };
    for (const auto& [status, reason] : table) {
        SCOPED_TRACE(status);
        // Compares the characters, not the pointers, so the phrase may live in any storage.
        EXPECT_STREQ(reasonPhrase(status), reason);
    }
}

TEST(RyHttpContextTest, SendAndTextResponseEdgeCases)
{
    const RyHttpRequest request;
    // Each row runs `act` on a new context and lists the response it must leave. Some rows pin
    // formatting: the double 1234567.0 is written with six significant digits as `1.23457e+06`,
    // and NaN and infinity, which JSON cannot express, become `null`. The row that sends `true`
    // and then 42 expects just `42`, so a second call replaces the first answer instead of being
    // refused or appended.
    const struct {
        const char* name;
        std::function<void(RyHttpContext&)> act;
        int status;
        const char* reason;
        const char* contentType;
        const char* body;
    } cases[] = {
        {"NoContentReason", [](RyHttpContext& c) { c.send(RyString(""), "text/plain", 204); }, 204, "No Content",
         "text/plain", ""},
        {"UnlistedReason", [](RyHttpContext& c) { c.send(RyString("no"), "text/plain", 299); }, 299,
         "HTTP Response", "text/plain", "no"},
        {"ListedReason", [](RyHttpContext& c) { c.send(RyString("no"), "text/plain", 401); }, 401,
         "Unauthorized", "text/plain", "no"},
        {"PlainBodyReplacesFileAndChunks",
         [](RyHttpContext& c) {
             // The response is first set up as both a file and a chunked answer. If `send` left
             // any of this in place, the plain body would compete with an older body form.
             c.response.fileBody = true;
             c.response.fileLength = 9;
             c.response.chunked = true;
             c.response.chunks.push_back(RyByteArray(RyString("x")));
             c.send(RyString("plain"), "text/plain");
             EXPECT_FALSE(c.response.fileBody || c.response.chunked);
             EXPECT_TRUE(c.response.chunks.empty());
         },
         200, "OK", "text/plain", "plain"},
        {"EmptyTypeKeepsEarlierOne",
         [](RyHttpContext& c) {
             // With an empty type argument `send` must leave the header alone, so `image/png` set
             // beforehand survives while the status and body are still replaced.
             c.response.headers["content-type"] = "image/png";
             c.send(RyByteArray(RyString("png")), RyString(), 201);
         },
         201, "Created", "image/png", "png"},
        {"JsonStringEscaped", [](RyHttpContext& c) { c.setJson(RyJsonValue("a\"b")); }, 200, "OK",
         "application/json; charset=utf-8", "\"a\\\"b\""},
        {"JsonNull", [](RyHttpContext& c) { c.setJson(RyJsonValue()); }, 200, "OK",
         "application/json; charset=utf-8", "null"},
        {"JsonObjectCompact",
         [](RyHttpContext& c) {
             // `ok` is inserted first but `error` is expected first in the text, so the output
             // does not follow insertion order. The compact form has a space after each colon and
             // none after the comma.
             RyJsonObject object;
             object.insert("ok", RyJsonValue(false));
             object.insert("error", RyJsonValue("x"));
             c.setJson(RyJsonValue(object), 409);
         },
         409, "Conflict", "application/json; charset=utf-8", "{\"error\": \"x\",\"ok\": false}"},
        {"JsonDoubleSixDigits", [](RyHttpContext& c) { c.setJson(RyJsonValue(1234567.0)); }, 200, "OK",
         "application/json; charset=utf-8", "1.23457e+06"},
        {"JsonNanIsNull",
         [](RyHttpContext& c) { c.setJson(RyJsonValue(std::numeric_limits<double>::quiet_NaN())); }, 200, "OK",
         "application/json; charset=utf-8", "null"},
        {"JsonInfinityIsNull",
         [](RyHttpContext& c) { c.setJson(RyJsonValue(-std::numeric_limits<double>::infinity())); }, 200, "OK",
         "application/json; charset=utf-8", "null"},
        {"JsonBoolAndInteger", [](RyHttpContext& c) { c.setJson(RyJsonValue(true)); c.setJson(RyJsonValue(42)); },
         200, "OK", "application/json; charset=utf-8", "42"},
        {"SendText", [](RyHttpContext& c) { c.sendText("hi", 503); }, 503, "Service Unavailable",
         "text/plain; charset=utf-8", "hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each row keeps headers and flags of one case out of the next, and lets
        // `responded` be seen going from false to true.
        RyHttpContext context(&request);
        EXPECT_FALSE(context.responded);
        c.act(context);
        EXPECT_TRUE(context.responded);
        EXPECT_EQ(context.response.status, c.status);
        EXPECT_EQ(context.response.reason, RyString(c.reason));
        EXPECT_EQ(context.response.headers.at("content-type"), RyString(c.contentType));
        EXPECT_EQ(bodyText(context.response), RyString(c.body));
    }

    // Builds a response without any context, so there is no `responded` flag involved; the reason
    // is still derived from the status.
    const RyHttpResponse text = makeTextResponse(503, "Server busy", "text/plain; charset=utf-8");
    EXPECT_EQ(text.reason, RyString("Service Unavailable"));
    EXPECT_EQ(text.headers.size(), 1u);
    EXPECT_EQ(text.body.size(), 11u);
    EXPECT_FALSE(text.closeConnection);
    // Unlike `send`, which skips an empty type, this function stores the header even when its
    // value is empty.
    EXPECT_EQ(makeTextResponse(200, "", "").headers.at("content-type"), RyString(""));
}

TEST(RyHttpContextTest, JsonBodyIndentation)
{
    const RyHttpRequest request;
    RyJsonObject object;
    object.insert("a", RyJsonValue(1));
    RyHttpContext indented(&request);
    // The last argument works as a switch, not a width: 1 gives an indent of two spaces, 0 gives a
    // single line.
    indented.setJsonBody(RyJsonDocument(object), 200, 1);
    EXPECT_EQ(bodyText(indented.response), RyString("{\n  \"a\": 1\n}"));
    RyHttpContext compact(&request);
    compact.setJsonBody(RyJsonDocument(object), 200, 0);
    EXPECT_EQ(bodyText(compact.response), RyString("{\"a\": 1}"));
}

TEST(RyHttpContextTest, RequestLookups)
{
    RyHttpRequest request;
    request.headers["x-token"] = "t";
    request.queryParams["Q"] = "q";
    request.pathParams["id"] = "7";
    const RyHttpContext context(&request);
    // Header names are matched without regard to case: `X-Token` finds the entry stored as
    // `x-token`. Query and path parameters below are case-sensitive, so `q` misses `Q` and `ID`
    // misses `id`, and the fallback comes back.
    EXPECT_EQ(context.header("X-Token"), RyString("t"));
    EXPECT_EQ(context.header("x-missing"), RyString(""));
    EXPECT_EQ(context.header("x-missing", "d"), RyString("d"));
    EXPECT_EQ(context.queryParam("Q"), RyString("q"));
    EXPECT_EQ(context.queryParam("q", "none"), RyString("none"));
    EXPECT_EQ(context.pathParam("id"), RyString("7"));
    EXPECT_EQ(context.pathParam("ID", "-"), RyString("-"));
}

TEST(RyHttpContextTest, JsonBodyCleaning)
{
    const struct {
        const char* name;
        // A `std::string` rather than a C string, because one body holds a NUL. Its explicit
        // length of 13 covers the 12 characters of the JSON text plus the literal's terminator, so
        // there is a NUL inside the string value and another after the closing brace. Parsing must
        // succeed with both, giving `xy`.
        std::string body;
        bool ok;
        const char* compact;  // the parsed value written back, when ok
    } cases[] = {
        {"MarkBeforeObject", "\xEF\xBB\xBF{\"a\": 1}", true, "{\"a\": 1}"},
        {"NulInsideString", std::string("{\"a\": \"x\0y\"}", 13), true, "{\"a\": \"xy\"}"},
        {"OnlyTheMark", "\xEF\xBB\xBF", false, nullptr},
        {"Empty", "", false, nullptr},
        {"Broken", "{\"a\":", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RyHttpRequest request = requestWithBody(c.body);
        const RyHttpContext context(&request);
        // Both outputs start with leftovers, so the test notices if a successful parse fails to
        // clear an old error text.
        RyJsonValue value(5);
        RyString error = "stale";
        EXPECT_EQ(context.jsonBody(value, error), c.ok);
        // The error text is empty exactly when the call succeeds; callers may rely on either
        // signal.
        EXPECT_EQ(error.isEmpty(), c.ok);
        // Failing rows have a null `compact`, so it may be read only for the successful ones.
        if (c.ok) {
            EXPECT_EQ(RyJsonDocument(value).toJson(0), RyString(c.compact));
        }
    }
}

// Handlers run on pooled fibers with the default stack: the parser's nesting
// cap must be reached before the stack runs out. The sanitizer's larger
// frames get four times the stack.
#if defined(RY_SANITIZE)
constexpr std::int32_t kFiberStack = 4 * 0x20000;
#else
// Written as a literal (131072), so it does not follow a change of the pool's own default and has
// to be adjusted by hand.
constexpr std::int32_t kFiberStack = 0x20000;
#endif

TEST(RyHttpContextTest, JsonBodyNestingOnAFiber)
{
    ry::test::runInLoop(
        [] {
            // The two sides of the limit: 128 nested arrays parse, 129 are refused. Running out of
            // stack would crash the test instead of returning false, which is why the error text
            // is checked too.
            for (const int depth : {128, 129}) {
                SCOPED_TRACE(depth);
                const RyHttpRequest request = requestWithBody(nestedArrays(depth));
                const RyHttpContext context(&request);
                RyJsonValue value;
                RyString error;
                const bool ok = context.jsonBody(value, error);
                EXPECT_EQ(ok, depth == 128);
                if (!ok) {
                    EXPECT_NE(error.toStdString().find("Maximum nesting depth exceeded"), std::string::npos);
                }
            }
        },
        std::chrono::milliseconds(10000), RyFiberPool::Config{4, 4, 2, kFiberStack});
}

// Runs each convenience call and the call it should equal on two separate contexts and compares
// the results. This proves that they agree, not that the shared result is right; the exact values
// are pinned in the other tests.
TEST(RyHttpContextTest, ForwardingNamesMatchTheirTargets)
{
    const RyHttpRequest request;
    RyJsonArray array;
    array.append(RyJsonValue(1));
    // The capturing lambdas in the table hold this by reference, so it must stay alive until the
    // loop below has finished.
    const RyJsonValue arrayValue(array);
    const struct {
        const char* name;
        std::function<void(RyHttpContext&)> viaName;
        std::function<void(RyHttpContext&)> viaTarget;
    } cases[] = {
        {"SetBody",
         [](RyHttpContext& c) { RyHttpResponse::setBody(c, RyByteArray(RyString("b")), "text/x", 201); },
         [](RyHttpContext& c) { c.send(RyByteArray(RyString("b")), "text/x", 201); }},
        {"SetJsonBodyIndented", [&](RyHttpContext& c) { RyHttpResponse::setJsonBody(c, arrayValue, 200, 1); },
         [&](RyHttpContext& c) { c.setJsonBody(RyJsonDocument(arrayValue), 200, 1); }},
        {"SetJsonBodyCompact", [&](RyHttpContext& c) { RyHttpResponse::setJsonBody(c, arrayValue, 202, 0); },
         [&](RyHttpContext& c) { c.setJsonBody(RyJsonDocument(arrayValue), 202, 0); }},
        {"SetJson", [](RyHttpContext& c) { RyHttpResponse::setJson(c, RyJsonValue("s"), 400); },
         [](RyHttpContext& c) { c.setJson(RyJsonValue("s"), 400); }},
        {"SendText", [](RyHttpContext& c) { c.sendText("t", 404); },
         [](RyHttpContext& c) { c.send(RyString("t"), "text/plain; charset=utf-8", 404); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RyHttpContext a(&request);
        RyHttpContext b(&request);
        c.viaName(a);
        c.viaTarget(b);
        EXPECT_EQ(a.responded, b.responded);
        EXPECT_EQ(a.response.status, b.response.status);
        EXPECT_EQ(a.response.reason, b.response.reason);
        EXPECT_EQ(a.response.headers, b.response.headers);
        EXPECT_EQ(bodyText(a.response), bodyText(b.response));
    }

    RyHttpContext header(&request);
    header.setResponseHeader("X-A", "1");
    // Names are stored in lower case, so this call overwrites the entry made by `X-A` and one
    // header with the value 2 remains. Setting a header alone already marks the context as
    // responded, with the default status 200.
    header.setResponseHeader("x-a", "2");
    EXPECT_TRUE(header.responded);
    EXPECT_EQ(header.response.status, 200);
    EXPECT_EQ(header.response.reason, RyString("OK"));
    EXPECT_EQ(header.response.headers, (RyHttpHeaderMap{{"x-a", "2"}}));
    RyHttpContext unnamed(&request);
    // An empty name is ignored entirely: no header is added and the context still counts as
    // unanswered.
    unnamed.setResponseHeader("", "1");
    EXPECT_FALSE(unnamed.responded);
    EXPECT_TRUE(unnamed.response.headers.empty());
}

TEST(RyHttpContextTest, HandOverFields)
{
    const RyHttpRequest request;
    int calls = 0;
    // The counter is captured by reference, so every copy of the handler increments the same
    // variable.
    auto handler = [&calls](RyAbstractSocket*) { ++calls; };
    // Fills every body form at once, plus a header, so each case below shows what a hand-over
    // drops and what it keeps.
    auto prepared = [&](RyHttpContext& c) {
        c.response.headers["x-h"] = "1";
        c.response.body = RyByteArray(RyString("body"));
        c.response.sharedBody = std::make_shared<const RyByteArray>(RyString("shared"));
        c.response.chunked = true;
        c.response.chunks.push_back(RyByteArray(RyString("c")));
        c.response.fileBody = true;
    };

    RyHttpContext immediate(&request);
    prepared(immediate);
    // Without the second argument the hand-over is immediate: all body forms are cleared, but the
    // headers stay.
    immediate.takeOverSocket(handler);
    EXPECT_TRUE(immediate.responded);
    EXPECT_TRUE(immediate.response.takeOver && immediate.response.takeOverImmediately);
    EXPECT_TRUE(immediate.response.body.isEmpty() && immediate.response.chunks.empty());
    EXPECT_EQ(immediate.response.sharedBody, nullptr);
    EXPECT_FALSE(immediate.response.chunked || immediate.response.fileBody);
    EXPECT_EQ(immediate.response.headers.count("x-h"), 1u);
    // The handler ignores its argument, so null is fine here. A count of exactly 1 shows that the
    // stored handler is the one passed in, and that `takeOverSocket` did not run it itself.
    immediate.response.takeOverHandler(nullptr);
    EXPECT_EQ(calls, 1);

    RyHttpContext headFirst(&request);
    prepared(headFirst);
    // With `true` the hand-over is not immediate, so the prepared response has to survive: body,
    // chunked flag and file flag are left as they were.
    headFirst.takeOverSocket(handler, true);
    EXPECT_TRUE(headFirst.responded && headFirst.response.takeOver);
    EXPECT_FALSE(headFirst.response.takeOverImmediately);
    EXPECT_EQ(bodyText(headFirst.response), RyString("body"));
    EXPECT_TRUE(headFirst.response.chunked && headFirst.response.fileBody);

    RyHttpContext empty(&request);
    prepared(empty);
    // An empty function is no handler. Both entry points must then leave the context untouched, or
    // the prepared answer would be lost with nobody to take the socket.
    empty.takeOverSocket(std::function<void(RyAbstractSocket*)>());
    RyHttpResponse::setConnectionHandler(empty, std::function<void(RyAbstractSocket*)>());
    EXPECT_FALSE(empty.responded || empty.response.takeOver);
    EXPECT_EQ(bodyText(empty.response), RyString("body"));

    RyHttpContext connection(&request);
    prepared(connection);
    // Differs from the immediate `takeOverSocket` in one respect: the headers are cleared too, not
    // only the body forms.
    RyHttpResponse::setConnectionHandler(connection, handler);
    EXPECT_TRUE(connection.responded);
    EXPECT_TRUE(connection.response.takeOver && connection.response.takeOverImmediately);
    EXPECT_TRUE(connection.response.headers.empty() && connection.response.body.isEmpty() &&
                connection.response.chunks.empty() && connection.response.sharedBody == nullptr);
    EXPECT_FALSE(connection.response.chunked || connection.response.fileBody);
}

// The forms are added one after another without removing the earlier ones, so each step shows
// which form wins: file over chunks, chunks over shared body, shared body over own body.
TEST(RyHttpContextTest, BodySizeFollowsTheBodyForm)
{
    RyHttpResponse response;
    response.body = RyByteArray(RyString("12345"));
    EXPECT_EQ(response.bodySize(), 5u);
    // A shared body stands in for the own one.
    response.sharedBody = std::make_shared<const RyByteArray>(RyString("1234567"));
    EXPECT_EQ(response.bodySize(), 7u);
    // Equal addresses show that `bodyBytes` gives access to the shared buffer itself and not to a
    // copy of it.
    EXPECT_EQ(response.bodyBytes().data(), response.sharedBody->data());
    const RyHttpResponse made = makeSharedResponse(404, response.sharedBody, "text/plain");
    EXPECT_EQ(made.status, 404);
    EXPECT_EQ(made.reason, RyString(reasonPhrase(404)));
    EXPECT_EQ(made.headers.at("content-type"), RyString("text/plain"));
    // The content is held only through the shared pointer; the response's own body stays null, and
    // the pointer compared next is the very one passed in.
    EXPECT_TRUE(made.body.isNull());
    EXPECT_EQ(made.sharedBody, response.sharedBody);
    response.chunked = true;
    // The size is the sum of the chunk contents, 2 + 1 = 3, with no chunk framing counted. The
    // shared body of 7 bytes is still set but no longer matters.
    response.chunks = {RyByteArray(RyString("ab")), RyByteArray(RyString("c"))};
    EXPECT_EQ(response.bodySize(), 3u);
    response.fileBody = true;
    // The file length is taken from the field alone; no file is opened, and the chunks that are
    // still present are ignored.
    response.fileLength = 1000;
    EXPECT_EQ(response.bodySize(), 1000u);
}

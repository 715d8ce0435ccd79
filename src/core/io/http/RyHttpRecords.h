// The plain records the HTTP parser, the server and the handlers exchange:
// the server's limits, time-outs and statistics, one multipart part, one
// parsed request, one response, and the handler types.
//
// Value types without locking: copy or move them between threads, never share
// one mutable record. Header names are stored lower-case. Every handler type
// is a copyable std::function; an empty one means "not set".
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class RyAbstractSocket;
class RyHttpContext;
class RyJsonDocument;

using RyHttpHeaderMap = std::map<RyString, RyString>;

// Limits every session of a server applies; 0 in an optional field means no
// limit.
struct RyHttpServerLimits {
    std::uint64_t maxRequestLineBytes = 8192;
    std::uint64_t maxHeaderBytes = 32768;
    std::uint64_t maxHeaderCount = 100;
    std::uint64_t maxBodyBytes = 8388608;
    std::uint64_t maxChunkBytes = 2097152;
    std::uint64_t maxPipelinedRequests = 16;
    std::uint64_t maxSessions = 0;           // optional
    std::uint64_t maxInFlightRequests = 0;   // optional
    std::uint64_t maxThreadPoolBacklog = 0;  // optional
    std::uint64_t maxMultipartParts = 256;
    std::uint64_t maxMultipartPartHeaderBytes = 16384;
    std::uint64_t maxMultipartFieldBytes = 2097152;
    bool streamMultipartToDisk = false;
    RyString multipartTempDir = "http_multipart_tmp";
};

// One part of a multipart/form-data body. A part spooled to disk has empty
// `data`, `storedOnDisk` set and its bytes in the absolute `tempFilePath`.
struct RyHttpMultipartPart {
    RyHttpHeaderMap headers;
    RyString name;
    RyString filename;
    RyString contentType;
    RyByteArray data;
    RyString tempFilePath;
    std::uint64_t size = 0;
    bool storedOnDisk = false;
    bool isFile = false;
};

// One parsed request as handlers see it.
struct RyHttpRequest {
    RyString method;       // upper-cased
    RyString target;       // as received, trimmed
    RyString path;         // percent-decoded, normalised
    RyString queryString;  // raw text after "?"
    RyString version;      // upper-cased
    RyHttpHeaderMap headers;
    RyHttpHeaderMap queryParams;
    RyHttpHeaderMap pathParams;
    RyByteArray body;
    bool keepAlive = false;
    bool chunked = false;
    bool multipart = false;
    bool isSecure = false;
    std::uint16_t localPort = 0;
    RyString peerAddress;
    std::uint16_t peerPort = 0;
    std::vector<RyHttpMultipartPart> multipartParts;
    RyHttpHeaderMap formFields;
};

// Session time-outs in milliseconds.
struct RyHttpServerTimeouts {
    std::int32_t headerTimeoutMs = 10000;
    std::int32_t bodyTimeoutMs = 30000;
    std::int32_t keepAliveTimeoutMs = 15000;
    std::int32_t writeTimeoutMs = 30000;
    // How long a handler may take to answer: -1 as bodyTimeoutMs, 0 no
    // limit. Routes that wait on slow services of their own raise it.
    std::int32_t handlerTimeoutMs = -1;
};

// Where synchronous route handlers run: on the server's thread, or on the
// server's thread pool.
enum class RyHttpDispatchMode : std::int32_t { Inline = 0, ThreadPool = 1 };

// The server's counters. The server reads and changes them only under its
// statistics mutex and hands out copies.
struct RyHttpServerStats {
    std::uint64_t totalRequests = 0;
    std::uint64_t completedRequests = 0;
    std::uint64_t inFlightRequests = 0;
    std::uint64_t requestBodyBytes = 0;
    std::uint64_t responseBodyBytes = 0;
    std::uint64_t totalLatencyMs = 0;
    std::uint64_t maxLatencyMs = 0;
    std::uint64_t rejectedSessions = 0;
    std::uint64_t busyRejections = 0;
    std::uint64_t threadPoolRejections = 0;
    std::map<RyString, std::uint64_t> responsesByStatus;  // "200" -> count
    std::uint64_t threadPoolPending = 0;
};

// One response as a handler or the framework builds it.
struct RyHttpResponse {
    std::int32_t status = 200;
    RyString reason = "OK";
    RyHttpHeaderMap headers;  // lower-case names
    RyByteArray body;
    // A body held by the caller and sent from its bytes (no copy per
    // response); when set it stands in for `body`, which stays empty.
    std::shared_ptr<const RyByteArray> sharedBody;
    bool chunked = false;  // send `chunks` with chunked transfer coding
    std::vector<RyByteArray> chunks;
    bool fileBody = false;  // send filePath's range instead of `body`
    RyString filePath;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;
    std::uint64_t fileChunkSize = 0;  // 0: the session's default read size
    bool headOnly = false;
    bool closeConnection = false;
    bool takeOver = false;  // hand the socket to takeOverHandler
    bool takeOverImmediately = false;
    std::function<void(RyAbstractSocket*)> takeOverHandler;

    // The bytes the body form sends: fileLength for a file body, else the
    // sum of the chunks for a chunked one, else the size of `body`.
    std::uint64_t bodySize() const noexcept;
    // The in-memory body: the shared one when set, else `body`.
    const RyByteArray& bodyBytes() const noexcept { return sharedBody != nullptr ? *sharedBody : body; }

    // Forms that fill a context's response (all mark it responded):
    // RyHttpContext::send.
    static void setBody(RyHttpContext& context, const RyByteArray& body, const RyString& contentType,
                        int status = 200);
    // RyHttpContext::setJsonBody of a document whose root is `value`;
    // indented when `indent` is 1, compact otherwise.
    static void setJsonBody(RyHttpContext& context, const RyJsonValue& value, int status = 200, int indent = 0);
    // RyHttpContext::setJson.
    static void setJson(RyHttpContext& context, const RyJsonValue& value, int status = 200);
    // Makes this response hand the connection over at once: takeOver and
    // takeOverImmediately set, the callable stored, headers, body and the
    // chunk and file forms cleared. An empty callable changes nothing.
    void setConnectionHandler(std::function<void(RyAbstractSocket*)> handler);
    // The same on the context's response, which is then marked responded.
    static void setConnectionHandler(RyHttpContext& context, std::function<void(RyAbstractSocket*)> handler);
};

// Synchronous route handler and not-found handler.
using RyHttpHandler = std::function<RyHttpResponse(const RyHttpRequest&)>;
// Delivers the response of one request.
using RyHttpResponder = std::function<void(RyHttpResponse)>;
// Asynchronous route handler: answers through the responder, now or later,
// on the server's thread.
using RyHttpAsyncHandler = std::function<void(const RyHttpRequest&, RyHttpResponder)>;
// True when the filter has answered the request in the response.
using RyHttpRequestFilter = std::function<bool(const RyHttpRequest&, RyHttpResponse&)>;
// A middleware's continuation: false goes on, true answers with the response.
using RyHttpNext = std::function<void(bool handled, const RyHttpResponse&)>;
// One link of the middleware chain.
using RyHttpMiddleware = std::function<void(const RyHttpRequest&, RyHttpNext)>;

// RyHttpContext: one request paired with the response a handler builds for
// it, and whether the handler has answered. Also the reason-phrase table and
// the plain-text response builder the framework uses for its own answers.
//
// A context lives for one handler call on one thread and is not shared. It
// does not own the request, which must outlive it. The helpers cannot fail.
#pragma once

#include "core/io/http/RyHttpRecords.h"

#include <functional>

class RyJsonDocument;
enum class RyJsonQuotedText;

class RyHttpContext {
public:
    // Response 200 "OK", nothing else set; responded false.
    explicit RyHttpContext(const RyHttpRequest* request) : request(request) {}

    // Status and its reason phrase; "content-type" set unless the type is
    // empty (an earlier one stays then); `body` becomes what is sent (file
    // and chunked forms cleared); other headers stay. Marks responded.
    void send(const RyByteArray& body, const RyString& contentType, int status = 200);
    // The same, taking the bytes over: a large body is never copied.
    void send(RyByteArray&& body, const RyString& contentType, int status = 200);
    void send(const RyString& body, const RyString& contentType, int status = 200);
    // send with "text/plain; charset=utf-8".
    void sendText(const RyString& text, int status = 200);
    // The document's JSON text (format 1 indented by two blanks, any other
    // value compact) with "application/json; charset=utf-8".
    void setJsonBody(const RyJsonDocument& document, int status = 200, int format = 0);
    // An object or array as a compact document; any other value as its JSON
    // text ("true", a number with six significant digits such as
    // "1.23457e+06", the quoted escaped string, "null"); NaN and infinities
    // as "null".
    void setJson(const RyJsonValue& value, int status = 200);
    // Stores the value under the lower-cased name (replacing an earlier one)
    // and marks responded; an empty name changes nothing.
    void setResponseHeader(const RyString& name, const RyString& value);

    // The request's header under the ASCII-lower-cased name, else `fallback`.
    RyString header(const RyString& name, const RyString& fallback = RyString()) const;
    RyString queryParam(const RyString& name, const RyString& fallback = RyString()) const;
    RyString pathParam(const RyString& name, const RyString& fallback = RyString()) const;

    // Parses the body as JSON after removing every NUL byte and a leading
    // UTF-8 byte-order mark. True with the root in `value` when the parser
    // reported no error; else false with its error text (an empty body fails
    // as the parser fails on empty text).
    bool jsonBody(RyJsonValue& value, RyString& error) const;
    // The same with the quoted values read as `quoted` says (Kept: every
    // quoted value stays a String).
    bool jsonBody(RyJsonValue& value, RyString& error, RyJsonQuotedText quoted) const;

    // Hands the connection to `handler` when the exchange ends. Immediately
    // (headFirst false): body, chunks and the file form are cleared and no
    // response is written; head first: the head is written and the headers
    // and body settings stay. An empty callable changes nothing; otherwise
    // marks responded.
    void takeOverSocket(std::function<void(RyAbstractSocket*)> handler, bool headFirst = false);

    const RyHttpRequest* request = nullptr;
    RyHttpResponse response;
    RyHttpHeaderMap values;  // free for handlers to pass data along
    bool responded = false;
};

// "OK", "Not Found", ... for the codes the framework knows; "HTTP Response"
// for every other code (202, 401 and 409 among them).
const char* reasonPhrase(int status) noexcept;

// A default response with the status, its reason, the header "content-type"
// (set even when empty) and the text as body; closeConnection stays false.
RyHttpResponse makeTextResponse(int status, const RyString& text, const RyString& contentType);
// The same with `body` as the shared body: every response made from one
// buffer sends those bytes, none copies them.
RyHttpResponse makeSharedResponse(int status, std::shared_ptr<const RyByteArray> body, const RyString& contentType);

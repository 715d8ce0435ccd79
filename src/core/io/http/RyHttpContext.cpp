/*
 * Fills in the response record of one HTTP exchange and reads values out of its request. The
 * body-setting helpers of the context end in the send overload that takes the bytes by move, so
 * status, reason phrase, content type and body form are set in one place. Header names are
 * lower-cased on both the storing and the looking-up side, which lets plain map lookups ignore
 * case. A handler can instead hand the connection to a callable, which is kept in the response
 * until the exchange ends. The response's own setters that take a context forward to it, so that
 * `responded` is kept up to date too.
 */
#include "core/io/http/RyHttpContext.h"

#include "core/io/http/RyHttpText.h"
#include "core/types/RyJsonDocument.h"

#include <cmath>
#include <string>
#include <utility>

namespace {

const char* const kJsonContentType = "application/json; charset=utf-8";
const char* const kContextTextType = "text/plain; charset=utf-8";

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = httpAsciiLower(c);
    return out;
}

// The fallback stands in for a missing key only: a name stored with an empty value gives that
// empty value. The result is a copy, so it stays valid when the map changes.
RyString lookupOr(const RyHttpHeaderMap& map, const RyString& name, const RyString& fallback)
{
    const auto it = map.find(name);
    return it != map.end() ? it->second : fallback;
}

// A scalar's JSON text; doubles with six significant digits, non-finite ones
// as null so the body stays valid JSON.
RyString scalarJsonText(const RyJsonValue& value)
{
    switch (value.type()) {
    case RyJsonValue::Bool:
        return value.toBool() ? "true" : "false";
    // Integers have a case of their own because the double path keeps six significant digits:
    // 1234567 stays "1234567" here, but as a double it becomes "1.23457e+06".
    case RyJsonValue::Integer:
        return RyString::number(value.toLongLong());
    case RyJsonValue::Double: {
        const double number = value.toDouble();
        if (!std::isfinite(number))
            return "null";
        return RyString::number(number, 'g', 6);
    }
    // Wrapping the string in a document lets the JSON writer do the quoting and escaping.
    case RyJsonValue::String:
        return RyJsonDocument(value).toJson(0);
    default:
        return "null";
    }
}

}  // namespace

void RyHttpContext::send(const RyByteArray& body, const RyString& contentType, int status)
{
    // The explicit copy is a temporary, so the call picks the overload that moves. Passing `body`
    // itself would select this same function again and recurse without end.
    send(RyByteArray(body), contentType, status);
}

void RyHttpContext::send(RyByteArray&& body, const RyString& contentType, int status)
{
    response.status = status;
    response.reason = reasonPhrase(status);
    // The key is written in lower case to match setResponseHeader, so a type set either way
    // occupies one entry and the later call wins.
    if (!contentType.isEmpty())
        response.headers["content-type"] = contentType;
    response.body = std::move(body);
    // bodySize looks at the file and chunked flags before the plain bytes, so a flag left from an
    // earlier answer would hide the body just stored.
    response.fileBody = false;
    response.chunked = false;
    response.chunks.clear();
    responded = true;
}

void RyHttpContext::send(const RyString& body, const RyString& contentType, int status)
{
    send(RyByteArray(body), contentType, status);
}

void RyHttpContext::sendText(const RyString& text, int status)
{
    send(text, kContextTextType, status);
}

void RyHttpContext::setJsonBody(const RyJsonDocument& document, int status, int format)
{
    // Only 1 asks for indentation; 0, 2 or 4 all give compact text.
    send(document.toJson(format == 1 ? 1 : 0), kJsonContentType, status);
}

void RyHttpContext::setJson(const RyJsonValue& value, int status)
{
    // Containers go through a document; scalarJsonText has no case for them and would turn them
    // into "null".
    if (value.isObject() || value.isArray()) {
        setJsonBody(RyJsonDocument(value), status, 0);
        return;
    }
    send(scalarJsonText(value), kJsonContentType, status);
}

void RyHttpContext::setResponseHeader(const RyString& name, const RyString& value)
{
    if (name.isEmpty())
        return;
    response.headers[RyString(asciiLower(name.view()))] = value;
    // Setting a header alone counts as an answer, even when no body follows.
    responded = true;
}

RyString RyHttpContext::header(const RyString& name, const RyString& fallback) const
{
    if (request == nullptr)
        return fallback;
    return lookupOr(request->headers, RyString(asciiLower(name.view())), fallback);
}

// Unlike header(), this looks the name up exactly as passed, so "Page" does not find "page".
RyString RyHttpContext::queryParam(const RyString& name, const RyString& fallback) const
{
    return request == nullptr ? fallback : lookupOr(request->queryParams, name, fallback);
}

RyString RyHttpContext::pathParam(const RyString& name, const RyString& fallback) const
{
    return request == nullptr ? fallback : lookupOr(request->pathParams, name, fallback);
}

bool RyHttpContext::jsonBody(RyJsonValue& value, RyString& error) const
{
    return jsonBody(value, error, RyJsonQuotedText::Typed);
}

// Works on a cleaned copy of the body, leaving the request untouched. A missing request or an
// empty body still reaches the parser, as empty text, so the error wording comes from one source.
// `value` is overwritten on failure as well, so a caller cannot count on its earlier content.
bool RyHttpContext::jsonBody(RyJsonValue& value, RyString& error, RyJsonQuotedText quoted) const
{
    // Success is read from this text at the end, so a message left by an earlier call must not
    // survive.
    error.clear();
    std::string text;
    if (request != nullptr && !request->body.isEmpty()) {
        const char* bytes = request->body.data();
        const std::uint64_t size = request->body.size();
        text.reserve(size);
        for (std::uint64_t i = 0; i < size; ++i) {
            if (bytes[i] != '\0')
                text.push_back(bytes[i]);
        }
    }
    // Runs after the NUL bytes are gone, so a mark preceded by them is still found at the front.
    // The size test guards the three index reads. The casts matter where char is signed: the byte
    // 0xEF would otherwise compare as -17 and never equal 239.
    if (text.size() > 2 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.erase(0, 3);
    RyJsonDocument document;
    document.parse(RyString(std::move(text)), error, quoted);
    // Moved, not copied: a deep copy would cost a stack frame or more per
    // level of nesting.
    value = document.takeRoot();
    return error.isEmpty();
}

// An empty callable returns before anything changes, leaving `responded` as it was. With headFirst
// the body settings stay for the head that is written; without it they are cleared, while status,
// reason and headers remain stored.
void RyHttpContext::takeOverSocket(std::function<void(RyAbstractSocket*)> handler, bool headFirst)
{
    if (!handler)
        return;
    response.takeOver = true;
    response.takeOverImmediately = !headFirst;
    response.takeOverHandler = std::move(handler);
    if (!headFirst) {
        response.body = RyByteArray();
        response.sharedBody.reset();
        response.chunked = false;
        response.fileBody = false;
        response.chunks.clear();
    }
    responded = true;
}

// Checks the forms in a fixed order: file, then chunks, then plain bytes. For chunks it counts
// payload only, without transfer framing: chunks of 3 and 5 bytes give 8.
std::uint64_t RyHttpResponse::bodySize() const noexcept
{
    if (fileBody)
        return fileLength;
    if (chunked) {
        std::uint64_t total = 0;
        for (const RyByteArray& chunk : chunks)
            total += chunk.size();
        return total;
    }
    return bodyBytes().size();
}

void RyHttpResponse::setBody(RyHttpContext& context, const RyByteArray& body, const RyString& contentType,
                             int status)
{
    context.send(body, contentType, status);
}

void RyHttpResponse::setJsonBody(RyHttpContext& context, const RyJsonValue& value, int status, int indent)
{
    context.setJsonBody(RyJsonDocument(value), status, indent);
}

void RyHttpResponse::setJson(RyHttpContext& context, const RyJsonValue& value, int status)
{
    context.setJson(value, status);
}

// Always the immediate form, and unlike takeOverSocket it empties the headers too. It works on the
// response alone and cannot mark a context as responded; the overload below does that.
void RyHttpResponse::setConnectionHandler(std::function<void(RyAbstractSocket*)> handler)
{
    if (!handler)
        return;
    takeOver = true;
    takeOverImmediately = true;
    takeOverHandler = std::move(handler);
    headers.clear();
    body = RyByteArray();
    sharedBody.reset();
    chunked = false;
    chunks.clear();
    fileBody = false;
}

void RyHttpResponse::setConnectionHandler(RyHttpContext& context, std::function<void(RyAbstractSocket*)> handler)
{
    // Tested here as well as in the call below, because otherwise an empty callable would change
    // nothing in the response yet still mark the context as responded.
    if (!handler)
        return;
    context.response.setConnectionHandler(std::move(handler));
    context.responded = true;
}

// Returns string literals, so the pointer stays valid for the whole run and is never null; an
// unlisted status such as 299 gets the default text.
const char* reasonPhrase(int status) noexcept
{
    // The registered phrases; a client shows them beside the number, so a
    // status any route may send has its own.
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return "HTTP Response";
    }
}

RyHttpResponse makeTextResponse(int status, const RyString& text, const RyString& contentType)
{
    RyHttpResponse response;
    response.status = status;
    response.reason = reasonPhrase(status);
    response.headers["content-type"] = contentType;
    response.body = RyByteArray(text);
    return response;
}

// Moves the shared pointer into the response, which then holds a share of the buffer and keeps it
// alive. The bytes are const, so responses built from one buffer cannot alter each other's body
// through it.
RyHttpResponse makeSharedResponse(int status, std::shared_ptr<const RyByteArray> body, const RyString& contentType)
{
    RyHttpResponse response;
    response.status = status;
    response.reason = reasonPhrase(status);
    response.headers["content-type"] = contentType;
    response.sharedBody = std::move(body);
    return response;
}

/*
 * Turns a byte stream, fed in pieces of whatever size, into finished HTTP/1.0 and 1.1 requests,
 * checking syntax and limits on the way. `feed` appends input to `buffer_` and `process` runs a
 * state machine over it: request line, headers, then a counted body, a chunked body with trailers,
 * or no body. The step functions share `buffer_`, `state_` and the partly filled `request_`; they
 * return true to go on at once and false when they need more bytes or have called `setError`. A
 * finished request is moved out and the state reset, while bytes already buffered behind it stay
 * for the next one. Errors are sticky: later feeds fail until `reset`.
 */
#include "core/io/http/RyHttpRequestParser.h"

#include "core/io/http/RyHttpMultipartFunctions.h"
#include "core/io/http/RyHttpText.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Percent-decodes `in` ('+' becomes a blank when asked); false for a "%" not
// followed by two hex digits.
bool percentDecode(std::string_view in, bool plusIsSpace, std::string& out)
{
    // `out` is cleared here and may hold a partly decoded prefix after a false return, so callers
    // use it only on success.
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            // Both digits must lie inside the input before they are read. With "%4" at the end
            // only 2 characters remain, so decoding fails; "%41" has 3 and gives 4 * 16 + 1 = 65,
            // the letter "A".
            if (in.size() - i < 3)
                return false;
            const int hi = httpHexDigit(in[i + 1]);
            const int lo = httpHexDigit(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// Splits at "&" and at the first "=" before decoding, so an encoded "%26" or "%3D" stays part of a
// name or value. "a&b=1=2" gives "a" with an empty value and "b" with "1=2". Empty pieces are
// skipped, the last of several equal names wins, and a pair that does not decode is dropped
// without failing the request, unlike a bad escape in the path.
void parseQueryString(std::string_view query, RyHttpHeaderMap& params)
{
    params.clear();
    std::string name;
    std::string value;
    std::size_t pos = 0;
    while (pos <= query.size() && !query.empty()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos)
            amp = query.size();
        const std::string_view piece = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            const std::string_view rawName = piece.substr(0, eq);
            const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            if (percentDecode(rawName, true, name) && percentDecode(rawValue, true, value))
                params[RyString(name)] = RyString(value);
        }
        if (amp >= query.size())
            break;
    }
}

// An unfinished line already longer than `limit`: a CR at limit + 1 may
// still be the start of the line end, so one byte more is allowed then.
bool partialLineTooLong(const RyByteArray& buffer, std::uint64_t limit)
{
    // With a limit of 8192, 8193 bytes pass only if the last is a CR, and 8194 bytes are too long
    // whatever they hold. Callers ask only after `readLine` found no line end.
    const std::uint64_t size = buffer.size();
    return size > limit + 1 || (size == limit + 1 && buffer.data()[size - 1] != '\r');
}

}  // namespace

// `limits_` has to be set in the initialiser, because `reset` reads the body limit from it.
RyHttpRequestParser::RyHttpRequestParser(const RyHttpServerLimits& limits) : limits_(limits)
{
    reset();
}

RyHttpRequestParser::~RyHttpRequestParser()
{
    // Destroyed in the middle of a streamed multipart body, the parser has to end that stream
    // itself; after a completed body the flag is already false.
    if (multipartActive_)
        multipartStream_.abort();
}

RyHttpRequestParser::FeedResult RyHttpRequestParser::feed(const RyByteArray& bytes,
                                                          std::vector<RyHttpRequest>& completed)
{
    return feed(bytes.data(), bytes.size(), completed);
}

// Returns Completed when at least one request ended in this call, even if part of another is left
// over. Finished requests are appended to `completed`, which is never cleared here; after Failed
// it can still hold requests that ended before the error, so the caller must look at both.
RyHttpRequestParser::FeedResult RyHttpRequestParser::feed(const char* data, std::size_t length,
                                                          std::vector<RyHttpRequest>& completed)
{
    if (state_ == State::Error)
        return FeedResult::Failed;
    // Once a head was answered with Hold, further input is ignored rather than buffered.
    if (held_)
        return FeedResult::NeedMore;
    // The pipelining limit counts requests per call of `feed`, not per connection.
    completedThisFeed_ = 0;
    bool produced = false;
    std::size_t offset = 0;
    while (offset < length) {
        // Input is worked off slice by slice, so body bytes leave `buffer_` before the next slice
        // arrives and one large feed is not copied into it whole.
        const std::size_t n = std::min(kSliceBytes, length - offset);
        if (state_ == State::RequestLine)
            inProgress_ = true;
        buffer_.append(data + offset, n);
        offset += n;
        if (process(completed, produced) == FeedResult::Failed)
            return FeedResult::Failed;
        if (held_)
            break;
    }
    return produced ? FeedResult::Completed : FeedResult::NeedMore;
}

// Runs steps until one makes no progress. Since false from a step means either "more bytes needed"
// or "failed", `state_` is checked for Error before `progress` is looked at.
RyHttpRequestParser::FeedResult RyHttpRequestParser::process(std::vector<RyHttpRequest>& completed,
                                                             bool& produced)
{
    for (;;) {
        // The Complete state is let through so that the held request is still delivered; on the
        // next round, what is buffered behind its head is thrown away.
        if (held_ && state_ != State::Complete) {
            buffer_.resize(0);
            scanned_ = 0;
            return produced ? FeedResult::Completed : FeedResult::NeedMore;
        }
        if (state_ == State::RequestLine && !buffer_.isEmpty())
            inProgress_ = true;
        bool progress = false;
        switch (state_) {
        case State::RequestLine: progress = parseRequestLine(); break;
        case State::Headers: progress = parseHeaders(); break;
        case State::Body: progress = readBody(); break;
        case State::ChunkSize: progress = readChunkSize(); break;
        case State::ChunkData: progress = readChunkData(); break;
        case State::ChunkDataEnd: progress = readChunkDataEnd(); break;
        case State::Trailers: progress = readTrailers(); break;
        case State::Complete:
            // Needs no input, so a request ends in the same call that read its last byte.
            // `completeRequest` leaves either RequestLine, from which a pipelined request is
            // parsed at once, or Error.
            completeRequest(completed);
            if (state_ != State::Error)
                produced = true;
            progress = true;
            break;
        case State::Error: return FeedResult::Failed;
        }
        if (state_ == State::Error)
            return FeedResult::Failed;
        if (!progress)
            return produced ? FeedResult::Completed : FeedResult::NeedMore;
    }
}

// The one way into the Error state. A running multipart stream is aborted first and its flag
// cleared, so that neither `reset` nor the destructor aborts it a second time.
void RyHttpRequestParser::setError(int status, const RyString& text)
{
    if (multipartActive_) {
        multipartStream_.abort();
        multipartActive_ = false;
    }
    state_ = State::Error;
    errorStatus_ = status;
    errorText_ = text;
    inProgress_ = false;
}

void RyHttpRequestParser::abort()
{
    // Uses the error path to stop the parser: the stream is ended and later feeds return Failed,
    // with status 0 and an empty text instead of an HTTP error.
    setError(0, RyString());
}

// Clears only what belongs to one request. `buffer_`, `held_` and `completedThisFeed_` are left
// alone because they outlive it; a new per-request counter must be added here or it would leak
// into the next request on the connection.
void RyHttpRequestParser::clearRequestState()
{
    request_ = RyHttpRequest();
    headerBytes_ = 0;
    headerCount_ = 0;
    bodyRemaining_ = 0;
    chunkRemaining_ = 0;
    chunkedBody_ = false;
    bodyBytes_ = 0;
    bodyLimit_ = limits_.maxBodyBytes;
    emptyLines_ = 0;
    hostFields_ = 0;
    contentLengthFields_ = 0;
    transferEncodingFields_ = 0;
    transferEncodings_.clear();
}

// Also runs between pipelined requests, so it must not touch `buffer_`: the start of the next
// request may already be in it.
void RyHttpRequestParser::reset()
{
    if (multipartActive_) {
        multipartStream_.abort();
        multipartActive_ = false;
    }
    clearRequestState();
    multipartStream_.reset();
    state_ = State::RequestLine;
}

// Takes one CRLF-ended line off the front of `buffer_`, without its line end. `window` is how many
// bytes may be searched, and a bare LF at index `bareLfWindow` or later is reported as None,
// leaving the caller's length check to name the error. `line` is set only for the result Line.
RyHttpRequestParser::LineResult RyHttpRequestParser::readLine(std::string& line, std::uint64_t window,
                                                               std::uint64_t bareLfWindow)
{
    // Only the first `window` bytes can hold the end of an acceptable line;
    // never looking further keeps the verdict the same however the bytes
    // were split into feeds (a bare LF past the limit is the limit's fault).
    const char* base = buffer_.data();
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), window));
    // `scanned_` marks the bytes already searched without a hit, so a line arriving in many small
    // feeds is not rescanned from the start. It counts from the front of the buffer and must
    // return to 0 whenever bytes are removed there.
    const void* hit = scanned_ < end ? std::memchr(base + scanned_, '\n', end - scanned_) : nullptr;
    if (hit == nullptr) {
        scanned_ = std::max<std::uint64_t>(scanned_, end);
        return LineResult::None;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (lf == 0 || base[lf - 1] != '\r') {
        // Fed byte by byte, the bytes before this LF would already have
        // failed the limit when they reach `bareLfWindow`.
        if (lf >= bareLfWindow) {
            scanned_ = end;
            return LineResult::None;
        }
        return LineResult::BareLf;
    }
    line.assign(base, lf - 1);
    buffer_.remove(0, static_cast<std::int64_t>(lf + 1));
    scanned_ = 0;
    return LineResult::Line;
}

std::uint64_t RyHttpRequestParser::headerWindow() const noexcept
{
    // What is left of the header budget, clamped at 0 so the unsigned subtraction cannot wrap.
    // Trailers draw on the same budget: with a maximum of 32768 and 32000 bytes of headers, 768
    // remain for them.
    return headerBytes_ < limits_.maxHeaderBytes ? limits_.maxHeaderBytes - headerBytes_ : 0;
}

bool RyHttpRequestParser::parseRequestLine()
{
    std::string line;
    // The window is the longest allowed line plus CR and LF: for 8192 bytes the LF may stand at
    // index 8193 at most. A bare LF there is too late, since the 8193 bytes before it already
    // break the limit, hence the smaller second window.
    const LineResult got = readLine(line, limits_.maxRequestLineBytes + 2, limits_.maxRequestLineBytes + 1);
    if (got == LineResult::BareLf) {
        setError(400, "Malformed request line");
        return false;
    }
    if (got == LineResult::None) {
        if (partialLineTooLong(buffer_, limits_.maxRequestLineBytes))
            setError(414, "Request line too long");
        return false;
    }
    if (line.empty()) {
        // A few empty lines before a request are tolerated. Returning true with the state
        // unchanged makes `process` read the next line; the count starts again with each request.
        if (++emptyLines_ > kMaxLeadingEmptyLines) {
            setError(400, "Malformed request line");
            return false;
        }
        return true;
    }
    if (line.size() > limits_.maxRequestLineBytes) {
        setError(414, "Request line too long");
        return false;
    }
    // Exactly two blanks must divide the line into method, target and version; a missing or third
    // one is malformed.
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
        setError(400, "Malformed request line");
        return false;
    }
    const std::string_view lineView(line);
    const std::string_view method = lineView.substr(0, sp1);
    const std::string_view target = lineView.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = lineView.substr(sp2 + 1);
    bool targetOk = !target.empty();
    for (char c : target) {
        // The cast keeps bytes from 0x80 up from comparing as negative where char is signed; they
        // are accepted, while blanks, control bytes and DEL are not.
        const auto u = static_cast<unsigned char>(c);
        targetOk = targetOk && u >= 0x21 && u != 0x7F;
    }
    const std::string upperVersion = toUpperCopy(version);
    if (!isHttpToken(method) || !targetOk || (upperVersion != "HTTP/1.1" && upperVersion != "HTTP/1.0")) {
        setError(400, "Malformed request line");
        return false;
    }
    request_.method = RyString(toUpperCopy(method));
    request_.target = RyString(target);
    request_.version = RyString(upperVersion);
    if (!parseTarget()) {
        setError(400, "Malformed target");
        return false;
    }
    // Only the version's default; `decideBodyFraming` may change it after reading the Connection
    // header.
    request_.keepAlive = request_.version == "HTTP/1.1";
    state_ = State::Headers;
    return true;
}

// Fills path, raw query and query parameters from `request_.target`, which itself stays as
// received. False means a bad escape or a control byte in the path, and the caller sets the error.
bool RyHttpRequestParser::parseTarget()
{
    std::string_view target = httpTrimView(request_.target.view());
    std::string_view rest = target;
    // For an absolute target the scheme and authority are skipped: the path starts at the first
    // slash after "://", or is "/" if there is none.
    if (httpStartsWithNoCase(target, "http://") || httpStartsWithNoCase(target, "https://")) {
        const std::size_t scheme = target.find("://");
        const std::size_t from = scheme + 3;
        const std::size_t slash = from < target.size() ? target.find('/', from) : std::string_view::npos;
        rest = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // The query is cut off before decoding, so "%3F" in the path remains a literal question mark
    // and does not start a query. "+" is left as it is in the path.
    const std::size_t question = rest.find('?');
    std::string_view rawPath = rest.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    if (rawPath.empty())
        rawPath = "/";
    std::string decoded;
    if (!percentDecode(rawPath, false, decoded))
        return false;
    // A decoded NUL or other control byte would cut file names and path
    // parameters short further on.
    for (char c : decoded) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return false;
    }
    // Normalising comes after decoding, so it works on the real characters and not on their
    // escapes.
    request_.path = normalizeRoutePath(RyString(std::move(decoded)));
    request_.queryString = RyString(query);
    parseQueryString(query, request_.queryParams);
    return true;
}

// Shared by headers and trailers. None covers both "line not complete yet" and "error set";
// callers return false for either and `process` tells them apart by `state_`. End is the empty
// line that closes the block.
RyHttpRequestParser::FieldLine RyHttpRequestParser::readFieldLine(std::string& line, const char* tooLargeText)
{
    const LineResult got = readLine(line, headerWindow(), headerWindow());
    if (got == LineResult::BareLf) {
        setError(400, "Malformed header");
        return FieldLine::None;
    }
    if (got == LineResult::None) {
        // The CRLF has to fit in the window too. A buffer exactly as large as the window may still
        // wait, but one byte more without a line end can no longer become an acceptable line.
        if (buffer_.size() > headerWindow())
            setError(431, tooLargeText);
        return FieldLine::None;
    }
    // The 2 stands for the CRLF that `readLine` removed, so the closing empty line costs 2 bytes
    // as well.
    headerBytes_ += line.size() + 2;
    if (headerBytes_ > limits_.maxHeaderBytes) {
        setError(431, tooLargeText);
        return FieldLine::None;
    }
    return line.empty() ? FieldLine::End : FieldLine::Field;
}

// Reads as many header lines as are buffered. When the block is incomplete, the fields read so far
// stay in `request_` and the next feed continues after them.
bool RyHttpRequestParser::parseHeaders()
{
    for (;;) {
        std::string line;
        const FieldLine got = readFieldLine(line, "Headers too large");
        if (got == FieldLine::None)
            return false;
        if (got == FieldLine::End)
            return decideBodyFraming();
        const std::size_t colon = line.find(':');
        // The name is tested untrimmed right up to the colon, whereas the value is trimmed before
        // its check.
        if (colon == std::string::npos || colon == 0 || !isHttpToken(std::string_view(line).substr(0, colon))) {
            setError(400, "Malformed header");
            return false;
        }
        const std::string_view value = httpTrimView(std::string_view(line).substr(colon + 1));
        if (!isCleanFieldValue(value)) {
            setError(400, "Malformed header");
            return false;
        }
        if (++headerCount_ > limits_.maxHeaderCount) {
            setError(431, "Too many headers");
            return false;
        }
        RyString name(toLowerCopy(std::string_view(line).substr(0, colon)));
        // The header map keeps only the last value of a repeated name, so repeats of the fields
        // that matter for framing are counted here for `decideBodyFraming` to reject.
        if (name == "host") {
            ++hostFields_;
        } else if (name == "content-length") {
            ++contentLengthFields_;
        } else if (name == "transfer-encoding") {
            // Repeated fields are joined into one list in order of arrival: "gzip" followed by
            // "chunked" becomes "gzip,chunked".
            if (transferEncodingFields_++ > 0)
                transferEncodings_.push_back(',');
            transferEncodings_.append(value);
        }
        request_.headers[std::move(name)] = RyString(value);
    }
}

bool RyHttpRequestParser::decideBodyFraming()
{
    // Every check that decides where this request ends runs before anything
    // is read as body, in a fixed order; the first that applies decides.
    if (hostFields_ > 1) {
        setError(400, "Malformed header");
        return false;
    }
    std::uint64_t contentLength = 0;
    // Even two equal Content-Length fields are refused. The map lookup runs only when exactly one
    // was seen, so it does not insert an empty entry.
    if (contentLengthFields_ > 1
        || (contentLengthFields_ == 1 && !readContentLength(request_.headers["content-length"].view(), contentLength))) {
        setError(400, "Invalid Content-Length");
        return false;
    }
    if (transferEncodingFields_ > 0) {
        if (request_.version == "HTTP/1.0") {
            setError(400, "Invalid Transfer-Encoding");
            return false;
        }
        // With both fields present, a peer that goes by the other one would see the request end at
        // a different byte, so neither is preferred.
        if (contentLengthFields_ > 0) {
            setError(400, "Conflicting body framing");
            return false;
        }
        std::vector<std::string> codings;
        const std::string_view list(transferEncodings_);
        std::size_t pos = 0;
        for (;;) {
            const std::size_t comma = list.find(',', pos);
            codings.push_back(toLowerCopy(httpTrimView(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos))));
            if (comma == std::string_view::npos)
                break;
            pos = comma + 1;
        }
        const auto chunkedCount = std::count(codings.begin(), codings.end(), "chunked");
        const bool emptyElement = std::find(codings.begin(), codings.end(), "") != codings.end();
        // Broken lists give 400: "chunked, chunked", "chunked, gzip", or an empty element as in
        // "gzip,,chunked". Well-formed lists that cannot be decoded here, such as "gzip, chunked"
        // or "gzip", go on to the 501 answers below.
        if (emptyElement || chunkedCount > 1 || (chunkedCount == 1 && codings.back() != "chunked")) {
            setError(400, "Invalid Transfer-Encoding");
            return false;
        }
        if (codings.size() != 1) {
            setError(501, "Unsupported Transfer-Encoding");
            return false;
        }
        if (codings.front() != "chunked") {
            setError(501, "Unsupported Transfer-Encoding");
            return false;
        }
        chunkedBody_ = true;
    }

    // Whole list elements are compared, not substrings, and "close" wins over "keep-alive"
    // whatever their order. With neither, the version's default stands.
    const auto connection = request_.headers.find("connection");
    if (connection != request_.headers.end()) {
        const std::string value = toLowerCopy(connection->second.view());
        bool close = false;
        bool keep = false;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t comma = value.find(',', pos);
            const std::string_view element =
                httpTrimView(std::string_view(value).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            close = close || element == "close";
            keep = keep || element == "keep-alive";
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        if (close)
            request_.keepAlive = false;
        else if (keep)
            request_.keepAlive = true;
    }

    const RyHttpBodyFraming framing = chunkedBody_ ? RyHttpBodyFraming::Chunked
        : contentLengthFields_ > 0               ? RyHttpBodyFraming::ContentLength
                                                 : RyHttpBodyFraming::None;
    bodyLimit_ = limits_.maxBodyBytes;
    // The hook sees a head whose framing has been validated, before any body byte is taken and
    // before Content-Length is compared with the limit, so it can refuse or hold a request of any
    // announced size.
    if (headHook_) {
        const RyHttpHeadDecision decision = headHook_(request_, framing, contentLength);
        switch (decision.action) {
        case RyHttpHeadDecision::Action::GoOn:
            // A hook can only tighten the server's limit; 0 or a larger value leaves it unchanged.
            if (decision.bodyLimit > 0 && decision.bodyLimit < bodyLimit_)
                bodyLimit_ = decision.bodyLimit;
            break;
        case RyHttpHeadDecision::Action::Fail:
            setError(decision.status, decision.text);
            return false;
        case RyHttpHeadDecision::Action::Hold:
            // The request is delivered at once without its body. `held_` then makes `process` drop
            // the buffered rest and `feed` ignore later input, so body bytes are not parsed as a
            // new request.
            held_ = true;
            chunkedBody_ = false;
            state_ = State::Complete;
            return true;
        }
    }

    if (!chunkedBody_) {
        if (contentLength == 0) {
            state_ = State::Complete;
            return true;
        }
        // An announced length over the limit fails before any of the body is read.
        if (contentLength > bodyLimit_) {
            setError(413, "Body too large");
            return false;
        }
        if (!beginBody())
            return false;
        bodyRemaining_ = contentLength;
        state_ = State::Body;
        return true;
    }
    request_.chunked = true;
    if (!beginBody())
        return false;
    state_ = State::ChunkSize;
    return true;
}

// Chooses where body bytes go: to the multipart stream if streaming to disk is enabled and the
// content type is multipart form data, else to `request_.body`. Called once per request with a
// body, before its first byte; false means the error is set.
bool RyHttpRequestParser::beginBody()
{
    multipartActive_ = false;
    multipartStream_.reset();
    if (!limits_.streamMultipartToDisk)
        return true;
    const auto type = request_.headers.find("content-type");
    if (type == request_.headers.end() || !isMultipartFormData(type->second.view()))
        return true;
    RyString boundary;
    if (!extractBoundary(type->second.view(), boundary)) {
        setError(400, "Missing multipart boundary");
        return false;
    }
    RyString error;
    if (!multipartStream_.begin(boundary, limits_, limits_.multipartTempDir, error)) {
        setError(500, error.isEmpty() ? RyString("Unable to initialize multipart streaming") : error);
        return false;
    }
    // Set only after `begin` succeeded, since the flag makes `takeBodyBytes` feed the stream and
    // the error path abort it.
    multipartActive_ = true;
    request_.multipart = true;
    return true;
}

// Counts, then hands n buffered bytes to the body (or the multipart stream)
// and removes them from the buffer.
bool RyHttpRequestParser::takeBodyBytes(std::uint64_t n)
{
    // `bodyBytes_` never exceeds `bodyLimit_`, so the subtraction cannot wrap, while adding n
    // first might overflow. With a limit of 100 and 90 bytes taken, 10 more pass and 11 fail.
    if (n > bodyLimit_ - bodyBytes_) {
        setError(413, "Body too large");
        return false;
    }
    bodyBytes_ += n;
    if (multipartActive_) {
        multipartStream_.append(buffer_.data(), n);
        RyString error;
        if (!multipartStream_.process(error)) {
            setError(400, error.isEmpty() ? RyString("Malformed multipart body") : error);
            return false;
        }
    } else {
        request_.body.append(buffer_.data(), n);
    }
    buffer_.remove(0, static_cast<std::int64_t>(n));
    scanned_ = 0;
    return true;
}

// Passes on what has arrived, up to the announced length, instead of waiting for the whole body.
// Bytes beyond that length stay buffered for the next request.
bool RyHttpRequestParser::readBody()
{
    if (bodyRemaining_ == 0) {
        state_ = State::Complete;
        return true;
    }
    const std::uint64_t n = std::min<std::uint64_t>(buffer_.size(), bodyRemaining_);
    if (n == 0)
        return false;
    if (!takeBodyBytes(n))
        return false;
    bodyRemaining_ -= n;
    if (bodyRemaining_ > 0)
        return false;
    if (!finishMultipartBody())
        return false;
    state_ = State::Complete;
    return true;
}

// Reads the line before each chunk with the request line's length limit and window. Both size
// checks run before any chunk data is taken, so an oversized chunk is refused by its announcement
// alone.
bool RyHttpRequestParser::readChunkSize()
{
    std::string line;
    const LineResult got = readLine(line, limits_.maxRequestLineBytes + 2, limits_.maxRequestLineBytes + 1);
    if (got == LineResult::BareLf) {
        setError(400, "Invalid chunk size");
        return false;
    }
    if (got == LineResult::None) {
        if (partialLineTooLong(buffer_, limits_.maxRequestLineBytes))
            setError(400, "Chunk size line too long");
        return false;
    }
    if (line.size() > limits_.maxRequestLineBytes) {
        setError(400, "Chunk size line too long");
        return false;
    }
    std::uint64_t size = 0;
    if (!readChunkSizeLine(line, size)) {
        setError(400, "Invalid chunk size");
        return false;
    }
    if (size > limits_.maxChunkBytes) {
        setError(413, "Chunk too large");
        return false;
    }
    if (size > bodyLimit_ - bodyBytes_) {
        setError(413, "Body too large");
        return false;
    }
    chunkRemaining_ = size;
    // A chunk of size 0 ends the body; trailers, or just the closing empty line, follow.
    state_ = size > 0 ? State::ChunkData : State::Trailers;
    return true;
}

bool RyHttpRequestParser::readChunkData()
{
    if (chunkRemaining_ == 0) {
        state_ = State::ChunkDataEnd;
        return true;
    }
    const std::uint64_t n = std::min<std::uint64_t>(buffer_.size(), chunkRemaining_);
    if (n == 0)
        return false;
    if (!takeBodyBytes(n))
        return false;
    chunkRemaining_ -= n;
    if (chunkRemaining_ > 0)
        return false;
    state_ = State::ChunkDataEnd;
    return true;
}

// Waits until both bytes of the CRLF after the chunk data are there. Anything else means that the
// chunk size did not match the data.
bool RyHttpRequestParser::readChunkDataEnd()
{
    if (buffer_.size() < 2)
        return false;
    if (buffer_.data()[0] != '\r' || buffer_.data()[1] != '\n') {
        setError(400, "Malformed chunk delimiter");
        return false;
    }
    buffer_.remove(0, 2);
    scanned_ = 0;
    state_ = State::ChunkSize;
    return true;
}

bool RyHttpRequestParser::readTrailers()
{
    for (;;) {
        std::string line;
        const FieldLine got = readFieldLine(line, "Trailers too large");
        if (got == FieldLine::None)
            return false;
        if (got == FieldLine::End) {
            // A chunked multipart body is checked for completeness only here, after the last
            // trailer; a counted one in `readBody`.
            if (!finishMultipartBody())
                return false;
            state_ = State::Complete;
            return true;
        }
        // Trailers are dropped unread, but a line a front end would end or
        // fold differently must not pass.
        if (line[0] == ' ' || line[0] == '\t' || !isCleanFieldValue(line)) {
            setError(400, "Malformed header");
            return false;
        }
    }
}

// Does nothing for a body that is not streamed. Otherwise the framing has ended, so the multipart
// format must have ended too: a stream that is not Done or is still inside a part fails the
// request instead of delivering part of a form.
bool RyHttpRequestParser::finishMultipartBody()
{
    if (!multipartActive_)
        return true;
    RyString error;
    if (!multipartStream_.process(error)) {
        setError(400, error.isEmpty() ? RyString("Malformed multipart body") : error);
        return false;
    }
    if (multipartStream_.state() != RyHttpMultipartStream::State::Done || multipartStream_.inPart()) {
        setError(400, multipartStream_.inPart() ? "Incomplete multipart part" : "Incomplete multipart body");
        return false;
    }
    request_.multipartParts = multipartStream_.takeParts();
    request_.formFields = multipartStream_.takeFields();
    request_.multipart = true;
    // Cleared once the parts are taken, so the `reset` in `completeRequest` does not abort a
    // stream whose parts now belong to the request.
    multipartActive_ = false;
    return true;
}

void RyHttpRequestParser::completeRequest(std::vector<RyHttpRequest>& completed)
{
    // The request is moved out before the count is checked: with a limit of 16 the 17th is also in
    // `completed`, although that feed returns Failed.
    completed.push_back(std::move(request_));
    if (++completedThisFeed_ > limits_.maxPipelinedRequests) {
        setError(400, "Too many pipelined requests");
        return;
    }
    reset();
    // After `reset`, leftover bytes mean that another request has already begun, unless the parser
    // is held and will discard them.
    inProgress_ = !held_ && !buffer_.isEmpty();
}

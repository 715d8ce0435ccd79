// Incremental HTTP/1.1 request parser of one connection: bytes in, complete
// requests out in arrival order, or one final error with a status and a
// short text.
//
// One session's thread; no locks, no clock, no system call except through
// the multipart stream's spool files. The parser owns the spool files of the
// body it is reading; a completed request carries its files out (the session
// removes them), every failure, abort() and destruction remove the files of
// an unfinished body.
//
// Framing is strict, so no front end can read a request's end differently:
// CRLF line ends only (a bare LF fails as soon as it arrives), exactly
// "METHOD SP target SP HTTP/1.x", token field names directly followed by
// ":", no folding, no control byte other than HTAB in values, one "host",
// one "content-length" of 1 to 19 decimal digits, and "transfer-encoding"
// only as the single coding "chunked" in HTTP/1.1 without "content-length".
// At most 8 empty lines may precede a request.
//
// Errors (status, text):
//   414 "Request line too long"            400 "Malformed request line"
//   400 "Malformed target"                 431 "Headers too large"
//   400 "Malformed header"                 431 "Too many headers"
//   400 "Invalid Content-Length"           413 "Body too large"
//   400 "Invalid Transfer-Encoding"        400 "Conflicting body framing"
//   501 "Unsupported Transfer-Encoding"    400 "Chunk size line too long"
//   400 "Invalid chunk size"               413 "Chunk too large"
//   400 "Malformed chunk delimiter"        431 "Trailers too large"
//   400 "Too many pipelined requests"
//   400 "Missing multipart boundary", 500 "Unable to create multipart temp
//   directory" or "Unable to initialize multipart streaming", and 400 with a
//   multipart stream text ("Incomplete multipart part", "Incomplete
//   multipart body", ...), or the head hook's own status and text.
#pragma once

#include "core/io/http/RyHttpMultipartStream.h"
#include "core/io/http/RyHttpRecords.h"

#include <cstdint>
#include <functional>
#include <vector>

// How the head says the body is framed.
enum class RyHttpBodyFraming { None, ContentLength, Chunked };

// The head hook's answer.
struct RyHttpHeadDecision {
    enum class Action { GoOn, Fail, Hold };
    Action action = Action::GoOn;
    // GoOn: a lower body limit for this request (0 or above maxBodyBytes:
    // maxBodyBytes).
    std::uint64_t bodyLimit = 0;
    // Fail: the error's status and text.
    int status = 0;
    RyString text;

    static RyHttpHeadDecision goOn(std::uint64_t bodyLimit = 0) { return {Action::GoOn, bodyLimit, 0, {}}; }
    static RyHttpHeadDecision fail(int status, const RyString& text) { return {Action::Fail, 0, status, text}; }
    static RyHttpHeadDecision hold() { return {Action::Hold, 0, 0, {}}; }
};

// Called once per request at the end of a head that passed the framing
// checks, before any body byte is consumed or spooled. The request has its
// head filled and an empty body; contentLength is 0 unless the framing is
// ContentLength.
using RyHttpHeadHook =
    std::function<RyHttpHeadDecision(const RyHttpRequest& head, RyHttpBodyFraming framing, std::uint64_t contentLength)>;

class RyHttpRequestParser {
public:
    enum class State {
        RequestLine = 0,
        Headers = 1,
        Body = 2,
        ChunkSize = 3,
        ChunkData = 4,
        ChunkDataEnd = 5,
        Trailers = 6,
        Complete = 7,
        Error = 8,
    };

    // Largest piece appended to the buffer before the state loop runs.
    static constexpr std::size_t kSliceBytes = 1024;
    // Empty lines skipped before a request; one more fails.
    static constexpr int kMaxLeadingEmptyLines = 8;

    explicit RyHttpRequestParser(const RyHttpServerLimits& limits = RyHttpServerLimits());
    ~RyHttpRequestParser();
    RyHttpRequestParser(const RyHttpRequestParser&) = delete;
    RyHttpRequestParser& operator=(const RyHttpRequestParser&) = delete;

    // What one feed or process pass did.
    enum class [[nodiscard]] FeedResult {
        Completed,  // at least one request completed in this call
        NeedMore,   // no request completed; more bytes are wanted
        Failed,     // the parser is in Error (errorStatus and errorText)
    };

    // Appends the bytes in slices of kSliceBytes, running process() after
    // each, and appends completed requests to `completed`. Failed when the
    // parser is (or already was) in Error, Completed when a request completed
    // in this call, NeedMore otherwise. Once in Error nothing more is
    // consumed; once held, bytes are discarded and the result is NeedMore.
    FeedResult feed(const char* data, std::size_t length, std::vector<RyHttpRequest>& completed);
    FeedResult feed(const RyByteArray& bytes, std::vector<RyHttpRequest>& completed);

    // Runs the state operations over the buffered bytes. Failed on Error,
    // else Completed when `produced` is set, else NeedMore. More than
    // maxPipelinedRequests requests completed in one feed fail with 400
    // "Too many pipelined requests".
    FeedResult process(std::vector<RyHttpRequest>& completed, bool& produced);

    // Aborts a streamed multipart body (its files removed), then enters Error
    // with the status and text.
    void setError(int status, const RyString& text);

    // A fresh request and state RequestLine; an unfinished streamed body is
    // aborted first. The buffer, the hook and a hold are kept.
    void reset();

    // Aborts a streamed multipart body and removes its files, then takes
    // nothing more: state Error with status 0 and an empty text (a session
    // closing mid-body sends nothing).
    void abort();

    void setHeadHook(RyHttpHeadHook hook) { headHook_ = std::move(hook); }

    State state() const noexcept { return state_; }
    int errorStatus() const noexcept { return errorStatus_; }
    const RyString& errorText() const noexcept { return errorText_; }
    // A head hook answered hold: the parser takes nothing more.
    bool isHeld() const noexcept { return held_; }
    // True from the first byte of a request (a leading empty line counts)
    // until it completes or fails.
    bool requestInProgress() const noexcept { return inProgress_; }
    // Bytes received but not yet consumed by a completed request.
    std::size_t bufferedBytes() const noexcept { return static_cast<std::size_t>(buffer_.size()); }
    const RyHttpServerLimits& limits() const noexcept { return limits_; }
    const RyHttpMultipartStream& TEST_multipartStream() const noexcept { return multipartStream_; }

private:
    enum class LineResult { None, Line, BareLf };

    // A header or trailer line: None while it is incomplete or after it
    // failed (state Error; `tooLargeText` is the 431 text past the window or
    // maxHeaderBytes), End for the blank line, Field otherwise.
    enum class FieldLine { None, End, Field };

    LineResult readLine(std::string& line, std::uint64_t window, std::uint64_t bareLfWindow);
    FieldLine readFieldLine(std::string& line, const char* tooLargeText);
    std::uint64_t headerWindow() const noexcept;
    bool parseRequestLine();
    bool parseTarget();
    bool parseHeaders();
    bool decideBodyFraming();
    bool beginBody();
    bool readBody();
    bool readChunkSize();
    bool readChunkData();
    bool readChunkDataEnd();
    bool readTrailers();
    bool takeBodyBytes(std::uint64_t n);
    bool finishMultipartBody();
    void completeRequest(std::vector<RyHttpRequest>& completed);
    void clearRequestState();

    RyHttpServerLimits limits_;
    RyByteArray buffer_;
    State state_ = State::RequestLine;
    RyHttpRequest request_;
    std::uint64_t headerBytes_ = 0;
    std::uint64_t headerCount_ = 0;
    std::uint64_t bodyRemaining_ = 0;
    std::uint64_t chunkRemaining_ = 0;
    bool chunkedBody_ = false;
    std::uint64_t bodyBytes_ = 0;
    bool multipartActive_ = false;
    RyHttpMultipartStream multipartStream_;
    int errorStatus_ = 0;
    RyString errorText_;

    RyHttpHeadHook headHook_;
    std::uint64_t bodyLimit_ = 0;
    std::uint64_t scanned_ = 0;  // buffer bytes already searched for a line end
    int emptyLines_ = 0;
    std::uint64_t hostFields_ = 0;
    std::uint64_t contentLengthFields_ = 0;
    std::uint64_t transferEncodingFields_ = 0;
    std::string transferEncodings_;  // every "transfer-encoding" value, joined by ","
    std::uint64_t completedThisFeed_ = 0;
    bool held_ = false;
    bool inProgress_ = false;
};

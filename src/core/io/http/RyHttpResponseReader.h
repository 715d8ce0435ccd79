// RyHttpResponseReader: the client side's incremental reader of one HTTP/1.1
// response, fed bytes as they arrive and told when the connection ended. It
// owns no socket, so every step can be checked on bytes alone.
//
// It reads the head (interim 1xx heads other than 101 are skipped), then a
// body delimited by Content-Length, by chunked transfer coding or by the end
// of the connection, and stops at the first of: a complete response, a
// failure. Bytes after a complete response are ignored.
//
// Limits and failures (error(), with the text errorText() gives for a log):
//   HeadTooLarge     the head reached 64 KiB without its empty line
//   BodyTooLarge     the body went over the limit given to start() (at once
//                    when Content-Length announces more)
//   InvalidChunkSize a size line without hex digits, of 4 KiB without CRLF,
//                    or a chunk larger than what the limit still allows
//   MissingChunkCrlf no CRLF after a chunk's data
//   Incomplete       the connection ended before the head, a chunked body or
//                    a Content-Length body was complete
// Content-Length is read saturating (readContentLengthSaturating): a value
// past INT64_MAX is refused as too large, never wrapped; a value that is not
// all digits leaves the length unknown (the body then runs to the close).
//
// Threads: a value used by one thread at a time; no locks, no OS calls.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <string>

class RyHttpResponseReader {
public:
    // The values are RyHttpClient's error codes.
    enum Error : int {
        NoError = 0,
        InvalidChunkSize = -4,
        MissingChunkCrlf = -5,
        HeadTooLarge = -6,
        BodyTooLarge = -8,
        Incomplete = -9,
    };
    enum class Step { NeedMore, Complete, Failed };

    static constexpr std::uint64_t kMaxHeadSize = 64 * 1024;
    static constexpr std::uint64_t kMaxChunkSizeLine = 4 * 1024;

    using HeaderMap = std::map<RyString, RyString>;

    // Ready for a response to a request other than HEAD, with a 64 MiB limit.
    RyHttpResponseReader() = default;

    // Forgets everything read and starts a new response: after a HEAD request
    // the response ends with its head; `maxBodySize` bounds the body.
    void start(bool headRequest, std::int64_t maxBodySize);

    // Takes the next bytes. Complete and Failed are final: later calls
    // return the same step and read nothing.
    [[nodiscard]] Step feed(const char* data, std::size_t size);
    // The connection ended: a body delimited by the close is then complete;
    // a response still missing bytes fails with Incomplete.
    [[nodiscard]] Step finishAtClose();

    Step step() const noexcept { return step_; }
    Error error() const noexcept { return error_; }
    // A line for the log: "response head too large", "invalid chunk size: "
    // plus the line cut to 64 bytes with control bytes as '?', ...
    const std::string& errorText() const noexcept { return errorText_; }

    // The final head, valid once it is in (0 and empty before).
    int statusCode() const noexcept { return status_; }
    const RyString& reasonPhrase() const noexcept { return reason_; }
    // The head as received, up to and including its empty line.
    const RyString& rawHeaders() const noexcept { return rawHeaders_; }
    // Lower-case names, trimmed values; a repeated name keeps its last value.
    const HeaderMap& headers() const noexcept { return headers_; }
    bool headComplete() const noexcept { return headComplete_; }
    // The body so far; takeBody() hands it over (never null once complete).
    const RyByteArray& body() const noexcept { return body_; }
    RyByteArray takeBody();

    // The largest the buffer of unread bytes has been since start().
    std::uint64_t bufferPeak() const noexcept { return bufferPeak_; }

private:
    void process_();
    bool processHead_();
    void parseHead_(const RyString& headText);
    void processChunked_();
    bool appendBody_(const char* data, std::uint64_t length);
    void complete_();
    void fail_(Error error, std::string text);

    Step step_ = Step::NeedMore;
    Error error_ = NoError;
    std::string errorText_;
    bool headRequest_ = false;
    std::int64_t maxBodySize_ = 64LL * 1024 * 1024;
    RyByteArray buffer_;
    std::uint64_t bufferPeak_ = 0;
    // Where the search for the end of the head resumes.
    std::uint64_t headScanFrom_ = 0;
    bool headComplete_ = false;
    int status_ = 0;
    RyString reason_;
    RyString rawHeaders_;
    HeaderMap headers_;
    std::int64_t contentLength_ = -1;
    bool chunked_ = false;
    // Bytes of the current chunk still to come; -1 while a size line is
    // expected.
    std::int64_t chunkSize_ = -1;
    // The chunk's data is in; its CRLF is awaited.
    bool chunkCrlfPending_ = false;
    RyByteArray body_;
    std::int64_t bodyReceived_ = 0;
};

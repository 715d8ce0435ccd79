// RyHttpClient: one HTTP/1.1 request at a time, each over a fresh TCP
// (RyTcpSocket) or TLS (RySslSocket) connection that is dropped after the
// response.
//
// request() parses the URL, connects, writes the whole request once the
// connection is ready (after the handshake for https) and reads the response:
// the head, then a body delimited by Content-Length, by chunked transfer
// coding or by the end of the connection (RyHttpResponseReader reads it,
// this class moves the bytes). The outcome is one "finished"
// (carrying the body) or one "errorOccurred" (carrying a code) per request.
// There are no redirects (a 3xx finishes like any other status), no time-out
// (bound each request with a timer of your own and call abort() or destroy
// the client) and non-2xx statuses are not failures: read statusCode().
//
// Codes of "errorOccurred":
//   -1  the URL was refused (scheme other than http/https, no host, a port
//       that is not 1..65535 in decimal digits, a byte below 0x21 or 0x7F in
//       host or path); no connection is made
//   -2  the connection attempt was refused at once
//   -3  the request could not be written
//   -4  invalid chunk size (also a size line of 4 KiB without CRLF, and a
//       chunk larger than what the body limit still allows)
//   -5  missing CRLF after a chunk
//   -6  the response head reached 64 KiB without its empty line
//   -8  the body went over maxBodySize() (at once when Content-Length
//       announces more)
//   -9  the connection closed before the head, a chunked body or a
//       Content-Length body was complete
//   any other code is the socket's own, unchanged: socket error numbers
//   (10061 refused, 11001 a name that does not resolve, ...) and the TLS
//   codes -2146893048 (set-up, handshake or verification; its first text is
//   logged as "[RyHttpClient] TLS error: ..."), -7 (read) and -5 (write).
// A close-delimited https body from a server that ends without close_notify
// gives -7, not "finished": a truncated body is never reported as whole.
// TLS is always verified against the URL's host (see setCaFile).
//
// The request body and the built request bytes are wiped once written to
// the socket, at abort() and in the destructor (a body may carry a
// password); the socket's own buffers are not reached. A body of 64 KiB
// and more on plain HTTP is handed to the socket whole instead (no copy,
// no wipe). A response is read at most 1 MiB per pass of the loop.
//
// Request headers set with setHeader stay for later requests; the Authorization
// value (like every header value) never reaches the log. Interim responses
// (1xx other than 101) are skipped.
//
// Threads: everything on the client's thread, whose application delivers
// the socket's signals; no locks. Handlers of "finished" and "errorOccurred"
// may start the next request, abort, or delete the client.
//
// Ownership: the socket is the client's, dropped (and deleted later) after
// every response, by abort(), by the next request() and by the destructor.
#pragma once

#include "core/io/http/RyHttpResponseReader.h"
#include "core/object/RyObject.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>

class RyAbstractSocket;

class RyHttpClient : public RyObject {
public:
    RY_OBJECT_CLASS(RyHttpClient, RyObject)

    // Method codes; any other code sends "GET".
    static constexpr int Get = 0;
    static constexpr int Head = 1;
    static constexpr int Post = 2;
    static constexpr int Put = 3;
    static constexpr int Patch = 4;
    static constexpr int Delete = 5;
    static constexpr int Options = 6;

    // The client's own error codes.
    static constexpr int UrlRefused = -1;
    static constexpr int ConnectRefused = -2;
    static constexpr int WriteFailed = -3;
    static constexpr int InvalidChunkSize = RyHttpResponseReader::InvalidChunkSize;
    static constexpr int MissingChunkCrlf = RyHttpResponseReader::MissingChunkCrlf;
    static constexpr int HeadTooLarge = RyHttpResponseReader::HeadTooLarge;
    static constexpr int BodyTooLarge = RyHttpResponseReader::BodyTooLarge;
    static constexpr int IncompleteResponse = RyHttpResponseReader::Incomplete;

    static constexpr std::int64_t kDefaultMaxBodySize = 64LL * 1024 * 1024;
    static constexpr std::uint64_t kMaxHeadSize = RyHttpResponseReader::kMaxHeadSize;
    static constexpr std::uint64_t kMaxChunkSizeLine = RyHttpResponseReader::kMaxChunkSizeLine;

    using HeaderMap = std::map<RyString, RyString>;

    // No socket, empty texts and maps, content length and chunk size -1.
    explicit RyHttpClient(RyObject* parent = nullptr);
    // Drops a running request without a signal.
    ~RyHttpClient() override;

    // The request-line text of a method code ("GET" for unknown codes).
    static const char* methodText(int method);

    // Starts a request: true when the connection attempt has started (the
    // outcome comes later by signal; it may already have come when a handler
    // ran inside this call). False after "errorOccurred": -1 for a refused
    // URL (a running request is left alone), -2 when the socket refused to
    // start, or the socket's own code when it failed at once (11001 for a
    // name that does not resolve), reported once. A running request is
    // dropped without a signal. An empty content type means
    // "application/octet-stream" where a Content-Type is sent (POST, PUT,
    // PATCH or a non-empty body).
    bool request(int method, const RyString& url, const RyByteArray& body = RyByteArray(),
                 const RyString& contentType = RyString());
    // The same, taking the body over: a large one (64 KiB and more) on plain
    // HTTP goes to the socket without a copy and is not wiped.
    bool request(int method, const RyString& url, RyByteArray&& body, const RyString& contentType);
    bool get(const RyString& url) { return request(Get, url); }
    bool head(const RyString& url) { return request(Head, url); }
    bool deleteResource(const RyString& url) { return request(Delete, url); }
    bool post(const RyString& url, const RyByteArray& body, const RyString& contentType)
    {
        return request(Post, url, body, contentType);
    }
    bool put(const RyString& url, const RyByteArray& body, const RyString& contentType)
    {
        return request(Put, url, body, contentType);
    }
    bool patch(const RyString& url, const RyByteArray& body, const RyString& contentType)
    {
        return request(Patch, url, body, contentType);
    }

    // Stores `value` under `name` as passed, replacing an earlier value;
    // kept for later requests. A name empty after trimming is ignored; a
    // name that is not an HTTP token, or a value holding CR, LF or NUL, is
    // ignored with the WARNING "[RyHttpClient] Ignoring invalid header: " +
    // name. A header named host, connection, accept, user-agent,
    // content-type or content-length (any case) replaces the default one.
    void setHeader(const RyString& name, const RyString& value);
    const HeaderMap& requestHeaders() const noexcept { return requestHeaders_; }

    // CA file for https (RySslSocket::setCaFile); empty uses the default trust.
    void setCaFile(const RyString& path) { caFile_ = path; }
    const RyString& caFile() const noexcept { return caFile_; }

    // The body limit of later responses; 0 or less restores 64 MiB.
    void setMaxBodySize(std::int64_t bytes);
    std::int64_t maxBodySize() const noexcept { return maxBodySize_; }

    // Drops a running request and clears the response; no signal.
    void abort();

    // Whether the client still keeps a request body of its own (diagnostics:
    // it goes once the request was written).
    bool holdsRequestBody() const noexcept { return !requestBody_.isEmpty(); }

    // True from a started request until its outcome.
    bool isRunning() const noexcept { return socket_ != nullptr; }

    // The completed response, valid after "finished" until the next request
    // (0, empty texts and a null body before one completes).
    int statusCode() const noexcept { return completed_.statusCode; }
    const RyString& reasonPhrase() const noexcept { return completed_.reasonPhrase; }
    const RyByteArray& body() const noexcept { return completed_.body; }
    // The completed body handed over (body() is null afterwards).
    RyByteArray takeBody() noexcept { return std::move(completed_.body); }
    // The head as received, up to and including its empty line.
    const RyString& rawHeaders() const noexcept { return completed_.rawHeaders; }
    // Lower-case names, trimmed values; a repeated name keeps its last value.
    const HeaderMap& responseHeaders() const noexcept { return completed_.headers; }

    // Diagnostics: the largest the receive buffer has been since the last
    // request started.
    std::uint64_t receiveBufferPeak() const noexcept { return reader_.bufferPeak(); }

    // ---- signals ------------------------------------------------------------
    void finished(RyByteArray body);
    void errorOccurred(int code);

private:
    struct Completed {
        int statusCode = 0;
        RyString reasonPhrase;
        RyByteArray body;
        RyString rawHeaders;
        HeaderMap headers;
    };

    struct Url {
        RyString scheme;
        RyString host;
        RyString path;
        std::uint16_t port = 0;
    };

    static bool parseUrl_(const RyString& url, Url& parsed);
    // Overwrites the request body's bytes and drops it.
    void wipeRequestBody_();
    void dropSocket_();
    void resetState();
    void logSslErrors(RyList<RyString> errors);
    void onConnected_();
    // The request head, and the body after it when `withBody`.
    RyString buildRequest_(bool withBody) const;
    void onReadyRead_();
    // Finishes or fails the request when the reader reached its end.
    void takeStep_(RyHttpResponseReader::Step step);
    void finish_();
    void fail_(int code);
    void onSocketError_(int code);
    void onDisconnected_();
    static bool stillCurrent_(const RyHttpClient* self, std::uint64_t objectSerial, std::uint64_t generation);

    RyAbstractSocket* socket_ = nullptr;
    RyString caFile_;
    int method_ = Get;
    RyString scheme_;
    RyString host_;
    RyString path_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
    bool headRequest_ = false;
    HeaderMap requestHeaders_;
    RyByteArray requestBody_;
    RyString contentType_;
    // The response being read (head, header lines, chunked or sized body).
    RyHttpResponseReader reader_;
    Completed completed_;
    std::int64_t maxBodySize_ = kDefaultMaxBodySize;
    // The socket inside whose read() this client is, and whether it closed
    // there.
    RyAbstractSocket* readingSocket_ = nullptr;
    bool closedInRead_ = false;
    // Raised by request, abort, finish_ and every failure, so a read loop or
    // a handler step stops once the request it served is over.
    std::uint64_t generation_ = 0;
};

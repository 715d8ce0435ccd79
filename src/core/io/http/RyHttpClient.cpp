#include "core/io/http/RyHttpClient.h"

#include "core/io/http/RyHttpText.h"

#include "core/io/RySslSocket.h"
#include "core/io/RyTcpSocket.h"
#include "core/base/RyLogStream.h"

#include <limits>
#include <string>
#include <string_view>

using ry::http::hasLineBreak;
using ry::http::hexDigitValue;
using ry::http::HttpUrlParts;
using ry::http::parseAbsoluteUrl;
using ry::http::readContentLengthSaturating;
using ry::http::readDecimal;
using ry::http::trimView;

namespace {

constexpr const char* kCategory = "ry.core.io.ryhttpclient";
// Asked of the socket per read; a TCP socket hands at most 1 KiB a call.
constexpr std::int64_t kReadSize = 16 * 1024;
// How much of a hostile size line reaches the log.
constexpr std::size_t kLoggedLineMax = 64;

// Hex digits only; false when not a number or above `allowed`.
bool readChunkSize(std::string_view text, std::int64_t allowed, std::int64_t& size)
{
    if (text.empty())
        return false;
    std::int64_t v = 0;
    for (char c : text) {
        const int d = hexDigitValue(c);
        if (d < 0 || v > allowed / 16 || d > allowed - v * 16)
            return false;
        v = v * 16 + d;
    }
    size = v;
    return true;
}

// A hostile line made fit for one log line: cut short, control bytes shown
// as '?'.
std::string loggable(std::string_view text)
{
    std::string out(text.substr(0, kLoggedLineMax));
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    if (text.size() > kLoggedLineMax)
        out += "...";
    return out;
}

}  // namespace

RyHttpClient::RyHttpClient(RyObject* parent) : RyObject(parent) {}

RyHttpClient::~RyHttpClient()
{
    ++generation_;
    dropSocket_();
    resetState();
}

const char* RyHttpClient::methodText(int method)
{
    switch (method) {
    case Head: return "HEAD";
    case Post: return "POST";
    case Put: return "PUT";
    case Patch: return "PATCH";
    case Delete: return "DELETE";
    case Options: return "OPTIONS";
    default: return "GET";
    }
}

void RyHttpClient::setMaxBodySize(std::int64_t bytes)
{
    maxBodySize_ = bytes > 0 ? bytes : kDefaultMaxBodySize;
}

void RyHttpClient::setHeader(const RyString& name, const RyString& value)
{
    const std::string_view n = name.view();
    if (trimView(n).empty())
        return;
    if (!isHttpToken(n) || hasLineBreak(value.view())) {
        RY_LOG_WARNING(kCategory) << "[RyHttpClient] Ignoring invalid header: " << loggable(n);
        return;
    }
    requestHeaders_[name] = value;
}

bool RyHttpClient::parseUrl_(const RyString& url, Url& parsed)
{
    HttpUrlParts parts;
    if (!parseAbsoluteUrl(url.view(), "http", "https", parts))
        return false;
    parsed.scheme = RyString(std::move(parts.scheme));
    parsed.host = RyString(std::move(parts.host));
    parsed.path = RyString(std::move(parts.path));
    parsed.port = parts.port;
    return true;
}

bool RyHttpClient::request(int method, const RyString& url, const RyByteArray& body, const RyString& contentType)
{
    // A refused URL leaves a running request alone.
    Url parsed;
    if (!parseUrl_(url, parsed)) {
        errorOccurred(UrlRefused);
        return false;
    }

    ++generation_;
    dropSocket_();
    resetState();

    method_ = method;
    scheme_ = parsed.scheme;
    host_ = parsed.host;
    port_ = parsed.port;
    path_ = parsed.path;
    tls_ = scheme_ == "https";
    requestBody_ = body;
    contentType_ = contentType;
    headRequest_ = method == Head;
    resetState();

    RyAbstractSocket* socket = nullptr;
    RySslSocket* ssl = nullptr;
    if (tls_) {
        ssl = new RySslSocket(this);
        ssl->setPeerVerifyName(host_);
        if (!caFile_.isEmpty())
            ssl->setCaFile(caFile_);
        RyObject::connectReceiver(ssl, &RySslSocket::sslErrors, this, &RyHttpClient::logSslErrors);
        socket = ssl;
    } else {
        socket = new RyTcpSocket(this);
    }
    socket_ = socket;
    RyObject::connectReceiver(socket, &RyAbstractSocket::errorOccurred, this, &RyHttpClient::onSocketError_);
    RyObject::connectReceiver(socket, &RyAbstractSocket::disconnected, this, &RyHttpClient::onDisconnected_);
    RyObject::connectReceiver(socket, &RyAbstractSocket::readyRead, this, &RyHttpClient::onReadyRead_);
    if (ssl != nullptr)
        RyObject::connectReceiver(ssl, &RySslSocket::encrypted, this, &RyHttpClient::onConnected_);
    else
        RyObject::connectReceiver(socket, &RyAbstractSocket::connected, this, &RyHttpClient::onConnected_);

    RY_LOG_DEBUG(kCategory) << "[RyHttpClient] " << methodText(method_) << " " << scheme_ << "://" << host_ << ":"
                            << port_;

    const std::uint64_t objectSerial = serial();
    const std::uint64_t generation = generation_;
    const bool started = ssl != nullptr ? ssl->connectToHostEncrypted(host_, port_)
                                        : socket->connectToHost(host_, port_);
    if (started)
        return true;
    // The socket may have reported its own failure (and a handler may have
    // moved on) already; that report stands alone.
    if (!stillCurrent_(this, objectSerial, generation))
        return false;
    ++generation_;
    dropSocket_();
    errorOccurred(ConnectRefused);
    return false;
}

bool RyHttpClient::stillCurrent_(const RyHttpClient* self, std::uint64_t objectSerial, std::uint64_t generation)
{
    // Static: no member call may be made on a client a handler deleted.
    return RyObject::isAlive(self, objectSerial) && self->generation_ == generation;
}

void RyHttpClient::dropSocket_()
{
    RyAbstractSocket* socket = socket_;
    socket_ = nullptr;
    readingSocket_ = nullptr;
    if (socket == nullptr)
        return;
    socket->disconnectAll();
    // Deleted later and no longer a child, so the client's own destruction
    // inside one of the socket's signals never deletes it under its feet.
    socket->setParent(nullptr);
    socket->deleteLater();
}

void RyHttpClient::resetState()
{
    receive_ = RyByteArray();
    body_ = RyByteArray();
    rawHeaders_ = RyString();
    responseHeaders_.clear();
    headersParsed_ = false;
    finished_ = false;
    contentLength_ = -1;
    bodyReceived_ = 0;
    chunked_ = false;
    chunkSize_ = -1;
    chunkCrlfPending_ = false;
    status_ = 0;
    reason_ = RyString();
    completed_ = Completed();
    headScanFrom_ = 0;
    receivePeak_ = 0;
    closedInRead_ = false;
}

void RyHttpClient::abort()
{
    ++generation_;
    dropSocket_();
    resetState();
}

void RyHttpClient::logSslErrors(RyList<RyString> errors)
{
    if (errors.isEmpty())
        return;
    RY_LOG_ERROR(kCategory) << "[RyHttpClient] TLS error: " << errors.at(0);
}

void RyHttpClient::onConnected_()
{
    if (socket_ == nullptr)
        return;
    if (!socket_->write(buildRequest_())) {
        fail_(WriteFailed);
    }
}

RyString RyHttpClient::buildRequest_() const
{
    bool hasHost = false, hasConnection = false, hasAccept = false, hasUserAgent = false, hasType = false,
         hasLength = false;
    for (const auto& [name, value] : requestHeaders_) {
        const std::string n = toLowerCopy(name.view());
        hasHost = hasHost || n == "host";
        hasConnection = hasConnection || n == "connection";
        hasAccept = hasAccept || n == "accept";
        hasUserAgent = hasUserAgent || n == "user-agent";
        hasType = hasType || n == "content-type";
        hasLength = hasLength || n == "content-length";
    }
    std::string out;
    out.reserve(256 + requestBody_.size());
    out += methodText(method_);
    out += ' ';
    out += path_.isEmpty() ? std::string("/") : path_.toStdString();
    out += " HTTP/1.1\r\n";
    if (!hasHost) {
        out += "Host: ";
        out += host_.toStdString();
        const std::uint16_t defaultPort = scheme_ == "https" ? 443 : 80;
        if (port_ != 0 && port_ != defaultPort) {
            out += ':';
            out += std::to_string(port_);
        }
        out += "\r\n";
    }
    for (const auto& [name, value] : requestHeaders_) {
        out += name.toStdString();
        out += ": ";
        out += value.toStdString();
        out += "\r\n";
    }
    if (!hasConnection)
        out += "Connection: close\r\n";
    if (!hasAccept)
        out += "Accept: */*\r\n";
    if (!hasUserAgent)
        out += "User-Agent: RyHttpClient/1.0\r\n";
    if (method_ == Post || method_ == Put || method_ == Patch || !requestBody_.isEmpty()) {
        if (!hasType) {
            out += "Content-Type: ";
            out += contentType_.isEmpty() ? std::string("application/octet-stream") : contentType_.toStdString();
            out += "\r\n";
        }
        if (!hasLength) {
            out += "Content-Length: ";
            out += std::to_string(requestBody_.size());
            out += "\r\n";
        }
    }
    out += "\r\n";
    if (!requestBody_.isEmpty())
        out.append(requestBody_.data(), requestBody_.size());
    return RyString(std::move(out));
}

void RyHttpClient::onReadyRead_()
{
    RyAbstractSocket* const socket = socket_;
    if (socket == nullptr || readingSocket_ == socket)
        return;
    const std::uint64_t objectSerial = serial();
    const std::uint64_t generation = generation_;
    for (;;) {
        // read() may end the stream and emit "disconnected" inside the call,
        // a TLS socket even in the call that hands over the last bytes; the
        // close is then taken once those bytes are in (closedInRead_). A
        // handler reached from inside may also start another request or
        // delete this client.
        readingSocket_ = socket;
        const RyString chunk = socket->read(kReadSize);
        if (!RyObject::isAlive(this, objectSerial))
            return;
        readingSocket_ = nullptr;
        if (generation_ != generation || socket_ != socket)
            return;
        if (!chunk.isEmpty()) {
            receive_.append(chunk.data(), chunk.size());
            if (receive_.size() > receivePeak_)
                receivePeak_ = receive_.size();
            processIncoming_();
            if (!stillCurrent_(this, objectSerial, generation) || socket_ != socket)
                return;
        }
        if (closedInRead_) {
            closedInRead_ = false;
            onDisconnected_();
            return;
        }
        if (chunk.isEmpty())
            return;
    }
}

void RyHttpClient::processIncoming_()
{
    const std::uint64_t objectSerial = serial();
    const std::uint64_t generation = generation_;
    if (!headersParsed_) {
        if (!processHead_())
            return;
        if (!stillCurrent_(this, objectSerial, generation) || finished_)
            return;
    }
    if (finished_ || !headersParsed_)
        return;
    if (chunked_) {
        processChunked_();
        return;
    }
    if (contentLength_ < 0) {
        if (!receive_.isEmpty()) {
            if (!appendBody_(receive_.data(), receive_.size()))
                return;
            receive_.remove(0, static_cast<std::int64_t>(receive_.size()));
        }
        return;
    }
    const std::int64_t missing = contentLength_ - bodyReceived_;
    const std::int64_t take = std::min<std::int64_t>(missing, static_cast<std::int64_t>(receive_.size()));
    if (take > 0) {
        if (!appendBody_(receive_.data(), static_cast<std::uint64_t>(take)))
            return;
        receive_.remove(0, take);
    }
    if (bodyReceived_ == contentLength_)
        finish_();
}

// Parses heads until a final one is in (interim 1xx heads other than 101 are
// dropped). True when the head was parsed and the body may follow.
bool RyHttpClient::processHead_()
{
    for (;;) {
        if (receive_.size() < 4)
            return false;
        const std::int64_t from = headScanFrom_ > 3 ? static_cast<std::int64_t>(headScanFrom_ - 3) : 0;
        const std::int64_t end = receive_.indexOf("\r\n\r\n", 4, from);
        if (end < 0 || static_cast<std::uint64_t>(end) + 4 > kMaxHeadSize) {
            if (end >= 0 || receive_.size() >= kMaxHeadSize) {
                RY_LOG_ERROR(kCategory) << "[RyHttpClient] response head too large";
                fail_(HeadTooLarge);
                return false;
            }
            headScanFrom_ = receive_.size();
            return false;
        }
        const std::uint64_t headLength = static_cast<std::uint64_t>(end) + 4;
        RyString headText(std::string(receive_.data(), headLength));
        receive_.remove(0, static_cast<std::int64_t>(headLength));
        headScanFrom_ = 0;
        responseHeaders_.clear();
        contentLength_ = -1;
        chunked_ = false;
        parseResponseHeaders_(headText);
        if (status_ >= 100 && status_ <= 199 && status_ != 101) {
            status_ = 0;
            reason_ = RyString();
            responseHeaders_.clear();
            contentLength_ = -1;
            chunked_ = false;
            continue;
        }
        rawHeaders_ = std::move(headText);
        headersParsed_ = true;
        if (headRequest_ || contentLength_ == 0) {
            finish_();
            return false;
        }
        if (!chunked_ && contentLength_ > maxBodySize_) {
            RY_LOG_ERROR(kCategory) << "[RyHttpClient] response body too large";
            fail_(BodyTooLarge);
            return false;
        }
        return true;
    }
}

void RyHttpClient::parseResponseHeaders_(const RyString& headerText)
{
    std::string_view rest = headerText.view();
    bool statusSeen = false;
    while (!rest.empty()) {
        const std::size_t crlf = rest.find("\r\n");
        const std::string_view line = rest.substr(0, crlf);
        rest = crlf == std::string_view::npos ? std::string_view() : rest.substr(crlf + 2);
        if (line.empty())
            continue;
        if (!statusSeen) {
            statusSeen = true;
            status_ = 0;
            reason_ = RyString();
            const std::size_t first = line.find(' ');
            if (first == std::string_view::npos)
                continue;
            const std::size_t second = line.find(' ', first + 1);
            const std::string_view code =
                line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
            std::uint64_t value = 0;
            status_ = readDecimal(code, 999999999, value) ? static_cast<int>(value) : 0;
            if (second != std::string_view::npos)
                reason_ = RyString(trimView(line.substr(second + 1)));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string name = toLowerCopy(trimView(line.substr(0, colon)));
        const std::string_view value = trimView(line.substr(colon + 1));
        responseHeaders_[RyString(name)] = RyString(value);
    }
    const auto length = responseHeaders_.find(RyString("content-length"));
    if (length != responseHeaders_.end())
        contentLength_ = readContentLengthSaturating(length->second.view());
    const auto coding = responseHeaders_.find(RyString("transfer-encoding"));
    if (coding != responseHeaders_.end() && toLowerCopy(coding->second.view()).find("chunked") != std::string::npos)
        chunked_ = true;
}

void RyHttpClient::processChunked_()
{
    for (;;) {
        if (finished_ || socket_ == nullptr)
            return;
        if (chunkCrlfPending_) {
            if (receive_.size() < 2)
                return;
            if (receive_.data()[0] != '\r' || receive_.data()[1] != '\n') {
                RY_LOG_ERROR(kCategory) << "[RyHttpClient] missing CRLF after chunk";
                fail_(MissingChunkCrlf);
                return;
            }
            receive_.remove(0, 2);
            chunkCrlfPending_ = false;
            chunkSize_ = -1;
            continue;
        }
        if (chunkSize_ < 0) {
            if (receive_.size() < 2)
                return;
            const std::int64_t crlf = receive_.indexOf("\r\n", 2);
            const bool tooLong = crlf < 0 ? receive_.size() > kMaxChunkSizeLine
                                          : static_cast<std::uint64_t>(crlf) >= kMaxChunkSizeLine;
            if (crlf < 0 && !tooLong)
                return;
            const std::string_view whole(receive_.data(), crlf < 0 ? receive_.size() : static_cast<std::size_t>(crlf));
            std::string_view line = trimView(whole);
            std::int64_t size = -1;
            bool valid = !tooLong;
            if (valid) {
                const std::size_t semicolon = line.find(';');
                const std::string_view number = trimView(line.substr(0, semicolon));
                valid = readChunkSize(number, maxBodySize_ - bodyReceived_, size);
            }
            if (!valid) {
                RY_LOG_ERROR(kCategory) << "[RyHttpClient] invalid chunk size: " << loggable(line);
                fail_(InvalidChunkSize);
                return;
            }
            receive_.remove(0, crlf + 2);
            if (size == 0) {
                finish_();
                return;
            }
            chunkSize_ = size;
            continue;
        }
        // Chunk data moves into the body as it arrives, so the receive
        // buffer stays small whatever the chunk size.
        if (receive_.isEmpty())
            return;
        const std::int64_t take = std::min<std::int64_t>(chunkSize_, static_cast<std::int64_t>(receive_.size()));
        if (!appendBody_(receive_.data(), static_cast<std::uint64_t>(take)))
            return;
        receive_.remove(0, take);
        chunkSize_ -= take;
        if (chunkSize_ == 0)
            chunkCrlfPending_ = true;
    }
}

bool RyHttpClient::appendBody_(const char* data, std::uint64_t length)
{
    if (static_cast<std::int64_t>(length) > maxBodySize_ - bodyReceived_) {
        RY_LOG_ERROR(kCategory) << "[RyHttpClient] response body too large";
        fail_(BodyTooLarge);
        return false;
    }
    body_.append(data, length);
    bodyReceived_ += static_cast<std::int64_t>(length);
    return true;
}

void RyHttpClient::finish_()
{
    if (finished_)
        return;
    finished_ = true;
    ++generation_;
    completed_.statusCode = status_;
    completed_.reasonPhrase = reason_;
    completed_.rawHeaders = rawHeaders_;
    completed_.headers = responseHeaders_;
    completed_.body = std::move(body_);
    if (completed_.body.isNull())
        completed_.body.ensureNotNull_();
    body_ = RyByteArray();
    dropSocket_();
    finished(completed_.body);
}

void RyHttpClient::fail_(int code)
{
    ++generation_;
    dropSocket_();
    errorOccurred(code);
}

void RyHttpClient::onSocketError_(int code)
{
    if (socket_ == nullptr)
        return;
    fail_(code);
}

void RyHttpClient::onDisconnected_()
{
    if (socket_ == nullptr || finished_)
        return;
    if (readingSocket_ == socket_) {
        closedInRead_ = true;
        return;
    }
    const std::uint64_t objectSerial = serial();
    const std::uint64_t generation = generation_;
    // What was read before the close is taken first: it may complete the
    // response.
    processIncoming_();
    if (!stillCurrent_(this, objectSerial, generation) || finished_ || socket_ == nullptr)
        return;
    if (headersParsed_ && !chunked_ && contentLength_ < 0) {
        if (!receive_.isEmpty()) {
            if (!appendBody_(receive_.data(), receive_.size()))
                return;
            receive_.remove(0, static_cast<std::int64_t>(receive_.size()));
        }
        finish_();
        return;
    }
    RY_LOG_WARNING(kCategory) << "[RyHttpClient] connection closed before the response was complete";
    fail_(IncompleteResponse);
}

void RyHttpClient::finished(RyByteArray body)
{
    emitSignalByNameAndKey("finished", RySignalKey::of(&RyHttpClient::finished), std::move(body));
}

void RyHttpClient::errorOccurred(int code)
{
    emitSignalByNameAndKey("errorOccurred", RySignalKey::of(&RyHttpClient::errorOccurred), code);
}

#include "core/io/http/RyHttpClient.h"

#include "core/io/http/RyHttpText.h"

#include "core/io/RySslSocket.h"
#include "core/io/RyTcpSocket.h"
#include "core/base/RyLogStream.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/runtime/RyTimer.h"

#include <string>
#include <string_view>


namespace {

constexpr const char* kHttpClientCategory = "ry.core.io.ryhttpclient";
// Asked of the socket per read; a TCP socket hands at most 1 KiB a call.
constexpr std::int64_t kReadSize = 16 * 1024;
// Read in one pass of the loop at most; the rest waits for the next pass,
// so a large answer arriving fast does not hold the loop from everything
// else.
constexpr std::uint64_t kReadBudgetBytes = 1024 * 1024;
// From this size a request body goes to a plain socket without a copy.
constexpr std::uint64_t kHandedOverBodyBytes = 64 * 1024;
// How much of a rejected header name reaches the log.
constexpr std::size_t kLoggedNameMax = 64;

std::string loggableName(std::string_view text)
{
    std::string out(text.substr(0, kLoggedNameMax));
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    if (text.size() > kLoggedNameMax)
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
    wipeRequestBody_();
}

void RyHttpClient::wipeRequestBody_()
{
    if (!requestBody_.isEmpty())
        ry::plat::secureWipe(requestBody_.data(), static_cast<std::size_t>(requestBody_.size()));
    requestBody_ = RyByteArray();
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
    if (httpTrimView(n).empty())
        return;
    if (!isHttpToken(n) || hasLineBreak(value.view())) {
        RY_LOG_WARNING(kHttpClientCategory) << "[RyHttpClient] Ignoring invalid header: " << loggableName(n);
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
    return request(method, url, RyByteArray(body), contentType);
}

bool RyHttpClient::request(int method, const RyString& url, RyByteArray&& body, const RyString& contentType)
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
    wipeRequestBody_();
    requestBody_ = std::move(body);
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

    RY_LOG_DEBUG(kHttpClientCategory) << "[RyHttpClient] " << methodText(method_) << " " << scheme_ << "://" << host_ << ":"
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
    reader_.start(headRequest_, maxBodySize_);
    completed_ = Completed();
    closedInRead_ = false;
}

void RyHttpClient::abort()
{
    ++generation_;
    dropSocket_();
    resetState();
    wipeRequestBody_();
}

void RyHttpClient::logSslErrors(RyList<RyString> errors)
{
    if (errors.isEmpty())
        return;
    RY_LOG_ERROR(kHttpClientCategory) << "[RyHttpClient] TLS error: " << errors.at(0);
}

void RyHttpClient::onConnected_()
{
    if (socket_ == nullptr)
        return;
    // A large body on plain TCP is handed to the socket as it is, with no
    // copy; such bodies are data, not credentials.
    auto* plain = tls_ ? nullptr : dynamic_cast<RyTcpSocket*>(socket_);
    if (plain != nullptr && requestBody_.size() >= kHandedOverBodyBytes) {
        const bool handed = plain->writeHeadAndBody(buildRequest_(false), std::move(requestBody_));
        requestBody_ = RyByteArray();
        if (!handed)
            fail_(WriteFailed);
        return;
    }
    // A small body may hold a password: once the socket took the bytes, the
    // client's own copies are wiped.
    RyString bytes = buildRequest_(true);
    const bool written = socket_->write(bytes);
    if (!bytes.isEmpty())
        ry::plat::secureWipe(bytes.data(), bytes.size());
    wipeRequestBody_();
    if (!written)
        fail_(WriteFailed);
}

RyString RyHttpClient::buildRequest_(bool withBody) const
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
    out.reserve(256 + (withBody ? requestBody_.size() : 0));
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
    if (withBody && !requestBody_.isEmpty())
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
    std::uint64_t taken = 0;
    for (;;) {
        if (taken >= kReadBudgetBytes) {
            // A TLS socket may hold decrypted bytes its descriptor no longer
            // reports: the next pass is asked for, not waited for.
            RyTimer::singleShot(0, [this, objectSerial, generation] {
                if (RyObject::isAlive(this, objectSerial) && generation_ == generation && socket_ != nullptr)
                    onReadyRead_();
            });
            return;
        }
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
            taken += chunk.size();
            takeStep_(reader_.feed(chunk.data(), chunk.size()));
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

void RyHttpClient::takeStep_(RyHttpResponseReader::Step step)
{
    if (step == RyHttpResponseReader::Step::Complete) {
        finish_();
        return;
    }
    if (step != RyHttpResponseReader::Step::Failed)
        return;
    if (reader_.error() == RyHttpResponseReader::Incomplete)
        RY_LOG_WARNING(kHttpClientCategory) << "[RyHttpClient] " << reader_.errorText();
    else
        RY_LOG_ERROR(kHttpClientCategory) << "[RyHttpClient] " << reader_.errorText();
    fail_(reader_.error());
}

void RyHttpClient::finish_()
{
    ++generation_;
    completed_.statusCode = reader_.statusCode();
    completed_.reasonPhrase = reader_.reasonPhrase();
    completed_.rawHeaders = reader_.rawHeaders();
    completed_.headers = reader_.headers();
    completed_.body = reader_.takeBody();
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
    if (socket_ == nullptr || reader_.step() != RyHttpResponseReader::Step::NeedMore)
        return;
    if (readingSocket_ == socket_) {
        closedInRead_ = true;
        return;
    }
    // A response still open at the close ends with the stream at best; a TLS
    // stream that ended without close_notify does not prove that end.
    const auto* ssl = dynamic_cast<const RySslSocket*>(socket_);
    if (ssl != nullptr && ssl->endedWithoutCloseNotify()) {
        RY_LOG_ERROR(kHttpClientCategory)
            << "[RyHttpClient] TLS error: the peer ended the response without close_notify";
        fail_(-7);
        return;
    }
    // What was read before the close may complete the response.
    takeStep_(reader_.finishAtClose());
}

void RyHttpClient::finished(RyByteArray body)
{
    emitSignalByNameAndKey("finished", RySignalKey::of(&RyHttpClient::finished), std::move(body));
}

void RyHttpClient::errorOccurred(int code)
{
    emitSignalByNameAndKey("errorOccurred", RySignalKey::of(&RyHttpClient::errorOccurred), code);
}

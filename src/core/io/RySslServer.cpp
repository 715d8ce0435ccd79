/*
 * Accepts TCP connections, runs the TLS handshake on each and queues a connection for the
 * application only once it is encrypted. An accepted socket gets a record in handshaking_ and a
 * count for its source; its signals and one timer then lead either to queueOnEncrypted_ or to
 * dropOnHandshakeFailure_. Both go through settle_, which lets just one outcome win and undoes the
 * counts. Credentials must be installed before listen, and can be replaced while the listener
 * runs. Drops are logged at a limited rate, with a count for those left out.
 */
#include "core/io/RySslServer.h"

#include "core/io/RyServerTlsCredentials.h"
#include "core/io/RySocketTrafficMonitor.h"
#include "core/io/RySslSession.h"
#include "core/io/RySslSocket.h"
#include "core/object/RyPointer.h"
#include "core/base/RyLogStream.h"
#include "core/platform/sock/SocketAddress.h"
#include "core/runtime/RyTimer.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <netinet/in.h>
#include <string>

namespace {

constexpr const char* kSslServerCategory = "ry.core.io.rytcpserver";
constexpr const char* kDropLine = "[RySslServer] TLS handshake failed or socket closed before encryption";
constexpr std::int64_t kDropLogIntervalMs = 1000;
// The bytes of an IPv6 address one site is assumed to hold as a whole.
constexpr std::size_t kIPv6SitePrefixBytes = 8;

void logAt(RyLogLevel level, const char* function, int line, const char* text)
{
    if (isLogEnabled(kSslServerCategory, level))
        RyLogStream(RyLogContext{__FILE__, line, function, level, kSslServerCategory}) << text;
}

// A steady clock keeps the time limits and the log interval unaffected when the system time is
// changed.
std::int64_t serverNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Gives the key under which handshakes are counted. IPv4 text and text that does not parse are
// their own key; an IPv6 address is cut to its first eight bytes, so one site cannot get round the
// limit by changing the rest. Bytes 20 01 0d b8 00 01 00 02 give "20010db800010002/64".
std::string RySslServer::handshakeSource(const RyString& address)
{
    const std::string text = address.toStdString();
    if (text.find(':') == std::string::npos)
        return text;
    const auto parsed = ry::plat::sock::SocketAddress::fromText(text, 0);
    if (!parsed || parsed->family() != ry::plat::sock::Family::IPv6 || parsed->length() < sizeof(sockaddr_in6))
        return text;
    // Mapped addresses all begin with eight zero bytes, so without this branch every IPv4 client
    // seen in that form would share one key. The part after the last colon is the key the same
    // client has on a plain IPv4 listener.
    if (parsed->isIPv4Mapped())
        return text.substr(text.rfind(':') + 1);
    const auto* bytes = static_cast<const unsigned char*>(parsed->data()) + offsetof(sockaddr_in6, sin6_addr);
    std::string key;
    char pair[3];
    for (std::size_t i = 0; i < kIPv6SitePrefixBytes; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        key += pair;
    }
    return key + "/64";
}

// One connection in its handshake. The context object and the timer are
// children of the socket, so they go with it; deleting the context cuts
// the socket's three connections to the listener.
struct RySslServer::Handshake_ {
    // Shared with the signal handlers, which may still run after the record is erased; true means
    // the outcome is decided.
    std::shared_ptr<bool> done;
    // Lets isAlive tell whether the socket behind a raw pointer still exists before it is used.
    std::uint64_t socketSerial = 0;
    RyObject* context = nullptr;
    RyTimer* timer = nullptr;
    // Kept so that settle_ lowers the same count that was raised at accept.
    std::string source;
    // The full limit runs from accept, not from the peer's first byte.
    std::int64_t startedMs = 0;
    // The timer runs to the full time limit now (the peer spoke, or the
    // first-byte limit is not the shorter one).
    bool fullTime = false;
};

RySslServer::RySslServer(RyObject* parent) : RyTcpServer(parent) {}

RySslServer::~RySslServer()
{
    // Connections still in their handshake never reach anyone now.
    auto left = std::move(handshaking_);
    handshaking_.clear();
    handshakesBySource_.clear();
    for (auto& [socket, record] : left) {
        *record->done = true;
        // Closing one socket can run handlers that delete another, so each is checked before use
        // and again after close.
        if (!RyObject::isAlive(socket, record->socketSerial))
            continue;
        // Goes before close, so that the signals close raises no longer reach this listener.
        delete record->context;
        if (record->timer != nullptr)
            record->timer->stop();
        socket->close();
        if (RyObject::isAlive(socket, record->socketSerial))
            socket->deleteLater();
    }
    if (suppressedDrops_ != 0)
        logSuppressedDrops_();
    RySslSession::releaseSharedContext(context_);
}

RyTcpSocket* RySslServer::nextPendingConnection()
{
    return RyTcpServer::nextPendingConnection();
}

RyTcpSocket* RySslServer::createSocket()
{
    auto* socket = new RySslSocket();
    // RySslSocket marks its record as a TLS socket itself (kind 2).
    return socket;
}

bool RySslServer::readyOnAccept()
{
    return false;
}

bool RySslServer::enqueueAccepted(RyTcpSocket* socket)
{
    return finalizeAcceptedSocket_(socket);
}

// Takes over the caller's reference. The new set is in place before the old one is released, so
// context_ does not point at a released set in between. Handshakes already started were given the
// earlier set; later accepts read this one.
void RySslServer::installServerContext(SslContextTable* table)
{
    SslContextTable* previous = context_;
    context_ = table;
    RySslSession::releaseSharedContext(previous);
}

// The running set is replaced only after a complete new one has been built, so each refusal leaves
// the listener serving as before. Entries lacking a path are skipped, but a usable-looking entry
// that fails to load refuses the whole list.
bool RySslServer::reloadLocalCredentials(const std::vector<TlsCredential>& credentials, std::string* error)
{
    const auto refuse = [&](const std::string& text) {
        logAt(RyLogLevel::Error, __func__, __LINE__, text.c_str());
        if (error != nullptr)
            *error = text;
        return false;
    };
    std::vector<TlsCredential> usable;
    for (const TlsCredential& credential : credentials) {
        std::vector<TlsCredential> trimmed =
            credentialsFromPaths(credential.certificatePath, credential.privateKeyPath);
        if (trimmed.empty())
            continue;
        // credentialsFromPaths answers a nameless default credential, so the caller's name and
        // default flag have to be put back.
        trimmed.front().serverName = RyString(credential.serverName).trimmed().toStdString();
        trimmed.front().isDefault = credential.isDefault;
        usable.push_back(std::move(trimmed.front()));
    }
    if (usable.empty())
        return refuse("TLS init failed: no certificate configured");
    std::string failure;
    SslContextTable* table = buildServerTlsContext(usable, failure);
    if (table == nullptr)
        return refuse("TLS init failed: " + failure);
    installServerContext(table);
    return true;
}

bool RySslServer::setLocalCredentials(const std::string& certificatePath, const std::string& privateKeyPath,
                                      std::string* error)
{
    return reloadLocalCredentials(credentialsFromPaths(certificatePath, privateKeyPath), error);
}

bool RySslServer::listen(const RyString& address, std::uint16_t port)
{
    if (context_ == nullptr) {
        logAt(RyLogLevel::Error, __func__, __LINE__, "TLS credentials not configured");
        return false;
    }
    return RyTcpServer::listen(address, port);
}

// Values of zero or less are ignored. A running timer is not restarted, but onHandshakeTimer_
// reads the new limit when it extends a connection's time.
void RySslServer::setHandshakeTimeoutMs(int milliseconds)
{
    if (milliseconds > 0)
        handshakeTimeoutMs_ = milliseconds;
}

// Checked at accept only: lowering it does not drop handshakes already under way.
void RySslServer::setMaxPendingHandshakes(int count)
{
    if (count > 0)
        maxPendingHandshakes_ = count;
}

// A value at or above the handshake limit switches the separate first-byte stage off.
void RySslServer::setFirstByteTimeoutMs(int milliseconds)
{
    if (milliseconds > 0)
        firstByteTimeoutMs_ = milliseconds;
}

void RySslServer::setMaxHandshakesPerSource(int count)
{
    if (count > 0)
        maxHandshakesPerSource_ = count;
}

// Counts by source key, so an IPv6 address answers for its whole /64, including handshakes from
// its neighbours.
std::size_t RySslServer::pendingHandshakeCount(const RyString& address) const
{
    const auto it = handshakesBySource_.find(handshakeSource(address));
    return it == handshakesBySource_.end() ? 0 : it->second;
}

// Registers the socket, applies the limits, connects the outcome signals and the timer, and then
// starts TLS. The handlers are connected first so that an outcome signalled inside
// startServerEncryption is not missed.
bool RySslServer::finalizeAcceptedSocket_(RyTcpSocket* accepted)
{
    if (accepted == nullptr)
        return true;
    auto* socket = dynamic_cast<RySslSocket*>(accepted);
    logAt(RyLogLevel::Debug, "RySslServer::finalizeAcceptedSocket_", __LINE__,
          "[RySslServer] accepted TCP socket, starting TLS handshake");
    if (socket == nullptr) {
        // Not a TLS socket (a subclass's createSocket): it cannot be queued.
        logDrop_();
        return false;
    }

    auto record = std::make_unique<Handshake_>();
    record->done = std::make_shared<bool>(false);
    record->socketSerial = RyObject::serialOf(socket);
    record->context = new RyObject(socket);
    record->source = handshakeSource(socket->peerAddress());
    record->startedMs = serverNowMs();
    // Moving the unique_ptr into the map does not move the record, so this reference holds until
    // settle_ erases the entry.
    Handshake_& r = *record;
    handshaking_[socket] = std::move(record);
    // Counted before the limits are checked, so the counts include this connection: with a limit
    // of 2 per source, the third makes 3 > 2 and is dropped. The drop also needs the record in
    // place to undo the count.
    const std::size_t fromSource = ++handshakesBySource_[r.source];

    // Beyond either limit a connection is dropped before any TLS work.
    if (handshaking_.size() > static_cast<std::size_t>(maxPendingHandshakes_) ||
        fromSource > static_cast<std::size_t>(maxHandshakesPerSource_)) {
        dropOnHandshakeFailure_(socket);
        return false;
    }

    // One failure may raise both errorOccurred and disconnected. Each handler tests done before it
    // touches the listener or the socket, so only the first one acts.
    const RyPointer<RySslServer> listener(this);
    const std::shared_ptr<bool> done = r.done;
    RyObject::connectWithContext(socket, &RySslSocket::encrypted, r.context, [listener, done, socket] {
        if (!*done && !listener.isNull())
            listener->queueOnEncrypted_(socket);
    });
    RyObject::connectWithContext(socket, &RyAbstractSocket::errorOccurred, r.context, [listener, done, socket](int) {
        if (!*done && !listener.isNull())
            listener->dropOnHandshakeFailure_(socket);
    });
    RyObject::connectWithContext(socket, &RyAbstractSocket::disconnected, r.context, [listener, done, socket] {
        if (!*done && !listener.isNull())
            listener->dropOnHandshakeFailure_(socket);
    });
    r.timer = new RyTimer(socket);
    r.timer->setSingleShot(true);
    RyObject::connectWithContext(r.timer, &RyTimer::timeout, r.context, [listener, done, socket] {
        if (!*done && !listener.isNull())
            listener->onHandshakeTimer_(socket);
    });
    r.fullTime = firstByteTimeoutMs_ >= handshakeTimeoutMs_;
    r.timer->start(r.fullTime ? handshakeTimeoutMs_ : firstByteTimeoutMs_);

    // Handlers run during startServerEncryption may delete the listener or settle the handshake.
    // The serial is taken beforehand to check for the first, and r must not be used after the
    // call.
    const std::uint64_t serial = RyObject::serial();
    if (!socket->startServerEncryption(context_)) {
        if (RyObject::isAlive(this, serial))
            dropOnHandshakeFailure_(socket);
        return false;
    }
    return true;
}

// Ends the first-byte stage or the whole handshake. With limits of 3000 and 10000 ms, a peer
// silent at 3000 is dropped; one that has sent something gets the remaining 7000, and the second
// firing drops it because fullTime is then set. If the timer fired so late that no time is left,
// the drop comes at once.
void RySslServer::onHandshakeTimer_(RySslSocket* socket)
{
    const auto it = handshaking_.find(socket);
    if (it == handshaking_.end())
        return;
    Handshake_& r = *it->second;
    if (!r.fullTime && socket->handshakeInputSeen()) {
        r.fullTime = true;
        const std::int64_t left = r.startedMs + handshakeTimeoutMs_ - serverNowMs();
        if (left > 0) {
            r.timer->stop();  // a fired single shot still reads as active
            r.timer->start(static_cast<int>(left));
            return;
        }
    }
    dropOnHandshakeFailure_(socket);
}

// Answers true to one caller per handshake; later callers find no record and must do nothing. The
// context object stays with the socket, since this may be running inside one of its connections.
bool RySslServer::settle_(RySslSocket* socket)
{
    const auto it = handshaking_.find(socket);
    if (it == handshaking_.end() || *it->second->done)
        return false;
    *it->second->done = true;
    if (it->second->timer != nullptr && RyObject::isAlive(socket, it->second->socketSerial))
        it->second->timer->stop();
    // A source that reaches zero is erased, so the map holds only sources with open handshakes.
    // This must come before the record is erased, because the key is read from it.
    const auto source = handshakesBySource_.find(it->second->source);
    if (source != handshakesBySource_.end() && --source->second == 0)
        handshakesBySource_.erase(source);
    handshaking_.erase(it);
    return true;
}

void RySslServer::queueOnEncrypted_(RySslSocket* socket)
{
    if (!settle_(socket))
        return;
    logAt(RyLogLevel::Debug, "RySslServer::finalizeAcceptedSocket_", __LINE__,
          "[RySslServer] TLS handshake completed, queueing connection");
    // Queued before the signal, so a handler can take the connection at once. newConnection comes
    // last because a handler may delete the listener.
    pending_.push_back(socket);
    newConnection();
}

void RySslServer::dropOnHandshakeFailure_(RySslSocket* socket)
{
    const auto it = handshaking_.find(socket);
    if (it == handshaking_.end())
        return;
    // Copied out because settle_ erases the record that holds it.
    const std::uint64_t socketSerial = it->second->socketSerial;
    if (!settle_(socket))
        return;
    logDrop_();
    if (!RyObject::isAlive(socket, socketSerial))
        return;
    socket->close();
    // Deletion is deferred because this may be running inside one of the socket's own signals.
    if (RyObject::isAlive(socket, socketSerial))
        socket->deleteLater();
}

// Writes at most about one line a second. If a drop is logged at 0 ms, drops at 200 and 600 are
// only counted; the first of them starts the timer for the 800 ms left, and at 1000 one line
// reports 2 more. A negative lastDropLogMs_ means nothing has been logged yet.
void RySslServer::logDrop_()
{
    const std::int64_t now = serverNowMs();
    if (lastDropLogMs_ < 0 || now - lastDropLogMs_ >= kDropLogIntervalMs) {
        if (suppressedDrops_ != 0) {
            // The count's line is late: this drop joins it, and the timer's
            // next count is due one second after this line.
            dropLogTimer_->stop();
            ++suppressedDrops_;
            logSuppressedDrops_();
            return;
        }
        lastDropLogMs_ = now;
        logAt(RyLogLevel::Error, "RySslServer::finalizeAcceptedSocket_", __LINE__, kDropLine);
        return;
    }
    ++suppressedDrops_;
    if (dropLogTimer_ == nullptr) {
        dropLogTimer_ = new RyTimer(this);
        dropLogTimer_->setSingleShot(true);
        RyObject::connectLambda(dropLogTimer_, &RyTimer::timeout, [this] {
            dropLogTimer_->stop();  // a fired single shot still reads as active
            if (suppressedDrops_ != 0)
                logSuppressedDrops_();
        });
    }
    // Started once per interval: restarting it for each drop would gain nothing, as the due time
    // is fixed by the last line.
    if (!dropLogTimer_->isActive())
        dropLogTimer_->start(static_cast<int>(lastDropLogMs_ + kDropLogIntervalMs - now));
}

void RySslServer::logSuppressedDrops_()
{
    // The count's line opens a new interval too, so a drop right after it is counted, not logged.
    lastDropLogMs_ = serverNowMs();
    logAt(RyLogLevel::Error, "RySslServer::finalizeAcceptedSocket_", __LINE__,
          (std::string(kDropLine) + ": " + std::to_string(suppressedDrops_) + " more since the last line").c_str());
    suppressedDrops_ = 0;
}

#include "core/io/RyTcpSocket.h"

#include "core/io/SocketEventWatch.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/sock/Resolver.h"
#include "core/platform/thread/WaitHandle.h"
#include "core/base/AtomicThread.h"
#include "core/base/EnsureWinsockStarted.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <string>

namespace sock = ry::plat::sock;
namespace traffic = ry_socket_traffic_monitor;

namespace {

constexpr const char* kTcpSocketCategory = "ry.core.io.rytcpsocket";
constexpr int kUnknownHost = 11001;
constexpr std::size_t kTcpReadChunk = 1024;
// One kernel file send takes at most this much, so a large file range
// cannot hold the thread in one call while a fast peer keeps taking it.
constexpr std::size_t kFileSendBytes = 4 * 1024 * 1024;
// readBulk never allocates more than this for one receive.
constexpr std::int64_t kBulkReadLimit = 16 * 1024 * 1024;
constexpr std::size_t kDiscardChunk = 16 * 1024;

// An endpoint's address as the socket reports it: IPv4 and IPv6 only.
RyString shownAddress(const sock::SocketAddress& a)
{
    return a.family() == sock::Family::IPv4 || a.family() == sock::Family::IPv6 ? RyString(a.text()) : RyString();
}

bool localAddressOf(const sock::Socket& socket, sock::SocketAddress& a)
{
    return socket.valid() && socket.localAddress(a) == 0;
}

// Runs a nested loop until `signal` comes with `reached()` true (then true),
// the socket disconnects or fails, or `timeoutMs` passes (negative: no
// limit).
template <typename Reached>
bool waitFor(RyTcpSocket* socket, void (RyAbstractSocket::*signal)(), int timeoutMs, Reached reached)
{
    RyCoreApplication::instance(true);
    RyEventLoop loop;
    RyTimer timer;
    bool done = false;
    RyObject::connectWithContext(socket, signal, &loop, [&] {
        if (reached()) {
            done = true;
            loop.quit();
        }
    });
    RyObject::connectWithContext(socket, &RyAbstractSocket::disconnected, &loop, [&] { loop.quit(); });
    RyObject::connectWithContext(socket, &RyAbstractSocket::errorOccurred, &loop, [&](int) { loop.quit(); });
    if (timeoutMs >= 0) {
        timer.setSingleShot(true);
        RyObject::connectWithContext(&timer, &RyTimer::timeout, &loop, [&] { loop.quit(); });
        timer.start(timeoutMs);
    }
    loop.exec();
    timer.stop();
    return done;
}

}  // namespace

RyTcpSocket::RyTcpSocket(RyObject* parent) : RyAbstractSocket(parent)
{
    traffic_ = traffic::attach(this);
    ensureWinsockStarted();
}

RyTcpSocket::~RyTcpSocket()
{
    setLingering_(false);
    RyTcpSocket::close();
    traffic::detach(this);
    traffic_.reset();
}

bool RyTcpSocket::connectToHost(const RyString& host, std::uint16_t port)
{
    close();
    ++connectionSerial_;
    connectHost_ = host;
    endOfStream_ = false;

    const sock::ResolveResult resolved =
        sock::Resolver::current().resolve(host.toStdString().c_str(), port, {sock::Family::Unspecified,
                                                                              sock::SocketType::Stream, false});
    if (resolved.error != 0 || resolved.addresses.empty()) {
        errorOccurred(kUnknownHost);
        return false;
    }

    // Tried from the back: the resolver's first answer first.
    untriedAddresses_.assign(resolved.addresses.rbegin(), resolved.addresses.rend());
    int lastError = 0;
    bool connectedAtOnce = false;
    if (!connectNextAddress_(lastError, connectedAtOnce)) {
        errorOccurred(lastError);
        return false;
    }

    if (!watchSocket_()) {
        close();
        return false;
    }
    state_ = ConnectingState;
    if (connectedAtOnce)
        return onConnect();
    return true;
}

bool RyTcpSocket::connectNextAddress_(int& lastError, bool& connectedAtOnce)
{
    while (!untriedAddresses_.empty()) {
        const sock::SocketAddress address = untriedAddresses_.back();
        untriedAddresses_.pop_back();
        int error = 0;
        sock::Socket candidate = sock::Socket::create(address.family(), sock::SocketType::Stream, error);
        if (!candidate.valid()) {
            lastError = error;
            continue;
        }
        // Only latency depends on it, so a refusal is not a failure.
        (void)candidate.setNoDelay(true);
        auto event = std::make_unique<sock::SocketEvent>(candidate, sock::kTcpEvents);
        const sock::ConnectResult result = candidate.connect(address);
        if (result.status == sock::ConnectStatus::Failed) {
            lastError = result.error;
            continue;
        }
        connectedAtOnce = result.status == sock::ConnectStatus::Connected;
        forgetPeer_();
        socket_ = std::move(candidate);
        networkEvent_ = std::move(event);
        return true;
    }
    return false;
}

bool RyTcpSocket::watchSocket_()
{
    stopWatching_();
    if (!networkEvent_)
        return false;
    watch_ = ry::io::watchSocketEvent(this, *networkEvent_, [this] { processNetworkEvents_(); });
    return static_cast<bool>(watch_);
}

void RyTcpSocket::stopWatching_(bool descriptorClosing)
{
    if (networkEvent_)
        networkEvent_->setInterestListener(nullptr);
    watch_.unwatch(descriptorClosing);
}

bool RyTcpSocket::rearmSocketWatch_()
{
    if (!networkEvent_ || RyCoreApplication::instance() == nullptr)
        return false;
    return watchSocket_();
}

bool RyTcpSocket::adoptSocketDescriptor(sock::Socket socket, bool emitConnected)
{
    close();
    ++connectionSerial_;
    connectHost_ = RyString();
    endOfStream_ = false;
    if (!socket.valid())
        return false;
    forgetPeer_();
    socket_ = std::move(socket);
    const int error = socket_.makeNonBlockingCloseOnExec();
    if (error != 0) {
        const std::uint64_t serial = RyObject::serial();
        errorOccurred(error);
        if (RyObject::isAlive(this, serial))
            close();
        return false;
    }
    // Only latency depends on it, so a refusal is not a failure.
    (void)socket_.setNoDelay(true);
    // Connected already: nothing to wait for but data, room and the end.
    networkEvent_ = std::make_unique<sock::SocketEvent>(socket_, sock::kEventRead | sock::kEventWrite
                                                                     | sock::kEventClose);
    if (!rearmSocketWatch_()) {
        close();
        return false;
    }
    state_ = ConnectedState;
    traffic::setConnected(traffic_, true);
    publishEndpoints_();
    if (emitConnected) {
        const std::uint64_t serial = RyObject::serial();
        const std::uint64_t connection = connectionSerial_;
        connected();
        if (!RyObject::isAlive(this, serial) || connectionSerial_ != connection)
            return false;
    }
    return state_ == ConnectedState;
}

void RyTcpSocket::processNetworkEvents_()
{
    if (!socket_.valid() || !networkEvent_)
        return;
    drainedConnection_ = 0;
    // Each step may close, reconnect or delete the socket; the rest of the
    // batch belongs to the connection it was read from.
    const std::uint64_t objectSerial = RyObject::serial();
    const std::uint64_t connection = connectionSerial_;
    const auto unchanged = [&] {
        return RyObject::isAlive(this, objectSerial) && connectionSerial_ == connection && state_ != UnconnectedState;
    };
    // The read recorded below drops read interest and the handler's read
    // arms it again: told only once the handling is over, the pair costs no
    // dispatcher call. Every return path goes through here; a replaced or
    // closed connection took its event with it.
    struct PublishAtEnd {
        RyTcpSocket* socket;
        sock::SocketEvent* event;
        std::uint64_t objectSerial;
        std::uint64_t connection;
        bool done = false;
        // With the socket just found unchanged and nothing run since.
        void publishNow()
        {
            done = true;
            if (socket->networkEvent_.get() == event)
                event->publishInterest();
        }
        ~PublishAtEnd()
        {
            if (!done && RyObject::isAlive(socket, objectSerial) && socket->connectionSerial_ == connection
                && socket->networkEvent_.get() == event)
                event->publishInterest();
        }
    };
    networkEvent_->deferInterestDrops();
    PublishAtEnd publishAtEnd{this, networkEvent_.get(), objectSerial, connection};

    const sock::NetworkEvents events = networkEvent_->enumerate();
    if (events.discardedError != 0) {
        RY_LOG_DEBUG(kTcpSocketCategory) << "[RyTcpSocket] socket error " << events.discardedError << " "
                                         << ry::plat::errorNumberWords(events.discardedError)
                                         << " read off with no event to report it";
    }
    if (events.error != 0) {
        forgetPeer_();
        errorOccurred(events.error);
        return;
    }

    if (events.has(sock::kEventConnect)) {
        if (events.connectError != 0) {
            forgetPeer_();
            int error = events.connectError;
            // A name may answer for several addresses (localhost: ::1 and
            // 127.0.0.1) while the service listens on only some of them:
            // the connect fails only once none of them took it.
            if (!untriedAddresses_.empty()) {
                // The batch's event goes with the refused descriptor.
                publishAtEnd.done = true;
                stopWatching_();
                bool connectedAtOnce = false;
                if (connectNextAddress_(error, connectedAtOnce)) {
                    if (!watchSocket_()) {
                        close();
                        return;
                    }
                    if (connectedAtOnce && !onConnect() && unchanged())
                        close();
                    return;
                }
            }
            errorOccurred(error);
            if (unchanged())
                close();
            return;
        }
        if (!onConnect()) {
            if (unchanged())
                close();
            return;
        }
        if (!unchanged())
            return;
    }
    if (events.has(sock::kEventRead) && lingering_ && rawInputDiscardable_()) {
        discardInput_();
        if (!unchanged())
            return;
    } else if (events.has(sock::kEventRead)) {
        if (!onRead()) {
            if (unchanged())
                close();
            return;
        }
        if (!unchanged())
            return;
        if (!events.has(sock::kEventWrite) && !events.has(sock::kEventClose)) {
            publishAtEnd.publishNow();
            return;
        }
    }
    if (events.has(sock::kEventWrite)) {
        if (!onWrite()) {
            if (unchanged())
                close();
            return;
        }
        if (!unchanged())
            return;
    }
    if (events.has(sock::kEventClose) && lingering_ && rawInputDiscardable_()) {
        discardInput_();
    } else if (events.has(sock::kEventClose)) {
        onClose();
        if (!unchanged())
            return;
        closeIfFinished_();
    }
}

void RyTcpSocket::closeIfFinished_()
{
    if (endOfStream_ && finishedAfterEof() && state_ != UnconnectedState)
        close();
}

bool RyTcpSocket::onConnect()
{
    state_ = ConnectedState;
    traffic::setConnected(traffic_, true);
    updateEndpoints_();
    connected();
    return true;
}

bool RyTcpSocket::onRead()
{
    readyRead();
    return true;
}

bool RyTcpSocket::onWrite()
{
    sendPending();
    return true;
}

void RyTcpSocket::onClose()
{
    endOfStream_ = true;
    readyRead();
}

bool RyTcpSocket::finishedAfterEof()
{
    return endOfStream_ && pendingBytes_() == 0;
}

void RyTcpSocket::flush()
{
    sendPending();
}

RyString RyTcpSocket::read(std::int64_t maxSize)
{
    const std::size_t want =
        maxSize > 0 && maxSize < static_cast<std::int64_t>(kTcpReadChunk) ? static_cast<std::size_t>(maxSize) : kTcpReadChunk;
    return receive_(want);
}

RyString RyTcpSocket::readBulk(std::int64_t maxBytes)
{
    const std::size_t want = maxBytes > 0 ? static_cast<std::size_t>(std::min(maxBytes, kBulkReadLimit)) : kTcpReadChunk;
    return receive_(want);
}

bool RyTcpSocket::hasUnreadInput()
{
    if (!socket_.valid() || state_ != ConnectedState || lingering_ || !socket_.hasUnreadInput())
        return false;
    drainedConnection_ = 0;
    return true;
}

RyString RyTcpSocket::receive_(std::size_t want)
{
    if (!socket_.valid() || state_ != ConnectedState || lingering_)
        return RyString();
    // A handler reading until it gets nothing would otherwise spend one
    // failing receive per readiness report, a third of a short exchange's
    // system calls.
    if (drainedConnection_ != 0 && drainedConnection_ == connectionSerial_)
        return RyString();
    // Up to 64 KiB go through one scratch buffer per thread (nothing yields
    // between the receive and the copy), so a short read neither zero-fills
    // nor keeps a buffer of the size asked for; larger asks get their own.
    constexpr std::size_t kScratchBytes = 64 * 1024;
    thread_local std::unique_ptr<char[]> scratch;
    const bool useScratch = want <= kScratchBytes;
    std::string large;
    if (useScratch && !scratch)
        scratch.reset(new char[kScratchBytes]);
    if (!useScratch)
        large.assign(want, '\0');
    char* into = useScratch ? scratch.get() : large.data();
    const sock::IoResult r = socket_.recv(into, want);
    if (r.ok() && r.bytes > 0) {
        const auto got = static_cast<std::size_t>(r.bytes);
        countBytesRead_(got);
        if (got < want)
            drainedConnection_ = connectionSerial_;
        if (useScratch)
            return RyString(std::string_view(into, got));
        large.resize(got);
        return RyString(std::move(large));
    }
    if (r.ok()) {
        endOfStream_ = true;
        close();
        return RyString();
    }
    if (!r.wouldBlock()) {
        forgetPeer_();
        errorOccurred(r.error);
    } else {
        drainedConnection_ = connectionSerial_;
    }
    return RyString();
}

bool RyTcpSocket::acceptsWrite_(std::uint64_t size) const noexcept
{
    if (!socket_.valid() || state_ != ConnectedState || lingering_)
        return false;
    return writeHighWaterMark_ == 0 || pendingBytes_() + size <= writeHighWaterMark_;
}

bool RyTcpSocket::write(const RyString& text)
{
    if (!acceptsWrite_(text.size()))
        return false;
    if (!writeQueue_.empty() || text.isEmpty()) {
        writeQueue_.append(text.view());
        flush();
        return true;
    }
    // Nothing queued: the first round of sendPending() made from the
    // caller's own bytes, so a message the network takes whole is never
    // copied into the queue; only what it leaves is queued.
    const std::string_view bytes = text.view();
    const sock::IoResult r = socket_.send(bytes.data(), bytes.size());
    if (!r.ok()) {
        writeQueue_.append(bytes);
        if (!r.wouldBlock()) {
            forgetPeer_();
            errorOccurred(r.error);
        }
        return true;
    }
    const auto sent = static_cast<std::size_t>(r.bytes);
    if (sent < bytes.size()) {
        writeQueue_.append(bytes.substr(sent));
        if (sent != 0)
            countBytesWritten_(sent);
        return true;
    }
    countBytesWritten_(sent);
    const std::uint64_t serial = RyObject::serial();
    writeFinished();
    if (lingering_ && RyObject::isAlive(this, serial))
        lingerStep_();
    return true;
}

void RyTcpSocket::sendPending()
{
    // Each round hands the network all it takes of the front: the leading
    // byte pieces in one gathered send, or one kernel send of a file range.
    // A round the network took whole goes on with the next; a short one
    // leaves the rest for the next writable report (the short send armed it).
    while (socket_.valid() && state_ == ConnectedState && !writeQueue_.empty()) {
        sock::IoResult r;
        std::uint64_t asked = 0;
        if (writeQueue_.frontIsFile()) {
            asked = std::min<std::uint64_t>(writeQueue_.size(), kFileSendBytes);
            r = writeQueue_.sendFrontFile(socket_, kFileSendBytes);
        } else {
            sock::Socket::SendPiece pieces[sock::Socket::kMaxSendPieces];
            const std::size_t count = writeQueue_.gather(pieces, sock::Socket::kMaxSendPieces);
            for (std::size_t i = 0; i < count; ++i)
                asked += pieces[i].size;
            r = count == 1 ? socket_.send(pieces[0].data, pieces[0].size) : socket_.sendPieces(pieces, count);
        }
        if (!r.ok()) {
            if (!r.wouldBlock()) {
                forgetPeer_();
                errorOccurred(r.error);
            }
            return;
        }
        const auto sent = static_cast<std::uint64_t>(r.bytes);
        if (sent == 0)
            return;
        const bool drained = sent == writeQueue_.size();
        noteQueueSent_(sent);
        // An emptied queue emitted "writeFinished", whose handlers may have
        // deleted or closed this socket; their own writes flushed themselves.
        if (drained || sent < asked)
            return;
    }
}

void RyTcpSocket::noteQueueSent_(std::uint64_t sent)
{
    countBytesWritten_(sent);
    writeQueue_.consume(sent);
    if (writeQueue_.empty()) {
        const std::uint64_t serial = RyObject::serial();
        writeFinished();
        if (lingering_ && RyObject::isAlive(this, serial))
            lingerStep_();
    }
}

bool RyTcpSocket::writeHeadAndBody(const RyString& head, RyByteArray&& body)
{
    if (!acceptsWrite_(head.size() + body.size()))
        return false;
    // Queued as two pieces, both leave in one gathered send.
    writeQueue_.append(head.view());
    writeQueue_.append(std::move(body));
    flush();
    return true;
}

bool RyTcpSocket::writeHeadAndBody(const RyString& head, std::shared_ptr<const RyByteArray> body)
{
    const std::uint64_t bodySize = body != nullptr ? body->size() : 0;
    if (!acceptsWrite_(head.size() + bodySize))
        return false;
    writeQueue_.append(head.view());
    writeQueue_.append(std::move(body));
    flush();
    return true;
}

bool RyTcpSocket::writeHeadAndFile(const RyString& head, std::shared_ptr<const ry::plat::UniqueFd> file,
                                   std::uint64_t offset, std::uint64_t length)
{
    if (!acceptsWrite_(head.size() + length))
        return false;
    writeQueue_.append(head.view());
    writeQueue_.appendFile(std::move(file), offset, length);
    flush();
    return true;
}

void RyTcpSocket::close()
{
    const SocketState previous = state_;
    untriedAddresses_.clear();
    ++connectionSerial_;
    const std::uint64_t connection = connectionSerial_;
    // The socket's descriptor is its own (never shared): closing it takes it
    // out of the loop's set.
    stopWatching_(socket_.valid());
    traffic::setConnected(traffic_, false);
    if (socket_.valid()) {
        (void)socket_.setLinger(false, 0);
        socket_.close();
    }
    forgetPeer_();
    networkEvent_.reset();
    writeQueue_.clear();
    endOfStream_ = false;
    // A lingering socket closed by anyone still deletes itself.
    if (lingering_ && lingerTimer_ != nullptr) {
        lingerTimer_->stop();
        lingerTimer_->start(0);
    }
    if (previous == ConnectingState || previous == ConnectedState || previous == ClosingState) {
        const std::uint64_t objectSerial = RyObject::serial();
        disconnected();
        // A handler may have deleted the socket or connected it again.
        if (!RyObject::isAlive(this, objectSerial) || connectionSerial_ != connection)
            return;
    }
    state_ = UnconnectedState;
}

bool RyTcpSocket::waitForConnected(int timeoutMs)
{
    if (state_ == ConnectedState)
        return true;
    return waitFor(this, &RyAbstractSocket::connected, timeoutMs, [this] { return state_ == ConnectedState; }) ||
           state_ == ConnectedState;
}

bool RyTcpSocket::waitForBytesWritten(int timeoutMs)
{
    if (pendingBytes_() == 0)
        return true;
    flush();
    if (pendingBytes_() == 0)
        return true;
    return waitFor(this, &RyAbstractSocket::writeFinished, timeoutMs, [this] { return pendingBytes_() == 0; });
}

bool RyTcpSocket::knowPeer_() const
{
    if (!socket_.valid())
        return false;
    if (peerKnown_)
        return true;
    sock::SocketAddress a;
    if (socket_.peerAddress(a) != 0)
        return false;
    peerAddress_ = shownAddress(a);
    peerPort_ = a.port();
    peerKnown_ = true;
    return true;
}

RyString RyTcpSocket::peerAddress() const
{
    return knowPeer_() ? peerAddress_ : RyString();
}

std::uint16_t RyTcpSocket::peerPort() const
{
    return knowPeer_() ? peerPort_ : 0;
}

RyString RyTcpSocket::localAddress() const
{
    sock::SocketAddress a;
    return localAddressOf(socket_, a) ? shownAddress(a) : RyString();
}

std::uint16_t RyTcpSocket::localPort() const
{
    sock::SocketAddress a;
    return localAddressOf(socket_, a) ? a.port() : 0;
}

void RyTcpSocket::closeLingering(int maxMs, std::int64_t maxDiscardBytes)
{
    if (lingering_)
        return;
    const std::uint64_t serial = RyObject::serial();
    if (!socket_.valid() || state_ != ConnectedState) {
        close();
        if (RyObject::isAlive(this, serial))
            deleteLater();
        return;
    }
    setLingering_(true);
    lingerShutDown_ = false;
    lingerDiscardLeft_ = std::max<std::int64_t>(0, maxDiscardBytes);
    if (lingerTimer_ == nullptr) {
        lingerTimer_ = new RyTimer(this);
        lingerTimer_->setSingleShot(true);
        RyObject::connectLambda(lingerTimer_, &RyTimer::timeout, [this, serial] {
            if (RyObject::isAlive(this, serial))
                finishLinger_();
        });
    }
    lingerTimer_->stop();
    const std::uint64_t connection = connectionSerial_;
    const auto unchanged = [&] {
        return RyObject::isAlive(this, serial) && connectionSerial_ == connection && lingering_ && socket_.valid();
    };
    // With output still queued the input is drained first, so the peer is
    // not left blocked on a full window while it waits; with none, the
    // shutdown below comes at once and the drain follows it.
    if (pendingBytes_() != 0 && rawInputDiscardable_()) {
        discardInput_();
        if (!unchanged())
            return;
    }
    flush();
    if (!unchanged())
        return;
    lingerStep_();
    // Most closes end in the steps above (the peer had already finished),
    // so the bound is armed only for one that has to wait.
    if (unchanged())
        lingerTimer_->start(std::max(0, maxMs));
}

bool RyTcpSocket::rawInputDiscardable_() const
{
    return true;
}

void RyTcpSocket::lingerStep_()
{
    if (!lingering_ || lingerShutDown_ || !socket_.valid() || pendingBytes_() != 0)
        return;
    lingerShutDown_ = true;
    const std::uint64_t serial = RyObject::serial();
    lingerShutdown_();
    if (RyObject::isAlive(this, serial) && lingering_ && socket_.valid())
        discardInput_();
}

void RyTcpSocket::lingerShutdown_()
{
    (void)socket_.shutdownWrite();
}

void RyTcpSocket::discardInput_()
{
    char buffer[kDiscardChunk];
    while (lingering_ && socket_.valid()) {
        const sock::IoResult r = socket_.recv(buffer, sizeof buffer);
        if (r.ok() && r.bytes > 0) {
            lingerDiscardLeft_ -= r.bytes;
            if (lingerDiscardLeft_ < 0) {
                finishLinger_();
                return;
            }
            continue;
        }
        if (r.wouldBlock())
            return;
        // The end of stream, or an error: nothing more to wait for.
        finishLinger_();
        return;
    }
}

void RyTcpSocket::finishLinger_()
{
    setLingering_(false);
    if (lingerTimer_ != nullptr)
        lingerTimer_->stop();
    const std::uint64_t serial = RyObject::serial();
    close();
    if (RyObject::isAlive(this, serial))
        deleteLater();
}

namespace {

std::atomic<int> lingeringSockets{0};

}  // namespace

int RyTcpSocket::lingeringCount() noexcept
{
    return lingeringSockets.load(std::memory_order_relaxed);
}

void RyTcpSocket::setLingering_(bool lingering) noexcept
{
    if (lingering == lingering_)
        return;
    lingering_ = lingering;
    lingeringSockets.fetch_add(lingering ? 1 : -1, std::memory_order_relaxed);
}

void RyTcpSocket::publishEndpoints_()
{
    // localAddress() and localPort() from one look-up of the local address.
    sock::SocketAddress a;
    const bool known = localAddressOf(socket_, a);
    traffic::setEndpoints(traffic_, known ? shownAddress(a) : RyString(), known ? a.port() : std::uint16_t(0),
                          peerAddress(), peerPort());
}

void RyTcpSocket::countBytesRead_(std::uint64_t n)
{
    bytesRead_.fetch_add(n, std::memory_order_relaxed);
    traffic::addBytesRead(traffic_, n);
}

void RyTcpSocket::countBytesWritten_(std::uint64_t n)
{
    bytesWritten_.fetch_add(n, std::memory_order_relaxed);
    traffic::addBytesWritten(traffic_, n);
}

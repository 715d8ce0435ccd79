/*
 * Moves datagrams between one UDP socket and its users, on the socket's own thread or, while it is
 * lent out, on borrowing threads. Socket readiness leads through onReadiness_ and pollSocket_ into
 * queueDatagram_, where injected datagrams join the same bounded queue; the read methods take from
 * it through takeDatagram_. Sends resolve a target, create the socket if there is none yet, and
 * end in sendTo_. A lease stops the read watch until it is given back, and close() revokes it
 * before the socket goes. Running datagram numbers and two wake-up flags let a borrower pace
 * itself against the reader.
 */
#include "core/io/RyUdpSocket.h"

#include "core/io/RyDeviceLease.h"
#include "core/io/SocketEventWatch.h"
#include "core/platform/sock/DatagramBatch.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/sock/Resolver.h"
#include "core/platform/sock/Socket.h"
#include "core/platform/thread/WaitHandle.h"
#include "core/base/AtomicThread.h"
#include "core/base/EnsureWinsockStarted.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyLogger.h"
#include "core/base/RyMutexLocker.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sock = ry::plat::sock;
namespace traffic = ry::io::traffic;

namespace {

constexpr const char* kUdpSocketCategory = "ry.core.io.ryudpsocket";

bool isIp(sock::Family f)
{
    return f == sock::Family::IPv4 || f == sock::Family::IPv6;
}

// Spaces, tabs, CR and LF trimmed; "[...]" around a literal dropped.
std::string normalizeHostLiteral(const std::string& host)
{
    const auto first = host.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = host.find_last_not_of(" \t\r\n");
    std::string h = host.substr(first, last - first + 1);
    // The size test leaves "[]" as it stands, so brackets around nothing do not turn into an empty
    // host, which bind() would take as the wildcard. " [::1] " is first trimmed to "[::1]" and
    // then becomes "::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    return h;
}

}  // namespace

// The buffer's 2048 bytes match the initial maxDatagramSize_. pollSocket_ relies on the buffer
// being at least that long, so the two defaults must change together.
RyUdpSocket::RyUdpSocket(RyObject* parent) : RyIODevice(parent), receiveBuffer_(2048, '\0')
{
    ensureWinsockStarted();
    traffic_ = traffic::attach(this, traffic::kKindUdp);
}

RyUdpSocket::~RyUdpSocket()
{
    // The qualified call runs this class's close() without virtual dispatch. It must come before
    // detach, because closing still reports the final counters and the disconnected state through
    // traffic_.
    RyUdpSocket::close();
    traffic::detach(this);
}

void RyUdpSocket::readyRead()
{
    emitSignalByNameAndKey("readyRead", RySignalKey::of(&RyUdpSocket::readyRead));
}

void RyUdpSocket::errorOccurred(int code)
{
    emitSignalByNameAndKey("errorOccurred", RySignalKey::of(&RyUdpSocket::errorOccurred), code);
}

// The fields are set before the signal, so a handler of errorOccurred can read the code, text and
// system error of the failure it is told about. A caller that passes no systemError resets the
// stored one to 0.
void RyUdpSocket::fail_(int code, const char* text, int systemError)
{
    errorCode_ = code;
    errorString_ = text;
    lastSystemError_ = systemError;
    errorOccurred(code);
}

// Picks one address from the resolver's list: the first of the requested family, or for a wildcard
// bind the first IPv6 one, or else the first IP address of either family. With no family asked and
// a list of IPv4 then IPv6, a wildcard bind gets the IPv6 entry and a send gets the IPv4 one. The
// result can therefore have another family than requested, and callers that care must check it.
std::optional<RyUdpSocket::ResolvedAddress_> RyUdpSocket::resolveAddress_(const RyString& host, std::uint16_t port,
                                                                           bool passive, sock::Family family,
                                                                           bool* dualStack)
{
    const std::string h = normalizeHostLiteral(host.toStdString());
    const bool passiveCall = passive && h.empty();
    const sock::ResolveResult r = sock::Resolver::current().resolve(passiveCall ? nullptr : h.c_str(), port,
                                                                    {family, sock::SocketType::Datagram, passiveCall});
    if (r.error != 0)
        return std::nullopt;
    const sock::SocketAddress* chosen = nullptr;
    const sock::SocketAddress* fallback = nullptr;
    for (const sock::SocketAddress& a : r.addresses) {
        if (!isIp(a.family()))
            continue;
        if (family != sock::Family::Unspecified && a.family() == family) {
            chosen = &a;
            break;
        }
        // Only a passive call with an empty host prefers IPv6, since one IPv6 wildcard socket can
        // serve IPv4 peers as well when it is made dual-stack.
        if (passiveCall && a.family() == sock::Family::IPv6) {
            chosen = &a;
            break;
        }
        if (fallback == nullptr)
            fallback = &a;
    }
    if (chosen == nullptr)
        chosen = fallback;
    if (chosen == nullptr)
        return std::nullopt;
    ResolvedAddress_ out;
    // The chosen pointer refers into r.addresses, which ends with this call, so the address is
    // copied out.
    out.address = *chosen;
    out.family = chosen->family();
    out.host = RyString(chosen->text());
    out.port = chosen->port();
    if (dualStack != nullptr)
        *dualStack = passiveCall && out.family == sock::Family::IPv6;
    return out;
}

// Creates the socket on first need and resets the state that belongs to one socket. If a socket
// already exists it is kept, and the answer only says whether it can carry the family: its own, or
// IPv4 when it is dual-stack. The dualStack argument has no influence in that case.
bool RyUdpSocket::createSocket_(sock::Family family, bool dualStack)
{
    const bool unspecified = family == sock::Family::Unspecified;
    if (unspecified)
        family = sock::Family::IPv6;
    if (socket_.valid())
        return family_ == family || (dualStack_ && family == sock::Family::IPv4);
    int error = 0;
    sock::Socket created = sock::Socket::create(family, sock::SocketType::Datagram, error);
    if (!created.valid()) {
        lastSystemError_ = error;
        return false;
    }
    socket_ = std::move(created);
    family_ = family;
    dualStack_ = false;
    if (family == sock::Family::IPv6) {
        const bool wantDual = dualStack || unspecified;
        const int rc = socket_.setV6Only(!wantDual);
        // dualStack_ records what the socket accepted and not what was wanted. If the option call
        // fails it stays false, and IPv4 targets are then refused instead of being sent as mapped
        // addresses.
        dualStack_ = rc == 0 && wantDual;
    }
    if (receiveBufferSize_ > 0)
        (void)socket_.setReceiveBufferSize(receiveBufferSize_);
    if (sendBufferSize_ > 0)
        (void)sock::setSocketBuffers(socket_, sendBufferSize_, 0);
    // The release store pairs with the acquire load in injectDatagram, which runs on other threads
    // and so asks this flag instead of socket_.
    open_.store(true, std::memory_order_release);
    (void)socket_.setBroadcast(broadcast_);
    // The receive-side figures start again with each socket, while the byte totals, datagramsSent_
    // and the datagram numbers queued_ and consumed_ run on. Resetting those numbers would break a
    // wait in handledThrough.
    datagramsReceived_ = 0;
    datagramsDropped_ = 0;
    highWater_ = 0;
    pendingCount_ = 0;
    watchSocket_();
    traffic::setConnected(traffic_, true);
    publishEndpoints_(true);
    return true;
}

bool RyUdpSocket::bind(std::uint16_t port, int flags)
{
    return bind(RyString(), port, flags);
}

// Resolves the address, creates or reuses the socket, sets the options and then binds. The options
// come before the bind call because address reuse and port sharing are decided when the address is
// claimed.
bool RyUdpSocket::bind(const RyString& host, std::uint16_t port, int flags)
{
    const std::string h = normalizeHostLiteral(host.toStdString());
    // The text itself gives the family hint, with the colon tested first. "::" asks for IPv6, a
    // dotted text for IPv4, and a name such as "localhost" leaves the choice to the resolver's
    // order.
    const sock::Family family = h.find(':') != std::string::npos ? sock::Family::IPv6
        : h.find('.') != std::string::npos                       ? sock::Family::IPv4
                                                                 : sock::Family::Unspecified;
    bool wildcardDual = false;
    const auto resolved = resolveAddress_(host, port, true, family, &wildcardDual);
    if (!resolved) {
        fail_(3, "Invalid bind address");
        return false;
    }
    const bool dual = wildcardDual || (h == "::" && resolved->family == sock::Family::IPv6);
    if (!createSocket_(resolved->family, dual)) {
        fail_(1, "Socket creation failed", lastSystemError_);
        return false;
    }
    if ((flags & 2) != 0)
        (void)socket_.setExclusiveAddressUse(true);
    // 5 is 1 | 4, so either reuse flag is enough. The result is ignored here, whereas port sharing
    // below ends the bind when it cannot be set.
    if ((flags & 5) != 0)
        (void)socket_.setReuseAddress(true);
    if ((flags & kBindSharePort) != 0) {
        const int shared = socket_.setReusePort(true);
        if (shared != 0) {
            fail_(2, "Bind operation failed", shared);
            fail_(2, "Failed to bind socket", shared);
            return false;
        }
    }
    const int rc = socket_.bind(resolved->address);
    if (rc != 0) {
        fail_(2, "Bind operation failed", rc);
        fail_(2, "Failed to bind socket", rc);
        return false;
    }
    localAddress_ = resolved->address;
    // Asks the socket for its actual address, which matters when port 0 was requested and the
    // system picked one. If the query fails, the requested address stored just before remains in
    // localAddress_.
    refreshLocalEndpoint_();
    state_ = 1;
    traffic::setConnected(traffic_, true);
    publishEndpoints_(true);
    return true;
}

bool RyUdpSocket::connectToHost(const RyString& host, std::uint16_t port)
{
    const auto target = resolveAddress_(host, port, false, sock::Family::Unspecified, nullptr);
    if (!target) {
        fail_(3, "Invalid host address");
        return false;
    }
    if (socket_.valid()) {
        // An existing socket is never replaced to suit the target: an IPv4 target needs an IPv4 or
        // a dual-stack socket, and an IPv6 target needs an IPv6 one.
        if (family_ != target->family && !(dualStack_ && target->family == sock::Family::IPv4)) {
            fail_(1, "Socket creation failed");
            return false;
        }
    } else if (!createSocket_(target->family, false)) {
        // createSocket_ has put its error in lastSystemError_, and fail_ overwrites that field
        // with its argument. The value has to be passed along or it would be lost to the default
        // of 0.
        fail_(1, "Socket creation failed", lastSystemError_);
        return false;
    }
    defaultPeer_ = target->address;
    // An IPv6 socket can send only to IPv6 addresses, so an IPv4 peer is stored in its IPv4-mapped
    // form. peerHost_ keeps the resolver's unmapped text for display and monitoring.
    if (dualStack_ && target->family == sock::Family::IPv4)
        defaultPeer_ = target->address.toIPv4Mapped();
    peerHost_ = target->host;
    peerPort_ = target->port;
    hasDefaultPeer_ = true;
    // A bound socket stays in state 1 when it gains a default peer; state 2 is reached only from
    // 0.
    if (state_ == 0)
        state_ = 2;
    traffic::setConnected(traffic_, true);
    publishEndpoints_(true);
    return true;
}

// Each call resolves the host anew and leaves the default peer alone. The first call on a closed
// device creates the socket, whose family then follows from that first target; being created
// without dual-stack, an IPv6 socket made here refuses later IPv4 targets.
std::int64_t RyUdpSocket::writeDatagram(const char* data, std::int64_t length, const RyString& host,
                                        std::uint16_t port)
{
    if (data == nullptr || length <= 0)
        return -1;
    const auto target = resolveAddress_(host, port, false, sock::Family::Unspecified, nullptr);
    if (!target) {
        fail_(3, "Invalid host address");
        return -1;
    }
    if (!socket_.valid()) {
        if (!createSocket_(target->family, false)) {
            fail_(1, "Socket creation failed", lastSystemError_);
            return -1;
        }
    } else if (family_ != target->family && !(dualStack_ && target->family == sock::Family::IPv4)) {
        fail_(1, "Socket creation failed");
        return -1;
    }
    if (family_ == target->family)
        return sendTo_(data, length, target->address);
    if (dualStack_ && target->family == sock::Family::IPv4)
        return sendTo_(data, length, target->address.toIPv4Mapped());
    fail_(4, "Address family mismatch");
    return -1;
}

std::int64_t RyUdpSocket::writeToRemote(const char* data, std::int64_t length)
{
    if (!hasDefaultPeer_) {
        fail_(4, "No remote host set");
        return -1;
    }
    return sendTo_(data, length, defaultPeer_);
}

std::int64_t RyUdpSocket::writeToRemote(const RyByteArray& data)
{
    return writeToRemote(data.data(), static_cast<std::int64_t>(data.size()));
}

bool RyUdpSocket::write(const RyString& text)
{
    return writeToRemote(text.toStdString().data(), static_cast<std::int64_t>(text.size())) >= 0;
}

// The common end of the sending methods. The address must already suit the socket's family, with
// IPv4 mapped for a dual-stack socket. Counters change only after bytes went out, and a result of
// 0 is passed on without counting a datagram.
std::int64_t RyUdpSocket::sendTo_(const char* data, std::int64_t length, const sock::SocketAddress& to)
{
    if (!socket_.valid() || data == nullptr || length == 0)
        return -1;
    const sock::IoResult r = socket_.sendTo(data, static_cast<std::size_t>(length), to);
    if (r.bytes < 0) {
        fail_(4, "sendto failed", r.error);
        return -1;
    }
    if (r.bytes == 0)
        return 0;
    bool changed = false;
    // A socket that was never bound gets its local port from the system on the first send, so the
    // endpoint can be learned only now. Once host and port are known, later sends skip the query.
    if (localHost_.isEmpty() || localPort_ == 0)
        changed = refreshLocalEndpoint_();
    bytesSent_ += static_cast<std::uint64_t>(r.bytes);
    ++datagramsSent_;
    traffic::addBytesWritten(traffic_, static_cast<std::uint64_t>(r.bytes));
    pushCounters_();
    if (changed)
        publishEndpoints_(false);
    return r.bytes;
}

// Leaves the socket unwatched when there is no application object to dispatch events, or while it
// is lent and the borrower does the reading. An existing event_ is reused, so a caller that needs
// a fresh one must reset it first.
void RyUdpSocket::watchSocket_()
{
    stopWatching_();
    if (!socket_.valid() || RyCoreApplication::instance() == nullptr || leased())
        return;
    if (!event_)
        event_ = std::make_unique<sock::SocketEvent>(socket_, sock::kUdpEvents);
    watch_ = ry::io::watchSocketEvent(this, *event_, [this] { onReadiness_(); });
}

void RyUdpSocket::stopWatching_()
{
    if (event_)
        event_->setInterestListener(nullptr);
    watch_.unwatch();
}

void RyUdpSocket::onReadiness_()
{
    if (!socket_.valid() || !event_)
        return;
    const sock::NetworkEvents events = event_->enumerate();
    if (events.error != 0) {
        fail_(4, "WSAEnumNetworkEvents failed", events.error);
        return;
    }
    // A close event wins over a read event reported with it, and what the socket still held is not
    // read. close() destroys event_, so nothing after it here may use that object.
    if (events.has(sock::kEventClose))
        close();
    else if (events.has(sock::kEventRead))
        pollSocket_();
}

// Drains the socket until it would block, for at most kMaxDatagramsPerPoll receives, so a steady
// stream cannot hold the owner thread. Readers are notified once after the loop, not for each
// datagram.
void RyUdpSocket::pollSocket_()
{
    int queued = 0;
    for (int pass = 0; pass < kMaxDatagramsPerPoll && socket_.valid(); ++pass) {
        sock::SocketAddress from;
        // The buffer holds exactly the maximum size; the real length tells a
        // datagram that did not fit, which is consumed and not queued.
        const sock::IoResult r =
            socket_.recvFrom(receiveBuffer_.data(), static_cast<std::size_t>(maxDatagramSize_), &from);
        if (r.bytes < 0) {
            // Would-block is the normal end of a drain and is not logged.
            if (r.error != sock::kWouldBlock && r.error != sock::kInProgress) {
                RY_LOG_ERROR(kUdpSocketCategory) << "[RyUdpSocket] recvfrom error=" << r.error;
            }
            break;
        }
        if (r.bytes == 0)
            break;
        if (r.bytes > maxDatagramSize_) {
            RY_LOG_ERROR(kUdpSocketCategory) << "[RyUdpSocket] recvfrom error=" << sock::kMessageSize;
            break;
        }
        const std::uint64_t n = static_cast<std::uint64_t>(r.bytes);
        queueDatagram_(receiveBuffer_.data(), n, RyString(from.text()), from.port());
        ++queued;
        const bool changed = refreshLocalEndpoint_();
        pushCounters_();
        if (changed)
            publishEndpoints_(false);
    }
    if (queued > 0)
        notifyReadyRead_();
}

// Shared by pollSocket_ and injectDatagram. Under queueLock_ it keeps queued_ - consumed_ equal to
// datagrams_.size(), which is why a dropped datagram counts as consumed: otherwise a borrower
// could wait in handledThrough for one that no reader will ever see.
void RyUdpSocket::queueDatagram_(const char* data, std::uint64_t n, const RyString& host, std::uint16_t port)
{
    ++datagramsReceived_;
    bytesReceived_ += n;
    traffic::addBytesRead(traffic_, n);
    {
        RyMutexLocker hold(&queueLock_);
        datagrams_.emplace_back(data, n);
        senders_.push_back(Sender_{host, port});
        ++queued_;
        // Taken before the drop, so the mark can exceed the bound by one. With a bound of 512 and
        // a full queue, the next arrival makes it 513, then the oldest goes and pendingCount_ ends
        // at 512.
        highWater_ = std::max<std::uint64_t>(highWater_.load(), datagrams_.size());
        if (datagrams_.size() > static_cast<std::size_t>(maxPendingDatagrams_)) {
            const std::uint64_t dropped = datagrams_.front().size();
            datagrams_.pop_front();
            if (!senders_.empty())
                senders_.pop_front();
            ++consumed_;
            ++datagramsDropped_;
            RY_LOG_WARNING(kUdpSocketCategory) << "[RyUdpSocket] Dropping oldest datagram (" << dropped
                                      << " bytes) due to queue pressure (limit=" << maxPendingDatagrams_ << ")";
        }
        pendingCount_ = datagrams_.size();
    }
    const std::uint64_t logged = ++rxLogCounter_;
    // The level is checked before the line is built, so the host is not formatted when debug
    // logging is off. The counter is not reset by close(), so the first five lines are per object
    // and not per socket.
    if ((logged <= 5 || logged % 100 == 0) && RyLogger::instance().isEnabled(kUdpSocketCategory, RyLogLevel::Debug)) {
        RY_LOG_DEBUG(kUdpSocketCategory) << "[RyUdpSocket] rx bytes=" << n << " from=" << host.toStdString() << ":"
                                << port;
    }
}

bool RyUdpSocket::injectDatagram(const RyByteArray& bytes, const RyString& host, std::uint16_t port)
{
    if (!open_.load(std::memory_order_acquire) || bytes.isEmpty())
        return false;
    queueDatagram_(bytes.data(), bytes.size(), host, port);
    notifyReadyRead_();
    return true;
}

void RyUdpSocket::setSendBufferSize(int bytes)
{
    if (bytes <= 0)
        return;
    sendBufferSize_ = bytes;
    if (socket_.valid())
        (void)sock::setSocketBuffers(socket_, bytes, 0);
}

RyUdpSocketLease RyUdpSocket::leaseForDataPlane(std::function<void()> onRevoked)
{
    if (!socket_.valid())
        return RyUdpSocketLease();
    std::shared_ptr<RyDeviceLease> lease;
    {
        RyMutexLocker hold(&leaseLock_);
        if (lease_)
            return RyUdpSocketLease();
        // The same callback serves as revocation notice and as wake-up, so the borrower must look
        // up for itself why it was called. The copy has to be made before onRevoked is moved into
        // the lease.
        roomWake_ = onRevoked;
        roomWanted_ = false;
        lease = std::make_shared<RyDeviceLease>(std::move(onRevoked));
        lease_ = lease;
    }
    // lease_ is already set at this point, so watchSocket_ refuses to start a new watch until the
    // lease is returned or revoked.
    stopWatching_();
    (void)sock::setSocketBuffers(socket_, kLeaseBufferBytes, kLeaseBufferBytes);
    return RyUdpSocketLease(lease, &socket_, this, RyObject::serialOf(this), socket_.nativeHandle());
}

bool RyUdpSocket::leased() const
{
    RyMutexLocker hold(&leaseLock_);
    return lease_ != nullptr;
}

// The lease is taken out under the lock but revoked after releasing it, because revoke() runs the
// borrower's callback and waits for its batches. Holding leaseLock_ meanwhile would block leased()
// and returnLease_. Clearing roomWake_ under the lock ends the pacing wake-ups.
void RyUdpSocket::revokeLease_()
{
    std::shared_ptr<RyDeviceLease> lease;
    {
        RyMutexLocker hold(&leaseLock_);
        lease = std::move(lease_);
        lease_.reset();
        roomWake_ = nullptr;
    }
    if (lease)
        lease->revoke();
}

bool RyUdpSocket::roomToInject()
{
    // With the default bound of 512 this refuses from 256 waiting datagrams on, while
    // takeDatagram_ wakes the borrower only at 128 or fewer. The gap keeps it from being stopped
    // and woken for every single datagram. The minimum of 2 keeps the limit at 1 or more, so an
    // empty queue always has room.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::max(maxPendingDatagrams_, 2)) / 2;
    if (pendingCount_.load() < limit)
        return true;
    // Armed before the second look: a reader that drains in between either
    // shows here or finds the flag and wakes the borrower.
    roomWanted_.store(true);
    return pendingCount_.load() < limit;
}

// Publishes consumed_ as handled, so the reader must call it only when it is done with everything
// it took. If handled_ moves from 7 to 10, a borrower waiting for 9 is woken and one waiting for
// 12 is not. The exchange to 0 lets one call claim the wake-up.
void RyUdpSocket::markHandled()
{
    const std::uint64_t handled = consumed_.load();
    if (handled_.load(std::memory_order_relaxed) == handled)
        return;
    handled_.store(handled);
    // Sequentially consistent with handledThrough: either the borrower sees
    // the new number or this sees what it waits for.
    const std::uint64_t wanted = handledWanted_.load();
    if (wanted == 0 || wanted > handled || handledWanted_.exchange(0) == 0)
        return;
    RyMutexLocker hold(&leaseLock_);
    if (roomWake_)
        roomWake_();
}

bool RyUdpSocket::handledThrough(std::uint64_t number)
{
    if (handled_.load() >= number)
        return true;
    // The number is stored before the second look, for the same reason as the flag in
    // roomToInject: a markHandled running in between is noticed by one side or the other.
    handledWanted_.store(number);
    return handled_.load() >= number;
}

void RyUdpSocket::returnLease_(const std::shared_ptr<RyDeviceLease>& lease)
{
    {
        RyMutexLocker hold(&leaseLock_);
        // Ignores a lease that is no longer the current one. If close() revoked lease A and lease
        // B was handed out since, a late return of A must not end B.
        if (lease_ != lease)
            return;
        lease_.reset();
        roomWake_ = nullptr;
    }
    lease->revoke();
    if (!socket_.valid())
        return;
    // The borrower read without telling the event, so a fresh one looks at
    // the socket as it is, and what waits now is taken at once.
    event_.reset();
    watchSocket_();
    pollSocket_();
}

void RyUdpSocket::notifyReadyRead_()
{
    ry::io::notifyOnOwnerThread(this, readyReadPending_, [this] { emitReadyReadIfPending_(); });
}

void RyUdpSocket::emitReadyReadIfPending_()
{
    // Cleared before the queue is looked at, so a datagram queued from here on can schedule its
    // own notification. Clearing it afterwards could swallow that one.
    readyReadPending_ = false;
    // The reader may have emptied the queue between the request and this call, in which case no
    // signal is sent.
    if (hasPendingDatagrams())
        readyRead();
}

bool RyUdpSocket::takeDatagram_(RyByteArray& datagram, RyString* host, std::uint16_t* port)
{
    std::size_t left = 0;
    {
        RyMutexLocker hold(&queueLock_);
        if (datagrams_.empty())
            return false;
        datagram = std::move(datagrams_.front());
        datagrams_.pop_front();
        ++consumed_;
        Sender_ sender;
        if (!senders_.empty()) {
            sender = std::move(senders_.front());
            senders_.pop_front();
        }
        left = datagrams_.size();
        pendingCount_ = left;
        if (host != nullptr)
            *host = sender.host;
        if (port != nullptr)
            *port = sender.port;
    }
    // left was noted under queueLock_, which is free again here, so the two locks are not held
    // together. At a bound of 512 the wake-up comes with 128 or fewer left. The exchange lets only
    // one reader deliver it, and the plain load first keeps the usual read cheap.
    if (roomWanted_.load() && left <= static_cast<std::size_t>(std::max(maxPendingDatagrams_, 4)) / 4
        && roomWanted_.exchange(false)) {
        // Under the lease's lock, so a wake-up never runs after its lease
        // was given back.
        RyMutexLocker hold(&leaseLock_);
        if (roomWake_)
            roomWake_();
    }
    return true;
}

// The datagram leaves the queue before anything is copied. A datagram of 1500 bytes read with
// maxSize 1000 returns 1000, and the other 500 are gone. To learn the size without consuming, use
// pendingDatagramSize.
std::int64_t RyUdpSocket::readDatagramInto(char* buffer, std::int64_t maxSize, RyString* host, std::uint16_t* port)
{
    RyByteArray datagram;
    if (!takeDatagram_(datagram, host, port))
        return -1;
    if (buffer != nullptr && maxSize > 0) {
        const std::uint64_t n = std::min<std::uint64_t>(datagram.size(), static_cast<std::uint64_t>(maxSize));
        std::memcpy(buffer, datagram.data(), n);
        return static_cast<std::int64_t>(n);
    }
    return static_cast<std::int64_t>(datagram.size());
}

RyByteArray RyUdpSocket::readDatagram(RyString* host, std::uint16_t* port)
{
    RyByteArray datagram;
    (void)takeDatagram_(datagram, host, port);
    return datagram;
}

RyString RyUdpSocket::read(std::int64_t maxLength)
{
    std::int64_t size = 0;
    {
        RyMutexLocker hold(&queueLock_);
        if (datagrams_.empty())
            return RyString();
        size = static_cast<std::int64_t>(datagrams_.front().size());
    }
    const std::int64_t want = maxLength <= 0 ? size : maxLength;
    // Sized for the request and cut afterwards: with maxLength 10 and a datagram of 4 bytes, out
    // starts at 10 and ends at 4. A maxLength of 0 or less asks for the whole datagram.
    std::string out(static_cast<std::size_t>(std::max<std::int64_t>(want, 1)), '\0');
    const std::int64_t n = readDatagramInto(out.data(), want, nullptr, nullptr);
    if (n <= 0)
        return RyString();
    out.resize(static_cast<std::size_t>(n));
    return RyString(std::move(out));
}

int RyUdpSocket::pendingDatagramSize() const
{
    RyMutexLocker hold(&queueLock_);
    // 0 means an empty queue, because neither pollSocket_ nor injectDatagram queues a datagram
    // without bytes.
    return datagrams_.empty() ? 0 : static_cast<int>(datagrams_.front().size());
}

bool RyUdpSocket::hasPendingDatagrams() const
{
    RyMutexLocker hold(&queueLock_);
    return !datagrams_.empty();
}

bool RyUdpSocket::joinMulticastGroup(const RyString& group, const RyString& interfaceText)
{
    return setMulticastMembership_(group, interfaceText, true);
}

bool RyUdpSocket::leaveMulticastGroup(const RyString& group, const RyString& interfaceText)
{
    return setMulticastMembership_(group, interfaceText, false);
}

// The interface text is read differently per family: an IPv4 group takes the interface's address,
// an IPv6 group its numeric index. Without a text the system chooses. Failures are only returned,
// with no error code set and no signal.
bool RyUdpSocket::setMulticastMembership_(const RyString& group, const RyString& interfaceText, bool join)
{
    const auto resolved = resolveAddress_(group, 0, false, sock::Family::Unspecified, nullptr);
    if (!resolved || !socket_.valid())
        return false;
    // A dual-stack socket receives IPv4 traffic too, so it takes IPv4 groups
    // as IPv4 memberships; every other family mix is refused.
    const bool ipv4Group = resolved->family == sock::Family::IPv4;
    if (resolved->family != family_ && !(ipv4Group && dualStack_))
        return false;
    if (ipv4Group) {
        const std::string iface = normalizeHostLiteral(interfaceText.toStdString());
        if (iface.empty())
            return socket_.setIPv4Membership(join, resolved->address, nullptr) == 0;
        const auto at = resolveAddress_(interfaceText, 0, false, sock::Family::IPv4, nullptr);
        // resolveAddress_ may fall back to an address of the other family, which an IPv4
        // membership cannot use.
        if (!at || at->family != sock::Family::IPv4)
            return false;
        return socket_.setIPv4Membership(join, resolved->address, &at->address) == 0;
    }
    bool ok = false;
    const RyString trimmed = interfaceText.trimmed();
    int index = trimmed.isEmpty() ? 0 : trimmed.toInt(&ok);
    // Text that is no number, or a negative one, falls back to index 0, the system's default
    // interface: "3" gives 3, while "-1" and "eth0" give 0.
    if (!ok || index < 0)
        index = 0;
    return socket_.setIPv6Membership(join, resolved->address, static_cast<unsigned>(index)) == 0;
}

void RyUdpSocket::setMaxDatagramSize(int bytes)
{
    if (bytes == 0)
        return;
    // 100000 becomes 65536, and a negative value ends up as 1. The buffer below only grows, so
    // going from 2048 to 512 keeps its 2048 bytes while pollSocket_ offers 512 to the socket.
    maxDatagramSize_ = std::min(bytes, kMaxDatagramCap);
    if (maxDatagramSize_ < 1)
        maxDatagramSize_ = 1;
    if (receiveBuffer_.size() < static_cast<std::size_t>(maxDatagramSize_))
        receiveBuffer_.resize(static_cast<std::size_t>(maxDatagramSize_), '\0');
}

void RyUdpSocket::setMaxPendingDatagrams(int count)
{
    if (count != 0)
        maxPendingDatagrams_ = std::max(count, 1);
}

void RyUdpSocket::setReceiveBufferSize(int bytes)
{
    if (bytes <= 0)
        return;
    receiveBufferSize_ = bytes;
    if (socket_.valid())
        (void)socket_.setReceiveBufferSize(bytes);
}

// Returns true only when the host text or port differs from the stored one, which the send and
// receive paths use to decide whether to publish. On failure the old values stay and the answer is
// false.
bool RyUdpSocket::refreshLocalEndpoint_()
{
    sock::SocketAddress a;
    if (!socket_.valid() || socket_.localAddress(a) != 0)
        return false;
    const RyString host(a.text());
    const std::uint16_t port = isIp(a.family()) ? a.port() : 0;
    const bool changed = host != localHost_ || port != localPort_;
    localAddress_ = a;
    localHost_ = host;
    localPort_ = port;
    return changed;
}

void RyUdpSocket::publishEndpoints_(bool force)
{
    // Compares with what was last handed to the monitor, so repeated calls with unchanged
    // endpoints cost four comparisons. Binding, connecting and creating a socket force the update.
    if (!force && localHost_ == publishedLocalHost_ && localPort_ == publishedLocalPort_
        && peerHost_ == publishedPeerHost_ && peerPort_ == publishedPeerPort_)
        return;
    traffic::setEndpoints(traffic_, localHost_, localPort_, peerHost_, peerPort_);
    publishedLocalHost_ = localHost_;
    publishedLocalPort_ = localPort_;
    publishedPeerHost_ = peerHost_;
    publishedPeerPort_ = peerPort_;
}

void RyUdpSocket::pushCounters_()
{
    if (!traffic_)
        return;
    traffic_->datagramsReceived = datagramsReceived_.load();
    traffic_->datagramsSent = datagramsSent_.load();
    traffic_->datagramsDropped = datagramsDropped_.load();
    traffic_->queueHighWater = highWater_.load();
    traffic_->queueLength = pendingCount_.load();
}

void RyUdpSocket::close()
{
    // The borrowers' batches in flight end before the descriptor goes.
    revokeLease_();
    open_.store(false, std::memory_order_release);
    stopWatching_();
    traffic::setConnected(traffic_, false);
    if (socket_.valid()) {
        event_.reset();
        socket_.close();
        {
            RyMutexLocker hold(&queueLock_);
            // Cleared datagrams count as consumed, so the markHandled call below moves past them
            // and numbering stays right for the next socket.
            consumed_ += datagrams_.size();
            datagrams_.clear();
            senders_.clear();
        }
        // Nothing taken from a closed socket waits to be handled.
        markHandled();
        // Zeroed before the push so the monitor sees an empty queue, while the received, dropped
        // and high-water figures are reset only after it and reach the monitor with their final
        // values.
        pendingCount_ = 0;
        pushCounters_();
        datagramsReceived_ = 0;
        datagramsDropped_ = 0;
        highWater_ = 0;
        readyReadPending_ = false;
    } else {
        event_.reset();
        readyReadPending_ = false;
        pendingCount_ = 0;
        pushCounters_();
    }
    // Back to the unbound state, so the object can be bound or connected again. The last error,
    // the buffer sizes and the queue and datagram limits are kept for the next socket.
    state_ = 0;
    hasDefaultPeer_ = false;
    peerHost_ = RyString();
    peerPort_ = 0;
    defaultPeer_ = sock::SocketAddress();
    localHost_ = RyString();
    localPort_ = 0;
    localAddress_ = sock::SocketAddress();
    family_ = sock::Family::Unspecified;
    dualStack_ = false;
}

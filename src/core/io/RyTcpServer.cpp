/*
 * Runs a listening TCP socket on an event loop and turns each connection the system accepts into a
 * socket object for its owner. listen() resolves, creates, binds, listens and then watches, in
 * that order, and a failing step leaves the server closed. The watch calls onCheckEvents_(), which
 * accepts in a bounded loop and passes each descriptor through createSocket(),
 * adoptSocketDescriptor() and enqueueAccepted(). Those steps run handlers that may close or delete
 * the server or the new socket, so object serials are compared before either is touched again.
 * When resources run out, a timer pauses the watch and later resumes it.
 */
#include "core/io/RyTcpServer.h"

#include "core/io/SocketEventWatch.h"
#include "core/io/RyTcpSocket.h"
#include "core/platform/sock/Resolver.h"
#include "core/platform/thread/WaitHandle.h"
#include "core/base/AtomicThread.h"
#include "core/base/EnsureWinsockStarted.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyTimer.h"

#include <chrono>
#include <string>

namespace sock = ry::plat::sock;

namespace {

constexpr const char* kTcpServerCategory = "ry.core.io.rytcpserver";
// A flood of waiting connections is taken over several loop turns.
constexpr int kAcceptsPerPass = 256;
constexpr int kBackoffMs = 100;
constexpr std::int64_t kAcceptLogIntervalMs = 1000;

// The caller passes its own function name and line, so a record points at the place that failed
// and not at this helper.
void logAt(RyLogLevel level, const char* function, int line, const std::string& text)
{
    if (isLogEnabled(kTcpServerCategory, level))
        RyLogStream(RyLogContext{__FILE__, line, function, level, kTcpServerCategory}) << text;
}

void logError(const char* function, int line, const std::string& text)
{
    logAt(RyLogLevel::Error, function, line, text);
}

// Steady clock: the log interval must not stretch or shrink when the wall clock is set. Only
// differences between two results mean anything.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RyTcpServer::RyTcpServer(RyObject* parent) : RyObject(parent)
{
    ensureWinsockStarted();
}

RyTcpServer::~RyTcpServer()
{
    // Closing first removes the watch, so no accept can add to the queue while it is emptied
    // below.
    close();
    // Queued sockets nobody took: closed now, deleted on their own thread.
    std::deque<RyTcpSocket*> left;
    // The queue is moved into a local first: closing a socket runs its "disconnected" handlers,
    // and these must not disturb the deque being walked.
    left.swap(pending_);
    for (RyTcpSocket* socket : left) {
        if (socket == nullptr)
            continue;
        // The serial is read before close(), because a handler run by it may delete the socket;
        // deleteLater() is then skipped.
        const std::uint64_t serial = RyObject::serialOf(socket);
        socket->close();
        if (RyObject::isAlive(socket, serial))
            socket->deleteLater();
    }
}

void RyTcpServer::newConnection()
{
    emitSignalByNameAndKey("newConnection", RySignalKey::of(&RyTcpServer::newConnection));
}

RyTcpSocket* RyTcpServer::nextPendingConnection()
{
    if (pending_.empty())
        return nullptr;
    RyTcpSocket* socket = pending_.front();
    pending_.pop_front();
    return socket;
}

RyTcpSocket* RyTcpServer::createSocket()
{
    return new RyTcpSocket();
}

bool RyTcpServer::readyOnAccept()
{
    return true;
}

bool RyTcpServer::enqueueAccepted(RyTcpSocket* socket)
{
    if (socket == nullptr)
        return true;
    pending_.push_back(socket);
    // Emitted after the push, so a handler calling nextPendingConnection() finds the socket. The
    // handler may also delete this server, so no member is touched afterwards.
    newConnection();
    return true;
}

void RyTcpServer::setAcceptedUnsentLowWater(int bytes)
{
    // Remembered even while closed, since createListenSocket_() applies it to the next listener.
    // An open listener takes a non-negative value at once.
    acceptedUnsentLowWater_ = bytes;
    if (socket_.valid() && bytes >= 0)
        (void)socket_.setUnsentLowWater(bytes);
}

bool RyTcpServer::listen(const RyString& host, std::uint16_t port)
{
    // Compares with the port really bound, not the one asked for. After listen("", 0) was given
    // port 50000, listen("", 50000) changes nothing, while a second listen("", 0) closes and binds
    // afresh. Hosts are compared as text, so "" and "::" count as different.
    if (socket_.valid() && port == boundPort_ && host == requestedHost_)
        return true;
    // The old listener goes before the new address is even resolved, so a failed call ends with
    // nothing listening, never with the former port still open.
    close();

    BindAddress address;
    bool dualStackWish = false;
    if (!resolveBindAddress_(host, port, address, dualStackWish)) {
        logError("RyTcpServer::listen", __LINE__, "invalid bind address: " + host.toStdString());
        return false;
    }
    // The bind runs only if the socket was created; close() undoes whatever part was done.
    if (!createListenSocket_(address.family, dualStackWish) || !bindResolvedAddress_(address)) {
        close();
        return false;
    }
    const int error = socket_.listen(0);
    if (error != 0) {
        logError("RyTcpServer::listen", __LINE__, "listen failed: " + std::to_string(error));
        close();
        return false;
    }
    if (!watchListener_()) {
        close();
        return false;
    }
    // Stored only on success and after the last close(), which clears it.
    requestedHost_ = host;
    refreshLocalEndpoint_();
    return true;
}

bool RyTcpServer::resolveBindAddress_(const RyString& host, std::uint16_t port, BindAddress& out,
                                      bool& dualStackWish)
{
    const std::string text = host.toStdString();
    sock::Family hint = sock::Family::Unspecified;
    if (text.find(':') != std::string::npos)
        hint = sock::Family::IPv6;
    else if (text.find('.') != std::string::npos)
        hint = sock::Family::IPv4;
    const sock::ResolveResult resolved = sock::Resolver::current().resolve(
        text.empty() ? nullptr : text.c_str(), port, {hint, sock::SocketType::Stream, true});
    if (resolved.error != 0)
        return false;

    const sock::SocketAddress* first = nullptr;
    const sock::SocketAddress* chosen = nullptr;
    for (const sock::SocketAddress& a : resolved.addresses) {
        if (a.family() != sock::Family::IPv4 && a.family() != sock::Family::IPv6)
            continue;
        if (first == nullptr)
            first = &a;
        if (hint != sock::Family::Unspecified && a.family() == hint) {
            chosen = &a;
            break;
        }
        if (text.empty() && a.family() == sock::Family::IPv6) {
            chosen = &a;
            break;
        }
    }
    if (chosen == nullptr)
        chosen = first;
    if (chosen == nullptr)
        return false;
    out.address = *chosen;
    out.family = static_cast<std::int32_t>(chosen->family());
    out.text = RyString(chosen->text());
    out.port = chosen->port();
    // Only a wildcard may serve both families; a specific IPv6 address stays IPv6 only.
    dualStackWish = chosen->family() == sock::Family::IPv6 && (text.empty() || text == "::");
    return true;
}

bool RyTcpServer::createListenSocket_(std::int32_t family, bool dualStackWish)
{
    int error = 0;
    socket_ = sock::Socket::create(static_cast<sock::Family>(family), sock::SocketType::Stream, error);
    if (!socket_.valid()) {
        logError("RyTcpServer::createListenSocket_", __LINE__, "WSASocket failed: " + std::to_string(error));
        return false;
    }
    family_ = family;
    dualStackWish = dualStackWish && family == static_cast<std::int32_t>(sock::Family::IPv6);
    dualStack_ = false;
    if (family == static_cast<std::int32_t>(sock::Family::IPv6)) {
        // Set either way: the system default (bindv6only) is not relied on.
        const bool set = socket_.setV6Only(!dualStackWish) == 0;
        // Reports what the socket really does: if the option is refused, listening goes on but
        // dual stack is not claimed.
        dualStack_ = set && dualStackWish;
    }
    // A restarted program binds over its old connections in TIME_WAIT; an
    // active listener on the port still refuses the bind.
    (void)socket_.setReuseAddress(true);
    // Set once here rather than on every accepted connection: Linux copies
    // the listener's TCP options to each one it accepts.
    (void)socket_.setNoDelay(true);
    if (acceptedUnsentLowWater_ >= 0)
        (void)socket_.setUnsentLowWater(acceptedUnsentLowWater_);
    networkEvent_ = std::make_unique<sock::SocketEvent>(socket_, sock::kEventAccept | sock::kEventClose);
    return true;
}

bool RyTcpServer::bindResolvedAddress_(const BindAddress& address)
{
    const int error = socket_.bind(address.address);
    if (error != 0) {
        logError("RyTcpServer::bindResolvedAddress_", __LINE__, "bind failed: " + std::to_string(error));
        return false;
    }
    return true;
}

bool RyTcpServer::watchListener_()
{
    if (!networkEvent_)
        return false;
    int error = 0;
    // The callback holds a bare pointer to this server, which is sound because close(), also run
    // by the destructor, removes the watch first.
    watch_ = ry::io::watchSocketEvent(this, *networkEvent_, [this] { onCheckEvents_(); }, &error);
    // The system's refusal of the accept and close selection; no
    // application or a stopped dispatcher stays silent.
    if (!watch_ && error != 0)
        logError("RyTcpServer::listen", __LINE__, "WSAEventSelect failed: " + std::to_string(error));
    return static_cast<bool>(watch_);
}

// Asks the system for the real endpoint, the only way to learn the port chosen when 0 was
// requested. If the query fails, the server still listens but shows an empty address and port 0.
void RyTcpServer::refreshLocalEndpoint_()
{
    sock::SocketAddress local;
    if (socket_.localAddress(local) != 0) {
        boundAddress_ = RyString();
        boundPort_ = 0;
        return;
    }
    boundAddress_ = RyString(local.text());
    const bool ip = local.family() == sock::Family::IPv4 || local.family() == sock::Family::IPv6;
    boundPort_ = ip ? local.port() : 0;
}

void RyTcpServer::close()
{
    // A timeout left over from this listener would otherwise cut short the back-off of one opened
    // soon afterwards.
    if (backoffTimer_ != nullptr)
        backoffTimer_->stop();
    backingOff_ = false;
    // The watch goes first, through its own dispatcher: once close returns
    // nothing holds the port any more.
    if (networkEvent_)
        networkEvent_->setInterestListener(nullptr);
    watch_.unwatch();
    watch_ = RyIoDispatcher::WatchRef();
    networkEvent_.reset();
    socket_.close();
    boundPort_ = 0;
    boundAddress_ = RyString();
    requestedHost_ = RyString();
    family_ = 0;
    dualStack_ = false;
}

void RyTcpServer::onCheckEvents_()
{
    // A report already on its way when the server closed or backed off may still arrive here and
    // is dropped.
    if (!socket_.valid() || !networkEvent_ || backingOff_)
        return;
    const sock::NetworkEvents events = networkEvent_->enumerate();
    if (events.error != 0) {
        logError("RyTcpServer::onCheckEvents_", __LINE__, "WSAEnumNetworkEvents error: " + std::to_string(events.error));
        return;
    }
    const std::uint64_t serial = RyObject::serial();
    // Liveness is tested first, so the members are not read once the object is gone.
    const auto stillListening = [&] { return RyObject::isAlive(this, serial) && socket_.valid() && networkEvent_; };

    if (events.has(sock::kEventAccept)) {
        // Asked only when flagged: accept4 reports its own failures.
        const int acceptError = events.errorFlagged ? socket_.takePendingError() : 0;
        if (acceptError != 0) {
            logError("RyTcpServer::onCheckEvents_", __LINE__, "FD_ACCEPT error: " + std::to_string(acceptError));
        } else {
            // Every attempt counts towards the limit, including retries and failed connections, so
            // a run of bad ones cannot hold the loop either.
            for (int i = 0; i < kAcceptsPerPass; ++i) {
                sock::Socket::AcceptResult r = socket_.acceptClassified();
                if (r.status == sock::AcceptStatus::Accepted) {
                    handleAcceptedSocket_(std::move(r.socket));
                    if (!stillListening())
                        return;
                    continue;
                }
                if (r.status == sock::AcceptStatus::WouldBlock)
                    break;
                if (r.status == sock::AcceptStatus::Retry)
                    continue;
                logAcceptFailure_(r.error);
                if (r.status == sock::AcceptStatus::ConnectionError)
                    continue;
                if (r.status == sock::AcceptStatus::ResourcesExhausted)
                    backOff_();
                // Other failures end this pass but leave the listener open and watched.
                break;
            }
            // At the limit the last attempt re-armed the accept event, so
            // what still waits comes on the next turn.
        }
    }
    // Handled after the accepts, so connections reported in the same batch are taken before the
    // listener closes.
    if (events.has(sock::kEventClose) && stillListening())
        close();
}

void RyTcpServer::handleAcceptedSocket_(sock::Socket socket)
{
    RyTcpSocket* created = createSocket();
    if (created == nullptr)
        return;  // the descriptor closes with `socket`
    const bool ready = readyOnAccept();
    // Both serials are taken before the set-up, which may emit "connected" and run handlers that
    // delete either object.
    const std::uint64_t socketSerial = RyObject::serialOf(created);
    const std::uint64_t serial = RyObject::serial();
    created->adoptSocketDescriptor(std::move(socket), ready);
    if (!RyObject::isAlive(this, serial))
        return;
    if (!RyObject::isAlive(created, socketSerial))
        return;  // a handler of the set-up deleted it
    // A refused socket is still owned here. Its close() emits "disconnected", hence the second
    // liveness check before deleteLater().
    if (!enqueueAccepted(created) && RyObject::isAlive(created, socketSerial)) {
        created->close();
        if (RyObject::isAlive(created, socketSerial))
            created->deleteLater();
    }
}

void RyTcpServer::logAcceptFailure_(int code)
{
    const std::int64_t now = nowMs();
    // With failures at 5000, 5300, 5900 and 6000 ms, the first is logged, the next two are
    // counted, and the last, exactly 1000 ms after the first, is logged followed by a count of 2.
    // The initial -1 lets the very first failure through.
    if (lastAcceptLogMs_ >= 0 && now - lastAcceptLogMs_ < kAcceptLogIntervalMs) {
        ++suppressedAcceptFailures_;
        return;
    }
    lastAcceptLogMs_ = now;
    logError("RyTcpServer::onCheckEvents_", __LINE__, "accept failed: " + std::to_string(code));
    if (suppressedAcceptFailures_ != 0) {
        logAt(RyLogLevel::Warning, "RyTcpServer::onCheckEvents_", __LINE__,
              "[RyTcpServer] accept failures suppressed: " + std::to_string(suppressedAcceptFailures_));
        suppressedAcceptFailures_ = 0;
    }
}

void RyTcpServer::backOff_()
{
    if (!networkEvent_)
        return;
    // The connection stays queued and the listener readable: watching on
    // would report it again at once, for as long as resources are short.
    backingOff_ = true;
    networkEvent_->setInterestListener(nullptr);
    // The interest listener is removed before this, so a change in the event's own interest cannot
    // switch the watch back on during the pause.
    watch_.setInterest(0);
    // The timer is made and connected once, then reused; connecting it at each back-off would call
    // resumeWatching_() several times per timeout.
    if (backoffTimer_ == nullptr) {
        backoffTimer_ = new RyTimer(this);
        backoffTimer_->setSingleShot(true);
        const std::uint64_t serial = RyObject::serial();
        RyObject::connectLambda(backoffTimer_, &RyTimer::timeout, [this, serial] {
            if (RyObject::isAlive(this, serial))
                resumeWatching_();
        });
    }
    backoffTimer_->stop();
    backoffTimer_->start(kBackoffMs);
}

void RyTcpServer::resumeWatching_()
{
    backingOff_ = false;
    if (!socket_.valid() || !networkEvent_ || !watch_)
        return;
    // The interest listener is still detached while the event is re-armed, so the resulting
    // interest has to be handed to the watch explicitly at the end.
    networkEvent_->rearmRead();
    networkEvent_->setInterestListener([ref = watch_](std::uint32_t interest) { ref.setInterest(interest); });
    watch_.setInterest(networkEvent_->interest());
}

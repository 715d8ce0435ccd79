#include "core/io/RyTcpSocket.h"

#include "core/platform/sock/Resolver.h"
#include "core/platform/thread/WaitHandle.h"
#include "core/runtime/AtomicThread.h"
#include "core/runtime/EnsureWinsockStarted.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyLogStream.h"
#include "core/runtime/RyTimer.h"

#include <string>

namespace sock = ry::plat::sock;
namespace traffic = ry_socket_traffic_monitor;

namespace {

constexpr const char* kCategory = "ry.core.io.rytcpsocket";
constexpr int kUnknownHost = 11001;
constexpr std::size_t kReadChunk = 1024;
// The sent front of the write buffer is cut off once it is this large and
// more than half the buffer, so a long transfer moves each byte about once.
constexpr std::uint64_t kCompactAfter = 64 * 1024;

bool familyShown(sock::Family f)
{
    return f == sock::Family::IPv4 || f == sock::Family::IPv6;
}

}  // namespace

RyTcpSocket::RyTcpSocket(RyObject* parent) : RyAbstractSocket(parent)
{
    traffic_ = traffic::attach(this);
    ensureWinsockStarted();
}

RyTcpSocket::~RyTcpSocket()
{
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

    int lastError = 0;
    bool connectedAtOnce = false;
    for (const sock::SocketAddress& address : resolved.addresses) {
        int error = 0;
        sock::Socket candidate = sock::Socket::create(address.family(), sock::SocketType::Stream, error);
        if (!candidate.valid()) {
            lastError = error;
            continue;
        }
        auto event = std::make_unique<sock::SocketEvent>(candidate, sock::kTcpEvents);
        const sock::ConnectResult result = candidate.connect(address);
        if (result.status == sock::ConnectStatus::Failed) {
            lastError = result.error;
            continue;
        }
        connectedAtOnce = result.status == sock::ConnectStatus::Connected;
        socket_ = std::move(candidate);
        networkEvent_ = std::move(event);
        break;
    }
    if (!socket_.valid()) {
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

bool RyTcpSocket::watchSocket_()
{
    stopWatching_();
    if (!networkEvent_)
        return false;
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr)
        return false;
    ry::atomic::Thread* target = thread();
    if (target == nullptr)
        target = ry::atomic::Thread::currentThread();
    auto poster = [target](std::function<void()> delivery) {
        // A refused post destroys the delivery; the dispatcher offers it again.
        if (target != nullptr && ry::atomic::Thread::isAlive(target))
            target->post(std::move(delivery));
    };
    const std::uint64_t serial = RyObject::serialOf(this);
    RyIoDispatcher& dispatcher = app->ioDispatcher();
    const std::uint64_t id = dispatcher.watchHandle(
        ry::plat::WaitHandle::levelReadiness(networkEvent_->nativeHandle(), networkEvent_->interest()), poster,
        [this, serial] {
            if (RyObject::isAlive(this, serial))
                processNetworkEvents_();
        });
    if (id == 0)
        return false;
    watch_ = dispatcher.watchRef(id);
    networkEvent_->setInterestListener([ref = watch_](std::uint32_t interest) { ref.setInterest(interest); });
    // The interest may have moved between the registration and the listener.
    watch_.setInterest(networkEvent_->interest());
    return true;
}

void RyTcpSocket::stopWatching_()
{
    if (networkEvent_)
        networkEvent_->setInterestListener(nullptr);
    watch_.unwatch();
}

bool RyTcpSocket::rearmSocketWatch_()
{
    if (!networkEvent_ || RyCoreApplication::instance() == nullptr)
        return false;
    return watchSocket_();
}

void RyTcpSocket::processNetworkEvents_()
{
    if (!socket_.valid() || !networkEvent_)
        return;
    const sock::NetworkEvents events = networkEvent_->enumerate();
    if (events.discardedError != 0) {
        RY_LOG_DEBUG(kCategory) << "[RyTcpSocket] socket error " << events.discardedError
                                << " read off with no event to report it";
    }
    if (events.error != 0) {
        errorOccurred(events.error);
        return;
    }
    // Each step may close, reconnect or delete the socket; the rest of the
    // batch belongs to the connection it was read from.
    const std::uint64_t objectSerial = RyObject::serialOf(this);
    const std::uint64_t connection = connectionSerial_;
    const auto unchanged = [&] {
        return RyObject::isAlive(this, objectSerial) && connectionSerial_ == connection && state_ != UnconnectedState;
    };

    if (events.has(sock::kEventConnect)) {
        if (events.connectError != 0) {
            errorOccurred(events.connectError);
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
    if (events.has(sock::kEventRead)) {
        if (!onRead()) {
            if (unchanged())
                close();
            return;
        }
        if (!unchanged())
            return;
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
    if (events.has(sock::kEventClose)) {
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
    if (!socket_.valid() || state_ != ConnectedState)
        return RyString();
    const std::size_t want =
        maxSize > 0 && maxSize < static_cast<std::int64_t>(kReadChunk) ? static_cast<std::size_t>(maxSize) : kReadChunk;
    char buffer[kReadChunk];
    const sock::IoResult r = socket_.recv(buffer, want);
    if (r.ok() && r.bytes > 0) {
        countBytesRead_(static_cast<std::uint64_t>(r.bytes));
        return RyString(std::string(buffer, static_cast<std::size_t>(r.bytes)));
    }
    if (r.ok()) {
        endOfStream_ = true;
        close();
        return RyString();
    }
    if (!r.wouldBlock())
        errorOccurred(r.error);
    return RyString();
}

bool RyTcpSocket::write(const RyString& text)
{
    if (!socket_.valid() || state_ != ConnectedState)
        return false;
    writeBuffer_.append(text.toStdString().data(), text.toStdString().size());
    flush();
    return true;
}

void RyTcpSocket::sendPending()
{
    if (!socket_.valid() || state_ != ConnectedState || pendingBytes_() == 0)
        return;
    const sock::IoResult r = socket_.send(writeBuffer_.data() + writeOffset_, pendingBytes_());
    if (r.ok() && r.bytes > 0) {
        countBytesWritten_(static_cast<std::uint64_t>(r.bytes));
        writeOffset_ += static_cast<std::uint64_t>(r.bytes);
        if (writeOffset_ == writeBuffer_.size()) {
            writeBuffer_ = RyByteArray();
            writeOffset_ = 0;
            writeFinished();
        } else if (writeOffset_ >= kCompactAfter && writeOffset_ * 2 > writeBuffer_.size()) {
            writeBuffer_.remove(0, static_cast<std::int64_t>(writeOffset_));
            writeOffset_ = 0;
        }
        return;
    }
    if (!r.ok() && !r.wouldBlock())
        errorOccurred(r.error);
}

void RyTcpSocket::close()
{
    const SocketState previous = state_;
    ++connectionSerial_;
    const std::uint64_t connection = connectionSerial_;
    stopWatching_();
    traffic::setConnected(traffic_, false);
    if (socket_.valid()) {
        (void)socket_.setLinger(false, 0);
        socket_.close();
    }
    networkEvent_.reset();
    writeBuffer_ = RyByteArray();
    writeOffset_ = 0;
    endOfStream_ = false;
    if (previous == ConnectingState || previous == ConnectedState || previous == ClosingState) {
        const std::uint64_t objectSerial = RyObject::serialOf(this);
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
    RyCoreApplication::instance(true);
    RyEventLoop loop;
    RyTimer timer;
    bool done = false;
    RyObject::connectWithContext(this, &RyAbstractSocket::connected, &loop, [&] {
        if (state_ == ConnectedState) {
            done = true;
            loop.quit();
        }
    });
    RyObject::connectWithContext(this, &RyAbstractSocket::disconnected, &loop, [&] { loop.quit(); });
    RyObject::connectWithContext(this, &RyAbstractSocket::errorOccurred, &loop, [&](int) { loop.quit(); });
    if (timeoutMs >= 0) {
        timer.setSingleShot(true);
        RyObject::connectWithContext(&timer, &RyTimer::timeout, &loop, [&] { loop.quit(); });
        timer.start(timeoutMs);
    }
    loop.exec();
    timer.stop();
    return done || state_ == ConnectedState;
}

bool RyTcpSocket::waitForBytesWritten(int timeoutMs)
{
    if (pendingBytes_() == 0)
        return true;
    flush();
    if (pendingBytes_() == 0)
        return true;
    RyCoreApplication::instance(true);
    RyEventLoop loop;
    RyTimer timer;
    bool done = false;
    RyObject::connectWithContext(this, &RyAbstractSocket::writeFinished, &loop, [&] {
        if (pendingBytes_() == 0) {
            done = true;
            loop.quit();
        }
    });
    RyObject::connectWithContext(this, &RyAbstractSocket::disconnected, &loop, [&] { loop.quit(); });
    RyObject::connectWithContext(this, &RyAbstractSocket::errorOccurred, &loop, [&](int) { loop.quit(); });
    if (timeoutMs >= 0) {
        timer.setSingleShot(true);
        RyObject::connectWithContext(&timer, &RyTimer::timeout, &loop, [&] { loop.quit(); });
        timer.start(timeoutMs);
    }
    loop.exec();
    timer.stop();
    return done;
}

RyString RyTcpSocket::peerAddress() const
{
    sock::SocketAddress a;
    if (!socket_.valid() || socket_.peerAddress(a) != 0 || !familyShown(a.family()))
        return RyString();
    return RyString(a.text());
}

std::uint16_t RyTcpSocket::peerPort() const
{
    sock::SocketAddress a;
    if (!socket_.valid() || socket_.peerAddress(a) != 0)
        return 0;
    return a.port();
}

RyString RyTcpSocket::localAddress() const
{
    sock::SocketAddress a;
    if (!socket_.valid() || socket_.localAddress(a) != 0 || !familyShown(a.family()))
        return RyString();
    return RyString(a.text());
}

std::uint16_t RyTcpSocket::localPort() const
{
    sock::SocketAddress a;
    if (!socket_.valid() || socket_.localAddress(a) != 0)
        return 0;
    return a.port();
}

void RyTcpSocket::updateEndpoints_()
{
    traffic::setEndpoints(traffic_, localAddress(), localPort(), peerAddress(), peerPort());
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

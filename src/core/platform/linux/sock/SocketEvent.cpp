#include "core/platform/sock/SocketEvent.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/sock/Socket.h"
#include "core/platform/thread/ReadinessSet.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include <utility>

namespace ry::plat::sock {

namespace {

constexpr std::uint32_t kIn = kWaitReadable;
constexpr std::uint32_t kOut = kWaitWritable;
constexpr std::uint32_t kPeerClosed = kWaitPeerClosed;

// SO_ERROR read and cleared; 0 when none is pending or it cannot be read.
int takeSocketError(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return 0;
    return socketErrorNumber(err);
}

short pollEvents(std::uint32_t bits)
{
    short events = 0;
    if ((bits & kWaitReadable) != 0)
        events |= POLLIN;
    if ((bits & kWaitWritable) != 0)
        events |= POLLOUT;
    if ((bits & kWaitPeerClosed) != 0)
        events |= POLLRDHUP;
    if ((bits & kReadyError) != 0)
        events |= POLLERR;
    if ((bits & kReadyHangUp) != 0)
        events |= POLLHUP;
    return events;
}

}  // namespace

SocketEvent::SocketEvent(Socket& socket, unsigned selected) : socket_(&socket), selected_(selected)
{
    if (socket.event_ != nullptr)
        socket.event_->detach();
    socket.event_ = this;
    interest_.store(computeInterest(), std::memory_order_release);
}

SocketEvent::~SocketEvent()
{
    if (socket_ != nullptr)
        socket_->event_ = nullptr;
}

int SocketEvent::nativeHandle() const noexcept
{
    return socket_ != nullptr ? socket_->nativeHandle() : -1;
}

void SocketEvent::detach() noexcept
{
    socket_ = nullptr;
    interest_.store(0, std::memory_order_release);
}

void SocketEvent::setInterestListener(std::function<void(std::uint32_t)> listener)
{
    listener_ = std::move(listener);
}

void SocketEvent::rearmRead()
{
    noteReadAttempt();
}

void SocketEvent::rearmWrite()
{
    noteWriteBlocked();
}

void SocketEvent::noteReadAttempt()
{
    if ((selected_ & kEventAccept) != 0)
        acceptArmed_ = true;
    if ((selected_ & kEventRead) != 0)
        readArmed_ = true;
    updateInterest();
}

void SocketEvent::noteWriteBlocked()
{
    if ((selected_ & kEventWrite) != 0)
        writeArmed_ = true;
    updateInterest();
}

NetworkEvents SocketEvent::enumerate()
{
    NetworkEvents out;
    if (socket_ == nullptr || finished_)
        return out;
    const int fd = socket_->nativeHandle();
    short rev = 0;
    const bool offered = std::exchange(hasOffer_, false);
    if (offered) {
        rev = pollEvents(offered_);
    } else {
        pollfd p{fd, POLLIN | POLLOUT | POLLRDHUP, 0};
        int r = 0;
        do {
            r = ::poll(&p, 1, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            out.error = lastSocketError();
            return out;
        }
        if ((p.revents & POLLNVAL) != 0) {
            out.error = socketErrorNumber(EBADF);
            return out;
        }
        rev = r == 0 ? 0 : p.revents;
    }

    if (socket_->connectPending_) {
        if ((rev & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            socket_->connectPending_ = false;
            out.connectError = takeSocketError(fd);
            if ((selected_ & kEventConnect) != 0)
                out.recorded |= kEventConnect;
            if (out.connectError != 0) {
                // A refused or failed connect leaves nothing else to report;
                // its hang-up would otherwise keep the watch awake.
                finished_ = true;
                updateInterest();
                return out;
            }
            if ((selected_ & kEventWrite) != 0) {
                out.recorded |= kEventWrite;
                writeArmed_ = false;
            }
        }
    } else if ((selected_ & kEventWrite) != 0 && writeArmed_ && (rev & POLLOUT) != 0) {
        out.recorded |= kEventWrite;
        writeArmed_ = false;
    }

    if (!socket_->connectPending_) {
        if ((selected_ & kEventRead) != 0 && readArmed_) {
            // Readable and not shut by the peer can only mean data; after the
            // peer's end of stream readable says nothing, so ask.
            const bool surelyData = offered && (rev & POLLIN) != 0 && (rev & (POLLRDHUP | POLLHUP)) == 0;
            const bool present = socket_->type() != SocketType::Stream ? (rev & POLLIN) != 0
                                 : surelyData                          ? true
                                                                       : socket_->bytesAvailable() > 0;
            // A pending error is left for the recv that the read invites.
            if (present || (rev & POLLERR) != 0) {
                out.recorded |= kEventRead;
                readArmed_ = false;
            }
        }
        if ((selected_ & kEventAccept) != 0 && acceptArmed_ && (rev & POLLIN) != 0) {
            out.recorded |= kEventAccept;
            acceptArmed_ = false;
        }
        if ((selected_ & kEventClose) != 0 && !closeRecorded_ && (rev & (POLLRDHUP | POLLHUP)) != 0) {
            out.recorded |= kEventClose;
            closeRecorded_ = true;
        }
        if ((rev & POLLHUP) != 0)
            hungUp_ = true;
    }

    out.errorFlagged = (rev & POLLERR) != 0;
    // An error that woke the watch and that no recorded event will hand to
    // a recv is read off here, or it would wake the watch again and again.
    if ((rev & POLLERR) != 0 && out.recorded == 0)
        out.discardedError = takeSocketError(fd);

    updateInterest();
    return out;
}

std::uint32_t SocketEvent::computeInterest() const
{
    if (socket_ == nullptr || finished_)
        return 0;
    std::uint32_t m = 0;
    if (socket_->connectPending_)
        return kOut | ((selected_ & kEventClose) != 0 ? kPeerClosed : 0u);
    const bool readWanted = (selected_ & kEventRead) != 0 && readArmed_;
    if ((selected_ & kEventWrite) != 0 && writeArmed_)
        m |= kOut;
    if (readWanted)
        m |= kIn;
    if ((selected_ & kEventAccept) != 0 && acceptArmed_)
        m |= kIn;
    if ((selected_ & kEventClose) != 0 && !closeRecorded_)
        m |= kPeerClosed;

    const bool peerDone = closeRecorded_ || (hungUp_ && (selected_ & kEventClose) == 0);
    if (peerDone) {
        // After the end of stream the socket stays readable for ever, and a
        // hang-up is reported whatever the interest; only bytes still to be
        // read are worth a wake.
        const bool bytesLeft = readWanted && socket_->bytesAvailable() > 0;
        if (hungUp_)
            return bytesLeft ? kIn : 0u;
        if (!bytesLeft)
            m &= ~kIn;
    }
    return m;
}

void SocketEvent::updateInterest()
{
    const std::uint32_t next = computeInterest();
    const std::uint32_t told = interest_.load(std::memory_order_acquire);
    if (next == told)
        return;
    // A condition still watched while deferred costs at most one report
    // that records nothing, and the deferral ends with the handling.
    if (deferDrops_ && (next & ~told) == 0)
        return;
    interest_.store(next, std::memory_order_release);
    if (listener_)
        listener_(next);
}

void SocketEvent::publishInterest()
{
    deferDrops_ = false;
    updateInterest();
}

}  // namespace ry::plat::sock

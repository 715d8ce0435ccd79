/*
 * Wraps a socket descriptor and remembers options and addresses already known, which saves system
 * calls. Sockets from create() and the accept methods are non-blocking and close-on-exec. An
 * attached SocketEvent is told after accepts and receives, and when a send finds the buffer full.
 * The event points back at its socket, so moves redirect it and close() detaches it. Errors come
 * back as translated numbers. Tests can script failures, which acceptClassified() takes in place
 * of real accepts.
 */
#include "core/platform/sock/Socket.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/sock/SocketEvent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ry::plat::sock {

namespace {

int setIntOption(int fd, int level, int name, int value)
{
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
        return lastSocketError();
    return 0;
}

// 0.0.0.0 or :: (any port): a listener bound there takes connections to
// every address of the host.
bool isWildcard(const SocketAddress& address)
{
    // The stored address is in network byte order, so the constant is converted to match.
    if (address.family() == Family::IPv4)
        return reinterpret_cast<const sockaddr_in*>(address.data())->sin_addr.s_addr == htonl(INADDR_ANY);
    if (address.family() == Family::IPv6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(address.data())->sin6_addr);
    // An unrecognized family counts as a wildcard, so inheritOptionsOf_() assumes nothing about
    // the local address.
    return true;
}

// Has to run right after the failed call, before the event is told, because later calls can change
// the error.
IoResult failed()
{
    return IoResult{-1, lastSocketError()};
}

// Interrupted accepts are tried again this many times before Retry.
constexpr int kAcceptInterruptRetries = 8;

// Guards script(), which all sockets of the process share; each access has to hold it.
std::mutex& scriptMutex()
{
    static std::mutex m;
    return m;
}

std::deque<AcceptFailure>& script()
{
    static std::deque<AcceptFailure> d;
    return d;
}

// Takes the oldest scripted failure and turns it into its errno value. With nothing scripted it
// returns false and leaves err alone, and the caller does a real accept.
bool takeScripted(int& err)
{
    std::lock_guard<std::mutex> lock(scriptMutex());
    if (script().empty())
        return false;
    const AcceptFailure f = script().front();
    script().pop_front();
    switch (f) {
    case AcceptFailure::Interrupted: err = EINTR; break;
    case AcceptFailure::ConnectionAborted: err = ECONNABORTED; break;
    case AcceptFailure::ProtocolError: err = EPROTO; break;
    case AcceptFailure::PermissionDenied: err = EPERM; break;
    case AcceptFailure::HostUnreachable: err = EHOSTUNREACH; break;
    case AcceptFailure::TooManyOpenFiles: err = EMFILE; break;
    case AcceptFailure::SystemTableFull: err = ENFILE; break;
    case AcceptFailure::NoBuffers: err = ENOBUFS; break;
    case AcceptFailure::NoMemory: err = ENOMEM; break;
    case AcceptFailure::BadDescriptor: err = EBADF; break;
    case AcceptFailure::InvalidArgument: err = EINVAL; break;
    }
    return true;
}

// Sorts an accept error by what the caller can do: wait for readiness, try again, go on with the
// next connection, or first free resources.
AcceptStatus classifyAcceptErrno(int err)
{
    switch (err) {
    case EAGAIN:
        return AcceptStatus::WouldBlock;
    case EINTR:
        return AcceptStatus::Retry;
    // Linux reports a connection that failed before it was taken through
    // accept itself; the ones behind it are unaffected.
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    // Linux gives this when firewall rules forbid the connection.
    case EPERM:
        return AcceptStatus::ConnectionError;
    // With no descriptor free the connection stays queued, so accepting again at once would meet
    // the same error.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptStatus::ResourcesExhausted;
    default:
        return AcceptStatus::Other;
    }
}

}  // namespace

// Takes over the descriptor together with what is known about it. The source's remembered values
// are reset, so that it cannot answer for a descriptor it no longer owns.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::move(other.fd_)),
      family_(other.family_),
      type_(other.type_),
      event_(std::exchange(other.event_, nullptr)),
      connectPending_(std::exchange(other.connectPending_, false)),
      nonBlockingCloseOnExec_(std::exchange(other.nonBlockingCloseOnExec_, false)),
      noDelay_(std::exchange(other.noDelay_, kOptionUnknown)),
      linger_(std::exchange(other.linger_, kOptionUnknown)),
      unsentLowWater_(std::exchange(other.unsentLowWater_, kLowWaterUnknown)),
      listening_(std::exchange(other.listening_, false)),
      knownLocal_(std::exchange(other.knownLocal_, SocketAddress())),
      knownPeer_(std::exchange(other.knownPeer_, SocketAddress()))
{
    // Without this the event would go on using the moved-from socket.
    if (event_ != nullptr)
        event_->socket_ = this;
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        // Detaches this socket's own event and closes its descriptor before the other's take their
        // place.
        close();
        fd_ = std::move(other.fd_);
        family_ = other.family_;
        type_ = other.type_;
        event_ = std::exchange(other.event_, nullptr);
        connectPending_ = std::exchange(other.connectPending_, false);
        nonBlockingCloseOnExec_ = std::exchange(other.nonBlockingCloseOnExec_, false);
        noDelay_ = std::exchange(other.noDelay_, kOptionUnknown);
        linger_ = std::exchange(other.linger_, kOptionUnknown);
        unsentLowWater_ = std::exchange(other.unsentLowWater_, kLowWaterUnknown);
        listening_ = std::exchange(other.listening_, false);
        knownLocal_ = std::exchange(other.knownLocal_, SocketAddress());
        knownPeer_ = std::exchange(other.knownPeer_, SocketAddress());
        if (event_ != nullptr)
            event_->socket_ = this;
    }
    return *this;
}

// On failure the returned socket holds no descriptor and error says why; on success error is 0.
Socket Socket::create(Family family, SocketType type, int& error)
{
    Socket s;
    const int kind = (type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    const int protocol = type == SocketType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
    const int fd = ::socket(static_cast<int>(family), kind, protocol);
    if (fd < 0) {
        error = lastSocketError();
        return s;
    }
    error = 0;
    s.fd_.reset(fd);
    s.family_ = family;
    s.type_ = type;
    s.nonBlockingCloseOnExec_ = true;
    // A new socket starts with both options off, so setNoDelay(false) or setLinger(false, 0) right
    // after creation needs no system call.
    s.noDelay_ = 0;
    s.linger_ = 0;
    return s;
}

void Socket::close() noexcept
{
    // The event goes while the descriptor is still open; once closed, its number can be reused for
    // another file. event_ is already null when detach() runs.
    if (event_ != nullptr)
        std::exchange(event_, nullptr)->detach();
    connectPending_ = false;
    nonBlockingCloseOnExec_ = false;
    noDelay_ = kOptionUnknown;
    linger_ = kOptionUnknown;
    unsentLowWater_ = kLowWaterUnknown;
    forgetKnown_();
    fd_.reset();
}

void Socket::forgetKnown_() noexcept
{
    listening_ = false;
    knownLocal_ = SocketAddress();
    knownPeer_ = SocketAddress();
}

// Linux copies these options from the listener to the connection it accepts, so the listener's
// remembered values hold for the new socket too, unknown ones included.
void Socket::inheritOptionsOf_(const Socket& listener) noexcept
{
    nonBlockingCloseOnExec_ = true;  // accept4 was asked for both
    noDelay_ = listener.noDelay_;
    linger_ = listener.linger_;
    unsentLowWater_ = listener.unsentLowWater_;
    // A connection to a listener bound to one address arrived at exactly
    // that address and port; behind a wildcard it could be any of them.
    if (!listener.knownLocal_.empty() && !isWildcard(listener.knownLocal_))
        knownLocal_ = listener.knownLocal_;
}

// Pending means that the outcome is still open. It is known once the socket turns writable, and
// takePendingError() then tells failure from success.
ConnectResult Socket::connect(const SocketAddress& address)
{
    if (::connect(fd_.get(), static_cast<const sockaddr*>(address.data()),
                  static_cast<socklen_t>(address.length())) == 0) {
        connectPending_ = false;
        return {ConnectStatus::Connected, 0};
    }
    // An interrupted non-blocking connect goes on in the background, as a
    // pending one does.
    if (errno == EINPROGRESS || errno == EINTR) {
        // Set before the event updates its interest, so that it finds the new state.
        connectPending_ = true;
        if (event_ != nullptr)
            event_->updateInterest();
        return {ConnectStatus::Pending, 0};
    }
    return {ConnectStatus::Failed, lastSocketError()};
}

// With port 0 the kernel picks a free port, which localAddress() then reports.
int Socket::bind(const SocketAddress& address)
{
    if (::bind(fd_.get(), static_cast<const sockaddr*>(address.data()),
               static_cast<socklen_t>(address.length())) != 0)
        return lastSocketError();
    return 0;
}

int Socket::listen(int backlog)
{
    // A backlog below 1 asks for SOMAXCONN instead.
    if (::listen(fd_.get(), backlog < 1 ? SOMAXCONN : backlog) != 0)
        return lastSocketError();
    // From here on localAddress() may keep the address it reads.
    listening_ = true;
    return 0;
}

// Reading SO_ERROR also clears it, so a second call returns 0 for the same failure.
int Socket::takePendingError() noexcept
{
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0)
        return 0;
    return socketErrorNumber(err);
}

// Takes one waiting connection and repeats for as long as signals interrupt it. error is 0 exactly
// when the returned socket holds a descriptor.
Socket Socket::accept(SocketAddress* peer, int& error)
{
    Socket s;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = -1;
    do {
        fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    error = fd < 0 ? lastSocketError() : 0;
    if (event_ != nullptr)
        event_->noteReadAttempt();
    if (fd < 0)
        return s;
    s.fd_.reset(fd);
    s.family_ = static_cast<Family>(ss.ss_family);
    s.type_ = SocketType::Stream;
    s.inheritOptionsOf_(*this);
    s.knownPeer_ = SocketAddress::fromNative(&ss, len);
    if (peer != nullptr)
        *peer = s.knownPeer_;
    return s;
}

// Differs from accept() in that it limits the retries after interruptions, sorts failures into a
// status and consumes scripted failures.
Socket::AcceptResult Socket::acceptClassified()
{
    AcceptResult out;
    int fd = -1;
    int err = 0;
    // The peer's address comes with the accept for free; asked later it
    // would cost a system call.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    for (int attempt = 0;; ++attempt) {
        // A scripted failure replaces the system call, so a connection that is waiting stays in
        // the queue.
        if (takeScripted(err)) {
            fd = -1;
        } else {
            // accept4 overwrites the length, so each try has to start from the full size.
            len = sizeof ss;
            fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            err = fd < 0 ? errno : 0;
        }
        // Attempts count from 0, so with 8 retries the ninth interruption ends the loop, and EINTR
        // is then reported as Retry.
        if (fd >= 0 || err != EINTR || attempt >= kAcceptInterruptRetries)
            break;
    }
    if (event_ != nullptr)
        event_->noteReadAttempt();
    if (fd < 0) {
        out.status = classifyAcceptErrno(err);
        out.error = socketErrorNumber(err);
        return out;
    }
    out.status = AcceptStatus::Accepted;
    out.socket.fd_.reset(fd);
    out.socket.family_ = family_;
    out.socket.type_ = SocketType::Stream;
    out.socket.inheritOptionsOf_(*this);
    // A length beyond the buffer would mean a cut address, which is not kept.
    if (len > 0 && len <= sizeof ss)
        out.socket.knownPeer_ = SocketAddress::fromNative(&ss, len);
    return out;
}

// Replaces whatever was left of an earlier script. The failures are handed out in order to
// whichever socket calls acceptClassified() next; accept() does not look at them.
void Socket::scriptAcceptFailures(std::vector<AcceptFailure> failures)
{
    std::lock_guard<std::mutex> lock(scriptMutex());
    script().assign(failures.begin(), failures.end());
}

void Socket::clearScriptedAcceptFailures()
{
    std::lock_guard<std::mutex> lock(scriptMutex());
    script().clear();
}

std::size_t Socket::scriptedAcceptFailuresLeft()
{
    std::lock_guard<std::mutex> lock(scriptMutex());
    return script().size();
}

// Takes ownership of a descriptor opened elsewhere and asks the kernel for its family and type.
// Only SOCK_DGRAM changes the type; if a query fails, the default stays. A negative fd gives a
// socket without a descriptor.
Socket Socket::fromDescriptor(int fd)
{
    Socket s;
    if (fd < 0)
        return s;
    s.fd_.reset(fd);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        s.family_ = static_cast<Family>(ss.ss_family);
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_DGRAM)
        s.type_ = SocketType::Datagram;
    return s;
}

// Returns at once when both flags are known to be set. Otherwise the current flags are read first
// and added to, so that other flags on the descriptor survive.
int Socket::makeNonBlockingCloseOnExec()
{
    if (nonBlockingCloseOnExec_ && fd_.valid())
        return 0;
    const int fd = fd_.get();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return lastSocketError();
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return lastSocketError();
    const int fdFlags = ::fcntl(fd, F_GETFD);
    if (fdFlags < 0)
        return lastSocketError();
    if ((fdFlags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0)
        return lastSocketError();
    // Set only after both steps succeeded, so a call that failed halfway is repeated in full.
    nonBlockingCloseOnExec_ = true;
    return 0;
}

bool Socket::isNonBlocking() const noexcept
{
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

bool Socket::isCloseOnExec() const noexcept
{
    const int flags = ::fcntl(fd_.get(), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The peer sees the end of the stream after the data already queued, while receiving here goes on
// working.
int Socket::shutdownWrite()
{
    if (::shutdown(fd_.get(), SHUT_WR) != 0)
        return lastSocketError();
    return 0;
}

// On a stream, 0 bytes for a non-empty buffer means that the peer has finished sending; it is not
// an error.
IoResult Socket::recv(void* buffer, std::size_t size)
{
    ssize_t n = 0;
    do {
        n = ::recv(fd_.get(), buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    const IoResult r = n < 0 ? failed() : IoResult{n, 0};
    if (event_ != nullptr)
        event_->noteReadAttempt();
    return r;
}

// MSG_PEEK leaves the byte in the queue for the next recv(). End of stream and errors both count
// as no input.
bool Socket::hasUnreadInput() const noexcept
{
    char byte = 0;
    ssize_t n = 0;
    do {
        n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

IoResult Socket::recvFrom(void* buffer, std::size_t size, SocketAddress* from)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = 0;
    do {
        len = sizeof ss;
        // MSG_TRUNC makes the result the datagram's full length: 1500 bytes read into a buffer of
        // 1000 return 1500, so a result above size shows that the datagram was cut.
        n = ::recvfrom(fd_.get(), buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
    } while (n < 0 && errno == EINTR);
    const IoResult r = n < 0 ? failed() : IoResult{n, 0};
    if (n >= 0 && from != nullptr)
        *from = SocketAddress::fromNative(&ss, len);
    if (event_ != nullptr)
        event_->noteReadAttempt();
    return r;
}

IoResult Socket::send(const void* data, std::size_t size)
{
    ssize_t n = 0;
    do {
        // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error instead of a
        // SIGPIPE.
        n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        // A stream send cut short filled the send buffer: the next one would
        // block, so writability is worth reporting again.
        if (static_cast<std::size_t>(n) < size && event_ != nullptr)
            event_->noteWriteBlocked();
        return IoResult{n, 0};
    }
    const IoResult r = failed();
    if (r.wouldBlock() && event_ != nullptr)
        event_->noteWriteBlocked();
    return r;
}

// Sends separate buffers in one call without joining them first. Pieces beyond kMaxSendPieces are
// left out, so the caller has to go by the returned byte count to see what is still unsent.
IoResult Socket::sendPieces(const SendPiece* pieces, std::size_t count)
{
    iovec vectors[kMaxSendPieces];
    std::size_t total = 0;
    count = std::min(count, kMaxSendPieces);
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i].iov_base = const_cast<void*>(pieces[i].data);
        vectors[i].iov_len = pieces[i].size;
        total += pieces[i].size;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t n = 0;
    do {
        n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        // total covers only the pieces passed on: for pieces of 100 and 400 bytes, a result of 300
        // is below 500 and marks the socket as write-blocked.
        if (static_cast<std::size_t>(n) < total && event_ != nullptr)
            event_->noteWriteBlocked();
        return IoResult{n, 0};
    }
    const IoResult r = failed();
    if (r.wouldBlock() && event_ != nullptr)
        event_->noteWriteBlocked();
    return r;
}

IoResult Socket::sendFile(const UniqueFd& file, std::uint64_t offset, std::size_t size)
{
    // sendfile takes at most this much per call anyway; bounding it keeps the
    // offset arithmetic inside off_t.
    constexpr std::size_t kMostPerCall = 0x7ffff000;
    size = std::min(size, kMostPerCall);
    // sendfile advances this copy and leaves the file's own position alone, so the caller has to
    // add the result to its offset itself.
    off_t at = static_cast<off_t>(offset);
    ssize_t n = 0;
    do {
        n = ::sendfile(fd_.get(), file.get(), &at, size);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        // A result of 0 means that the offset is at or past the end of the file, not that the send
        // buffer is full.
        if (n > 0 && static_cast<std::size_t>(n) < size && event_ != nullptr)
            event_->noteWriteBlocked();
        return IoResult{n, 0};
    }
    const IoResult r = failed();
    if (r.wouldBlock() && event_ != nullptr)
        event_->noteWriteBlocked();
    return r;
}

// A datagram is sent whole or not at all, so there is no check for a short send as in send().
IoResult Socket::sendTo(const void* data, std::size_t size, const SocketAddress& to)
{
    ssize_t n = 0;
    do {
        n = ::sendto(fd_.get(), data, size, MSG_NOSIGNAL, static_cast<const sockaddr*>(to.data()),
                     static_cast<socklen_t>(to.length()));
    } while (n < 0 && errno == EINTR);
    if (n >= 0)
        return IoResult{n, 0};
    const IoResult r = failed();
    if (r.wouldBlock() && event_ != nullptr)
        event_->noteWriteBlocked();
    return r;
}

int Socket::setLinger(bool on, int seconds)
{
    // Only the plain graceful close is remembered: a timeout may differ.
    if (!on && linger_ == 0)
        return 0;
    // Switched on with 0 seconds, close discards unsent data and resets the connection.
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
        return lastSocketError();
    linger_ = on ? 1 : 0;
    return 0;
}

// Linux doubles the value and silently caps it at the system-wide limit, so success does not mean
// that the full size was granted.
int Socket::setReceiveBufferSize(int bytes)
{
    return setIntOption(fd_.get(), SOL_SOCKET, SO_RCVBUF, bytes);
}

int Socket::setBroadcast(bool on)
{
    return setIntOption(fd_.get(), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

// Lets a listener bind a port that still has old connections in TIME_WAIT; it has to be set before
// bind().
int Socket::setReuseAddress(bool on)
{
    return setIntOption(fd_.get(), SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

// Each socket that shares the port has to set this before bind(); the kernel then spreads incoming
// connections among them.
int Socket::setReusePort(bool on)
{
    return setIntOption(fd_.get(), SOL_SOCKET, SO_REUSEPORT, on ? 1 : 0);
}

// Skips the system call when the option is known to have the wanted value. A new value is
// remembered only after success, so a failed change is tried again.
int Socket::setNoDelay(bool on)
{
    const std::int8_t wanted = on ? 1 : 0;
    if (noDelay_ == wanted)
        return 0;
    const int error = setIntOption(fd_.get(), IPPROTO_TCP, TCP_NODELAY, wanted);
    if (error == 0)
        noDelay_ = wanted;
    return error;
}

// Asks the kernel rather than the remembered value, and gives -1 when the query fails.
int Socket::noDelay() const noexcept
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &value, &len) != 0)
        return -1;
    return value != 0 ? 1 : 0;
}

// Bounds the unsent data that may be queued before the socket stops counting as writable. A
// negative value is passed on but never remembered, and a failure also drops the remembered value,
// so the next call reaches the kernel.
int Socket::setUnsentLowWater(int bytes)
{
    if (bytes >= 0 && unsentLowWater_ == bytes)
        return 0;
    const int error = setIntOption(fd_.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes);
    unsentLowWater_ = error == 0 && bytes >= 0 ? bytes : kLowWaterUnknown;
    return error;
}

int Socket::unsentLowWater() const noexcept
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &len) != 0)
        return -1;
    return value;
}

// Linux has no counterpart to this Windows option, so the request succeeds without doing anything.
int Socket::setExclusiveAddressUse(bool)
{
    return 0;
}

// Has to come before bind(), because Linux refuses the change on a bound socket.
int Socket::setV6Only(bool on)
{
    return setIntOption(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0);
}

int Socket::v6Only() const noexcept
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &value, &len) != 0)
        return -1;
    return value;
}

// Joins or leaves a group on the interface with the given address; without one, INADDR_ANY lets
// the kernel choose. Both addresses have to be IPv4, as their bytes are read at sockaddr_in
// offsets.
int Socket::setIPv4Membership(bool join, const SocketAddress& group, const SocketAddress* interfaceAddress)
{
    if (group.family() != Family::IPv4
        || (interfaceAddress != nullptr && interfaceAddress->family() != Family::IPv4))
        return socketErrorNumber(EINVAL);
    ip_mreq m{};
    // The bytes are already in network order, so they are copied as they stand.
    std::memcpy(&m.imr_multiaddr, static_cast<const unsigned char*>(group.data()) + offsetof(sockaddr_in, sin_addr),
                sizeof m.imr_multiaddr);
    if (interfaceAddress != nullptr)
        std::memcpy(&m.imr_interface,
                    static_cast<const unsigned char*>(interfaceAddress->data()) + offsetof(sockaddr_in, sin_addr),
                    sizeof m.imr_interface);
    else
        m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd_.get(), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m) != 0)
        return lastSocketError();
    return 0;
}

int Socket::setIPv6Membership(bool join, const SocketAddress& group, unsigned interfaceIndex)
{
    if (group.family() != Family::IPv6)
        return socketErrorNumber(EINVAL);
    ipv6_mreq m{};
    std::memcpy(&m.ipv6mr_multiaddr,
                static_cast<const unsigned char*>(group.data()) + offsetof(sockaddr_in6, sin6_addr),
                sizeof m.ipv6mr_multiaddr);
    // Index 0 lets the kernel choose the interface.
    m.ipv6mr_interface = interfaceIndex;
    if (::setsockopt(fd_.get(), IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &m, sizeof m)
        != 0)
        return lastSocketError();
    return 0;
}

int Socket::localAddress(SocketAddress& out) const
{
    // Without a descriptor the call has to fail, so the remembered address is used only while one
    // is held.
    if (!knownLocal_.empty() && fd_.valid()) {
        out = knownLocal_;
        return 0;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return lastSocketError();
    out = SocketAddress::fromNative(&ss, len);
    // A listening socket's address no longer changes.
    if (listening_)
        knownLocal_ = out;
    return 0;
}

// Accepted sockets usually know their peer already. An address read from the kernel here is not
// kept, since a datagram socket can be connected to another peer later.
int Socket::peerAddress(SocketAddress& out) const
{
    if (!knownPeer_.empty() && fd_.valid()) {
        out = knownPeer_;
        return 0;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return lastSocketError();
    out = SocketAddress::fromNative(&ss, len);
    return 0;
}

// Gives the unread bytes of a stream, but for a UDP socket on Linux the size of the next datagram.
// -1 marks a failed query.
std::int64_t Socket::bytesAvailable() const noexcept
{
    int n = 0;
    if (::ioctl(fd_.get(), FIONREAD, &n) != 0)
        return -1;
    return n;
}

}  // namespace ry::plat::sock

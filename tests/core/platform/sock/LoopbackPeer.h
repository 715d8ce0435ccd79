// Loopback helpers for the socket-module tests: a raw listener, a blocking
// accept with a deadline, and the peer-side calls the tests make directly.
#pragma once

#include "core/platform/handle/UniqueFd.h"
#include "core/platform/sock/Socket.h"
#include "core/platform/sock/SocketEvent.h"

#include <arpa/inet.h>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace socktest {

using ry::plat::UniqueFd;
namespace sock = ry::plat::sock;

// A bound raw socket of `type` on the loopback address of `family`, port 0.
inline UniqueFd boundLoopback(int family, int type, std::uint16_t& port)
{
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0
        || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        fd.reset();
        return fd;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (type == SOCK_STREAM && ::listen(fd.get(), 8) != 0)
        fd.reset();
    return fd;
}

// Accepts one connection, failing loudly instead of hanging.
inline UniqueFd acceptOne(int listener)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
        ADD_FAILURE() << "the client never reached the listener";
        return UniqueFd();
    }
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

inline void sendAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "the peer could not send";
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Closes with linger {1,0}: the peer sees a reset.
inline void resetClose(UniqueFd& fd)
{
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.reset();
}

// Drives one SocketEvent the way the I/O dispatcher does: a one-shot epoll
// registration with the event's interest, re-armed after each delivery (not
// when the interest is empty), and an interest change applied at once while
// no delivery runs. Counts deliveries and keeps what each one recorded.
class EventPump {
public:
    explicit EventPump(sock::SocketEvent& event) : event_(event)
    {
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        dup_.reset(::fcntl(event.nativeHandle(), F_DUPFD_CLOEXEC, 0));
        event_.setInterestListener([this](std::uint32_t interest) {
            if (!delivering_)
                apply(interest, false);
        });
        apply(event.interest(), true);
    }
    ~EventPump() { event_.setInterestListener(nullptr); }

    // Delivers whatever comes within `ms` milliseconds; answers the union of
    // what was recorded.
    unsigned pump(int ms)
    {
        unsigned seen = 0;
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsed >= ms)
                break;
            epoll_event ev{};
            const int n = ::epoll_wait(epoll_.get(), &ev, 1, static_cast<int>(ms - elapsed));
            if (n <= 0)
                continue;
            armed_ = false;
            ++deliveries;
            delivering_ = true;
            const sock::NetworkEvents got = event_.enumerate();
            delivering_ = false;
            records.push_back(got);
            seen |= got.recorded;
            if (onDelivery)
                onDelivery(got);
            apply(event_.interest(), true);
        }
        return seen;
    }

    // Pumps until `events` have all been recorded (at most 10 s).
    unsigned pumpUntil(unsigned events)
    {
        unsigned seen = 0;
        for (int i = 0; i < 100 && (seen & events) != events; ++i)
            seen |= pump(100);
        if ((seen & events) != events)
            ADD_FAILURE() << "events " << events << " never all arrived (saw " << seen << ")";
        return seen;
    }

    int deliveries = 0;
    std::vector<sock::NetworkEvents> records;
    std::function<void(const sock::NetworkEvents&)> onDelivery;

private:
    // `rearm`: after a delivery, where an empty interest simply stays
    // disarmed; otherwise a change, where an armed watch losing its whole
    // interest is left waiting for nothing but hang-up and error.
    void apply(std::uint32_t interest, bool rearm)
    {
        if (interest == applied_ && (armed_ || interest == 0) && !rearm)
            return;
        if (interest == 0 && (rearm || !armed_)) {
            applied_ = 0;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLONESHOT;
        if (interest & ry::plat::kWaitReadable)
            ev.events |= EPOLLIN | EPOLLRDHUP;
        if (interest & ry::plat::kWaitWritable)
            ev.events |= EPOLLOUT;
        if (interest & ry::plat::kWaitPeerClosed)
            ev.events |= EPOLLRDHUP;
        if (::epoll_ctl(epoll_.get(), registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, dup_.get(), &ev) == 0) {
            registered_ = true;
            armed_ = true;
            applied_ = interest;
        }
    }

    sock::SocketEvent& event_;
    UniqueFd epoll_;
    UniqueFd dup_;
    bool delivering_ = false;
    bool registered_ = false;
    bool armed_ = false;
    std::uint32_t applied_ = 0;
};

}  // namespace socktest

// Helpers for socket tests whose bodies run on a pooled fiber (runInLoop):
// waiting while the loop goes on, and a raw loopback listener whose accepted
// side the test drives directly.
#pragma once

#include "core/runtime/RyEventLoop.h"
#include "support/wait/TestDeadline.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ry::test {

// Lets the loop run for `ms` milliseconds.
inline void spinLoop(int ms)
{
    RyEventLoop loop;
    loop.exec(ms);
}

// Runs the loop until `done` holds; false (with the failure naming `what`)
// after `limitMs` (scaled to the build, as runInLoop's limit is: a wait
// inside a loop body ends first, and the body unwinds, when it is shorter).
inline bool loopUntil(const std::function<bool()>& done, const char* what, int limitMs = 10000)
{
    const std::chrono::milliseconds limit = scaledLimit(std::chrono::milliseconds(limitMs));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "never happened within " << limit.count() << " ms: " << what;
            return false;
        }
        spinLoop(2);
    }
    return true;
}

// A raw listener on 127.0.0.1 (or ::1), port 0.
class RawListener {
public:
    explicit RawListener(bool ipv6 = false)
    {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (ipv6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof *in6;
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *in;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~RawListener()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    std::uint16_t port() const { return port_; }

    // The next accepted connection (blocking on poll while the loop runs);
    // -1 after 10 s. The caller closes it.
    int accept()
    {
        int fd = -1;
        loopUntil(
            [&] {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 0) == 1)
                    fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                return fd >= 0;
            },
            "a connection at the raw listener");
        return fd;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace ry::test

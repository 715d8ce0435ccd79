// Pieces the side-by-side network benchmarks share: a blocking peer thread
// on 127.0.0.1 that serves one connection at a time, a plain connected
// client socket, a send of a whole buffer, and running a body on a fresh
// application's loop (where nested loops may wait).
#pragma once

#include "core/runtime/RyCoreApplication.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

namespace ry::bench {

// Sends the whole buffer (blocking); false on an error or a closed peer.
inline bool sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline void setNoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listener on 127.0.0.1, port 0, whose thread accepts connections one after
// another and hands each (TCP_NODELAY set) to `serve`, closing it after.
class LoopbackServer {
public:
    using Serve = std::function<void(int fd)>;

    explicit LoopbackServer(Serve serve) : serve_(std::move(serve))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 64) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                setNoDelay(fd);
                serve_(fd);
                ::close(fd);
            }
        });
    }
    ~LoopbackServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    Serve serve_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A blocking client connected to 127.0.0.1:port with TCP_NODELAY (as the
// framework's sockets set it); aborts when the connect fails.
inline int connectLoopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    setNoDelay(fd);
    return fd;
}

// Runs `body` as a work item on a fresh application's loop on this thread.
inline void onLoop(const std::function<void()>& body)
{
    RyCoreApplication application;
    if (!application.tryPostOnLane([&] { body(); application.quit(); }, 2, false))
        std::abort();
    application.exec();
}

}  // namespace ry::bench

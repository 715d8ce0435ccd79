// A raw loopback connection for HTTP server tests whose bodies run on a
// pooled fiber (runInLoop): the test end is a plain descriptor it writes and
// reads while the loop goes on; the other end is handed to the code under
// test as an accepted RyTcpSocket.
#pragma once

#include "core/io/RyTcpSocket.h"
#include "core/platform/sock/Socket.h"

#include "support/net/SocketTestLoop.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <netinet/tcp.h>
#include <string>

namespace ry::test {

class RawHttpPeer {
public:
    RawHttpPeer() : listener_(std::make_unique<RawListener>())
    {
        connect_(listener_->port());
        acceptedFd_ = listener_->accept();
    }
    // A client of a server listening on 127.0.0.1:port.
    explicit RawHttpPeer(std::uint16_t port) { connect_(port); }
    ~RawHttpPeer()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (acceptedFd_ >= 0)
            ::close(acceptedFd_);
    }
    RawHttpPeer(const RawHttpPeer&) = delete;
    RawHttpPeer& operator=(const RawHttpPeer&) = delete;

    // The accepted end as a connected RyTcpSocket of this thread (no parent).
    RyTcpSocket* takeServerSocket()
    {
        auto* socket = new RyTcpSocket();
        socket->adoptSocketDescriptor(ry::plat::sock::Socket::fromDescriptor(acceptedFd_), false);
        acceptedFd_ = -1;
        return socket;
    }

    // Writes everything (the loop runs while the kernel buffer is full).
    // The test end's descriptor, for the kernel's view of the connection.
    int descriptor() const { return fd_; }

    bool send(const std::string& bytes)
    {
        std::size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            spinLoop(1);
        }
        return true;
    }

    // Reads what arrives while the loop runs `ms` milliseconds.
    std::string readFor(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline && !eof_) {
            pump_();
            spinLoop(2);
        }
        pump_();
        return take_();
    }

    // Reads until `done(received)` holds or the peer closed; fails after
    // `limitMs`.
    template <typename Done>
    std::string readUntil(Done done, int limitMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done(received_) && !eof_) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the expected bytes never arrived; got " << received_.size() << " bytes";
                break;
            }
            pump_();
            if (!done(received_) && !eof_)
                spinLoop(2);
        }
        return take_();
    }
    std::string readUntilContains(const std::string& text, int limitMs = 10000)
    {
        return readUntil([&](const std::string& got) { return got.find(text) != std::string::npos; }, limitMs);
    }
    // Until the server closed (end of stream or reset).
    std::string readToClose(int limitMs = 10000)
    {
        return readUntil([](const std::string&) { return false; }, limitMs);
    }

    bool connectFailed() const { return connectFailed_; }
    bool sawClose() const { return eof_; }
    bool sawReset() const { return reset_; }
    void closeNow()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Makes the next close an RST.
    void resetNow()
    {
        linger lg{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        closeNow();
    }

private:
    void connect_(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0)
            connectFailed_ = true;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }

    void pump_()
    {
        char buffer[65536];
        while (fd_ >= 0 && !eof_) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                eof_ = true;
            } else if (errno == ECONNRESET) {
                eof_ = true;
                reset_ = true;
            }
            break;
        }
    }
    std::string take_()
    {
        std::string out;
        out.swap(received_);
        return out;
    }

    std::unique_ptr<RawListener> listener_;
    bool connectFailed_ = false;
    int fd_ = -1;
    int acceptedFd_ = -1;
    std::string received_;
    bool eof_ = false;
    bool reset_ = false;
};

}  // namespace ry::test

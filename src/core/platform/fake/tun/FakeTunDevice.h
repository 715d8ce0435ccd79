// A TUN device for tests, over a SOCK_SEQPACKET socketpair: one packet per
// read, level readiness on the device's end, exactly as a kernel TUN behaves
// towards its reader. The test holds the other end (the "peer"): what it
// sends the device reads as packets from the interface, and what the device
// writes arrives there. Closing the peer makes every later read fail (77, as
// a TUN whose interface was deleted) while the device's end polls readable
// for good.
//
// FakeTunFactory hands out such devices and keeps each one's shared state,
// so the test reaches a device after its owner destroyed it. Scripted: the
// next open's failure (an errno at the load or attach step, mapped through
// the platform's table) and whether the interface "existed"; adopt() takes
// only a SOCK_SEQPACKET socket (else 25, the number of ENOTTY). close()
// first sends the mark packet kCloseMark to the peer, so a test sees
// whether anything was written after it; scripted delays inside write() and
// between the mark and the close widen that window. ScopedFakeTun installs a factory
// for its lifetime.
//
// Threads: scripting before use; the peer end from any thread.
#pragma once

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/tun/TunDevice.h"

#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ry::plat::tun {

struct FakeTunState {
    static constexpr const char* kCloseMark = "fake-tun-closed";

    int deviceFd = -1;  // the device's end while open
    int peerFd = -1;    // the test's end, kept until the state goes
    std::string interfaceName;
    int opens = 0;
    int closes = 0;

    ~FakeTunState()
    {
        if (deviceFd >= 0)
            ::close(deviceFd);
        if (peerFd >= 0)
            ::close(peerFd);
    }

    // The peer end in blocking mode: send one packet to the device / read
    // one packet the device wrote (-1 on failure).
    bool sendToDevice(const std::string& packet) const
    {
        return ::send(peerFd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
    }
    bool trySendToDevice(const std::string& packet) const
    {
        return ::send(peerFd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
            == static_cast<ssize_t>(packet.size());
    }
    // Every packet waiting at the peer end, oldest first.
    std::vector<std::string> drainPeer() const
    {
        std::vector<std::string> packets;
        std::vector<char> buffer(70000);
        for (;;) {
            const ssize_t n = ::recv(peerFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0)
                break;
            packets.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        return packets;
    }
    // The interface vanishes under the device.
    void closePeer()
    {
        if (peerFd >= 0)
            ::close(peerFd);
        peerFd = -1;
    }
};

class FakeTunDevice final : public TunDevice {
public:
    struct Script {
        OpenStep failAt = OpenStep::None;
        int errnoValue = 0;
        bool existed = false;
        int closeDelayMs = 0;  // between the close mark and the close itself
        int writeDelayMs = 0;  // between taking the descriptor and sending on it
    };

    FakeTunDevice(std::shared_ptr<FakeTunState> state, Script script)
        : state_(std::move(state)), script_(script)
    {
    }
    ~FakeTunDevice() override { close(); }

    OpenResult open(const std::string& interfaceName) override
    {
        close();
        OpenResult result;
        ++state_->opens;
        if (script_.failAt != OpenStep::None) {
            result.failedAt = script_.failAt;
            result.error = systemErrorNumber(script_.errnoValue);
            return result;
        }
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            result.failedAt = OpenStep::Load;
            result.error = systemErrorNumber(errno);
            return result;
        }
        if (state_->peerFd >= 0)
            ::close(state_->peerFd);
        attach(ends[0], interfaceName);
        state_->peerFd = ends[1];
        // Room for a few thousand small packets, as a TUN's queue has.
        for (const int fd : {ends[0], ends[1]}) {
            const int bytes = 8 << 20;
            if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
                (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
                (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        result.existed = script_.existed;
        return result;
    }

    int adopt(int fd) override
    {
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
            return systemErrorNumber(ENOTTY);
        close();
        attach(fd, "fake-adopted");
        return 0;
    }

    IoResult read(void* buffer, std::size_t capacity) override
    {
        return readPacket(state_->deviceFd, buffer, capacity);
    }

    IoResult write(const void* data, std::size_t size) override
    {
        IoResult result;
        // As a system call holds the descriptor number it was given.
        const int fd = state_->deviceFd;
        if (script_.writeDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(script_.writeDelayMs));
        const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size)) {
            result.status = IoStatus::Done;
            result.bytes = size;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            result.status = IoStatus::WouldBlock;
        } else {
            result.status = IoStatus::Failed;
            result.error = systemErrorNumber(n < 0 ? errno : EIO);
        }
        return result;
    }

    void close() override
    {
        if (state_->deviceFd < 0)
            return;
        const std::string mark = FakeTunState::kCloseMark;
        (void)::send(state_->deviceFd, mark.data(), mark.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (script_.closeDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(script_.closeDelayMs));
        ::close(state_->deviceFd);
        state_->deviceFd = -1;
        state_->interfaceName.clear();
        ++state_->closes;
    }

    int release() override
    {
        const int fd = state_->deviceFd;
        state_->deviceFd = -1;
        state_->interfaceName.clear();
        return fd;
    }

    int descriptor() const override { return state_->deviceFd; }
    std::string interfaceName() const override { return state_->interfaceName; }

private:
    // Non-blocking, as the kernel device's descriptor is, so readPacket
    // answers WouldBlock instead of waiting.
    void attach(int fd, const std::string& name)
    {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        state_->deviceFd = fd;
        state_->interfaceName = name;
    }

    std::shared_ptr<FakeTunState> state_;
    Script script_;
};

class FakeTunFactory : public TunDeviceFactory {
public:
    // Applies to every device made from now on.
    FakeTunDevice::Script script;

    std::unique_ptr<TunDevice> make() override
    {
        auto state = std::make_shared<FakeTunState>();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            states_.push_back(state);
        }
        return std::make_unique<FakeTunDevice>(std::move(state), script);
    }

    std::size_t devicesMade() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return states_.size();
    }
    // The state of the last device made (null before the first).
    std::shared_ptr<FakeTunState> last() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return states_.empty() ? nullptr : states_.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeTunState>> states_;
};

class ScopedFakeTun : public FakeTunFactory {
public:
    ScopedFakeTun() : previous_(TEST_installFactory(this)) {}
    ~ScopedFakeTun() override { TEST_installFactory(previous_); }
    ScopedFakeTun(const ScopedFakeTun&) = delete;
    ScopedFakeTun& operator=(const ScopedFakeTun&) = delete;

private:
    TunDeviceFactory* previous_;
};

}  // namespace ry::plat::tun

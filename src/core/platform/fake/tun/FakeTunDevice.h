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
// The offload mode is granted as scripted (offloads, refuseHeaderMode): the
// header then travels as the first 10 bytes of each packet on the
// socketpair, as on the kernel's descriptor. The state counts reads and
// writes, and those made while the device was closed (a user that kept a
// descriptor past its close), and may run a hook at the start of each read.
//
// Queues: in the offload mode attachQueue() gives a device over a socketpair
// of its own, whose state (the same kind, its own peer end) the first
// queue's state lists in the order of attachment, so the test chooses the
// queue a packet arrives on by the peer it sends it through, and sees on
// each queue's peer what was written there and its close mark. The script
// bounds the queues open at once (maxQueues, the first one included; past
// it attach fails with 87) or fails every attach (attachErrno).
//
// Threads: scripting before use; the peer end from any thread.
#pragma once

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/tun/TunDevice.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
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
    TunOpenMode mode = TunOpenMode::Plain;  // granted by the last open
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> accessesWhileClosed{0};
    // Runs at the start of every read (set before the device is used).
    std::function<void()> readHook;

    // The first queue's state: those attached to its interface, oldest first.
    std::vector<std::shared_ptr<FakeTunState>> attachedQueues() const
    {
        std::lock_guard<std::mutex> hold(queuesLock_);
        return attached_;
    }
    // Attached queues whose device end is still open.
    std::size_t openAttachedQueues() const
    {
        std::lock_guard<std::mutex> hold(queuesLock_);
        std::size_t open = 0;
        for (const std::shared_ptr<FakeTunState>& queue : attached_)
            open += queue->deviceFd >= 0 ? 1u : 0u;
        return open;
    }
    void addAttachedQueue(std::shared_ptr<FakeTunState> queue)
    {
        std::lock_guard<std::mutex> hold(queuesLock_);
        attached_.push_back(std::move(queue));
    }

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
    // One packet after a header, for a device in the offload mode.
    bool sendToDeviceWithHeader(const TunVnetHeader& header, const std::string& packet) const
    {
        std::string framed(TunVnetHeader::kSize, '\0');
        header.encode(reinterpret_cast<std::uint8_t*>(framed.data()));
        return sendToDevice(framed + packet);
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

private:
    mutable std::mutex queuesLock_;
    std::vector<std::shared_ptr<FakeTunState>> attached_;  // under queuesLock_
};

class FakeTunDevice final : public TunDevice {
public:
    struct Script {
        OpenStep failAt = OpenStep::None;
        int errnoValue = 0;
        bool existed = false;
        int closeDelayMs = 0;  // between the close mark and the close itself
        int writeDelayMs = 0;  // between taking the descriptor and sending on it
        // What an offload open grants; 0, or a refused header mode, opens plain.
        unsigned offloads = kOffloadChecksum | kOffloadTso4;
        bool refuseHeaderMode = false;
        std::size_t maxQueues = 256;  // open at once, the first included
        int attachErrno = 0;          // every attach fails with it
    };

    FakeTunDevice(std::shared_ptr<FakeTunState> state, Script script)
        : state_(std::move(state)), script_(script)
    {
        root_ = state_;
    }
    ~FakeTunDevice() override { close(); }

    using TunDevice::open;
    OpenResult open(const std::string& interfaceName, TunOpenMode mode) override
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
        if (!openPair_(ends)) {
            result.failedAt = OpenStep::Load;
            result.error = systemErrorNumber(errno);
            return result;
        }
        if (state_->peerFd >= 0)
            ::close(state_->peerFd);
        attach(ends[0], interfaceName);
        state_->peerFd = ends[1];
        result.existed = script_.existed;
        const bool offload = mode == TunOpenMode::Offload && !script_.refuseHeaderMode && script_.offloads != 0;
        offloads_ = offload ? script_.offloads : 0u;
        result.mode = offload ? TunOpenMode::Offload : TunOpenMode::Plain;
        state_->mode = result.mode;
        return result;
    }

    unsigned offloads() const override { return state_->deviceFd >= 0 ? offloads_ : 0u; }

    AttachResult attachQueue() override
    {
        AttachResult result;
        if (state_->deviceFd < 0) {
            result.error = systemErrorNumber(EBADF);
            return result;
        }
        if (offloads_ == 0) {
            result.error = systemErrorNumber(ENOTSUP);
            return result;
        }
        if (script_.attachErrno != 0) {
            result.error = systemErrorNumber(script_.attachErrno);
            return result;
        }
        if (1 + root_->openAttachedQueues() >= script_.maxQueues) {
            result.error = systemErrorNumber(EINVAL);
            return result;
        }
        auto queueState = std::make_shared<FakeTunState>();
        int ends[2] = {-1, -1};
        if (!openPair_(ends)) {
            result.error = systemErrorNumber(errno);
            return result;
        }
        queueState->peerFd = ends[1];
        queueState->mode = TunOpenMode::Offload;
        root_->addAttachedQueue(queueState);
        auto queue = std::make_unique<FakeTunDevice>(queueState, script_);
        queue->root_ = root_;
        queue->offloads_ = offloads_;
        queue->attach(ends[0], state_->interfaceName);
        ++queueState->opens;
        result.device = std::move(queue);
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
        offloads_ = 0;
        state_->mode = TunOpenMode::Plain;
        return 0;
    }

    IoResult read(void* buffer, std::size_t capacity) override
    {
        TunVnetHeader ignored;
        return readWithHeader(ignored, buffer, capacity);
    }

    IoResult readWithHeader(TunVnetHeader& header, void* buffer, std::size_t capacity) override
    {
        countAccess_(state_->reads);
        if (state_->readHook)
            state_->readHook();
        if (offloads_ != 0)
            return readPacketWithHeader(state_->deviceFd, header, buffer, capacity);
        header = TunVnetHeader{};
        return readPacket(state_->deviceFd, buffer, capacity);
    }

    IoResult write(const void* data, std::size_t size) override
    {
        return writeWithHeader(TunVnetHeader{}, data, size);
    }

    IoResult writeWithHeader(const TunVnetHeader& header, const void* data, std::size_t size) override
    {
        IoResult result;
        countAccess_(state_->writes);
        if (offloads_ == 0 && header != TunVnetHeader{}) {
            result.error = systemErrorNumber(EINVAL);
            return result;
        }
        // As a system call holds the descriptor number it was given.
        const int fd = state_->deviceFd;
        if (script_.writeDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(script_.writeDelayMs));
        std::uint8_t raw[TunVnetHeader::kSize];
        header.encode(raw);
        iovec pieces[2] = {{raw, sizeof raw}, {const_cast<void*>(data), size}};
        msghdr message{};
        message.msg_iov = offloads_ != 0 ? pieces : pieces + 1;
        message.msg_iovlen = offloads_ != 0 ? 2 : 1;
        const std::size_t total = size + (offloads_ != 0 ? sizeof raw : 0);
        const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(total)) {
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
        offloads_ = 0;
    }

    int release() override
    {
        const int fd = state_->deviceFd;
        state_->deviceFd = -1;
        state_->interfaceName.clear();
        offloads_ = 0;
        return fd;
    }

    int descriptor() const override { return state_->deviceFd; }
    std::string interfaceName() const override { return state_->interfaceName; }

private:
    static bool openPair_(int (&ends)[2])
    {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return false;
        // Room for a few thousand small packets, as a TUN's queue has.
        for (const int fd : {ends[0], ends[1]}) {
            const int bytes = 8 << 20;
            if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
                (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
                (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        return true;
    }

    void countAccess_(std::atomic<std::uint64_t>& counter)
    {
        ++counter;
        if (state_->deviceFd < 0)
            ++state_->accessesWhileClosed;
    }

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
    std::shared_ptr<FakeTunState> root_;  // the first queue's state (state_ on the first queue)
    Script script_;
    unsigned offloads_ = 0;  // non-zero exactly in the offload mode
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

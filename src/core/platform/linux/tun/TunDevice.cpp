/*
 * Opens and drives TUN interfaces through the kernel's control device, in a plain mode where each
 * transfer is a bare packet or a header mode where an offload header precedes it. Opening tries
 * the header mode when asked and falls back to the plain one; from then on the stored offload bits
 * decide which form reads and writes take. Further queues can be attached in the header mode only,
 * and a descriptor made elsewhere can be adopted in the plain mode only. Callers get devices from
 * a factory function that a test may redirect through one shared atomic pointer.
 */
#include "core/platform/tun/TunDevice.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/handle/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Offload bits the interface may be offered; older headers lack some.
#ifndef TUN_F_CSUM
#define TUN_F_CSUM 0x01
#endif
#ifndef TUN_F_TSO4
#define TUN_F_TSO4 0x02
#endif
#ifndef IFF_VNET_HDR
#define IFF_VNET_HDR 0x4000
#endif
#ifndef IFF_MULTI_QUEUE
#define IFF_MULTI_QUEUE 0x0100
#endif

namespace ry::plat::tun {

// Takes one packet per call. A buffer smaller than the packet loses the tail, because a TUN does
// not keep the rest for the next read, so capacity must cover the largest packet expected.
IoResult readPacket(int fd, void* buffer, std::size_t capacity)
{
    IoResult result;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n > 0) {
            result.status = IoStatus::Done;
            result.bytes = static_cast<std::size_t>(n);
            return result;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            result.status = IoStatus::WouldBlock;
            return result;
        }
        // A TUN never reads zero bytes while its interface exists.
        result.status = IoStatus::Failed;
        result.error = systemErrorNumber(n == 0 ? EBADFD : errno);
        return result;
    }
}

IoResult readPacketWithHeader(int fd, TunVnetHeader& header, void* buffer, std::size_t capacity)
{
    IoResult result;
    std::uint8_t raw[TunVnetHeader::kSize];
    iovec pieces[2] = {{raw, sizeof raw}, {buffer, capacity}};
    for (;;) {
        const ssize_t n = ::readv(fd, pieces, 2);
        // The kernel puts header and packet in one transfer; scattering it places the packet at
        // the start of the caller's buffer without a copy. The reported size leaves the header
        // out, and a transfer shorter than the header ends as EIO below.
        if (n >= static_cast<ssize_t>(sizeof raw)) {
            header = TunVnetHeader::decode(raw);
            result.status = IoStatus::Done;
            result.bytes = static_cast<std::size_t>(n) - sizeof raw;
            return result;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            result.status = IoStatus::WouldBlock;
            return result;
        }
        result.status = IoStatus::Failed;
        result.error = systemErrorNumber(n < 0 ? errno : (n == 0 ? EBADFD : EIO));
        return result;
    }
}

namespace {

constexpr const char* kControlDevice = "/dev/net/tun";

// Null means the kernel device. The pointer is not owned, so an installed factory must outlive its
// use here.
std::atomic<TunDeviceFactory*> installed{nullptr};

// The descriptor, name and offload bits change together: all are set by a successful open or adopt
// and all are cleared by close or release. Every descriptor held is non-blocking, which the
// WouldBlock results depend on.
class KernelTunDevice final : public TunDevice {
public:
    OpenResult open(const std::string& interfaceName, TunOpenMode mode) override
    {
        // The old device goes first, so a failed open leaves this object closed, not on its former
        // interface.
        close();
        if (mode == TunOpenMode::Offload) {
            OpenResult offload = openWith_(interfaceName, true);
            // A failure at Load means the control device itself could not be opened, which the
            // plain mode needs as well, so only later failures are worth a second attempt.
            if (offload.ok() || offload.failedAt == OpenStep::Load)
                return offload;
            // The header mode or every offload was refused: the plain mode.
            // A TUN this attempt created vanished with its descriptor, so
            // "existed" is what the first attempt saw.
            OpenResult plain = openWith_(interfaceName, false);
            plain.existed = offload.existed;
            return plain;
        }
        return openWith_(interfaceName, false);
    }

    unsigned offloads() const override { return fd_.valid() ? offloads_ : 0u; }

    AttachResult attachQueue() override
    {
        AttachResult result;
        if (!fd_.valid()) {
            result.error = systemErrorNumber(EBADF);
            return result;
        }
        // Only the header mode opens the interface multi-queue.
        if (offloads_ == 0) {
            result.error = systemErrorNumber(ENOTSUP);
            return result;
        }
        const int fd = ::open(kControlDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            result.error = systemErrorNumber(errno);
            return result;
        }
        UniqueFd held(fd);
        // Zeroed first, so the bytes after a short name stay zero: "tun0" fills four and the fifth
        // ends it.
        ifreq request {};
        std::memcpy(request.ifr_name, name_.data(), std::min(name_.size(), kMaxInterfaceNameBytes));
        // TUNSETIFF with the name of an existing multi-queue interface adds a queue to it; the
        // flags have to match those the header mode opened it with.
        request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
        int headerSize = static_cast<int>(TunVnetHeader::kSize);
        if (::ioctl(held.get(), TUNSETIFF, &request) != 0 || ::ioctl(held.get(), TUNSETVNETHDRSZ, &headerSize) != 0) {
            result.error = systemErrorNumber(errno);
            return result;
        }
        // The offloads belong to the interface, so the queue has them already.
        auto queue = std::make_unique<KernelTunDevice>();
        // The new device owns its own descriptor, so closing either one leaves the other open. The
        // copied offload bits make it read and write with headers too.
        queue->fd_ = std::move(held);
        queue->name_ = name_;
        queue->offloads_ = offloads_;
        result.device = std::move(queue);
        return result;
    }

private:
    // Fields are assigned only at the end, after every step has succeeded; on an earlier return
    // the local owner closes the descriptor.
    OpenResult openWith_(const std::string& interfaceName, bool offload)
    {
        OpenResult result;
        const int fd = ::open(kControlDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            result.failedAt = OpenStep::Load;
            result.error = systemErrorNumber(errno);
            return result;
        }
        UniqueFd held(fd);
        // Checked after the control device is opened, so a missing device is reported as Load even
        // when the name is bad too. The length limit protects the copy into the request, and an
        // embedded NUL would make the kernel see a shorter name.
        if (interfaceName.empty() || interfaceName.size() > kMaxInterfaceNameBytes
            || interfaceName.find('\0') != std::string::npos) {
            result.failedAt = OpenStep::Attach;
            result.error = systemErrorNumber(EINVAL);
            return result;
        }
        // Must be asked before TUNSETIFF, which creates a missing interface and would make the
        // answer always true.
        const bool existedBefore = ::if_nametoindex(interfaceName.c_str()) != 0;
        ifreq request {};
        std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (offload)
            request.ifr_flags |= IFF_VNET_HDR | IFF_MULTI_QUEUE;
        result.existed = existedBefore;
        if (::ioctl(held.get(), TUNSETIFF, &request) != 0) {
            result.failedAt = OpenStep::Attach;
            result.error = systemErrorNumber(errno);
            return result;
        }
        unsigned granted = 0;
        if (offload) {
            int headerSize = static_cast<int>(TunVnetHeader::kSize);
            if (::ioctl(held.get(), TUNSETVNETHDRSZ, &headerSize) != 0) {
                result.failedAt = OpenStep::Attach;
                result.error = systemErrorNumber(errno);
                return result;
            }
            // TSO6 and USO stay off: only IPv4 is carried, and every packet
            // handed on must be whole.
            const unsigned wanted[2] = {TUN_F_CSUM | TUN_F_TSO4, TUN_F_CSUM};
            // Tries 0x03 first, then 0x01. If the kernel refuses the first and takes the second,
            // only the checksum bit is reported. TSO4 is not tried alone because the kernel
            // accepts it only together with checksum offload.
            for (const unsigned bits : wanted) {
                if (::ioctl(held.get(), TUNSETOFFLOAD, static_cast<unsigned long>(bits)) == 0) {
                    granted = bits;
                    break;
                }
            }
            // Succeeding here would leave zero offload bits on a descriptor that carries headers,
            // and reads would then return the header as packet data. Failing lets open() go on to
            // the plain mode.
            if (granted == 0) {
                result.failedAt = OpenStep::Attach;
                result.error = systemErrorNumber(ENOTSUP);
                return result;
            }
            result.mode = TunOpenMode::Offload;
        }
        // The kernel writes the final name back into the request, which matters for a pattern:
        // "tun%d" may come back as "tun0".
        request.ifr_name[IFNAMSIZ - 1] = '\0';
        name_ = request.ifr_name;
        fd_ = std::move(held);
        offloads_ = (granted & TUN_F_CSUM ? kOffloadChecksum : 0u) | (granted & TUN_F_TSO4 ? kOffloadTso4 : 0u);
        return result;
    }

public:

    // Takes ownership of the descriptor only when it answers 0. On any error the caller still owns
    // it and the device held before stays open, since close() runs after the last check.
    int adopt(int fd) override
    {
        ifreq request {};
        if (::ioctl(fd, TUNGETIFF, &request) != 0)
            return systemErrorNumber(errno);
        const int kind = request.ifr_flags & (IFF_TUN | IFF_TAP);
        // A header-mode descriptor would put a header in front of every
        // packet the plain reader takes.
        if (kind != IFF_TUN || (request.ifr_flags & IFF_NO_PI) == 0 || (request.ifr_flags & IFF_VNET_HDR) != 0)
            return systemErrorNumber(EINVAL);
        // The existing flags are read and extended, so others the descriptor carries survive.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return systemErrorNumber(errno);
        const int fdFlags = ::fcntl(fd, F_GETFD);
        if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0)
            return systemErrorNumber(errno);
        close();
        request.ifr_name[IFNAMSIZ - 1] = '\0';
        name_ = request.ifr_name;
        fd_.reset(fd);
        return 0;
    }

    IoResult read(void* buffer, std::size_t capacity) override
    {
        if (offloads_ == 0)
            return readPacket(fd_.get(), buffer, capacity);
        // The header is taken off and dropped; a caller that needs its offload details uses
        // readWithHeader().
        TunVnetHeader ignored;
        return readPacketWithHeader(fd_.get(), ignored, buffer, capacity);
    }

    IoResult write(const void* data, std::size_t size) override
    {
        if (offloads_ != 0)
            return writeWithHeader(TunVnetHeader{}, data, size);
        return writeBare_(data, size);
    }

    IoResult readWithHeader(TunVnetHeader& header, void* buffer, std::size_t capacity) override
    {
        if (offloads_ != 0)
            return readPacketWithHeader(fd_.get(), header, buffer, capacity);
        // Resets what an earlier call left in the caller's header, so one read path serves both
        // modes.
        header = TunVnetHeader{};
        return readPacket(fd_.get(), buffer, capacity);
    }

    IoResult writeWithHeader(const TunVnetHeader& header, const void* data, std::size_t size) override
    {
        if (offloads_ == 0) {
            // A plain descriptor has no place for a header, so one that asks for anything beyond
            // the default is refused with EINVAL and not silently dropped.
            if (header != TunVnetHeader{}) {
                IoResult refused;
                refused.error = systemErrorNumber(EINVAL);
                return refused;
            }
            return writeBare_(data, size);
        }
        std::uint8_t raw[TunVnetHeader::kSize];
        header.encode(raw);
        // The cast only satisfies iovec, which has no const form; writev does not modify the data.
        iovec pieces[2] = {{raw, sizeof raw}, {const_cast<void*>(data), size}};
        IoResult result;
        for (;;) {
            const ssize_t n = ::writev(fd_.get(), pieces, 2);
            if (n >= 0) {
                // One call is one packet, so the remainder of a short write cannot be sent later
                // and counts as EIO. For 1500 bytes the call must return 1500 plus the header
                // size, and 1500 is reported.
                const bool whole = static_cast<std::size_t>(n) == size + sizeof raw;
                result.status = whole ? IoStatus::Done : IoStatus::Failed;
                result.bytes = whole ? size : 0;
                if (!whole)
                    result.error = systemErrorNumber(EIO);
                return result;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                result.status = IoStatus::WouldBlock;
                return result;
            }
            result.status = IoStatus::Failed;
            result.error = systemErrorNumber(errno);
            return result;
        }
    }

    void close() override
    {
        fd_.reset();
        name_.clear();
        offloads_ = 0;
    }

    // The caller must close the returned descriptor. The mode is forgotten here, so offloads() has
    // to be asked beforehand if it matters.
    int release() override
    {
        name_.clear();
        offloads_ = 0;
        return fd_.release();
    }

    int descriptor() const override { return fd_.get(); }
    std::string interfaceName() const override { return name_; }

private:
    IoResult writeBare_(const void* data, std::size_t size)
    {
        IoResult result;
        for (;;) {
            const ssize_t n = ::write(fd_.get(), data, size);
            if (n >= 0) {
                result.status = static_cast<std::size_t>(n) == size ? IoStatus::Done : IoStatus::Failed;
                // Unlike the header path, a short write reports the bytes taken along with the
                // failure.
                result.bytes = static_cast<std::size_t>(n);
                if (result.status == IoStatus::Failed)
                    result.error = systemErrorNumber(EIO);
                return result;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                result.status = IoStatus::WouldBlock;
                return result;
            }
            result.status = IoStatus::Failed;
            result.error = systemErrorNumber(errno);
            return result;
        }
    }

    UniqueFd fd_;
    std::string name_;
    unsigned offloads_ = 0;  // kOffload* bits; non-zero exactly in the header mode
};

// Skips the eight characters of the label, and atoi skips the tab after it: "Threads:\t1" gives 1.
// Answers -1 when the file or the line cannot be read.
int threadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    }
    return -1;
}

}  // namespace

std::unique_ptr<TunDevice> makeKernelDevice()
{
    return std::make_unique<KernelTunDevice>();
}

std::unique_ptr<TunDevice> makeDevice()
{
    // Acquire pairs with the release in the exchange below, so a factory's contents are visible to
    // the thread that finds it.
    TunDeviceFactory* factory = installed.load(std::memory_order_acquire);
    return factory != nullptr ? factory->make() : makeKernelDevice();
}

// Answers the previous factory so a test can put it back; null restores the kernel device.
TunDeviceFactory* TEST_installFactory(TunDeviceFactory* factory)
{
    return installed.exchange(factory, std::memory_order_acq_rel);
}

bool tunControlDeviceExists()
{
    struct stat st {};
    // Looks at the node without opening it, so true does not promise that this process may use it.
    return ::stat(kControlDevice, &st) == 0 && S_ISCHR(st.st_mode);
}

int enterPrivateNetworkNamespace()
{
    // unshare moves only the calling thread, so other threads would stay in the old namespace. An
    // unknown count of -1 is refused as well.
    if (threadCount() != 1)
        return systemErrorNumber(EBUSY);
    if (::unshare(CLONE_NEWNET) != 0)
        return systemErrorNumber(errno);
    return 0;
}

}  // namespace ry::plat::tun

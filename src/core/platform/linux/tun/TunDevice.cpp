#include "core/platform/tun/TunDevice.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/handle/UniqueFd.h"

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
#include <unistd.h>

namespace ry::plat::tun {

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

namespace {

constexpr const char* kControlDevice = "/dev/net/tun";

std::atomic<TunDeviceFactory*> installed{nullptr};

class KernelTunDevice final : public TunDevice {
public:
    OpenResult open(const std::string& interfaceName) override
    {
        close();
        OpenResult result;
        const int fd = ::open(kControlDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            result.failedAt = OpenStep::Load;
            result.error = systemErrorNumber(errno);
            return result;
        }
        UniqueFd held(fd);
        if (interfaceName.empty() || interfaceName.size() > kMaxInterfaceNameBytes
            || interfaceName.find('\0') != std::string::npos) {
            result.failedAt = OpenStep::Attach;
            result.error = systemErrorNumber(EINVAL);
            return result;
        }
        const bool existedBefore = ::if_nametoindex(interfaceName.c_str()) != 0;
        ifreq request {};
        std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(held.get(), TUNSETIFF, &request) != 0) {
            result.failedAt = OpenStep::Attach;
            result.error = systemErrorNumber(errno);
            return result;
        }
        request.ifr_name[IFNAMSIZ - 1] = '\0';
        name_ = request.ifr_name;
        fd_ = std::move(held);
        result.existed = existedBefore;
        return result;
    }

    int adopt(int fd) override
    {
        ifreq request {};
        if (::ioctl(fd, TUNGETIFF, &request) != 0)
            return systemErrorNumber(errno);
        const int kind = request.ifr_flags & (IFF_TUN | IFF_TAP);
        if (kind != IFF_TUN || (request.ifr_flags & IFF_NO_PI) == 0)
            return systemErrorNumber(EINVAL);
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

    IoResult read(void* buffer, std::size_t capacity) override { return readPacket(fd_.get(), buffer, capacity); }

    IoResult write(const void* data, std::size_t size) override
    {
        IoResult result;
        for (;;) {
            const ssize_t n = ::write(fd_.get(), data, size);
            if (n >= 0) {
                result.status = static_cast<std::size_t>(n) == size ? IoStatus::Done : IoStatus::Failed;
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

    void close() override
    {
        fd_.reset();
        name_.clear();
    }

    int release() override
    {
        name_.clear();
        return fd_.release();
    }

    int descriptor() const override { return fd_.get(); }
    std::string interfaceName() const override { return name_; }

private:
    UniqueFd fd_;
    std::string name_;
};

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
    TunDeviceFactory* factory = installed.load(std::memory_order_acquire);
    return factory != nullptr ? factory->make() : makeKernelDevice();
}

TunDeviceFactory* TEST_installFactory(TunDeviceFactory* factory)
{
    return installed.exchange(factory, std::memory_order_acq_rel);
}

bool tunControlDeviceExists()
{
    struct stat st {};
    return ::stat(kControlDevice, &st) == 0 && S_ISCHR(st.st_mode);
}

int enterPrivateNetworkNamespace()
{
    if (threadCount() != 1)
        return systemErrorNumber(EBUSY);
    if (::unshare(CLONE_NEWNET) != 0)
        return systemErrorNumber(errno);
    return 0;
}

}  // namespace ry::plat::tun

// Two offload-mode TUNs whose far ends sit in different network namespaces,
// joined by the test's own packet loop: A in the calling thread's namespace,
// B in a second namespace that a helper thread made for itself (unshare of
// its own network namespace; sockets it creates live there, whichever thread
// later uses them). Packets read from one TUN and written to the other carry
// TCP between the two namespaces, so a loop over the offload functions meets
// the kernel's own TCP on both sides. Addresses: A 10.98.0.1/24, B
// 10.98.0.2/24. Interfaces are configured by ioctl from the thread of their
// namespace, so no tool has to enter it.
//
// Header-only for the namespace suites of several programs; everything sits
// in ry::test with inline linkage.
#pragma once

#include "core/platform/thread/ReadinessWait.h"
#include "core/platform/thread/WakeEvent.h"
#include "core/platform/tun/TunDevice.h"

#include <arpa/inet.h>
#include <atomic>
#include <poll.h>
#include <vector>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace ry::test {

inline constexpr const char* kTunPairAddressA = "10.98.0.1";
inline constexpr const char* kTunPairAddressB = "10.98.0.2";

// Address, netmask, MTU and up for `name`, in the calling thread's namespace.
inline bool configureTunInterface(const std::string& name, const char* address, int prefix, int mtu)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    bool ok = ::inet_pton(AF_INET, address, &in->sin_addr) == 1 && ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    in->sin_addr.s_addr = htonl(prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix));
    ok = ok && ::ioctl(fd, SIOCSIFNETMASK, &request) == 0;
    request.ifr_mtu = mtu;
    ok = ok && ::ioctl(fd, SIOCSIFMTU, &request) == 0;
    ok = ok && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

// One counter of a /proc/net/snmp line pair ("Tcp", "InCsumErrors");
// -1 when missing. `snmpPath` picks the namespace (a thread's net folder).
inline long long snmpCounter(const std::string& snmpPath, const std::string& protocol, const std::string& field)
{
    std::ifstream in(snmpPath);
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind(protocol + ":", 0) != 0)
            continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == field)
                return std::stoll(value);
        }
    }
    return -1;
}

// A thread living in a network namespace of its own, running jobs there.
class SecondNamespace {
public:
    SecondNamespace()
        : thread_([this] { run_(); })
    {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return started_; });
    }
    ~SecondNamespace()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    SecondNamespace(const SecondNamespace&) = delete;
    SecondNamespace& operator=(const SecondNamespace&) = delete;

    bool ready() const { return ready_; }
    // The /proc path of the namespace's snmp counters.
    std::string snmpPath() const { return "/proc/self/task/" + std::to_string(tid_) + "/net/snmp"; }

    // Runs `job` on the namespace's thread and waits for it.
    void run(const std::function<void()>& job)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        job_ = &job;
        changed_.notify_all();
        changed_.wait(hold, [this] { return job_ == nullptr; });
    }

private:
    void run_()
    {
        const bool entered = ::unshare(CLONE_NEWNET) == 0;
        std::unique_lock<std::mutex> hold(mutex_);
        ready_ = entered;
        tid_ = static_cast<long>(::syscall(SYS_gettid));
        started_ = true;
        changed_.notify_all();
        for (;;) {
            changed_.wait(hold, [this] { return stopping_ || job_ != nullptr; });
            if (job_ != nullptr) {
                (*job_)();
                job_ = nullptr;
                changed_.notify_all();
                continue;
            }
            return;
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* job_ = nullptr;
    bool started_ = false;
    bool stopping_ = false;
    bool ready_ = false;
    long tid_ = 0;
    std::thread thread_;
};

// The test's packet loop: a thread that waits on both TUNs and calls
// `forward(from, to)` for each readable one; forward reads until it would
// block. Stops and joins on destruction.
class TunPairLoop {
public:
    using Forward = std::function<void(ry::plat::tun::TunDevice& from, ry::plat::tun::TunDevice& to)>;

    TunPairLoop(ry::plat::tun::TunDevice& a, ry::plat::tun::TunDevice& b, Forward forward)
        : a_(a), b_(b), forward_(std::move(forward)), thread_([this] { run_(); })
    {
    }
    ~TunPairLoop()
    {
        stopping_ = true;
        wake_.set();
        thread_.join();
    }
    TunPairLoop(const TunPairLoop&) = delete;
    TunPairLoop& operator=(const TunPairLoop&) = delete;

private:
    void run_()
    {
        ry::plat::ReadinessWait wait;
        const int fromA = wait.add(a_.descriptor(), ry::plat::kWaitReadable);
        const int fromB = wait.add(b_.descriptor(), ry::plat::kWaitReadable);
        while (!stopping_) {
            if (wait.wait(&wake_, -1) < 0)
                return;
            if (wait.ready(fromA) != 0)
                forward_(a_, b_);
            if (wait.ready(fromB) != 0)
                forward_(b_, a_);
        }
    }

    ry::plat::tun::TunDevice& a_;
    ry::plat::tun::TunDevice& b_;
    Forward forward_;
    ry::plat::WakeEvent wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

inline std::uint8_t transferPatternByte(std::size_t at, int seed)
{
    return static_cast<std::uint8_t>((at * 31 + at / 4099 + static_cast<std::size_t>(seed) * 101) & 0xFF);
}

// `bytes` each way at once over one TCP connection from A to a listener in
// B, each side checking the other's pattern. "" when both arrived intact,
// else what went wrong. A stall fails after 30 s without progress.
inline std::string transferBothWays(SecondNamespace& second, std::size_t bytes)
{
    int listener = -1;
    std::uint16_t port = 0;
    second.run([&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, kTunPairAddressB, &at.sin_addr);
        socklen_t length = sizeof at;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0
            || ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            return;
        port = ntohs(at.sin_port);
    });
    if (port == 0) {
        if (listener >= 0)
            ::close(listener);
        return "no listener in the second namespace";
    }
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, kTunPairAddressB, &to.sin_addr);
    std::string failure;
    int server = -1;
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        failure = "connect failed: " + std::string(std::strerror(errno));
    } else {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 30000) == 1)
            server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0)
            failure = "no connection arrived";
    }
    ::close(listener);
    if (!failure.empty()) {
        ::close(client);
        return failure;
    }
    ::setsockopt(server, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    std::mutex failureLock;
    const auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(failureLock);
        if (failure.empty())
            failure = what;
    };
    const auto sendAll = [&](int fd, int seed, const char* who) {
        std::vector<std::uint8_t> chunk(256 * 1024);
        std::size_t sent = 0;
        while (sent < bytes) {
            const std::size_t n = std::min(chunk.size(), bytes - sent);
            for (std::size_t i = 0; i < n; ++i)
                chunk[i] = transferPatternByte(sent + i, seed);
            std::size_t done = 0;
            while (done < n) {
                const ssize_t w = ::send(fd, chunk.data() + done, n - done, MSG_NOSIGNAL);
                if (w <= 0) {
                    fail(std::string(who) + " send stalled at " + std::to_string(sent + done));
                    return;
                }
                done += static_cast<std::size_t>(w);
            }
            sent += n;
        }
        ::shutdown(fd, SHUT_WR);
    };
    const auto receiveAll = [&](int fd, int seed, const char* who) {
        std::vector<std::uint8_t> chunk(256 * 1024);
        std::size_t got = 0;
        for (;;) {
            const ssize_t r = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (r == 0)
                break;
            if (r < 0) {
                fail(std::string(who) + " receive stalled at " + std::to_string(got));
                return;
            }
            for (ssize_t i = 0; i < r; ++i) {
                if (chunk[static_cast<std::size_t>(i)] != transferPatternByte(got + static_cast<std::size_t>(i), seed)) {
                    fail(std::string(who) + " got a wrong byte at " + std::to_string(got + static_cast<std::size_t>(i)));
                    return;
                }
            }
            got += static_cast<std::size_t>(r);
        }
        if (got != bytes)
            fail(std::string(who) + " got " + std::to_string(got) + " bytes");
    };
    std::thread aSends([&] { sendAll(client, 1, "A"); });
    std::thread bSends([&] { sendAll(server, 2, "B"); });
    std::thread bReceives([&] { receiveAll(server, 1, "B"); });
    receiveAll(client, 2, "A");
    aSends.join();
    bSends.join();
    bReceives.join();
    ::close(client);
    ::close(server);
    return failure;
}

}  // namespace ry::test

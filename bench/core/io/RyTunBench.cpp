// RyTun against plain loops on the same TUN descriptor.
//
// Needs root (a private network namespace and a TUN device); otherwise it
// prints why and runs nothing. main() enters the namespace before anything
// else, so the interface, its address 198.18.0.1/24 and all traffic stay
// inside it. Each benchmark opens a fresh TUN with the platform device,
// drives it with a plain loop first, then hands the same descriptor to RyTun
// (openFromFileDescriptor) and repeats; the counters hold both rates and
// their ratio.
//   write: IPv4/UDP packets to a bound socket on 198.18.0.1 that is never
//          read (target: RyTun >= 0.8 x plain);
//   read:  a sender thread sends datagrams to 198.18.0.2 with sendmmsg;
//          packets read per second (target: RyTun >= 0.5 x plain).
#include "core/io/RyTun.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/platform/tun/TunDevice.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kInterface = "rybench0";
constexpr int kWrites = 200000;
constexpr int kDatagrams = 200000;

bool ip(const std::vector<std::string>& arguments)
{
    return ry::plat::proc::CommandRunner::host().run("ip", arguments).succeeded();
}

// A configured TUN; its descriptor, or -1.
std::unique_ptr<ry::plat::tun::TunDevice> openConfigured()
{
    auto device = ry::plat::tun::makeKernelDevice();
    if (!device->open(kInterface).ok() || !ip({"addr", "add", "198.18.0.1/24", "dev", kInterface})
        || !ip({"link", "set", "dev", kInterface, "up"}))
        return nullptr;
    return device;
}

std::string udpPacket(std::size_t size)
{
    std::string p(size, 'p');
    auto* b = reinterpret_cast<unsigned char*>(p.data());
    std::memset(b, 0, 28);
    b[0] = 0x45;
    b[2] = static_cast<unsigned char>(size >> 8);
    b[3] = static_cast<unsigned char>(size);
    b[8] = 64;
    b[9] = 17;
    const unsigned char from[4] = {198, 18, 0, 2};
    const unsigned char to[4] = {198, 18, 0, 1};
    std::memcpy(b + 12, from, 4);
    std::memcpy(b + 16, to, 4);
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    b[10] = static_cast<unsigned char>((~sum) >> 8);
    b[11] = static_cast<unsigned char>(~sum);
    b[20] = 0x15;
    b[21] = 0xB3;
    b[22] = 0x1E;
    b[23] = 0x61;  // port 7777
    const std::size_t udp = size - 20;
    b[24] = static_cast<unsigned char>(udp >> 8);
    b[25] = static_cast<unsigned char>(udp);
    return p;
}

double rate(int count, Clock::duration elapsed)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return seconds > 0 ? count / seconds : 0;
}

// Runs `body` as a work item on a fresh application's loop on this thread.
void onLoop(const std::function<void()>& body)
{
    RyCoreApplication application;
    if (!application.tryPostOnLane([&] { body(); application.quit(); }, 2, false))
        std::abort();
    application.exec();
}

void BM_TunWrite(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::string packet = udpPacket(size);
    double plain = 0;
    double framework = 0;
    for (auto _ : state) {
        auto device = openConfigured();
        if (!device) {
            state.SkipWithError("TUN set-up failed");
            return;
        }
        const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7777);
        ::inet_pton(AF_INET, "198.18.0.1", &a.sin_addr);
        (void)::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);

        int written = 0;
        auto start = Clock::now();
        for (int i = 0; i < kWrites; ++i)
            written += device->write(packet.data(), packet.size()).status == ry::plat::tun::IoStatus::Done;
        plain = rate(written, Clock::now() - start);

        RyTun tun;
        if (!tun.openFromFileDescriptor(device->release(), kInterface, "198.18.0.1")) {
            state.SkipWithError("openFromFileDescriptor refused");
            return;
        }
        const RyByteArray bytes(packet.data(), packet.size());
        written = 0;
        start = Clock::now();
        for (int i = 0; i < kWrites; ++i)
            written += tun.writePacket(bytes);
        framework = rate(written, Clock::now() - start);
        tun.close();
        ::close(sink);
    }
    state.counters["plain_pps"] = plain;
    state.counters["rytun_pps"] = framework;
    state.counters["ratio"] = plain > 0 ? framework / plain : 0;
}

// Sends kDatagrams 64-byte datagrams to 198.18.0.2 in batches of 64.
void sendFlood(std::atomic<bool>& done)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    ::inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
    char payload[64] = {};
    iovec io{payload, sizeof payload};
    std::vector<mmsghdr> batch(64);
    for (mmsghdr& m : batch) {
        std::memset(&m, 0, sizeof m);
        m.msg_hdr.msg_name = &to;
        m.msg_hdr.msg_namelen = sizeof to;
        m.msg_hdr.msg_iov = &io;
        m.msg_hdr.msg_iovlen = 1;
    }
    for (int sent = 0; sent < kDatagrams;) {
        const int n = ::sendmmsg(fd, batch.data(), static_cast<unsigned>(batch.size()), 0);
        if (n <= 0)
            break;
        sent += n;
    }
    ::close(fd);
    done = true;
}

void BM_TunRead(benchmark::State& state)
{
    double plain = 0;
    double framework = 0;
    for (auto _ : state) {
        auto device = openConfigured();
        if (!device) {
            state.SkipWithError("TUN set-up failed");
            return;
        }
        // Plain: poll and read until the sender ended and the device is idle.
        std::vector<char> buffer(65536);
        std::atomic<bool> done{false};
        int got = 0;
        auto start = Clock::now();
        auto last = start;
        std::thread sender(sendFlood, std::ref(done));
        for (;;) {
            pollfd p{device->descriptor(), POLLIN, 0};
            if (::poll(&p, 1, 100) == 0 && done.load())
                break;
            while (device->read(buffer.data(), buffer.size()).status == ry::plat::tun::IoStatus::Done) {
                ++got;
                last = Clock::now();
            }
        }
        sender.join();
        plain = rate(got, last - start);

        onLoop([&] {
            RyTun tun;
            if (!tun.openFromFileDescriptor(device->release(), kInterface, "198.18.0.1"))
                return;
            int read = 0;
            auto lastRead = Clock::now();
            RyObject::connectLambda(&tun, &RyTun::packetReceived, [&] {
                while (!tun.readPacket().isNull())
                    ++read;
                lastRead = Clock::now();
            });
            std::atomic<bool> finished{false};
            const auto begin = Clock::now();
            std::thread flood(sendFlood, std::ref(finished));
            for (;;) {
                RyEventLoop loop;
                loop.exec(10);
                if (finished.load() && Clock::now() - lastRead > std::chrono::milliseconds(100))
                    break;
            }
            flood.join();
            framework = rate(read, lastRead - begin);
            tun.close();
        });
    }
    state.counters["plain_pps"] = plain;
    state.counters["rytun_pps"] = framework;
    state.counters["ratio"] = plain > 0 ? framework / plain : 0;
}

BENCHMARK(BM_TunWrite)->Arg(64)->Arg(1400)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunRead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    const int entered = ry::plat::tun::enterPrivateNetworkNamespace();
    if (entered != 0 || !ry::plat::tun::tunControlDeviceExists() || !ip({"link", "set", "lo", "up"})) {
        std::printf("skipped: needs root or CAP_NET_ADMIN for a network namespace and a TUN device (error %d)\n",
                    entered);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

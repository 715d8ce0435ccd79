// ry_mesh_relay_stub: the coordination service's mesh UDP relay reduced to
// what bench/mesh/run_mesh_bench.sh needs, fast enough never to be the
// bottleneck: datagrams are taken and forwarded in batches of up to 64
// (recvmmsg / sendmmsg) on one thread, with UDP GRO on receive and runs of
// frames to one target forwarded as one UDP_SEGMENT send (each segment still
// leaves as its own datagram).
//
// Binds --bind ADDRESS (default 127.0.0.1) port 0 and prints "PORT <n>". A
// bind frame ("HM2U", client id and token lengths as 16-bit big-endian, then
// the two texts) records its sender under the client id and is echoed back;
// a data frame ("HM2D", version 2) goes to the address bound under its
// target id. Everything else, and frames for unknown targets, is counted as
// dropped. Runs until killed; SIGTERM or SIGINT prints
// "STATS {"forwarded":n,"binds":n,"dropped":n,"sendErrors":n,
// "segmentedSends":n,"gro":bool}" first.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kBatch = 64;
constexpr std::size_t kMaxDatagram = 65536;
// The kernel cuts a GRO buffer and accepts a segmented send of at most 64
// segments; the constants are defined here for headers that predate them.
constexpr int kMaxSegments = 64;
constexpr int kUdpSegment = 103;
constexpr int kUdpGro = 104;

volatile std::sig_atomic_t stopRequested = 0;

void onStop(int)
{
    stopRequested = 1;
}

std::uint16_t be16(const unsigned char* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string bindAddress = "127.0.0.1";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--bind") == 0)
            bindAddress = argv[i + 1];
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    const int buffer = 8 << 20;
    // Root may go past net.core.rmem_max / wmem_max; others get the cap.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr) != 1
        || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        return 1;
    }
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    std::printf("PORT %u\n", ntohs(local.sin_port));
    std::fflush(stdout);

    struct sigaction action {};
    action.sa_handler = onStop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    // UDP GRO: the kernel may hand over a run of equal datagrams from one
    // sender as one buffer with its segment size; a run whose frames all go
    // to one target leaves again as one UDP_SEGMENT send, which the kernel
    // cuts back into the same datagrams.
    const int on = 1;
    const bool gro = ::setsockopt(fd, IPPROTO_UDP, kUdpGro, &on, sizeof on) == 0;

    static unsigned char in[kBatch][kMaxDatagram];
    sockaddr_in from[kBatch];
    iovec inVectors[kBatch];
    mmsghdr inMessages[kBatch];
    alignas(cmsghdr) static unsigned char inControl[kBatch][CMSG_SPACE(sizeof(int))];
    // A received buffer splits into at most kMaxSegments datagrams.
    constexpr int kMaxOut = kBatch * kMaxSegments;
    static iovec outVectors[kMaxOut];
    static mmsghdr outMessages[kMaxOut];
    static sockaddr_in to[kMaxOut];
    alignas(cmsghdr) static unsigned char outControl[kMaxOut][CMSG_SPACE(sizeof(std::uint16_t))];
    std::map<std::string, sockaddr_in> bound;
    std::uint64_t forwarded = 0, binds = 0, dropped = 0, sendErrors = 0, segmentedSends = 0;

    // Where one datagram goes: false to drop it. `forward` tells a data
    // frame from a bind answer.
    auto route = [&](const unsigned char* data, std::size_t size, const sockaddr_in& sender, sockaddr_in& target,
                     std::size_t& length, bool& forward) {
        if (size >= 8 && std::memcmp(data, "HM2U", 4) == 0) {
            const std::size_t a = be16(data + 4);
            const std::size_t b = be16(data + 6);
            if (8 + a + b > size)
                return false;
            bound[std::string(reinterpret_cast<const char*>(data + 8), a)] = sender;
            ++binds;
            target = sender;
            length = 8 + a + b;
            forward = false;
            return true;
        }
        if (size >= 23 && std::memcmp(data, "HM2D", 4) == 0 && data[4] == 2) {
            const std::size_t s = be16(data + 5);
            const std::size_t t = be16(data + 7);
            if (23 + s + t > size)
                return false;
            const auto found = bound.find(std::string(reinterpret_cast<const char*>(data + 23 + s), t));
            if (found == bound.end())
                return false;
            target = found->second;
            length = size;
            forward = true;
            return true;
        }
        return false;
    };
    auto sameAddress = [](const sockaddr_in& x, const sockaddr_in& y) {
        return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
    };

    while (!stopRequested) {
        for (int i = 0; i < kBatch; ++i) {
            inVectors[i] = {in[i], kMaxDatagram};
            inMessages[i] = {};
            inMessages[i].msg_hdr.msg_iov = &inVectors[i];
            inMessages[i].msg_hdr.msg_iovlen = 1;
            inMessages[i].msg_hdr.msg_name = &from[i];
            inMessages[i].msg_hdr.msg_namelen = sizeof from[i];
            inMessages[i].msg_hdr.msg_control = inControl[i];
            inMessages[i].msg_hdr.msg_controllen = sizeof inControl[i];
        }
        // The first datagram blocks; the rest of the batch is what is queued.
        const int received = ::recvmmsg(fd, inMessages, kBatch, MSG_WAITFORONE, nullptr);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            std::perror("recvmmsg");
            break;
        }
        int out = 0;
        auto add = [&](unsigned char* data, std::size_t length, const sockaddr_in& target, std::uint16_t segment) {
            to[out] = target;
            outVectors[out] = {data, length};
            outMessages[out] = {};
            outMessages[out].msg_hdr.msg_iov = &outVectors[out];
            outMessages[out].msg_hdr.msg_iovlen = 1;
            outMessages[out].msg_hdr.msg_name = &to[out];
            outMessages[out].msg_hdr.msg_namelen = sizeof to[out];
            if (segment != 0) {
                outMessages[out].msg_hdr.msg_control = outControl[out];
                outMessages[out].msg_hdr.msg_controllen = sizeof outControl[out];
                cmsghdr* header = CMSG_FIRSTHDR(&outMessages[out].msg_hdr);
                header->cmsg_level = IPPROTO_UDP;
                header->cmsg_type = kUdpSegment;
                header->cmsg_len = CMSG_LEN(sizeof segment);
                std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
                ++segmentedSends;
            }
            ++out;
        };
        for (int i = 0; i < received; ++i) {
            const std::size_t size = inMessages[i].msg_len;
            std::size_t segment = 0;
            if (gro) {
                for (cmsghdr* c = CMSG_FIRSTHDR(&inMessages[i].msg_hdr); c != nullptr;
                     c = CMSG_NXTHDR(&inMessages[i].msg_hdr, c)) {
                    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == kUdpGro) {
                        int value = 0;
                        std::memcpy(&value, CMSG_DATA(c), sizeof value);
                        segment = value > 0 ? static_cast<std::size_t>(value) : 0;
                    }
                }
            }
            if (segment == 0 || segment >= size)
                segment = size;
            // Each datagram of the buffer, routed; a run of frames to one
            // target goes out as one segmented send.
            const int first = out;
            bool oneTarget = true;
            int frames = 0;
            for (std::size_t offset = 0; offset < size; offset += segment) {
                const std::size_t piece = std::min(segment, size - offset);
                sockaddr_in target{};
                std::size_t length = 0;
                bool forward = false;
                if (!route(in[i] + offset, piece, from[i], target, length, forward)) {
                    ++dropped;
                    oneTarget = false;
                    continue;
                }
                if (forward) {
                    ++forwarded;
                    ++frames;
                } else {
                    oneTarget = false;
                }
                if (out > first && !sameAddress(to[first], target))
                    oneTarget = false;
                add(in[i] + offset, length, target, 0);
            }
            if (oneTarget && frames > 1 && frames == out - first && frames <= kMaxSegments) {
                const sockaddr_in target = to[first];
                out = first;
                add(in[i], size, target, static_cast<std::uint16_t>(segment));
            }
        }
        int sent = 0;
        while (sent < out) {
            const int n = ::sendmmsg(fd, outMessages + sent, static_cast<unsigned>(out - sent), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // One datagram the kernel refused; the rest of the batch goes on.
                ++sendErrors;
                ++sent;
                continue;
            }
            sent += n;
        }
    }
    std::printf("STATS {\"forwarded\":%llu,\"binds\":%llu,\"dropped\":%llu,\"sendErrors\":%llu,"
                "\"segmentedSends\":%llu,\"gro\":%s}\n",
                static_cast<unsigned long long>(forwarded), static_cast<unsigned long long>(binds),
                static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(sendErrors),
                static_cast<unsigned long long>(segmentedSends), gro ? "true" : "false");
    std::fflush(stdout);
    ::close(fd);
    return 0;
}

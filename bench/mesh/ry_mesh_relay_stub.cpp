// ry_mesh_relay_stub: the coordination service's mesh UDP relay reduced to
// what bench/mesh/run_mesh_bench.sh needs, fast enough never to be the
// bottleneck: datagrams are taken and forwarded in batches of up to 64
// (recvmmsg / sendmmsg) on one thread.
//
// Binds --bind ADDRESS (default 127.0.0.1) port 0 and prints "PORT <n>". A
// bind frame ("HM2U", client id and token lengths as 16-bit big-endian, then
// the two texts) records its sender under the client id and is echoed back;
// a data frame ("HM2D", version 2) goes to the address bound under its
// target id. Everything else, and frames for unknown targets, is counted as
// dropped. Runs until killed; SIGTERM or SIGINT prints
// "STATS {"forwarded":n,"binds":n,"dropped":n,"sendErrors":n}" first.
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

    static unsigned char in[kBatch][kMaxDatagram];
    sockaddr_in from[kBatch];
    iovec inVectors[kBatch];
    mmsghdr inMessages[kBatch];
    iovec outVectors[kBatch];
    mmsghdr outMessages[kBatch];
    sockaddr_in to[kBatch];
    std::map<std::string, sockaddr_in> bound;
    std::uint64_t forwarded = 0, binds = 0, dropped = 0, sendErrors = 0;

    while (!stopRequested) {
        for (int i = 0; i < kBatch; ++i) {
            inVectors[i] = {in[i], kMaxDatagram};
            inMessages[i] = {};
            inMessages[i].msg_hdr.msg_iov = &inVectors[i];
            inMessages[i].msg_hdr.msg_iovlen = 1;
            inMessages[i].msg_hdr.msg_name = &from[i];
            inMessages[i].msg_hdr.msg_namelen = sizeof from[i];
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
        for (int i = 0; i < received; ++i) {
            const unsigned char* data = in[i];
            const std::size_t size = inMessages[i].msg_len;
            if (size >= 8 && std::memcmp(data, "HM2U", 4) == 0) {
                const std::size_t a = be16(data + 4);
                const std::size_t b = be16(data + 6);
                if (8 + a + b > size) {
                    ++dropped;
                    continue;
                }
                bound[std::string(reinterpret_cast<const char*>(data + 8), a)] = from[i];
                ++binds;
                to[out] = from[i];
                outVectors[out] = {in[i], 8 + a + b};
            } else if (size >= 23 && std::memcmp(data, "HM2D", 4) == 0 && data[4] == 2) {
                const std::size_t s = be16(data + 5);
                const std::size_t t = be16(data + 7);
                if (23 + s + t > size) {
                    ++dropped;
                    continue;
                }
                const auto target = bound.find(std::string(reinterpret_cast<const char*>(data + 23 + s), t));
                if (target == bound.end()) {
                    ++dropped;
                    continue;
                }
                to[out] = target->second;
                outVectors[out] = {in[i], size};
                ++forwarded;
            } else {
                ++dropped;
                continue;
            }
            outMessages[out] = {};
            outMessages[out].msg_hdr.msg_iov = &outVectors[out];
            outMessages[out].msg_hdr.msg_iovlen = 1;
            outMessages[out].msg_hdr.msg_name = &to[out];
            outMessages[out].msg_hdr.msg_namelen = sizeof to[out];
            ++out;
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
    std::printf("STATS {\"forwarded\":%llu,\"binds\":%llu,\"dropped\":%llu,\"sendErrors\":%llu}\n",
                static_cast<unsigned long long>(forwarded), static_cast<unsigned long long>(binds),
                static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(sendErrors));
    std::fflush(stdout);
    ::close(fd);
    return 0;
}

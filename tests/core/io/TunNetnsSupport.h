// Shared by the TUN namespace suites: whether main() got a private network
// namespace with a TUN control device, the guard of every case, and small
// raw helpers (ip read-backs, UDP sockets, a hand-built IPv4/UDP packet).
#pragma once

#include "core/platform/proc/CommandRunner.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ry::test {

// Set by main() before any test: the process lives in a namespace of its own.
extern bool tunNamespaceReady;

// Only the exact value 1 turns strict mode on; an unset variable, an empty one or a word such as
// true leaves it off. The null test comes first because std::string must not be built from a null
// pointer.
inline bool strictTestMode()
{
    const char* strict = std::getenv("RY_TEST_STRICT");
    return strict != nullptr && std::string(strict) == "1";
}

// Runs the system's ip tool inside the namespace; its output, empty on failure.
inline std::string ipOutput(const std::vector<std::string>& arguments, bool* ok = nullptr)
{
    const auto result = ry::plat::proc::CommandRunner::host().run("ip", arguments);
    // The flag is what tells a failed command from one that succeeded and printed nothing; callers
    // that don't care leave the pointer null.
    if (ok != nullptr)
        *ok = result.succeeded();
    return result.output;
}

inline bool ipSucceeds(const std::vector<std::string>& arguments)
{
    bool ok = false;
    ipOutput(arguments, &ok);
    return ok;
}

// Each object owns one descriptor and closes it in the destructor, so pass it by reference: a copy
// would close the same number twice. If socket() fails, fd is -1 and the calls below fail on it,
// giving false or an empty string. SOCK_CLOEXEC keeps the socket from programs started by exec.
struct UdpSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~UdpSocket() { ::close(fd); }

    // The host must be a dotted IPv4 literal, since inet_pton resolves no names. The port is given
    // in host order and swapped here.
    static sockaddr_in address(const char* host, std::uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &a.sin_addr);
        return a;
    }
    bool bind(const char* host, std::uint16_t port) const
    {
        const sockaddr_in a = address(host, port);
        // The leading :: is needed, as a plain bind would name this member function.
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    bool sendTo(const char* host, std::uint16_t port, const std::string& data) const
    {
        const sockaddr_in a = address(host, port);
        // True means the kernel took the whole datagram, not that it arrived anywhere.
        return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a)
            == static_cast<ssize_t>(data.size());
    }
    // Blocking receive with a 10 s limit; empty when nothing came.
    std::string receive() const
    {
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[2048];
        // One call reads one datagram, and bytes beyond the 2048 of the buffer are lost. A
        // timeout, an error and a datagram without payload all come back as an empty string.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
};

// An IPv4/UDP packet (UDP checksum 0, allowed for IPv4).
inline std::string ipv4UdpPacket(const char* from, std::uint16_t fromPort, const char* to, std::uint16_t toPort,
                                 const std::string& payload)
{
    // 20 bytes of IPv4 header plus 8 of UDP header. A 5-byte payload gives 33, stored as 0x00
    // 0x21. The length field has 16 bits, so the payload may have at most 65507 bytes.
    const std::size_t total = 28 + payload.size();
    std::string p(total, '\0');
    auto* b = reinterpret_cast<unsigned char*>(p.data());
    // Version 4 and a header of 5 words of 4 bytes, so no options; the fixed offsets 20 and 28
    // below depend on it.
    b[0] = 0x45;
    b[2] = static_cast<unsigned char>(total >> 8);
    b[3] = static_cast<unsigned char>(total);
    b[6] = 0x40;
    b[8] = 64;
    b[9] = 17;
    in_addr a{};
    ::inet_pton(AF_INET, from, &a);
    std::memcpy(b + 12, &a, 4);
    ::inet_pton(AF_INET, to, &a);
    std::memcpy(b + 16, &a, 4);
    // The header checksum adds ten big-endian words while bytes 10 and 11 are still zero, so the
    // fields above must be filled in first.
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
    // Folding can carry again, hence the loop: 0x2FFFE becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const std::uint16_t check = static_cast<std::uint16_t>(~sum);
    b[10] = static_cast<unsigned char>(check >> 8);
    b[11] = static_cast<unsigned char>(check);
    b[20] = static_cast<unsigned char>(fromPort >> 8);
    b[21] = static_cast<unsigned char>(fromPort);
    b[22] = static_cast<unsigned char>(toPort >> 8);
    b[23] = static_cast<unsigned char>(toPort);
    const std::size_t udpLength = 8 + payload.size();
    b[24] = static_cast<unsigned char>(udpLength >> 8);
    b[25] = static_cast<unsigned char>(udpLength);
    std::memcpy(b + 28, payload.data(), payload.size());
    return p;
}

// True for an IPv4 UDP packet to `to`:`toPort` carrying `payload`.
inline bool isIpv4UdpTo(const std::string& packet, const char* to, std::uint16_t toPort, const std::string& payload)
{
    // The size test must stay first, as it guards the reads of bytes 0 and 9.
    if (packet.size() < 28 || (static_cast<unsigned char>(packet[0]) >> 4) != 4 || packet[9] != 17)
        return false;
    in_addr a{};
    ::inet_pton(AF_INET, to, &a);
    // The low four bits count 4-byte words: 0x45 gives 20, which puts the destination port at 22
    // and the payload at 28.
    const std::size_t header = (static_cast<unsigned char>(packet[0]) & 0x0F) * 4u;
    const auto* b = reinterpret_cast<const unsigned char*>(packet.data());
    // The sender and the checksums are not compared. The payload must match to the end of the
    // packet, so extra trailing bytes give false.
    return std::memcmp(b + 16, &a, 4) == 0 && (b[header + 2] << 8 | b[header + 3]) == toPort
        && packet.compare(header + 8, std::string::npos, payload) == 0;
}

}  // namespace ry::test

// Put this at the start of a test body or another void function: FAIL and GTEST_SKIP return from
// the function they stand in, so inside a helper they would leave just the helper. In strict mode
// the missing namespace is a failure instead of a skip.
#define RY_REQUIRE_TUN_NAMESPACE()                                                                      \
    do {                                                                                                \
        if (!::ry::test::tunNamespaceReady) {                                                           \
            if (::ry::test::strictTestMode())                                                           \
                FAIL() << "needs root or CAP_NET_ADMIN for a network namespace and a TUN device";       \
            GTEST_SKIP() << "needs root or CAP_NET_ADMIN for a network namespace and a TUN device";     \
        }                                                                                               \
    } while (0)

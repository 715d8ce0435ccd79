/*
 * Holds IPv4 and IPv6 socket addresses as raw sockaddr bytes in storage_, with length_ saying how
 * many of them count. Addresses come in from literal text, a native structure or a host-order
 * number. The readers check the family and that length_ covers the whole structure, then copy the
 * bytes into a local sockaddr instead of casting storage_. Ports and addresses stay in network
 * order inside and are converted at the edges. IPv4-mapped IPv6 addresses read as IPv4 in text,
 * ipv4 and isLoopback, while family and operator== still see the stored IPv6 form.
 */
#include "core/platform/sock/SocketAddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ry::plat::sock {

// family() casts the stored sa_family straight to Family, so the enumerators must keep the
// system's values.
static_assert(static_cast<int>(Family::IPv4) == AF_INET);
static_assert(static_cast<int>(Family::IPv6) == AF_INET6);
static_assert(SocketAddress::kStorageSize >= sizeof(sockaddr_storage));

namespace {

// A mapped address is ten zero bytes, two 0xff bytes, then the IPv4 address in bytes 12 to 15.
bool isMapped(const in6_addr& a) noexcept
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

}  // namespace

// Accepts numeric literals only, as inet_pton does no name lookup. The port is given in host
// order.
std::optional<SocketAddress> SocketAddress::fromText(std::string_view literal, std::uint16_t port)
{
    // INET6_ADDRSTRLEN counts the terminating null, so a literal that passes leaves at least one
    // zero byte in text. inet_pton needs that terminator, which a string_view does not promise.
    if (literal.empty() || literal.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    std::memcpy(text, literal.data(), literal.size());

    SocketAddress out;
    sockaddr_in in{};
    if (::inet_pton(AF_INET, text, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(out.storage_, &in, sizeof in);
        out.length_ = sizeof in;
        return out;
    }
    sockaddr_in6 in6{};
    if (::inet_pton(AF_INET6, text, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(out.storage_, &in6, sizeof in6);
        out.length_ = sizeof in6;
        return out;
    }
    return std::nullopt;
}

SocketAddress SocketAddress::fromNative(const void* address, std::size_t length)
{
    SocketAddress out;
    if (address == nullptr)
        return out;
    // The copy below takes its size from length_ as setLength leaves it, not from the argument, so
    // the two must stay in this order.
    out.setLength(length);
    std::memcpy(out.storage_, address, out.length_);
    return out;
}

Family SocketAddress::family() const noexcept
{
    // With fewer bytes than the family field itself there is no family to read.
    if (length_ < sizeof(sa_family_t))
        return Family::Unspecified;
    sa_family_t f = 0;
    std::memcpy(&f, storage_ + offsetof(sockaddr, sa_family), sizeof f);
    return static_cast<Family>(f);
}

namespace {

// Dotted-quad text of four address bytes in network order, as inet_ntop
// writes it, without its formatted printing (one per accepted connection).
std::string dottedQuad(const unsigned char* bytes)
{
    char text[16];
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            text[n++] = '.';
        const unsigned value = bytes[i];
        if (value >= 100)
            text[n++] = static_cast<char>('0' + value / 100);
        // The test is on the whole value, not the tens digit, so an inner zero is kept: 105 gives
        // 1, then 105 / 10 % 10 = 0, then 5, while 7 gives a single digit.
        if (value >= 10)
            text[n++] = static_cast<char>('0' + value / 10 % 10);
        text[n++] = static_cast<char>('0' + value % 10);
    }
    return std::string(text, n);
}

}  // namespace

std::string SocketAddress::text() const
{
    char buf[INET6_ADDRSTRLEN] = {};
    switch (family()) {
    case Family::IPv4: {
        if (length_ < sizeof(sockaddr_in))
            return {};
        sockaddr_in in{};
        std::memcpy(&in, storage_, sizeof in);
        return dottedQuad(reinterpret_cast<const unsigned char*>(&in.sin_addr));
    }
    case Family::IPv6: {
        if (length_ < sizeof(sockaddr_in6))
            return {};
        sockaddr_in6 in6{};
        std::memcpy(&in6, storage_, sizeof in6);
        if (isMapped(in6.sin6_addr))
            return dottedQuad(in6.sin6_addr.s6_addr + 12);
        if (::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf) == nullptr)
            return {};
        return buf;
    }
    default:
        return {};
    }
}

std::uint16_t SocketAddress::port() const noexcept
{
    // Stays 0, and so does the result, for another family or a truncated address.
    in_port_t p = 0;
    if (family() == Family::IPv4 && length_ >= sizeof(sockaddr_in))
        std::memcpy(&p, storage_ + offsetof(sockaddr_in, sin_port), sizeof p);
    else if (family() == Family::IPv6 && length_ >= sizeof(sockaddr_in6))
        std::memcpy(&p, storage_ + offsetof(sockaddr_in6, sin6_port), sizeof p);
    return ntohs(p);
}

// Changes the port bytes in place and does nothing for an address that port() would read as 0 for
// its family or length.
void SocketAddress::setPort(std::uint16_t port) noexcept
{
    const in_port_t p = htons(port);
    if (family() == Family::IPv4 && length_ >= sizeof(sockaddr_in))
        std::memcpy(storage_ + offsetof(sockaddr_in, sin_port), &p, sizeof p);
    else if (family() == Family::IPv6 && length_ >= sizeof(sockaddr_in6))
        std::memcpy(storage_ + offsetof(sockaddr_in6, sin6_port), &p, sizeof p);
}

bool SocketAddress::isIPv4Mapped() const noexcept
{
    if (family() != Family::IPv6 || length_ < sizeof(sockaddr_in6))
        return false;
    sockaddr_in6 in6{};
    std::memcpy(&in6, storage_, sizeof in6);
    return isMapped(in6.sin6_addr);
}

bool SocketAddress::ipv4(std::uint32_t& address) const noexcept
{
    if (family() == Family::IPv4 && length_ >= sizeof(sockaddr_in)) {
        sockaddr_in in4{};
        std::memcpy(&in4, storage_, sizeof in4);
        address = ntohl(in4.sin_addr.s_addr);
        return true;
    }
    if (!isIPv4Mapped())
        return false;
    sockaddr_in6 in6{};
    std::memcpy(&in6, storage_, sizeof in6);
    std::uint32_t value = 0;
    std::memcpy(&value, in6.sin6_addr.s6_addr + 12, sizeof value);
    address = ntohl(value);
    return true;
}

SocketAddress SocketAddress::fromIPv4(std::uint32_t address, std::uint16_t port) noexcept
{
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    in4.sin_addr.s_addr = htonl(address);
    return fromNative(&in4, sizeof in4);
}

bool SocketAddress::isLoopback() const noexcept
{
    if (family() == Family::IPv4 && length_ >= sizeof(sockaddr_in)) {
        sockaddr_in in4{};
        std::memcpy(&in4, storage_, sizeof in4);
        return (ntohl(in4.sin_addr.s_addr) >> 24) == 127;
    }
    if (family() != Family::IPv6 || length_ < sizeof(sockaddr_in6))
        return false;
    sockaddr_in6 in6{};
    std::memcpy(&in6, storage_, sizeof in6);
    // Must come before the IPv6 test, which matches only ::1 and would miss ::ffff:127.0.0.1.
    if (isMapped(in6.sin6_addr))
        return in6.sin6_addr.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
}

// Anything but a complete IPv4 address comes back unchanged, including one that is already IPv6.
SocketAddress SocketAddress::toIPv4Mapped() const noexcept
{
    if (family() != Family::IPv4 || length_ < sizeof(sockaddr_in))
        return *this;
    sockaddr_in in{};
    std::memcpy(&in, storage_, sizeof in);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    // Both fields are in network order, so the port is copied without a swap.
    in6.sin6_port = in.sin_port;
    in6.sin6_addr.s6_addr[10] = 0xff;
    in6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(in6.sin6_addr.s6_addr + 12, &in.sin_addr, 4);
    SocketAddress out;
    std::memcpy(out.storage_, &in6, sizeof in6);
    out.length_ = sizeof in6;
    static_assert(sizeof(sockaddr_in6) == 28);
    return out;
}

bool SocketAddress::operator==(const SocketAddress& other) const noexcept
{
    // Compares stored bytes, so the port counts too, and an IPv4 address differs from its own
    // mapped form.
    return length_ == other.length_ && std::memcmp(storage_, other.storage_, length_) == 0;
}

}  // namespace ry::plat::sock

// A socket address as the framework sees it: 128 bytes of storage, a length,
// a family, a display text and a port.
//
// The framework never looks inside the storage; it hands addresses from the
// resolver or from getsockname/getpeername back to the socket calls. A value
// type: copies are independent, const use from several threads is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ry::plat::sock {

// The platform's own family numbers (2 and 10 here). Code above the platform
// only compares them with these names, never with numbers.
enum class Family : int { Unspecified = 0, IPv4 = 2, IPv6 = 10 };

enum class SocketType { Stream, Datagram };

class SocketAddress {
public:
    static constexpr std::size_t kStorageSize = 128;

    // Empty: length 0, family Unspecified, text "", port 0.
    SocketAddress() = default;

    // A numeric IPv4 or IPv6 literal ("127.0.0.1", "::1"; no brackets, no
    // names, nothing resolved) with `port`; nullopt when it is not one.
    static std::optional<SocketAddress> fromText(std::string_view literal, std::uint16_t port);

    // Copies `length` bytes of a native address (at most kStorageSize).
    static SocketAddress fromNative(const void* address, std::size_t length);

    // The family stored in the address; Unspecified when empty. An address
    // of another family answers its raw platform number.
    Family family() const noexcept;
    bool empty() const noexcept { return length_ == 0; }

    // IPv4 dotted; IPv6 in its text form, except that an IPv4-mapped address
    // (::ffff:a.b.c.d) shows the dotted IPv4 address it carries; "" for any
    // other family or an empty address.
    std::string text() const;

    // The port in host order for IPv4 and IPv6, else 0.
    std::uint16_t port() const noexcept;
    // Sets the port of an IPv4 or IPv6 address; others are left alone.
    void setPort(std::uint16_t port) noexcept;

    // True for an IPv6 address of the form ::ffff:a.b.c.d.
    bool isIPv4Mapped() const noexcept;
    // 127.0.0.0/8, ::1, and ::ffff:127.x.y.z; false for an empty address.
    bool isLoopback() const noexcept;
    // For an IPv4 address: the IPv4-mapped IPv6 address with the same port,
    // flow information 0, scope 0 and length 28. Anything else: a copy.
    SocketAddress toIPv4Mapped() const noexcept;
    // The IPv4 address of an IPv4 or IPv4-mapped address in host order
    // (127.0.0.1 is 0x7F000001); false, `address` untouched, for anything
    // else.
    bool ipv4(std::uint32_t& address) const noexcept;
    // An IPv4 address from its host-order value and `port`.
    static SocketAddress fromIPv4(std::uint32_t address, std::uint16_t port) noexcept;

    // Raw access for the platform's own calls.
    const void* data() const noexcept { return storage_; }
    void* data() noexcept { return storage_; }
    std::size_t length() const noexcept { return length_; }
    // Clamped to kStorageSize.
    void setLength(std::size_t length) noexcept
    {
        length_ = length > kStorageSize ? kStorageSize : length;
    }

    // Same length and the same bytes within it.
    bool operator==(const SocketAddress& other) const noexcept;

private:
    alignas(8) unsigned char storage_[kStorageSize]{};
    std::size_t length_ = 0;
};

}  // namespace ry::plat::sock

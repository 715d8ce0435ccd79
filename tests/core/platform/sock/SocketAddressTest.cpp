/*
 * Exercises the socket address value type: parsing literals, wrapping native bytes, mapping IPv4
 * into IPv6, and classifying loopback. Parsing yields an optional, so the tests look at a parsed
 * address only where a value is expected. Two tables drive the parsing and loopback cases, with
 * the row's name or literal traced so that a failure shows which input broke. The remaining tests
 * cover the empty address, a foreign family, and the limits of port and length.
 */
#include "core/platform/sock/SocketAddress.h"

#include <gtest/gtest.h>

using namespace ry::plat::sock;

TEST(SocketAddressTest, LiteralsGiveFamilyTextAndPort)
{
    struct Row {
        const char* name;
        const char* literal;
        bool valid;
        Family family;
        const char* text;
        // Size of the native address in bytes: 16 for IPv4 and 28 for IPv6, mapped addresses
        // included.
        std::size_t length;
    };
    const Row rows[] = {
        {"IPv4 loopback", "127.0.0.1", true, Family::IPv4, "127.0.0.1", 16},
        {"IPv6 loopback", "::1", true, Family::IPv6, "::1", 28},
        {"IPv6 full form is shortened", "fe80:0:0:0:0:0:0:1", true, Family::IPv6, "fe80::1", 28},
        {"IPv4-mapped shows dotted", "::ffff:10.1.2.3", true, Family::IPv6, "10.1.2.3", 28},
        // Every digit count, zeros inside and at the ends of a byte.
        {"IPv4 all zero", "0.0.0.0", true, Family::IPv4, "0.0.0.0", 16},
        {"IPv4 all ones", "255.255.255.255", true, Family::IPv4, "255.255.255.255", 16},
        {"IPv4 inner zeros", "10.0.100.9", true, Family::IPv4, "10.0.100.9", 16},
        {"IPv4 two and three digits", "1.20.3.190", true, Family::IPv4, "1.20.3.190", 16},
        {"IPv4-mapped zeros", "::ffff:0.10.0.205", true, Family::IPv6, "0.10.0.205", 28},
        {"brackets are not a literal", "[::1]", false, Family::Unspecified, "", 0},
        {"a name is not a literal", "localhost", false, Family::Unspecified, "", 0},
        {"empty", "", false, Family::Unspecified, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto address = SocketAddress::fromText(row.literal, 4242);
        // A mismatch has to end the test, because the checks below dereference the optional. For
        // invalid rows the family, text and length columns are never compared.
        ASSERT_EQ(address.has_value(), row.valid);
        if (!row.valid)
            continue;
        EXPECT_EQ(address->family(), row.family);
        EXPECT_EQ(address->text(), row.text);
        EXPECT_EQ(address->port(), 4242);
        EXPECT_EQ(address->length(), row.length);
    }
}

TEST(SocketAddressTest, EmptyAndForeignAddressesHaveNoTextOrPort)
{
    const SocketAddress empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.family(), Family::Unspecified);
    EXPECT_EQ(empty.text(), "");
    EXPECT_EQ(empty.port(), 0);

    // A local-socket address (family 1): neither text nor port.
    const unsigned char local[16] = {1, 0, '/', 't'};
    // On a little-endian machine the leading bytes {1, 0} read as the 16-bit family number 1.
    const SocketAddress other = SocketAddress::fromNative(local, sizeof local);
    // The unknown family number is kept as it came, even though text and port stay empty.
    EXPECT_EQ(static_cast<int>(other.family()), 1);
    EXPECT_EQ(other.text(), "");
    EXPECT_EQ(other.port(), 0);
}

TEST(SocketAddressTest, IPv4MappedFormKeepsPortAndShowsDotted)
{
    const auto v4 = SocketAddress::fromText("192.0.2.7", 5353);
    ASSERT_TRUE(v4.has_value());
    EXPECT_FALSE(v4->isIPv4Mapped());
    // The conversion returns a new address: the length grows from 16 to 28 bytes, while port 5353
    // and the dotted text carry over.
    const SocketAddress mapped = v4->toIPv4Mapped();
    EXPECT_EQ(mapped.family(), Family::IPv6);
    EXPECT_EQ(mapped.length(), 28u);
    EXPECT_TRUE(mapped.isIPv4Mapped());
    EXPECT_EQ(mapped.text(), "192.0.2.7");
    EXPECT_EQ(mapped.port(), 5353);
    // Both routes to a mapped address, converting and parsing, must give equal values.
    EXPECT_EQ(mapped, *SocketAddress::fromText("::ffff:192.0.2.7", 5353));

    // Only IPv4 addresses are mapped.
    const auto v6 = SocketAddress::fromText("::1", 9);
    // An address that is already IPv6 comes back equal to itself instead of failing.
    EXPECT_EQ(v6->toIPv4Mapped(), *v6);
}

TEST(SocketAddressTest, SetPortAndLengthClamp)
{
    auto address = SocketAddress::fromText("::1", 1);
    // 65535 is the largest 16-bit port; a signed 16-bit store would hand it back as -1.
    address->setPort(65535);
    EXPECT_EQ(address->port(), 65535);
    SocketAddress raw;
    // A length beyond the storage is cut to `kStorageSize`, so `length()` cannot point readers
    // past the buffer.
    raw.setLength(4096);
    EXPECT_EQ(raw.length(), SocketAddress::kStorageSize);
}

TEST(SocketAddressTest, LoopbackCoversTheWholeIPv4BlockAndBothIPv6Forms)
{
    struct Row {
        const char* literal;
        bool loopback;
    };
    const Row rows[] = {
        {"127.0.0.1", true},    {"127.255.1.2", true}, {"::1", true},          {"::ffff:127.0.0.1", true},
        {"::ffff:127.9.9.9", true}, {"128.0.0.1", false}, {"126.255.255.255", false}, {"10.0.0.1", false},
        {"::", false},          {"::2", false},        {"::ffff:10.0.0.1", false}, {"0.0.0.0", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.literal);
        const auto address = SocketAddress::fromText(row.literal, 80);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->isLoopback(), row.loopback);
    }
    // A default-constructed address has no family, and must answer false too.
    EXPECT_FALSE(SocketAddress().isLoopback());
}

/*
 * Converts IPv4 addresses and subnets between text and numbers, and searches for the lowest free
 * /24 of a pool or the lowest free host of a subnet. parseSubnet builds on parseAddress, and both
 * write their result only on success. The searches keep no state: the caller passes in what is
 * taken, and an empty optional means that nothing is free or the prefix is too long.
 */
#include "server/coord/store/AddressAllocator.h"

#include <algorithm>
#include <charconv>

std::string Ipv4Subnet::text() const
{
    return AddressAllocator::formatAddress(network) + "/" + std::to_string(prefix);
}

bool AddressAllocator::parseAddress(std::string_view text, std::uint32_t& out)
{
    std::uint32_t value = 0;
    std::size_t position = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= text.size() || text[position] != '.')
                return false;
            ++position;
        }
        const std::size_t start = position;
        // Stopping at four digits is enough to tell that a part is too long, and whatever passes
        // the length test fits easily in number.
        while (position < text.size() && text[position] >= '0' && text[position] <= '9' && position - start < 4)
            ++position;
        const std::size_t length = position - start;
        // "0" passes, while "01" and the empty part in "10..0.1" fail.
        if (length == 0 || length > 3 || (length > 1 && text[start] == '0'))
            return false;
        unsigned number = 0;
        std::from_chars(text.data() + start, text.data() + position, number);
        if (number > 255)
            return false;
        value = (value << 8) | number;
    }
    if (position != text.size())
        return false;
    out = value;
    return true;
}

std::string AddressAllocator::formatAddress(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
        std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

bool AddressAllocator::parseSubnet(std::string_view text, int minPrefix, int maxPrefix, Ipv4Subnet& out,
    std::string* error)
{
    auto fail = [&](const std::string& message) {
        if (error != nullptr)
            *error = message + ": " + std::string(text);
        return false;
    };
    const std::size_t slash = text.find('/');
    std::uint32_t address = 0;
    if (slash == std::string_view::npos || !parseAddress(text.substr(0, slash), address))
        return fail("Invalid subnet");
    const std::string_view prefixText = text.substr(slash + 1);
    int prefix = -1;
    const auto [end, ec] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
    // from_chars stops at the first character that is not a digit, so the end test is what refuses
    // "24x".
    if (ec != std::errc() || end != prefixText.data() + prefixText.size() || prefixText.empty() ||
        (prefixText.size() > 1 && prefixText[0] == '0'))
        return fail("Invalid subnet");
    // Must come before mask(), which shifts by 32 - prefix; the caller's bounds must therefore lie
    // within 0 to 32.
    if (prefix < minPrefix || prefix > maxPrefix)
        return fail("Subnet prefix must be from " + std::to_string(minPrefix) + " to " + std::to_string(maxPrefix));
    Ipv4Subnet subnet{address, prefix};
    if ((address & subnet.mask()) != address)
        return fail("Subnet has host bits set");
    out = subnet;
    return true;
}

std::optional<Ipv4Subnet> AddressAllocator::nextFreeSubnet(const Ipv4Subnet& pool, const std::vector<Ipv4Subnet>& taken)
{
    if (pool.prefix > 24)
        return std::nullopt;
    // A /16 pool gives 256 candidates, a /24 pool just one.
    const std::uint64_t count = std::uint64_t(1) << (24 - pool.prefix);
    for (std::uint64_t i = 0; i < count; ++i) {
        const Ipv4Subnet candidate{pool.network + static_cast<std::uint32_t>(i << 8), 24};
        // Overlap is tested, not equality, so a taken /28 inside the candidate or a /16 around it
        // rules it out too.
        const bool used = std::any_of(taken.begin(), taken.end(),
            [&](const Ipv4Subnet& other) { return other.overlaps(candidate); });
        if (!used)
            return candidate;
    }
    return std::nullopt;
}

bool AddressAllocator::isLeasable(const Ipv4Subnet& subnet, std::uint32_t address) noexcept
{
    return subnet.contains(address) && address != subnet.network && address != subnet.network + 1 &&
        address != subnet.broadcast();
}

std::optional<std::uint32_t> AddressAllocator::lowestFreeHost(const Ipv4Subnet& subnet,
    const std::vector<std::uint32_t>& unavailable)
{
    std::vector<std::uint32_t> sorted(unavailable);
    std::sort(sorted.begin(), sorted.end());
    // A /30 still has one host to lease, its .2; a /31 or /32 has none.
    if (subnet.prefix > 30)
        return std::nullopt;
    // Walk candidates and the sorted taken list together: one pass, however
    // full the subnet is.
    auto taken = sorted.begin();
    for (std::uint64_t address = std::uint64_t(subnet.network) + 2; address < subnet.broadcast(); ++address) {
        // Skips duplicates and entries below the candidate: with .1, .2, .2 and .4 taken, .2 is
        // passed over and .3 returned.
        while (taken != sorted.end() && *taken < address)
            ++taken;
        if (taken == sorted.end() || *taken != address)
            return static_cast<std::uint32_t>(address);
    }
    return std::nullopt;
}

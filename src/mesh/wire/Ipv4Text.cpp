/*
 * Parses the address in one left-to-right pass, building it in a local so that the caller's
 * variable changes only after the whole text is accepted.
 */
#include "mesh/wire/Ipv4Text.h"

#include <string_view>

namespace halvo {

namespace {

constexpr int kIpv4Parts = 4;
constexpr unsigned kMaxPartValue = 255;

}  // namespace

bool parseIpv4(const RyString& text, std::uint32_t& address)
{
    const std::string_view s = text.view();
    std::uint32_t result = 0;
    std::size_t position = 0;
    for (int part = 0; part < kIpv4Parts; ++part) {
        if (part > 0) {
            if (position >= s.size() || s[position] != '.')
                return false;
            ++position;
        }
        const std::size_t first = position;
        unsigned value = 0;
        while (position < s.size() && s[position] >= '0' && s[position] <= '9') {
            value = value * 10 + static_cast<unsigned>(s[position] - '0');
            // Testing after each digit keeps value at 2559 or less, so a long run of digits cannot
            // overflow it.
            if (value > kMaxPartValue)
                return false;
            ++position;
        }
        if (position == first)
            return false;
        result = (result << 8) | value;
    }
    if (position != s.size())
        return false;
    address = result;
    return true;
}

}  // namespace halvo

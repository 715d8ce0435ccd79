#include "core/platform/fs/NameFilter.h"

namespace ry::plat {

namespace {

unsigned char lowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Length of the UTF-8 sequence starting at `i`: what the lead byte announces,
// cut short where the continuation bytes stop.
std::size_t sequenceLength(std::string_view text, std::size_t i)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t want = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        want = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        want = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        want = 4;
    std::size_t len = 1;
    while (len < want && i + len < text.size()
           && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80)
        ++len;
    return len;
}

}  // namespace

bool matchesNameFilter(std::string_view name, std::string_view filter) noexcept
{
    // Greedy walk remembering the last '*': on a mismatch the star takes one
    // more character and the rest of the filter is tried again from there.
    constexpr std::size_t none = std::string_view::npos;
    std::size_t n = 0;
    std::size_t f = 0;
    std::size_t starFilter = none;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (f < filter.size() && filter[f] == '*') {
            starFilter = f++;
            starName = n;
            continue;
        }
        if (f < filter.size() && filter[f] == '?') {
            n += sequenceLength(name, n);
            ++f;
            continue;
        }
        if (f < filter.size()
            && lowerAscii(static_cast<unsigned char>(filter[f]))
                   == lowerAscii(static_cast<unsigned char>(name[n]))) {
            ++n;
            ++f;
            continue;
        }
        if (starFilter == none)
            return false;
        starName += sequenceLength(name, starName);
        n = starName;
        f = starFilter + 1;
    }
    while (f < filter.size() && filter[f] == '*')
        ++f;
    return f == filter.size();
}

}  // namespace ry::plat

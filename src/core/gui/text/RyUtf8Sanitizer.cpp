#include "core/gui/text/RyUtf8Sanitizer.h"

#include <algorithm>

namespace {

constexpr char kSanitizerReplacement[] = "\xEF\xBF\xBD";

bool byteInRange(unsigned char byte, unsigned char low, unsigned char high)
{
    return byte >= low && byte <= high;
}

// Length of the valid sequence at `at`, or 0 with `*invalid` set to the
// length of the maximal invalid subpart there (at least 1).
std::size_t validSequenceLength(std::string_view bytes, std::size_t at, std::size_t* invalid)
{
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t need = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0x01 && lead <= 0x7F)
        return 1;
    if (byteInRange(lead, 0xC2, 0xDF)) {
        need = 1;
    } else if (byteInRange(lead, 0xE0, 0xEF)) {
        need = 2;
        if (lead == 0xE0)
            secondLow = 0xA0;
        else if (lead == 0xED)
            secondHigh = 0x9F;  // surrogates are not characters
    } else if (byteInRange(lead, 0xF0, 0xF4)) {
        need = 3;
        if (lead == 0xF0)
            secondLow = 0x90;
        else if (lead == 0xF4)
            secondHigh = 0x8F;
    } else {
        // NUL, a stray continuation byte, an overlong lead or a lead past
        // U+10FFFF.
        *invalid = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        const bool ok = at + k < bytes.size()
                        && (k == 1 ? byteInRange(static_cast<unsigned char>(bytes[at + k]), secondLow, secondHigh)
                                   : byteInRange(static_cast<unsigned char>(bytes[at + k]), 0x80, 0xBF));
        if (!ok) {
            *invalid = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

RyUtf8Sanitizer::RyUtf8Sanitizer(std::string_view bytes)
{
    text_.reserve(bytes.size());
    toOriginal_.reserve(bytes.size() + 1);
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t invalid = 0;
        const std::size_t valid = validSequenceLength(bytes, at, &invalid);
        if (valid > 0) {
            for (std::size_t k = 0; k < valid; ++k) {
                text_.push_back(bytes[at + k]);
                toOriginal_.push_back(at + k);
            }
            at += valid;
            continue;
        }
        changed_ = true;
        text_ += kSanitizerReplacement;
        toOriginal_.insert(toOriginal_.end(), 3, at);
        at += invalid;
    }
    toOriginal_.push_back(bytes.size());
}

std::size_t RyUtf8Sanitizer::originalOffset(std::size_t offset) const
{
    return toOriginal_[std::min(offset, toOriginal_.size() - 1)];
}

std::size_t RyUtf8Sanitizer::sanitizedOffset(std::size_t offset) const
{
    offset = std::min(offset, toOriginal_.back());
    // The last sanitised offset whose original offset is not above `offset`,
    // taken back to the first byte of its character.
    const auto after = std::upper_bound(toOriginal_.begin(), toOriginal_.end(), offset);
    std::size_t at = static_cast<std::size_t>(after - toOriginal_.begin()) - 1;
    while (at > 0 && toOriginal_[at - 1] == toOriginal_[at])
        --at;
    return at;
}

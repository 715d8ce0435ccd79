/*
 * Pairs UTF-16 surrogates across calls: feed consumes the waiting high half when a low one
 * follows, and otherwise flushes it through interrupt before handling the new unit.
 */
#include "core/gui/text/RySurrogateJoiner.h"

#include "core/platform/text/Utf16.h"

namespace {

constexpr char kJoinerReplacement[] = "\xEF\xBF\xBD";

bool isHighSurrogateUnit(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogateUnit(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string RySurrogateJoiner::feed(char16_t unit)
{
    if (pendingHigh_ != 0 && isLowSurrogateUnit(unit)) {
        const char16_t pair[] = {pendingHigh_, unit};
        pendingHigh_ = 0;
        return ry::plat::utf16ToUtf8(std::u16string_view(pair, 2));
    }
    std::string out = interrupt();
    // Two high halves in a row, 0xD83D and 0xD83D, return one replacement character while the
    // second waits.
    if (isHighSurrogateUnit(unit)) {
        pendingHigh_ = unit;
        return out;
    }
    // A lone low surrogate converts to the replacement character as well.
    out += ry::plat::utf16ToUtf8(std::u16string_view(&unit, 1));
    return out;
}

std::string RySurrogateJoiner::interrupt()
{
    if (pendingHigh_ == 0)
        return {};
    pendingHigh_ = 0;
    return kJoinerReplacement;
}

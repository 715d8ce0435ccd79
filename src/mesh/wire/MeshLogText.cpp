#include "mesh/wire/MeshLogText.h"

#include <string>

namespace {

bool isContinuation(unsigned char byte) noexcept
{
    return (byte & 0xC0) == 0x80;
}

}  // namespace

RyString meshRemoteLogText(std::string_view text)
{
    std::size_t keep = text.size();
    bool cut = false;
    if (text.size() > kMeshRemoteLogTextLimit) {
        cut = true;
        keep = kMeshRemoteLogTextLimit;
        // A UTF-8 character has at most three continuation bytes; on text
        // that is not UTF-8 the cut falls at the limit.
        std::size_t back = keep;
        while (back > 0 && keep - back < 4 && isContinuation(static_cast<unsigned char>(text[back])))
            --back;
        if (!isContinuation(static_cast<unsigned char>(text[back])))
            keep = back;
    }
    std::string out;
    out.reserve(keep + (cut ? 3 : 0));
    for (std::size_t i = 0; i < keep; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        out.push_back(byte < 0x20 || byte == 0x7F ? ' ' : static_cast<char>(byte));
    }
    if (cut)
        out += "...";
    return RyString(std::move(out));
}

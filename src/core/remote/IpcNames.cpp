/*
 * Turns texts into names that separate processes compute on their own and must agree on byte for
 * byte, so changing a step in only one program would keep it from meeting its peers.
 */
#include "core/remote/IpcNames.h"

namespace ry::ipc::detail {

namespace {

bool keptInDomain(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

std::uint64_t nameHash(const RyString& text) noexcept
{
    return ryFnv1a64(std::string_view(text.data(), text.size()));
}

RyString hashHex(std::uint64_t value)
{
    return RyString(formatHex64(value));
}

RyString sanitizeDomain(const RyString& domain)
{
    std::string out = domain.toStdString();
    for (char& c : out) {
        if (!keptInDomain(static_cast<unsigned char>(c)))
            c = '_';
    }
    // Runs after the replacement, so replaced bytes at the ends go too: "/a b/" becomes "_a_b_"
    // and then "a_b", while "//" leaves nothing and gives "root".
    const std::size_t first = out.find_first_not_of('_');
    if (first == std::string::npos)
        return RyString("root");
    const std::size_t last = out.find_last_not_of('_');
    out = out.substr(first, last - first + 1);
    if (out.size() > 32) {
        // A 40-byte result ends up as 32 + 1 + 16 = 49 bytes; hashing the raw domain tells apart
        // long domains that share their first 32 bytes.
        out.resize(32);
        out += "_";
        out += formatHex64(nameHash(domain));
    }
    return RyString(std::move(out));
}

RyString signalShmName(const RyString& domain, const RyString& object, const RyString& channel)
{
    std::string text;
    text.reserve(domain.size() + object.size() + channel.size() + 2);
    text += domain.toStdString();
    // The separator makes ("ab", "c") and ("a", "bc") hash different texts.
    text += '|';
    text += object.toStdString();
    text += '|';
    text += channel.toStdString();
    return RyString("ry_sig_" + formatHex64(ryFnv1a64(text)));
}

}  // namespace ry::ipc::detail

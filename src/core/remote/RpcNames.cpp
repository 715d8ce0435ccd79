/*
 * Builds the channel names remote calls travel on and reduces a written method expression to a
 * bare name. Both name builders read one process-wide atomic capacity when called, so a change
 * made through rpcQueueCapacityRef affects only names built afterwards. The builders insert the
 * method text as given; normalising it first is up to the caller.
 */
#include "core/remote/RpcNames.h"

#include <cctype>
#include <string>

namespace ry::ipc::detail {

namespace {

std::atomic<std::uint32_t> g_rpcQueueCapacity{100};

}  // namespace

std::uint32_t rpcQueueCapacity() noexcept
{
    return g_rpcQueueCapacity.load();
}

std::atomic<std::uint32_t>& rpcQueueCapacityRef() noexcept
{
    return g_rpcQueueCapacity;
}

RyString rpcRequestChannelName(const RyString& method)
{
    return RyString("__rpc__|" + std::to_string(rpcQueueCapacity()) + "|" + method.toStdString());
}

RyString rpcReturnChannelName(const RyString& method, std::int32_t pid)
{
    return RyString("__rpc_ret__|" + std::to_string(rpcQueueCapacity()) + "|" + method.toStdString() + "|" +
                    std::to_string(pid));
}

}  // namespace ry::ipc::detail

namespace ry::ipc {

namespace {

std::string trimBlanks(const std::string& text)
{
    constexpr const char* kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

RyString normalizeMethodName(const RyString& input)
{
    std::string text = trimBlanks(input.toStdString());
    // Blanks are trimmed again after each pair, so "( (open) )" peels down to "open".
    while (text.size() >= 2 && text.front() == '(' && text.back() == ')')
        text = trimBlanks(text.substr(1, text.size() - 2));
    // Quoted text is returned as it stands, inner blanks and "::" included. The size test keeps a
    // lone quote from counting as both ends.
    if (text.size() > 1 && text.front() == '"' && text.back() == '"')
        return RyString(text.substr(1, text.size() - 2));
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            compact.push_back(c);
    }
    const std::size_t firstKept = compact.find_first_not_of('&');
    compact.erase(0, firstKept == std::string::npos ? compact.size() : firstKept);
    // "&Tun::open" has lost its "&" by now and becomes "open"; "Tun::" stays whole because nothing
    // follows the scope.
    const std::size_t scope = compact.find("::");
    if (scope != std::string::npos && scope + 2 < compact.size())
        compact.erase(0, scope + 2);
    return RyString(std::move(compact));
}

RyString requestChannelName(const RyString& method)
{
    return detail::rpcRequestChannelName(method);
}

}  // namespace ry::ipc

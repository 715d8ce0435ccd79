// Remote-call channel names and the process-wide queue capacity they carry,
// and the normalisation of a method expression into a remote method name.
//
// Every process of a domain must derive the same names, so both sides of a
// call must hold the same capacity (100 unless changed; nothing in these
// programs changes it). Safe on any thread; the capacity is one atomic value.
#pragma once

#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace ry::ipc::detail {

// The capacity now (one atomic load).
std::uint32_t rpcQueueCapacity() noexcept;
// The same process-wide variable, for setting it.
std::atomic<std::uint32_t>& rpcQueueCapacityRef() noexcept;

// Calls `f` with the capacity now in force as a compile-time constant
// (std::integral_constant<std::uint32_t, N>): the queues' slot count is a
// template argument. A value outside the supported set counts as 100.
template <typename F>
decltype(auto) withRpcQueueCapacity(F&& f)
{
    switch (rpcQueueCapacity()) {
    case 10: return f(std::integral_constant<std::uint32_t, 10>{});
    case 25: return f(std::integral_constant<std::uint32_t, 25>{});
    case 50: return f(std::integral_constant<std::uint32_t, 50>{});
    case 200: return f(std::integral_constant<std::uint32_t, 200>{});
    case 500: return f(std::integral_constant<std::uint32_t, 500>{});
    default: return f(std::integral_constant<std::uint32_t, 100>{});
    }
}

// "__rpc__|" + capacity + "|" + method.
RyString rpcRequestChannelName(const RyString& method);

// "__rpc_ret__|" + capacity + "|" + method + "|" + pid. The serving and the
// calling side both pass the method name, so each calling process has one
// reply channel per method; pid is the caller's, written as a signed number.
RyString rpcReturnChannelName(const RyString& method, std::int32_t pid);

}  // namespace ry::ipc::detail

namespace ry::ipc {

// The remote name of a method expression: blanks trimmed, surrounding
// parentheses peeled, a quoted text returned as it stands inside the quotes,
// white space removed, leading '&' removed, and what precedes the first "::"
// dropped when something follows it. "&HalvoVpnAgent::createTun" -> "createTun";
// "a::" -> "a::"; "   " -> "".
RyString normalizeMethodName(const RyString& text);

// The channel a remote method's requests travel on, as the serving object
// names it; a caller that watches for the server or writes requests itself
// uses this name.
RyString requestChannelName(const RyString& method);

}  // namespace ry::ipc

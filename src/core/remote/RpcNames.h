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

namespace ry::ipc::detail {

// The capacity now (one atomic load).
std::uint32_t rpcQueueCapacity() noexcept;
// The same process-wide variable, for setting it.
std::atomic<std::uint32_t>& rpcQueueCapacityRef() noexcept;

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

}  // namespace ry::ipc

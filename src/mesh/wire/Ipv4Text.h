// Reading a dotted-quad IPv4 address, the one rule the agent, the console
// and the coordination service share for address and route texts. A pure
// function; safe from any thread.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

namespace halvo {

// Exactly four parts separated by '.', each one or more decimal digits whose
// value is at most 255; nothing else, not even a blank at either end (callers
// that accept surrounding blanks trim first). Leading zeros are read as
// decimal ("010.1.2.3" is 10.1.2.3): stored route texts carry them. On
// success stores the address in host order (first part in the top byte); on
// failure leaves `address` unchanged.
bool parseIpv4(const RyString& text, std::uint32_t& address);

}  // namespace halvo

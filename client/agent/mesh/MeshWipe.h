// Wiping of the session layer's secrets (ephemeral private keys, handshake
// states, transport keys): the bytes are overwritten in a way the compiler
// keeps, then the value is emptied. Any thread, on values it owns.
#pragma once

#include "core/platform/crypto/SecretProtector.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

inline void meshWipe(RyByteArray& bytes) noexcept
{
    if (bytes.size() > 0)
        ry::plat::secureWipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes = RyByteArray();
}

inline void meshWipe(RyString& text) noexcept
{
    if (!text.isEmpty())
        ry::plat::secureWipe(text.data(), text.size());
    text.clear();
}

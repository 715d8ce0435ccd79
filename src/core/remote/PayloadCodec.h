// Encoding an argument list into a payload and decoding it back, per
// signature.
//
// Wire form, in declaration order with nothing between fields: std::uint64_t
// 8 bytes, std::uint32_t and std::int32_t 4 bytes, bool 1 byte (written 0 or
// 1, read true for any non-zero byte), RyString a u32 byte count and its bytes.
//
// encodeArgs stops at the first argument that does not fit and answers false
// (what was written stays; callers drop the buffer). decodeArgs fills the
// record's fields in order, stops at the first that cannot be read and answers
// false; bytes after the last field are ignored, and texts are copied out.
// Encoders and decoders are local to one call.
#pragma once

#include "core/remote/Decoder.h"
#include "core/remote/Encoder.h"
#include "core/remote/TypeIdentity.h"

#include <tuple>

namespace ry::ipc::detail {

inline bool encodeValue(Encoder& e, std::uint64_t v) noexcept { return e.writeU64(v); }
inline bool encodeValue(Encoder& e, std::uint32_t v) noexcept { return e.writeU32(v); }
inline bool encodeValue(Encoder& e, std::int32_t v) noexcept { return e.writeU32(static_cast<std::uint32_t>(v)); }
inline bool encodeValue(Encoder& e, bool v) noexcept { return e.writeByte(v ? 1 : 0); }
inline bool encodeValue(Encoder& e, const RyString& v) noexcept { return ipcAppendString(e, v); }

inline bool decodeValue(Decoder& d, std::uint64_t& v) noexcept { return d.readU64(v); }
inline bool decodeValue(Decoder& d, std::uint32_t& v) noexcept { return d.readU32(v); }
inline bool decodeValue(Decoder& d, std::int32_t& v) noexcept
{
    std::uint32_t bits = 0;
    if (!d.readU32(bits))
        return false;
    v = static_cast<std::int32_t>(bits);
    return true;
}
inline bool decodeValue(Decoder& d, bool& v) noexcept
{
    std::uint8_t byte = 0;
    if (!d.readByte(byte))
        return false;
    v = byte != 0;
    return true;
}
inline bool decodeValue(Decoder& d, RyString& v) { return d.readString(v); }

// The arguments' own types pick the wire form; a type outside the five does
// not compile.
template <typename... Args>
bool encodeArgs(Encoder& encoder, const Args&... args)
{
    return (encodeValue(encoder, args) && ...);
}

// The typed form: the signature is named explicitly, as in type_id, and each
// value is converted to its field's type first, so an int literal passed for
// a std::uint64_t field is written as 8 bytes, never as 4.
template <typename... Sig, typename... Values>
bool encodeSignature(Encoder& encoder, const Values&... values)
{
    static_assert(sizeof...(Sig) == sizeof...(Values), "one value per signature argument");
    return (encodeValue(encoder, static_cast<const Sig&>(values)) && ...);
}

template <typename... Args>
bool decodeArgs(Decoder& decoder, std::tuple<Args...>& record)
{
    return std::apply([&](Args&... fields) { return (decodeValue(decoder, fields) && ...); }, record);
}

}  // namespace ry::ipc::detail

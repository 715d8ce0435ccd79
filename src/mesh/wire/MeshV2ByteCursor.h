// Cursor readers and big-endian writers for the Mesh V2 binary frames.
//
// A reader takes the bytes, a signed 32-bit cursor and an output; on success
// it stores the value and advances the cursor, otherwise (a negative cursor,
// fewer bytes left than needed) it answers false and touches neither. All
// bounds are checked in unsigned 64-bit arithmetic, so no length read from a
// frame can wrap a sum and reach past the input.
//
// Pure functions; any thread.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>

// `length` bytes at the cursor as a text, taken as they are.
bool readTextAt(const RyByteArray& bytes, std::int32_t& cursor, std::uint16_t length, RyString& out);
bool readBigEndian16(const RyByteArray& bytes, std::int32_t& cursor, std::uint16_t& out);
bool readBigEndian32(const RyByteArray& bytes, std::int32_t& cursor, std::uint32_t& out);
bool readBigEndian64(const RyByteArray& bytes, std::int32_t& cursor, std::uint64_t& out);

// Append the value's bytes, most significant first.
void appendBigEndian16(RyByteArray& bytes, std::uint16_t value);
void appendBigEndian32(RyByteArray& bytes, std::uint32_t value);
void appendBigEndian64(RyByteArray& bytes, std::uint64_t value);

// The text's bytes (its UTF-8) as a non-null array.
RyByteArray toUtf8Bytes(const RyString& text);

// Whether `count` bytes remain after the cursor and the cursor moved past
// them stays within its range; 64-bit arithmetic.
bool bytesRemain(const RyByteArray& bytes, std::int32_t cursor, std::uint64_t count) noexcept;

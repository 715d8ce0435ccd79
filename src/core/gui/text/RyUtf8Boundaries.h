// Character boundaries in UTF-8 bytes, for callers that keep byte positions
// on whole characters (the edits over RyTextBuffer, the text measurer).
//
// A boundary is any position whose byte is not a continuation byte
// (10xxxxxx), plus the text end. Invalid sequences are not repaired here:
// a stray continuation byte simply belongs to the character before it, so
// every walk still ends and never leaves the text. Positions are clamped.
// Header only; no state; safe on any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace ry::utf8 {

inline bool isContinuationByte(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The boundary at or before `position`, read through `byteAt(i)` over a
// text of `length` bytes (so a piece table needs no copy).
template <class ByteAt>
std::size_t floorBoundary(const ByteAt& byteAt, std::size_t length, std::size_t position)
{
    if (position >= length)
        return length;
    while (position > 0 && isContinuationByte(byteAt(position)))
        --position;
    return position;
}

// The boundary after the character at `position`; `length` at the end.
template <class ByteAt>
std::size_t nextBoundary(const ByteAt& byteAt, std::size_t length, std::size_t position)
{
    if (position >= length)
        return length;
    ++position;
    while (position < length && isContinuationByte(byteAt(position)))
        ++position;
    return position;
}

// The start of the character before `position`; 0 at the start.
template <class ByteAt>
std::size_t previousBoundary(const ByteAt& byteAt, std::size_t length, std::size_t position)
{
    position = floorBoundary(byteAt, length, position);
    if (position == 0)
        return 0;
    return floorBoundary(byteAt, length, position - 1);
}

inline std::size_t floorBoundary(std::string_view text, std::size_t position)
{
    return floorBoundary([text](std::size_t i) { return text[i]; }, text.size(), position);
}

inline std::size_t nextBoundary(std::string_view text, std::size_t position)
{
    return nextBoundary([text](std::size_t i) { return text[i]; }, text.size(), position);
}

inline std::size_t previousBoundary(std::string_view text, std::size_t position)
{
    return previousBoundary([text](std::size_t i) { return text[i]; }, text.size(), position);
}

}  // namespace ry::utf8

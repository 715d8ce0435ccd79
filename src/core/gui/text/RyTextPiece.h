// RyTextPiece: one run of a RyTextBuffer's text inside one of its sources.
//
// A plain value; the buffer keeps the fields consistent with its sources.
#pragma once

#include <cstddef>
#include <cstdint>

struct RyTextPiece {
    std::int32_t source = 0;  // 0 the base source, 1 the append buffer
    std::size_t offset = 0;   // byte offset inside that source
    std::size_t length = 0;
    // Line feeds inside the piece; 64-bit so that a piece of a huge text
    // still counts exactly.
    std::int64_t newlineCount = 0;
};

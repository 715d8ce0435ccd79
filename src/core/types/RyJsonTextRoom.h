// Bytes stored straight into a std::string ahead of its size, for the JSON
// writer's output and the parser's decoded texts: the string is grown ahead
// (doubling) and only resized, never appended to, and the bytes so far are
// its first `length`; the owner cuts it to length, or reads that prefix,
// when done. Not shared between threads.
#pragma once

#include <cstddef>
#include <string>

struct RyJsonTextRoom {
    std::string& text;
    std::size_t length = 0;

    // Room for n more bytes, answered as the place to write them; the
    // caller adds what it wrote to length.
    char* room(std::size_t n)
    {
        if (text.size() - length < n) [[unlikely]]
            grow(n);
        return text.data() + length;
    }
    [[gnu::noinline]] void grow(std::size_t n)
    {
        constexpr std::size_t kFirstSize = 256;
        const std::size_t needed = length + n;
        std::size_t size = text.size() < kFirstSize ? kFirstSize : text.size() * 2;
        while (size < needed)
            size *= 2;
        text.resize(size);
    }
};

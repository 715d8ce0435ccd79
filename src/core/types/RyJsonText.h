// The text of a JSON string value or object key: immutable bytes in 16 bytes.
// Up to 15 bytes sit inline; a longer text is one shared block (count,
// length, bytes) on the heap or in a parse's arena, so copying a value
// copies no long text and a tree read from several threads at once may be
// copied from each (the count is atomic).
// Nothing changes the bytes after construction.
#pragma once

#include "core/types/RyJsonArena.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

class RyJsonText {
public:
    RyJsonText() noexcept
    {
        std::memset(bytes_, 0, sizeof bytes_);
    }
    explicit RyJsonText(std::string_view text);
    // The same, a long text's block carved from arena (RyJsonArena).
    RyJsonText(std::string_view text, RyJsonArena& arena);
    // The first `size` bytes at `bytes`, where 16 bytes may be read; for the
    // parser, which knows its input runs on: a short text is taken as two
    // words without a byte loop.
    [[gnu::always_inline]] static RyJsonText fromReadableBytes(const char* bytes, std::size_t size, RyJsonArena& arena)
    {
        if constexpr (std::endian::native == std::endian::little) {
            if (size <= kTag) {
                std::uint64_t low;
                std::uint64_t high;
                std::memcpy(&low, bytes, sizeof low);
                std::memcpy(&high, bytes + sizeof low, sizeof high);
                constexpr std::size_t kWordBytes = sizeof low;
                if (size < kWordBytes) {
                    low &= (std::uint64_t{1} << (size * 8)) - 1;
                    high = 0;
                } else {
                    high &= (std::uint64_t{1} << ((size - kWordBytes) * 8)) - 1;
                }
                high |= static_cast<std::uint64_t>(size) << ((kWordBytes - 1) * 8);
                RyJsonText text;
                std::memcpy(text.bytes_, &low, sizeof low);
                std::memcpy(text.bytes_ + sizeof low, &high, sizeof high);
                return text;
            }
        }
        return RyJsonText(std::string_view(bytes, size), arena);
    }
    RyJsonText(const RyJsonText& other) noexcept
    {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        if (isShared_())
            shared_()->count.fetch_add(1, std::memory_order_relaxed);
    }
    RyJsonText(RyJsonText&& other) noexcept
    {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        std::memset(other.bytes_, 0, sizeof other.bytes_);
    }
    RyJsonText& operator=(const RyJsonText& other) noexcept
    {
        RyJsonText copy(other);
        swap(copy);
        return *this;
    }
    RyJsonText& operator=(RyJsonText&& other) noexcept
    {
        RyJsonText taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~RyJsonText()
    {
        if (isShared_())
            release_();
    }

    std::string_view view() const noexcept
    {
        if (isShared_()) {
            const Shared* shared = shared_();
            return std::string_view(reinterpret_cast<const char*>(shared + 1), shared->size);
        }
        return std::string_view(bytes_, static_cast<unsigned char>(bytes_[kTag]));
    }
    std::size_t size() const noexcept { return view().size(); }
    // A text of up to 15 bytes is held inline: view().data() then points at
    // 16 readable bytes, the text followed by zeros.
    bool isInline() const noexcept { return !isShared_(); }

    // Byte order (unsigned bytes, a proper prefix first), as std::string_view
    // compares. Two inline texts compare as two big-endian words: the bytes
    // past the length are zero and the length sits in the last byte, so the
    // words order exactly as the texts do, without a byte loop.
    bool before(const RyJsonText& other) const noexcept
    {
        if (isShared_() || other.isShared_())
            return view() < other.view();
        const std::uint64_t high = highWord_();
        const std::uint64_t otherHigh = other.highWord_();
        if (high != otherHigh)
            return high < otherHigh;
        return lowWord_() < other.lowWord_();
    }
    bool sameAs(const RyJsonText& other) const noexcept
    {
        if (isShared_() || other.isShared_())
            return view() == other.view();
        return std::memcmp(bytes_, other.bytes_, sizeof bytes_) == 0;
    }

    void swap(RyJsonText& other) noexcept
    {
        char held[sizeof bytes_];
        std::memcpy(held, bytes_, sizeof bytes_);
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        std::memcpy(other.bytes_, held, sizeof bytes_);
    }

private:
    struct Shared {
        std::atomic<std::size_t> count;
        std::size_t size;
        // The arena chunk the block lies in, or null for a block of its own.
        RyJsonArena::Chunk* chunk;
    };
    // The last byte: the inline length, or kSharedTag when the first bytes
    // hold the pointer to the shared block.
    static constexpr std::size_t kTag = 15;
    static constexpr unsigned char kSharedTag = 0xFF;

    std::uint64_t highWord_() const noexcept
    {
        std::uint64_t word;
        std::memcpy(&word, bytes_, sizeof word);
        return bigEndian_(word);
    }
    std::uint64_t lowWord_() const noexcept
    {
        std::uint64_t word;
        std::memcpy(&word, bytes_ + sizeof word, sizeof word);
        return bigEndian_(word);
    }
    static std::uint64_t bigEndian_(std::uint64_t word) noexcept
    {
        if constexpr (std::endian::native == std::endian::little)
            return __builtin_bswap64(word);
        else
            return word;
    }

    bool isShared_() const noexcept { return static_cast<unsigned char>(bytes_[kTag]) == kSharedTag; }
    Shared* shared_() const noexcept
    {
        Shared* shared;
        std::memcpy(&shared, bytes_, sizeof shared);
        return shared;
    }
    void release_() noexcept;
    void setInline_(std::string_view text) noexcept;
    void adopt_(Shared* shared) noexcept;

    alignas(8) char bytes_[16];
};

// RySignalKey: the identity of a signal for connections made with the
// signal's member-function pointer.
//
// A key is the run-time type of the member-function pointer plus the pointer's
// raw bytes. The signal function builds the key of its own pointer and every
// connecting caller builds the key of the same pointer, so both produce the
// same bytes. This relies on signal functions being non-virtual and on every
// signal keeping its own code address (no identical-code folding at link
// time).
//
// A plain value: copies are independent; const use from several threads is
// safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

class RySignalKey {
public:
    // The key of `signal`, a pointer to a member function.
    template <typename MemberPointer>
    static RySignalKey of(MemberPointer signal) noexcept
    {
        static_assert(std::is_member_function_pointer_v<MemberPointer>,
                      "a signal key is built from a member-function pointer");
        static_assert(sizeof(signal) <= kInlineBytes, "a member-function pointer fits the key's own storage");
        return RySignalKey(typeid(MemberPointer), &signal, sizeof(signal));
    }

    RySignalKey(std::type_index type, std::string bytes);

    const std::type_index& type() const noexcept { return type_; }
    std::string_view bytes() const noexcept
    {
        return size_ <= kInlineBytes ? std::string_view(inline_, size_) : std::string_view(long_);
    }

    // Equal: same type and same bytes.
    friend bool operator==(const RySignalKey& a, const RySignalKey& b) noexcept
    {
        if (a.size_ == kInlineBytes && b.size_ == kInlineBytes) {
            return std::memcmp(a.inline_, b.inline_, kInlineBytes) == 0 && a.type_ == b.type_;
        }
        return a.type_ == b.type_ && a.bytes() == b.bytes();
    }

    // Different types order by the type information's own before relation;
    // equal types by the bytes, byte by byte as unsigned values over the
    // common length, the shorter first when that part is equal.
    friend bool operator<(const RySignalKey& a, const RySignalKey& b) noexcept
    {
        if (a.type_ != b.type_) {
            return a.type_ < b.type_;
        }
        if (a.size_ == kInlineBytes && b.size_ == kInlineBytes) {
            // A member-function pointer: the same order in two word compares
            // (each word read big-endian, so as the bytes come).
            const std::uint64_t x0 = wordAt_(a.inline_, 0), y0 = wordAt_(b.inline_, 0);
            if (x0 != y0) {
                return x0 < y0;
            }
            return wordAt_(a.inline_, 8) < wordAt_(b.inline_, 8);
        }
        const std::string_view x = a.bytes();
        const std::string_view y = b.bytes();
        const std::size_t common = x.size() < y.size() ? x.size() : y.size();
        const int order = common == 0 ? 0 : std::memcmp(x.data(), y.data(), common);
        return order != 0 ? order < 0 : x.size() < y.size();
    }

private:
    // Every emission builds its key, so a member-function pointer (two words
    // on this ABI) is kept inline rather than on the heap.
    static constexpr std::size_t kInlineBytes = 16;

    // The 8 bytes at `offset` as a number whose order is theirs.
    static std::uint64_t wordAt_(const char* bytes, std::size_t offset) noexcept
    {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + offset, sizeof word);
        if constexpr (std::endian::native == std::endian::little) {
            word = __builtin_bswap64(word);
        }
        return word;
    }

    RySignalKey(std::type_index type, const void* bytes, std::size_t size) noexcept : type_(type), size_(size)
    {
        std::memcpy(inline_, bytes, size);
    }

    std::type_index type_;
    std::size_t size_ = 0;
    char inline_[kInlineBytes] = {};
    std::string long_;  // the bytes when they do not fit inline_
};

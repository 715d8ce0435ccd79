/*
 * Converts bytes to base64 text and back. One compile-time alphabet serves both directions: the
 * encoder indexes it with 6-bit values, and the decoder uses an inverse table built from it, so
 * the two cannot drift apart. Encoding handles whole three-byte groups first and then pads a
 * remainder; decoding shifts characters through a small bit accumulator and emits a byte whenever
 * eight bits are ready.
 */
#include "core/types/RyBase64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable()
{
    std::array<std::int8_t, 256> table{};
    // Zero is the value of 'A', so characters outside the alphabet need -1 to be told apart.
    for (auto& value : table)
        value = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr std::array<std::int8_t, 256> kDecodeTable = makeDecodeTable();

}  // namespace

std::string base64EncodeBytes(const std::vector<std::uint8_t>& bytes)
{
    return base64EncodeBytes(bytes.data(), bytes.size());
}

std::string base64EncodeBytes(const void* data, std::size_t length)
{
    std::string out;
    if (length == 0)
        return out;
    const auto* in = static_cast<const std::uint8_t*>(data);
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t group = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back(kAlphabet[group & 0x3F]);
    }
    const std::size_t rest = length - i;
    if (rest > 0) {
        // The missing low bytes count as zero bits: "f" becomes "Zg==" and "fo" becomes "Zm8=".
        std::uint32_t group = std::uint32_t(in[i]) << 16;
        if (rest == 2)
            group |= std::uint32_t(in[i + 1]) << 8;
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::vector<std::uint8_t> base64DecodeBytes(std::string_view text)
{
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    // Only the low bits matter: at most 14 are live between emitted bytes,
    // so the accumulator is kept masked to avoid growing past 32 bits.
    std::uint32_t accumulator = 0;
    // Counting from -8 makes a result of 0 or more mean that a whole byte is ready. For "Zg" it
    // goes to -2, then 4, and the accumulator 1632 shifted right by 4 gives 102, 'f'.
    int bits = -8;
    for (const char c : text) {
        // A plain char may be negative, so the cast keeps the index within 0-255.
        const int value = kDecodeTable[static_cast<unsigned char>(c)];
        if (value < 0)
            break;
        accumulator = ((accumulator << 6) | static_cast<std::uint32_t>(value)) & 0xFFFFu;
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

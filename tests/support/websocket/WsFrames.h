// Frames for RyWebSocket tests, built and parsed independently of the
// product's code: any bits, key and declared length (lying lengths and cut
// frames included), and a parser that unmasks what the endpoint wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ry::test {

// The defaults give an unmasked final frame with clear reserved bits and the shortest length form.
// key is used only when masked is set, and wsFrame does not check the fields against each other,
// so a test can ask for a contradictory header.
struct FrameSpec {
    bool fin = true;
    bool rsv1 = false;
    bool rsv2 = false;
    bool rsv3 = false;
    bool masked = false;
    std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    // Declared length; the payload's size when absent.
    std::optional<std::uint64_t> declared;
    // 0 = shortest form, else 7, 16 or 64.
    int lengthForm = 0;
};

inline std::string wsFrame(int opcode, const std::string& payload, const FrameSpec& spec = FrameSpec())
{
    std::string out;
    out.push_back(static_cast<char>((spec.fin ? 0x80 : 0) | (spec.rsv1 ? 0x40 : 0) | (spec.rsv2 ? 0x20 : 0)
                                    | (spec.rsv3 ? 0x10 : 0) | (opcode & 0x0F)));
    // Only the header takes the declared length; the payload below goes out whole either way. With
    // declared 10 and a 3-byte payload, a reader is left waiting for 7 more bytes.
    const std::uint64_t n = spec.declared.value_or(payload.size());
    int form = spec.lengthForm;
    // A length of 125 still fits the 7-bit form, 126 to 65535 take 16 bits and 65536 takes 64,
    // since 126 and 127 in the short field mark the longer forms.
    if (form == 0)
        form = n <= 125 ? 7 : n <= 0xFFFF ? 16 : 64;
    const char maskBit = spec.masked ? static_cast<char>(0x80) : 0;
    if (form == 7) {
        out.push_back(static_cast<char>(maskBit | static_cast<char>(n)));
    } else if (form == 16) {
        out.push_back(static_cast<char>(maskBit | 126));
        // High byte first: 300 goes out as 0x01 0x2C. When this form is forced, only the low 16
        // bits of a larger length are kept.
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<char>(n >> (8 * i)));
    }
    if (spec.masked)
        out.append(reinterpret_cast<const char*>(spec.key), 4);
    // The key index counts from the first payload byte: with the default key, a leading 'H' (0x48)
    // becomes 0x48 ^ 0x11 = 0x59.
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(spec.masked ? static_cast<char>(payload[i] ^ spec.key[i % 4]) : payload[i]);
    return out;
}

inline std::string closePayload(int code, const std::string& reason = std::string())
{
    std::string p;
    // High byte first: 1000 is 0x03E8, so the payload starts with 0x03 0xE8.
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code));
    return p + reason;
}

struct ParsedFrame {
    bool fin = false;
    bool rsv1 = false;
    int opcode = -1;
    bool masked = false;
    std::uint8_t key[4] = {0, 0, 0, 0};
    int lengthForm = 7;
    std::string payload;  // unmasked
};

// Whole frames from the front of `bytes`; `*rest` (when given) gets what
// is left over.
inline std::vector<ParsedFrame> parseWsFrames(const std::string& bytes, std::string* rest = nullptr)
{
    std::vector<ParsedFrame> frames;
    std::size_t at = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // A break below leaves the offset on the start of the cut frame, so its header goes to the
    // rest too.
    while (bytes.size() - at >= 2) {
        ParsedFrame f;
        f.fin = (p[at] & 0x80) != 0;
        f.rsv1 = (p[at] & 0x40) != 0;
        f.opcode = p[at] & 0x0F;
        f.masked = (p[at + 1] & 0x80) != 0;
        std::uint64_t n = p[at + 1] & 0x7F;
        std::size_t h = 2;
        if (n == 126) {
            if (bytes.size() - at < 4)
                break;
            n = (std::uint64_t(p[at + 2]) << 8) | p[at + 3];
            h = 4;
            f.lengthForm = 16;
        } else if (n == 127) {
            if (bytes.size() - at < 10)
                break;
            n = 0;
            for (int i = 0; i < 8; ++i)
                n = (n << 8) | p[at + 2 + i];
            h = 10;
            f.lengthForm = 64;
        }
        if (f.masked) {
            if (bytes.size() - at < h + 4)
                break;
            for (int i = 0; i < 4; ++i)
                f.key[i] = p[at + h + i];
            h += 4;
        }
        // Compares with what is left instead of adding n to the offset, so a declared length near
        // 2^64 cannot wrap; h is already known to fit.
        if (bytes.size() - at - h < n)
            break;
        f.payload = bytes.substr(at + h, n);
        if (f.masked)
            for (std::size_t i = 0; i < f.payload.size(); ++i)
                f.payload[i] = static_cast<char>(f.payload[i] ^ f.key[i % 4]);
        frames.push_back(std::move(f));
        at += h + n;
    }
    if (rest)
        *rest = bytes.substr(at);
    return frames;
}

}  // namespace ry::test

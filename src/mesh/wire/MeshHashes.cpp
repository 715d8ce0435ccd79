/*
 * Hashes a text through RyCrypto and spells the digest in hexadecimal, turning a thrown standard
 * exception into the empty text so that callers check the result instead of catching.
 */
#include "mesh/wire/MeshHashes.h"

#include "core/types/RyCrypto.h"

#include <exception>
#include <string>
#include <vector>

RyString sha256Hex(const RyString& text)
{
    static const char kDigits[] = "0123456789abcdef";
    std::vector<std::uint8_t> digest;
    try {
        digest = RyCrypto::hash(std::vector<std::uint8_t>(text.begin(), text.end()), RyCrypto::Sha256);
    } catch (const std::exception&) {
        return RyString();
    }
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        // Byte 0x3F gives '3', then 'f'.
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return RyString(std::move(hex));
}

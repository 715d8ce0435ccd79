// Message digests (MD5, SHA-1, SHA-256, SHA-512) and AES encryption of bytes
// and of text, over the system's cryptography.
//
// The AES operations use ECB mode with PKCS#7 padding: deterministic (the
// same text and key always give the same cipher text), unauthenticated, and a
// wrong key "succeeds" with garbage. They exist for the keyed JSON format,
// whose files must stay readable; nothing new should rely on them.
//
// Every function may run on any thread at once; algorithms are looked up once
// per process and shared, each call uses its own context. Results are new
// values owned by the caller.
//
// Failure: hash, aes, encryptToBase64 and decryptFromBase64 throw
// std::runtime_error carrying the failed step's text (below) or
// std::invalid_argument; encryptAES and decryptAES never throw, they log and
// answer the empty text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ry::plat {
class CryptoProvider;
}

class RyCrypto {
public:
    // True when both hold the same bytes. The time taken depends on the
    // longer length only, never on where the texts first differ, so a
    // compared secret cannot be guessed byte by byte from answer times.
    static bool constantTimeEquals(std::string_view a, std::string_view b) noexcept;

    // Values 0-3; every other value selects SHA-256.
    enum HashType : int { Md5 = 0, Sha1 = 1, Sha256 = 2, Sha512 = 3 };

    // The digest of the bytes (16, 20, 32 or 64 bytes long). Throws
    // std::runtime_error with the failed step: "Failed to open algorithm
    // provider.", "Failed to get hash size.", "Failed to create hash.",
    // "Failed to hash data.", "Failed to finish hash.".
    static std::vector<std::uint8_t> hash(const std::vector<std::uint8_t>& bytes, HashType type);
    static std::vector<std::uint8_t> hash(const std::vector<std::uint8_t>& bytes, HashType type,
                                          ry::plat::CryptoProvider& provider);

    // AES-ECB with a 16-, 24- or 32-byte key. Encrypting appends PKCS#7
    // padding (a whole block when the length is already a multiple of 16, so
    // 0 bytes give 16 and 16 give 32); decrypting returns the padded plain
    // bytes, padding kept. Throws std::runtime_error with the failed step:
    // "Failed to open AES algorithm provider.", "Failed to set AES chaining
    // mode to ECB.", "Failed to get AES block size.", "Failed to generate AES
    // key.", "Failed to encrypt data.", "Failed to decrypt data." (also for
    // input that is not whole blocks); after the provider steps, any other key
    // length throws std::invalid_argument "Invalid AES key size. Key must be
    // 16, 24, or 32 bytes.".
    static std::vector<std::uint8_t> aes(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& key,
                                         bool encrypt);
    static std::vector<std::uint8_t> aes(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& key,
                                         bool encrypt, ry::plat::CryptoProvider& provider);

    // Base64 of aes(text, deriveAesKey(keyText), encrypt). Throws as aes.
    static std::string encryptToBase64(std::string_view text, std::string_view keyText);

    // Decodes the base64 leniently (up to the first character outside the
    // alphabet), decrypts with deriveAesKey(keyText) and drops a valid PKCS#7
    // padding; an invalid padding is kept, not an error. Throws as aes, and
    // std::invalid_argument "Invalid data: empty." when nothing was decrypted
    // (empty or undecodable cipher text).
    static std::string decryptFromBase64(std::string_view base64, std::string_view keyText);

    // encryptToBase64 / decryptFromBase64 that never throw: on any standard
    // exception they log "Encryption error: " or "Decryption error: " followed
    // by its message at Error in category "ry.core.types.rystring" and answer
    // the empty text. An empty answer therefore means a failure or an empty
    // plain text (whose cipher text is one padding block). These back
    // RyString::encryptAES and RyString::decryptAES.
    static std::string encryptAES(std::string_view text, std::string_view keyText) noexcept;
    static std::string decryptAES(std::string_view base64, std::string_view keyText) noexcept;
};

// The 32-byte AES key for a key text: exactly 32 bytes are used as they are,
// any other length (empty included) gives their SHA-256 digest. Throws as
// RyCrypto::hash.
std::vector<std::uint8_t> deriveAesKey(const std::vector<std::uint8_t>& keyBytes);

/*
 * Hashes byte vectors, runs them through AES in ECB mode, and wraps that as text-to-base64
 * encryption and back. The shorter hash and aes overloads pass the system provider to the full
 * ones. The text functions stack on these: deriveAesKey turns the key text into 32 bytes, aes adds
 * the padding when encrypting, and decryptFromBase64 strips it again after decrypting. The
 * noexcept pair on top turns standard exceptions into a log entry and an empty string. Nothing is
 * kept between calls.
 */
#include "core/types/RyCrypto.h"

#include "core/platform/crypto/CryptoProvider.h"
#include "core/base/RyLogStream.h"
#include "core/types/RyBase64.h"
#include "core/types/RyHasher.h"
#include "core/types/RyString.h"

#include <exception>
#include <stdexcept>

namespace {

// Finish and None share the text after the switch, so every value yields a message.
const char* hashStepText(RyHasher::Step step)
{
    switch (step) {
    case RyHasher::Step::Open:
        return "Failed to open algorithm provider.";
    case RyHasher::Step::Size:
        return "Failed to get hash size.";
    case RyHasher::Step::Create:
        return "Failed to create hash.";
    case RyHasher::Step::Update:
        return "Failed to hash data.";
    case RyHasher::Step::Finish:
    case RyHasher::Step::None:
        break;
    }
    return "Failed to finish hash.";
}

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

std::vector<std::uint8_t> RyCrypto::hash(const std::vector<std::uint8_t>& bytes, HashType type)
{
    return hash(bytes, type, ry::plat::CryptoProvider::system());
}

std::vector<std::uint8_t> RyCrypto::hash(const std::vector<std::uint8_t>& bytes, HashType type,
                                         ry::plat::CryptoProvider& provider)
{
    RyHasher hasher(type, provider);
    // The answers of update and finish need no check of their own: once a step fails, the hasher
    // refuses later calls and keeps the first failed step, so the one ok() test below names the
    // step that broke.
    hasher.update(bytes);
    std::vector<std::uint8_t> digest = hasher.finish();
    if (!hasher.ok())
        throw std::runtime_error(hashStepText(hasher.failedStep()));
    return digest;
}

std::vector<std::uint8_t> RyCrypto::aes(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& key,
                                        bool encrypt)
{
    return aes(data, key, encrypt, ry::plat::CryptoProvider::system());
}

std::vector<std::uint8_t> RyCrypto::aes(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& key,
                                        bool encrypt, ry::plat::CryptoProvider& provider)
{
    const std::unique_ptr<ry::plat::CipherContext> cipher = provider.openAesEcb();
    if (!cipher)
        throw std::runtime_error("Failed to open AES algorithm provider.");
    if (!provider.hasAesEcb())
        throw std::runtime_error("Failed to set AES chaining mode to ECB.");
    const std::size_t block = provider.aesBlockSize();
    // The pad length is one byte, so a block past 255 bytes could not be padded.
    if (block == 0 || block > 255)
        throw std::runtime_error("Failed to get AES block size.");
    // Checked after the provider steps so a caller sees the same failure
    // order whatever the system library.
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        throw std::invalid_argument("Invalid AES key size. Key must be 16, 24, or 32 bytes.");

    // One buffer, padded and then run through the cipher in place: large
    // inputs pay for a single allocation and copy.
    const std::size_t pad = encrypt ? block - data.size() % block : 0;
    // With 16-byte blocks, 20 bytes of data give a pad of 16 - 4 = 12 and a 32-byte buffer, while
    // 16 bytes give a full pad of 16. Decrypting uses a pad of 0, so the insert below adds
    // nothing.
    std::vector<std::uint8_t> buffer;
    // Reserving the padded size first keeps the insert of the padding from reallocating.
    buffer.reserve(data.size() + pad);
    buffer.assign(data.begin(), data.end());
    buffer.insert(buffer.end(), pad, static_cast<std::uint8_t>(pad));

    // The direction is fixed here together with the key; run takes no direction of its own.
    if (!cipher->setKey(key.data(), key.size(), encrypt))
        throw std::runtime_error("Failed to generate AES key.");
    std::size_t written = 0;
    // Source and destination are the same buffer, so a count above its size cannot be a valid
    // result. Without that test the resize below would grow the buffer with zero bytes.
    if (!cipher->run(buffer.data(), buffer.size(), buffer.data(), written) || written > buffer.size())
        throw std::runtime_error(encrypt ? "Failed to encrypt data." : "Failed to decrypt data.");
    buffer.resize(written);
    return buffer;
}

std::string RyCrypto::encryptToBase64(std::string_view text, std::string_view keyText)
{
    const std::vector<std::uint8_t> key = deriveAesKey(bytesOf(keyText));
    return base64EncodeBytes(aes(bytesOf(text), key, true));
}

std::string RyCrypto::decryptFromBase64(std::string_view base64, std::string_view keyText)
{
    const std::vector<std::uint8_t> key = deriveAesKey(bytesOf(keyText));
    const std::vector<std::uint8_t> plain = aes(base64DecodeBytes(base64), key, false);
    // Must come before plain.back(), which is undefined on an empty vector.
    if (plain.empty())
        throw std::invalid_argument("Invalid data: empty.");
    std::size_t length = plain.size();
    // Lenient: a padding that does not check out is kept as data, so a
    // wrong key yields bytes rather than an error.
    const std::uint8_t pad = plain.back();
    // The last byte is the candidate pad length. Requiring pad <= length keeps length - pad from
    // wrapping below zero.
    if (pad >= 1 && pad <= 16 && pad <= length) {
        // All pad bytes must agree, not just the last. 32 bytes ending in twelve bytes of value 12
        // shrink to 20; an ending of 5, 3, 3 has a last byte of 3 but a 5 among its last three, so
        // all 32 stay.
        bool valid = true;
        for (std::size_t i = length - pad; i < length; ++i)
            valid = valid && plain[i] == pad;
        if (valid)
            length -= pad;
    }
    return std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(length));
}

std::string RyCrypto::encryptAES(std::string_view text, std::string_view keyText) noexcept
{
    try {
        return encryptToBase64(text, keyText);
    } catch (const std::exception& e) {
        // Logging may throw as well, and an exception leaving a noexcept function would end the
        // process, so the log call has its own try.
        try {
            RY_LOG_ERROR("ry.core.types.rystring") << "Encryption error: " << e.what();
        } catch (...) {
        }
    }
    return std::string();
}

std::string RyCrypto::decryptAES(std::string_view base64, std::string_view keyText) noexcept
{
    try {
        return decryptFromBase64(base64, keyText);
    } catch (const std::exception& e) {
        try {
            RY_LOG_ERROR("ry.core.types.rystring") << "Decryption error: " << e.what();
        } catch (...) {
        }
    }
    return std::string();
}

// Both paths yield 32 bytes, so the text functions run AES with a 256-bit key; a 16-byte key text
// is hashed too and does not select a shorter key.
std::vector<std::uint8_t> deriveAesKey(const std::vector<std::uint8_t>& keyBytes)
{
    if (keyBytes.size() == 32)
        return keyBytes;
    return RyCrypto::hash(keyBytes, RyCrypto::Sha256);
}

RyString RyString::encryptAES(const RyString& key) const
{
    return RyString(RyCrypto::encryptAES(view(), key.view()));
}

RyString RyString::decryptAES(const RyString& key) const
{
    return RyString(RyCrypto::decryptAES(view(), key.view()));
}

// Walks the longer length and reads the shorter text as zeros past its end. The size term is what
// separates "a" from "a" plus a zero byte: the bytes all match, but 1 ^ 2 = 3 remains.
bool RyCrypto::constantTimeEquals(std::string_view a, std::string_view b) noexcept
{
    const std::size_t longer = a.size() > b.size() ? a.size() : b.size();
    // The length difference is folded in rather than returned early.
    std::size_t difference = a.size() ^ b.size();
    for (std::size_t i = 0; i < longer; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences are gathered with OR, so a later matching byte cannot cancel an earlier
        // mismatch.
        difference |= static_cast<std::size_t>(x ^ y);
    }
    // Keeps the compiler from turning the loop into an early-exit compare.
    volatile std::size_t result = difference;
    return result == 0;
}

/*
 * Keeps the running secrets of a Noise handshake: a chaining key, a transcript hash, and a cipher
 * key with its nonce. initialize() seeds the first two from the protocol name and prologue,
 * mixHash() binds each message into the transcript, and mixKey() folds in key material and starts
 * a new cipher key. encryptAndHash() and decryptAndHash() process payloads under that state, and
 * split() derives the two final keys. Both peers must make the same calls in the same order, or
 * their hashes part and decryption fails.
 */
#include "client/agent/mesh/NoiseHandshakeState.h"

#include "client/agent/mesh/MeshWipe.h"
#include "mesh/wire/MeshV2Crypto.h"

namespace {

constexpr std::uint64_t kHashLength = 32;
constexpr std::uint64_t kKeyLength = 32;
const char kInvalidState[] = "Invalid Noise handshake state";
const char kInvalidMixKey[] = "Invalid Noise mix key input";

void setError(RyString* error, const RyString& text)
{
    if (error != nullptr)
        *error = text;
}

void clearError(RyString* error)
{
    if (error != nullptr)
        error->clear();
}

// HKDF over the chaining key into two 32-byte outputs, the one derivation
// behind both mixKey and split.
bool hkdfPair(const RyByteArray& chainingKey, const RyByteArray& inputKeyMaterial, RyByteArray& okm,
              RyString* error)
{
    RyString failure;
    RyByteArray prk = MeshV2Crypto::hkdfExtract(chainingKey, inputKeyMaterial, &failure);
    // The 64 bytes are two keys end to end: callers take bytes 0 to 31 as the first and 32 to 63
    // as the second. A short prk stops the chain before the expansion.
    bool ok = prk.size() == kHashLength && MeshV2Crypto::hkdfExpand(prk, RyByteArray(), 64, okm, &failure)
              && okm.size() == 2 * kKeyLength;
    meshWipe(prk);
    if (!ok) {
        meshWipe(okm);
        setError(error, failure.isEmpty() ? RyString("Invalid HKDF output length") : failure);
    }
    return ok;
}

}  // namespace

NoiseHandshakeState& NoiseHandshakeState::operator=(const NoiseHandshakeState& other)
{
    // Without this test, self-assignment would wipe the very values it is about to copy.
    if (this != &other) {
        reset();
        chainingKey = other.chainingKey;
        handshakeHash = other.handshakeHash;
        cipherKey = other.cipherKey;
        nonce = other.nonce;
    }
    return *this;
}

NoiseHandshakeState::NoiseHandshakeState(NoiseHandshakeState&& other) noexcept
    : chainingKey(std::move(other.chainingKey)), handshakeHash(std::move(other.handshakeHash)),
      cipherKey(std::move(other.cipherKey)), nonce(other.nonce)
{
    // Leaves the source empty with nonce 0, so isInitialized() answers false for it and no key
    // stays behind in two places.
    other.reset();
}

NoiseHandshakeState& NoiseHandshakeState::operator=(NoiseHandshakeState&& other) noexcept
{
    if (this != &other) {
        reset();
        chainingKey = std::move(other.chainingKey);
        handshakeHash = std::move(other.handshakeHash);
        cipherKey = std::move(other.cipherKey);
        nonce = other.nonce;
        other.reset();
    }
    return *this;
}

void NoiseHandshakeState::reset() noexcept
{
    meshWipe(chainingKey);
    meshWipe(handshakeHash);
    meshWipe(cipherKey);
    nonce = 0;
}

bool NoiseHandshakeState::isInitialized() const noexcept
{
    // The cipher key is left out on purpose of the rule: a state before its first mixKey() has
    // none and is still valid.
    return chainingKey.size() == kHashLength && handshakeHash.size() == kHashLength;
}

bool NoiseHandshakeState::initialize(const RyByteArray& prologue, RyString* error)
{
    reset();
    const RyByteArray name(kNoiseProtocolName, sizeof(kNoiseProtocolName) - 1);
    // Noise's rule for the first hash: a name of up to 32 bytes is padded with zeros, a longer one
    // is hashed. A 20-byte name would get 12 zero bytes.
    if (name.size() > kHashLength) {
        RyString failure;
        handshakeHash = MeshV2Crypto::sha256(name, &failure);
        if (handshakeHash.size() != kHashLength) {
            reset();
            setError(error, failure.isEmpty() ? RyString(kInvalidState) : failure);
            return false;
        }
    } else {
        handshakeHash = name;
        handshakeHash.resize(kHashLength, '\0');
    }
    chainingKey = handshakeHash;
    cipherKey = RyByteArray();
    if (!mixHash(prologue, error)) {
        reset();
        return false;
    }
    return isInitialized();
}

bool NoiseHandshakeState::mixHash(const RyByteArray& data, RyString* error)
{
    if (!isInitialized()) {
        setError(error, kInvalidState);
        return false;
    }
    // The new hash is SHA-256 of the old hash followed by the data, so it depends on everything
    // mixed so far and on the order. On failure the old hash stays.
    RyByteArray input = handshakeHash;
    input.append(data.data(), data.size());
    RyString failure;
    RyByteArray next = MeshV2Crypto::sha256(input, &failure);
    if (next.size() != kHashLength) {
        setError(error, failure.isEmpty() ? RyString(kInvalidState) : failure);
        return false;
    }
    handshakeHash = std::move(next);
    clearError(error);
    return true;
}

bool NoiseHandshakeState::mixKey(const RyByteArray& inputKeyMaterial, RyString* error)
{
    if (!isInitialized() || inputKeyMaterial.isEmpty()) {
        setError(error, kInvalidMixKey);
        return false;
    }
    RyByteArray okm;
    if (!hkdfPair(chainingKey, inputKeyMaterial, okm, error))
        return false;
    // The old keys are wiped only once the derivation has succeeded, so a failed mixKey() leaves
    // the state as it was.
    meshWipe(chainingKey);
    meshWipe(cipherKey);
    chainingKey = okm.left(kKeyLength);
    cipherKey = okm.mid(kKeyLength, kKeyLength);
    meshWipe(okm);
    // Counting can restart because the cipher key is new; no key and nonce pair is repeated.
    nonce = 0;
    clearError(error);
    return true;
}

bool NoiseHandshakeState::encryptAndHash(const RyByteArray& plaintext, RyByteArray& ciphertext, RyString* error)
{
    ciphertext = RyByteArray();
    if (!isInitialized()) {
        setError(error, kInvalidState);
        return false;
    }
    RyByteArray out;
    const bool keyed = cipherKey.size() == kKeyLength;
    if (keyed) {
        RyString failure;
        // The transcript hash is the associated data, as it stood before this message. Sealing
        // must therefore come before mixHash(), as opening does on the other side.
        if (!MeshV2Crypto::seal(cipherKey, noiseNonce(nonce), handshakeHash, plaintext, out, &failure)) {
            setError(error, failure);
            return false;
        }
    } else {
        out = plaintext;
        out.ensureNotNull_();
    }
    if (!mixHash(out, error))
        return false;
    // Advanced only after both steps succeeded, and only with a key, so the two peers' counters
    // stay equal.
    if (keyed)
        ++nonce;
    ciphertext = std::move(out);
    return true;
}

bool NoiseHandshakeState::decryptAndHash(const RyByteArray& ciphertext, RyByteArray& plaintext, RyString* error)
{
    plaintext = RyByteArray();
    if (!isInitialized()) {
        setError(error, kInvalidState);
        return false;
    }
    RyByteArray out;
    const bool keyed = cipherKey.size() == kKeyLength;
    if (keyed) {
        RyString failure;
        if (!MeshV2Crypto::open(cipherKey, noiseNonce(nonce), handshakeHash, ciphertext, out, &failure)) {
            setError(error, failure);
            return false;
        }
    } else {
        out = ciphertext;
    }
    // The ciphertext is mixed, not the plaintext, because that is what the sender hashed. If it
    // fails, the opened text is wiped and the caller's output stays empty.
    if (!mixHash(ciphertext, error)) {
        meshWipe(out);
        return false;
    }
    if (keyed)
        ++nonce;
    plaintext = std::move(out);
    return true;
}

bool NoiseHandshakeState::split(bool initiator, RyByteArray& firstKey, RyByteArray& secondKey, RyString* error) const
{
    meshWipe(firstKey);
    meshWipe(secondKey);
    if (!isInitialized()) {
        setError(error, kInvalidState);
        return false;
    }
    RyByteArray okm;
    if (!hkdfPair(chainingKey, RyByteArray(), okm, error))
        return false;
    RyByteArray k1 = okm.left(kKeyLength);
    RyByteArray k2 = okm.mid(kKeyLength, kKeyLength);
    meshWipe(okm);
    // The initiator receives k1 then k2 and the responder k2 then k1, so one side's first key is
    // the other's second. The two outputs must be different objects.
    firstKey = std::move(initiator ? k1 : k2);
    secondKey = std::move(initiator ? k2 : k1);
    meshWipe(k1);
    meshWipe(k2);
    clearError(error);
    return true;
}

RyByteArray noiseNonce(std::uint64_t nonce)
{
    RyByteArray out;
    out.resize(12, '\0');
    // Four zero bytes, then the counter in little-endian order: nonce 258 puts 2 in byte 4 and 1
    // in byte 5.
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::uint64_t>(4 + i)] = static_cast<char>((nonce >> (8 * i)) & 0xFF);
    return out;
}

RyByteArray meshV2NoisePrologue(const RyString& sessionId, const RyString& initiatorClientId,
                                const RyString& responderClientId, int initiatorKeyVersion,
                                int responderKeyVersion)
{
    // Initiator fields come before responder fields whichever side builds the text. Both peers
    // need identical bytes, since a differing id or key version changes the transcript hash from
    // the start.
    const RyString text = RyString("mesh-v2|noise-xx|") + "2" + "|" + sessionId.trimmed() + "|"
                          + initiatorClientId.trimmed() + "|" + responderClientId.trimmed() + "|"
                          + RyString::number(initiatorKeyVersion) + "|" + RyString::number(responderKeyVersion);
    return RyByteArray(text);
}

RyByteArray trimmedTextBytes(const RyString& text)
{
    return RyByteArray(text.trimmed());
}

bool decodeHandshakeCiphertext(const RyString& text, RyByteArray& out, RyString* error)
{
    return MeshV2Crypto::decodeBase64(text.trimmed(), out, error);
}

RyString handshakeCiphertextText(const RyByteArray& bytes)
{
    return RyString(bytes.toBase64());
}

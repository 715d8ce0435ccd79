// The system's message digests and AES block cipher, reached step by step so
// the framework can name the step that failed.
//
// CryptoProvider::system() answers the process-wide provider backed by the
// system cryptography library; it is created on first use (thread-safe) and
// never destroyed. Algorithms are looked
// up once per process and shared; every context is owned by its caller and
// used by one thread at a time, while any number of contexts may run at once
// on different threads.
//
// No call throws: each step answers false, 0 or null on failure, and a context
// that failed once is of no further use. Tests substitute failures through
// ForwardingCryptoProvider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ry::plat {

enum class DigestKind { Md5, Sha1, Sha256, Sha512 };

// One running digest.
class DigestContext {
public:
    virtual ~DigestContext() = default;
    // Adds bytes; `size` 0 is allowed (and `data` may then be null).
    virtual bool update(const void* data, std::size_t size) noexcept = 0;
    // Writes exactly the digest size of the context's kind to `out`; the
    // context is finished afterwards, whatever the answer.
    virtual bool finish(std::uint8_t* out) noexcept = 0;
};

// AES in ECB mode without padding: input and output are whole blocks.
class CipherContext {
public:
    virtual ~CipherContext() = default;
    // Sets a 16-, 24- or 32-byte key (AES-128/192/256) and the direction;
    // false for any other key size or when the library refuses.
    virtual bool setKey(const std::uint8_t* key, std::size_t keySize, bool encrypt) noexcept = 0;
    // Runs `size` bytes (a multiple of the block size, else false) through the
    // cipher into `out`, which holds at least `size` bytes and may be `in`
    // itself (in place), and stores the count written in `written`. Call once
    // per key.
    virtual bool run(const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t& written) noexcept = 0;
};

class CryptoProvider {
public:
    virtual ~CryptoProvider() = default;

    static CryptoProvider& system() noexcept;

    // The algorithm is available (looked up once, then shared).
    virtual bool openDigest(DigestKind kind) noexcept = 0;
    // The digest length in bytes (16, 20, 32, 64), or 0 on failure.
    virtual std::size_t digestSize(DigestKind kind) noexcept = 0;
    // A fresh running digest, or null on failure (allocation included).
    virtual std::unique_ptr<DigestContext> createDigest(DigestKind kind) noexcept = 0;

    // A fresh cipher context, or null on failure.
    virtual std::unique_ptr<CipherContext> openAesEcb() noexcept = 0;
    // The ECB algorithms of all three key sizes are available.
    virtual bool hasAesEcb() noexcept = 0;
    // The AES block size (16), or 0 on failure.
    virtual std::size_t aesBlockSize() noexcept = 0;
};

// Forwards every call to another provider; a test overrides the one step it
// wants to fail and keeps the rest real.
class ForwardingCryptoProvider : public CryptoProvider {
public:
    explicit ForwardingCryptoProvider(CryptoProvider& target = CryptoProvider::system()) noexcept : target_(target) {}

    bool openDigest(DigestKind kind) noexcept override { return target_.openDigest(kind); }
    std::size_t digestSize(DigestKind kind) noexcept override { return target_.digestSize(kind); }
    std::unique_ptr<DigestContext> createDigest(DigestKind kind) noexcept override { return target_.createDigest(kind); }
    std::unique_ptr<CipherContext> openAesEcb() noexcept override { return target_.openAesEcb(); }
    bool hasAesEcb() noexcept override { return target_.hasAesEcb(); }
    std::size_t aesBlockSize() noexcept override { return target_.aesBlockSize(); }

protected:
    CryptoProvider& target_;
};

}  // namespace ry::plat

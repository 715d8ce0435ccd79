// Per-user protection of small secrets, bound to an entropy text.
//
// A secret is sealed with AES-256-GCM under the user's master key, with the
// entropy text as associated data, so a blob opens only under the same key
// and the same entropy. The master key is 32 random bytes in
// "<dataFolder>/RyVolt/master.key" (folder 0700, file 0600), made once by the
// first protect and published with link(2), so processes racing to make it
// all end up using one key. Each use re-reads and re-checks it (a regular
// file, not a link, owned by the effective user, no group or other permission
// bits, exactly 32 bytes); a key failing the checks is refused, never repaired.
// No key bytes are cached in the process and every copy is wiped after use.
//
// The protection is exactly that of the key file's permissions: root, or
// whoever copies both the key and a blob, can open it. There is no clear-text
// fallback: without a usable key nothing is sealed.
//
// Blob layout: "RYV1" | 12-byte random nonce | ciphertext (as long as the
// secret) | 16-byte GCM tag; an empty secret gives a 32-byte blob.
//
// Safe on any thread; no state besides the key file. Error outcomes carry no
// secret or key bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ry::plat {

enum class SecretOutcome {
    Ok,
    // No usable master key: the data folder is empty, the key is missing and
    // cannot be made (protect), or the key file fails the checks or cannot be
    // read.
    Unavailable,
    // The sealing step failed (protect), or the blob does not open: no key at
    // all, short, wrong magic, other entropy, other key, damaged (unprotect).
    Failed,
};

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void secureWipe(void* data, std::size_t size) noexcept;

// Wipes the whole capacity of `text`, then empties it (the buffer is kept).
void secureWipe(std::string& text) noexcept;

class SecretProtector {
public:
    virtual ~SecretProtector() = default;

    // The process-wide protector over the system's libcrypto; never fails.
    static SecretProtector& system() noexcept;

    // Seals `plain` into `blob` (replaced; its earlier content is wiped
    // first). On anything but Ok, `blob` is empty. Makes the master key when
    // none exists yet.
    virtual SecretOutcome protect(std::string_view dataFolder, std::string_view plain, std::string_view entropy,
                                  std::string& blob) noexcept = 0;

    // Opens `blob` into `plain` (replaced; its earlier content is wiped
    // first). On anything but Ok, `plain` is empty and nothing of the secret
    // is left in its buffer. Never makes a key.
    virtual SecretOutcome unprotect(std::string_view dataFolder, std::string_view blob, std::string_view entropy,
                                    std::string& plain) noexcept = 0;
};

// Forwards every call to another protector; a test overrides the step it
// wants to fail and keeps the rest real.
class ForwardingSecretProtector : public SecretProtector {
public:
    explicit ForwardingSecretProtector(SecretProtector& target = SecretProtector::system()) noexcept : target_(target) {}

    SecretOutcome protect(std::string_view dataFolder, std::string_view plain, std::string_view entropy,
                          std::string& blob) noexcept override
    {
        return target_.protect(dataFolder, plain, entropy, blob);
    }
    SecretOutcome unprotect(std::string_view dataFolder, std::string_view blob, std::string_view entropy,
                            std::string& plain) noexcept override
    {
        return target_.unprotect(dataFolder, blob, entropy, plain);
    }

protected:
    SecretProtector& target_;
};

}  // namespace ry::plat

// Test provider: the system's peer cryptography with one chosen step
// failing, so tests can check how each failure is reported and that the
// outputs stay empty. The step passes `passes` times first (an HMAC in the
// middle of a key derivation, say), then fails every time. A failing step
// queues no library error, like a failure the library does not explain.
// Header-only; test code only.
#pragma once

#include "core/platform/crypto/PeerCryptoProvider.h"

#include <memory>

namespace ry::plat::fake {

// Each overridden operation asks fails_ before it touches the real provider, so a failing step
// does none of the real work. Sealing and opening happen on a context, so for those two faults
// createAead wraps the real context in one that asks the same fails_ through a reference to this
// provider. The countdown and the call count are thus shared by all contexts wrapped here, and the
// provider must outlive them. Both are plain integers, so requests for the chosen step must not
// overlap across threads.
class FaultyPeerCryptoProvider : public ForwardingPeerCryptoProvider {
public:
    enum class Fault { None, Generate, LoadPrivate, LoadPublic, PublicOf, Derive, Sign, Verify, Hmac, CreateAead, Seal, Open };

    // With `passes` 2, the first two requests for the step are forwarded and the third and later
    // ones fail; 0 fails from the first request.
    explicit FaultyPeerCryptoProvider(Fault fault, int passes = 0) noexcept : fault_(fault), passes_(passes) {}

    // How often the chosen step was asked for.
    int calls() const noexcept { return calls_; }

    bool generate(CurveKind kind, SecretBytes& privateRaw, std::vector<std::uint8_t>& publicRaw) noexcept override
    {
        // The caller may hand in buffers with earlier content, so both are emptied to keep the
        // rule that a failure leaves no output; clearing privateRaw also wipes its storage.
        if (fails_(Fault::Generate)) {
            privateRaw.clear();
            publicRaw.clear();
            return false;
        }
        return target_.generate(kind, privateRaw, publicRaw);
    }
    CurveKey loadPrivate(CurveKind kind, const std::uint8_t* raw, std::size_t size) noexcept override
    {
        return fails_(Fault::LoadPrivate) ? CurveKey() : target_.loadPrivate(kind, raw, size);
    }
    CurveKey loadPublic(CurveKind kind, const std::uint8_t* raw, std::size_t size) noexcept override
    {
        return fails_(Fault::LoadPublic) ? CurveKey() : target_.loadPublic(kind, raw, size);
    }
    bool publicOf(const CurveKey& key, std::vector<std::uint8_t>& publicRaw) noexcept override
    {
        if (fails_(Fault::PublicOf)) {
            publicRaw.clear();
            return false;
        }
        return target_.publicOf(key, publicRaw);
    }
    bool derive(const CurveKey& ownPrivate, const CurveKey& peerPublic, SecretBytes& shared) noexcept override
    {
        if (fails_(Fault::Derive)) {
            shared.clear();
            return false;
        }
        return target_.derive(ownPrivate, peerPublic, shared);
    }
    bool sign(const CurveKey& ownPrivate, const std::uint8_t* message, std::size_t size,
              std::vector<std::uint8_t>& signature) noexcept override
    {
        if (fails_(Fault::Sign)) {
            signature.clear();
            return false;
        }
        return target_.sign(ownPrivate, message, size, signature);
    }
    VerifyResult verify(const CurveKey& publicKey, const std::uint8_t* message, std::size_t size,
                        const std::uint8_t* signature, std::size_t signatureSize) noexcept override
    {
        // Error, not Mismatch: the check could not be made, which says nothing about whether the
        // signature is right.
        if (fails_(Fault::Verify))
            return VerifyResult::Error;
        return target_.verify(publicKey, message, size, signature, signatureSize);
    }
    bool hmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data, std::size_t dataSize,
                    std::uint8_t* out) noexcept override
    {
        // `out` is not written on this path, so it keeps the bytes the caller had there.
        if (fails_(Fault::Hmac))
            return false;
        return target_.hmacSha256(key, keySize, data, dataSize, out);
    }
    std::unique_ptr<AeadContext> createAead() noexcept override
    {
        if (fails_(Fault::CreateAead))
            return nullptr;
        std::unique_ptr<AeadContext> real = target_.createAead();
        if (!real)
            return nullptr;
        // The other faults have no step on a context, so the real one is handed out directly and
        // does not depend on the lifetime of this provider.
        if (fault_ != Fault::Seal && fault_ != Fault::Open)
            return real;
        return std::make_unique<Aead>(std::move(real), *this);
    }

private:
    class Aead : public AeadContext {
    public:
        Aead(std::unique_ptr<AeadContext> real, FaultyPeerCryptoProvider& owner) : real_(std::move(real)), owner_(owner) {}
        // No fault covers keying, so it is forwarded without being counted.
        bool setKey(const std::uint8_t* key, std::size_t size) noexcept override { return real_->setKey(key, size); }
        bool seal(const std::uint8_t* nonce, std::size_t nonceSize, const std::uint8_t* aad, std::size_t aadSize,
                  const std::uint8_t* plain, std::size_t plainSize, std::uint8_t* out) noexcept override
        {
            if (owner_.fails_(Fault::Seal))
                return false;
            return real_->seal(nonce, nonceSize, aad, aadSize, plain, plainSize, out);
        }
        AeadOpenResult open(const std::uint8_t* nonce, std::size_t nonceSize, const std::uint8_t* aad,
                            std::size_t aadSize, const std::uint8_t* in, std::size_t inSize,
                            std::uint8_t* out) noexcept override
        {
            // Error stands for a library failure, apart from AuthFailed for a tag that does not
            // match. `out` is left untouched here.
            if (owner_.fails_(Fault::Open))
                return AeadOpenResult::Error;
            return real_->open(nonce, nonceSize, aad, aadSize, in, inSize, out);
        }

    private:
        std::unique_ptr<AeadContext> real_;
        FaultyPeerCryptoProvider& owner_;
    };

    bool fails_(Fault step) noexcept
    {
        if (step != fault_)
            return false;
        // Counted before the countdown is looked at, so calls() includes the forwarded requests as
        // well as the failed ones: passes 1 and three requests give 3. With None chosen it stays
        // 0, as no operation asks for that step.
        ++calls_;
        if (passes_ > 0) {
            --passes_;
            return false;
        }
        // Without this, lastErrorText could answer an error queued by an earlier call on the
        // thread and pin it on the injected failure.
        target_.clearErrors();
        return true;
    }

    Fault fault_;
    int passes_;
    int calls_ = 0;
};

}  // namespace ry::plat::fake

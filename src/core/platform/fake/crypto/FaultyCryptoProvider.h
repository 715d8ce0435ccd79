// Test provider: the system's cryptography with one chosen step failing, so
// tests can check how each failure is reported. Header-only; test code only.
#pragma once

#include "core/platform/crypto/CryptoProvider.h"

#include <memory>

namespace ry::plat::fake {

// Turns one step, fixed at construction, into a failure that repeats each time the step is
// requested, and forwards the rest to the real provider. Steps of the provider itself are checked
// in the overrides; steps that happen later, on a digest or cipher context, are reached by
// wrapping the real context in a private class that holds its own copy of the chosen fault. A
// wrapper therefore does not refer back to this provider.
class FaultyCryptoProvider : public ForwardingCryptoProvider {
public:
    // The faults do not imply one another: with OpenDigest or DigestSize chosen, createDigest
    // still forwards, and with CipherMode or BlockSize, openAesEcb does too.
    enum class Fault {
        None,
        OpenDigest,
        DigestSize,
        CreateDigest,
        UpdateDigest,
        FinishDigest,
        OpenCipher,
        CipherMode,
        BlockSize,
        SetKey,
        RunCipher,
    };

    explicit FaultyCryptoProvider(Fault fault) noexcept : fault_(fault) {}

    bool openDigest(DigestKind kind) noexcept override
    {
        return fault_ != Fault::OpenDigest && target_.openDigest(kind);
    }
    std::size_t digestSize(DigestKind kind) noexcept override
    {
        return fault_ == Fault::DigestSize ? 0 : target_.digestSize(kind);
    }
    std::unique_ptr<DigestContext> createDigest(DigestKind kind) noexcept override
    {
        if (fault_ == Fault::CreateDigest)
            return nullptr;
        // A null from the real provider is passed on unwrapped, because the wrapper calls through
        // real_ without checking it.
        std::unique_ptr<DigestContext> real = target_.createDigest(kind);
        if (!real)
            return nullptr;
        return std::make_unique<Digest>(std::move(real), fault_);
    }
    std::unique_ptr<CipherContext> openAesEcb() noexcept override
    {
        if (fault_ == Fault::OpenCipher)
            return nullptr;
        std::unique_ptr<CipherContext> real = target_.openAesEcb();
        if (!real)
            return nullptr;
        return std::make_unique<Cipher>(std::move(real), fault_);
    }
    bool hasAesEcb() noexcept override { return fault_ != Fault::CipherMode && target_.hasAesEcb(); }
    std::size_t aesBlockSize() noexcept override { return fault_ == Fault::BlockSize ? 0 : target_.aesBlockSize(); }

private:
    class Digest : public DigestContext {
    public:
        Digest(std::unique_ptr<DigestContext> real, Fault fault) : real_(std::move(real)), fault_(fault) {}
        bool update(const void* data, std::size_t size) noexcept override
        {
            return fault_ != Fault::UpdateDigest && real_->update(data, size);
        }
        bool finish(std::uint8_t* out) noexcept override
        {
            // The real finish runs even when it is to be reported as failed, so `out` may already
            // hold a digest when false comes back, and the caller has to discard it.
            const bool done = real_->finish(out);
            return fault_ != Fault::FinishDigest && done;
        }

    private:
        std::unique_ptr<DigestContext> real_;
        Fault fault_;
    };

    class Cipher : public CipherContext {
    public:
        Cipher(std::unique_ptr<CipherContext> real, Fault fault) : real_(std::move(real)), fault_(fault) {}
        bool setKey(const std::uint8_t* key, std::size_t keySize, bool encrypt) noexcept override
        {
            return fault_ != Fault::SetKey && real_->setKey(key, keySize, encrypt);
        }
        bool run(const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t& written) noexcept override
        {
            if (fault_ == Fault::RunCipher) {
                // The real cipher is not reached on this path, so the count is zeroed here instead
                // of keeping whatever the caller had in it.
                written = 0;
                return false;
            }
            return real_->run(in, size, out, written);
        }

    private:
        std::unique_ptr<CipherContext> real_;
        Fault fault_;
    };

    Fault fault_;
};

}  // namespace ry::plat::fake

/*
 * Drives a provider's digest as a small state machine. The constructor opens the algorithm, then
 * update and finish work only while failed_ is None and finished_ is false, so the first failure
 * stays recorded.
 */
#include "core/types/RyHasher.h"

#include "core/platform/crypto/CryptoProvider.h"

namespace {

// Switches on the plain integer so that values outside the enumeration reach the SHA-256 default.
ry::plat::DigestKind digestKindFor(RyCrypto::HashType type) noexcept
{
    switch (static_cast<int>(type)) {
    case RyCrypto::Md5:
        return ry::plat::DigestKind::Md5;
    case RyCrypto::Sha1:
        return ry::plat::DigestKind::Sha1;
    case RyCrypto::Sha512:
        return ry::plat::DigestKind::Sha512;
    default:
        return ry::plat::DigestKind::Sha256;
    }
}

}  // namespace

RyHasher::RyHasher(RyCrypto::HashType type) : RyHasher(type, ry::plat::CryptoProvider::system()) {}

RyHasher::RyHasher(RyCrypto::HashType type, ry::plat::CryptoProvider& provider)
{
    const ry::plat::DigestKind kind = digestKindFor(type);
    if (!provider.openDigest(kind)) {
        failed_ = Step::Open;
        return;
    }
    size_ = provider.digestSize(kind);
    if (size_ == 0) {
        failed_ = Step::Size;
        return;
    }
    context_ = provider.createDigest(kind);
    if (!context_)
        failed_ = Step::Create;
}

// Defined here because destroying context_ needs the complete DigestContext, which the header only
// declares.
RyHasher::~RyHasher() = default;

bool RyHasher::update(const void* data, std::size_t size) noexcept
{
    // Also guards context_, which is null after a failed construction.
    if (failed_ != Step::None || finished_)
        return false;
    if (size > 0 && data == nullptr) {
        failed_ = Step::Update;
        return false;
    }
    if (!context_->update(data, size)) {
        failed_ = Step::Update;
        return false;
    }
    return true;
}

std::vector<std::uint8_t> RyHasher::finish()
{
    if (failed_ != Step::None || finished_)
        return {};
    // Set before the work, so a failed finish cannot be repeated.
    finished_ = true;
    std::vector<std::uint8_t> digest(size_);
    if (!context_->finish(digest.data())) {
        failed_ = Step::Finish;
        return {};
    }
    return digest;
}

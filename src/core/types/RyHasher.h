// An incremental message digest: made for a RyCrypto::HashType, fed any
// number of times, finished once. RyCrypto::hash is built on it; large inputs
// such as files are hashed chunk by chunk without holding them whole.
//
// Never throws (except std::bad_alloc from finish's result): each step
// reports failure through its answer and failedStep(), so callers word their
// own errors. After a failure or finish, every further call fails without
// effect. One hasher belongs to one thread at a time; separate hashers run in
// parallel freely.
#pragma once

#include "core/types/RyCrypto.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ry::plat {
class CryptoProvider;
class DigestContext;
}  // namespace ry::plat

class RyHasher {
public:
    // The step that failed first; None while all went well.
    enum class Step { None, Open, Size, Create, Update, Finish };

    // Opens the algorithm (MD5, SHA-1, SHA-512 for 0, 1, 3, SHA-256 for every
    // other value) and creates the running digest; failedStep() tells whether
    // that worked (Open, Size or Create).
    explicit RyHasher(RyCrypto::HashType type);
    RyHasher(RyCrypto::HashType type, ry::plat::CryptoProvider& provider);
    ~RyHasher();
    RyHasher(const RyHasher&) = delete;
    RyHasher& operator=(const RyHasher&) = delete;

    // Adds bytes (an empty update is fine). False after a failure or finish;
    // a refused update sets Step::Update only when the hasher was still good.
    bool update(const void* data, std::size_t size) noexcept;
    bool update(const std::vector<std::uint8_t>& bytes) noexcept { return update(bytes.data(), bytes.size()); }
    bool update(std::string_view bytes) noexcept { return update(bytes.data(), bytes.size()); }

    // The digest of everything added (digestSize() bytes); empty on failure
    // (failedStep() then Finish, or the earlier step). The hasher is done
    // afterwards: a second finish answers empty.
    std::vector<std::uint8_t> finish();

    Step failedStep() const noexcept { return failed_; }
    bool ok() const noexcept { return failed_ == Step::None; }
    // The digest length (16, 20, 32 or 64), 0 when opening failed.
    std::size_t digestSize() const noexcept { return size_; }

private:
    std::unique_ptr<ry::plat::DigestContext> context_;
    std::size_t size_ = 0;
    Step failed_ = Step::None;
    bool finished_ = false;
};

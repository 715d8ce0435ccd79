// CurveKey: one X25519 or Ed25519 key of the system's cryptography library,
// owned by this handle and freed when it ends. Made only by a
// PeerCryptoProvider (generate, loadPrivate, loadPublic); a null handle
// stands for a failed load.
//
// Move-only; the moved-from handle is null. A key may be used by several
// threads at once for derive, sign and verify (the library's key objects are
// read-only once built); it must not be destroyed while in use.
#pragma once

namespace ry::plat {

enum class CurveKind { X25519, Ed25519 };

class CurveKey {
public:
    CurveKey() noexcept = default;
    ~CurveKey();
    CurveKey(const CurveKey&) = delete;
    CurveKey& operator=(const CurveKey&) = delete;
    CurveKey(CurveKey&& other) noexcept : native_(other.native_), kind_(other.kind_), private_(other.private_)
    {
        other.native_ = nullptr;
    }
    CurveKey& operator=(CurveKey&& other) noexcept;

    bool isNull() const noexcept { return native_ == nullptr; }
    explicit operator bool() const noexcept { return native_ != nullptr; }
    CurveKind kind() const noexcept { return kind_; }
    // The key holds its private half (loadPrivate), not only the public one.
    bool hasPrivate() const noexcept { return private_; }

    // For the provider's back end: the library object (EVP_PKEY*), and the
    // handle taking ownership of one.
    void* native() const noexcept { return native_; }
    static CurveKey adopt(void* native, CurveKind kind, bool isPrivate) noexcept;

private:
    void* native_ = nullptr;
    CurveKind kind_ = CurveKind::X25519;
    bool private_ = false;
};

}  // namespace ry::plat

/*
 * Owns one libcrypto key through an untyped pointer: adopt takes over the caller's reference
 * without adding one, move assignment frees the old key and empties the source, and the destructor
 * frees what is left, null included.
 */
#include "core/platform/crypto/CurveKey.h"

#include <openssl/evp.h>

namespace ry::plat {

CurveKey::~CurveKey()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(native_));
}

CurveKey& CurveKey::operator=(CurveKey&& other) noexcept
{
    if (this != &other) {
        EVP_PKEY_free(static_cast<EVP_PKEY*>(native_));
        native_ = other.native_;
        kind_ = other.kind_;
        private_ = other.private_;
        other.native_ = nullptr;
    }
    return *this;
}

CurveKey CurveKey::adopt(void* native, CurveKind kind, bool isPrivate) noexcept
{
    CurveKey key;
    key.native_ = native;
    key.kind_ = kind;
    key.private_ = isPrivate;
    return key;
}

}  // namespace ry::plat

/*
 * Moves key pairs between owners and erases the private text when a pair is reset or assigned
 * over. Both move operations clear the source explicitly, so it ends up empty whatever the
 * string's own move leaves behind.
 */
#include "mesh/wire/MeshV2KeyPair.h"

#include "core/platform/crypto/SecretProtector.h"

#include <utility>

void wipeMeshSecretText(RyString& text) noexcept
{
    if (!text.isEmpty())
        ry::plat::secureWipe(text.data(), text.size());
    text.clear();
}

MeshV2KeyPair::MeshV2KeyPair(MeshV2KeyPair&& other) noexcept
    : publicKey(std::move(other.publicKey)), privateKey(std::move(other.privateKey))
{
    other.publicKey.clear();
    other.privateKey.clear();
}

MeshV2KeyPair& MeshV2KeyPair::operator=(MeshV2KeyPair&& other) noexcept
{
    // Without this test, a self-assignment would wipe the key it is meant to keep.
    if (this != &other) {
        reset();
        publicKey = std::move(other.publicKey);
        privateKey = std::move(other.privateKey);
        other.publicKey.clear();
        other.privateKey.clear();
    }
    return *this;
}

bool MeshV2KeyPair::isValid() const
{
    return !publicKey.trimmed().isEmpty() && !privateKey.trimmed().isEmpty();
}

void MeshV2KeyPair::reset() noexcept
{
    wipeMeshSecretText(privateKey);
    publicKey.clear();
}

// MeshV2KeyPair: one generated X25519 or Ed25519 key pair as two padded
// base64 texts of the raw keys (44 characters each).
//
// The private text is a secret: the record is moved, never copied, and wipes
// that text when it is destroyed, reset or assigned over. A plain value
// otherwise; one owner at a time.
#pragma once

#include "core/types/RyString.h"

enum class MeshV2KeyAlgorithm { X25519, Ed25519 };

struct MeshV2KeyPair {
    RyString publicKey;
    RyString privateKey;

    MeshV2KeyPair() = default;
    ~MeshV2KeyPair() { reset(); }
    MeshV2KeyPair(const MeshV2KeyPair&) = delete;
    MeshV2KeyPair& operator=(const MeshV2KeyPair&) = delete;
    // The source is left with two empty texts.
    MeshV2KeyPair(MeshV2KeyPair&& other) noexcept;
    MeshV2KeyPair& operator=(MeshV2KeyPair&& other) noexcept;

    // Both texts non-empty after trimming.
    bool isValid() const;
    // Wipes the private text and empties both.
    void reset() noexcept;
};

// Overwrites the text's bytes with zeros, then empties it.
void wipeMeshSecretText(RyString& text) noexcept;

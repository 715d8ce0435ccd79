// MeshV2BindFrame: the "HM2U" frame that binds the agent's mesh UDP socket
// to the relay: the agent sends its client id and bind token, the relay
// answers with the same two fields.
//
// Layout (big-endian): "HM2U", client id length A and token length B (16
// bits each), then the two texts: an 8-byte header, no version byte. The
// frame is plain; it proves nothing about its sender beyond knowing the
// token.
//
// A 16-byte cookie may follow the texts. The relay writes one into its
// answer in place of the one the agent sent, and binds the agent's address
// only once a bind repeats the cookie the relay gave that address: proof
// that the address is the sender's, not one it claims. Readers that do not
// know the cookie ignore it as trailing bytes.
//
// Pure functions over plain values; any thread; nothing throws for bad input.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

inline constexpr int kMeshV2BindCookieBytes = 16;

struct MeshV2BindFrame {
    RyString clientId;
    RyString bindToken;
    // Empty, or kMeshV2BindCookieBytes bytes.
    RyByteArray cookie = RyByteArray();

    // Both texts non-empty after trimming.
    bool isValid() const;
};

// The frame with the trimmed texts and the cookie; empty when the frame is
// not valid, a text is longer than 65535 bytes or the cookie is neither
// empty nor kMeshV2BindCookieBytes long.
RyByteArray encodeMeshV2BindFrame(const MeshV2BindFrame& frame);

// Parses `bytes` into `out` (reset first); texts are taken as received;
// exactly kMeshV2BindCookieBytes trailing bytes are the cookie, any other
// trailing bytes are ignored. False for fewer than 8 bytes, another magic, texts
// reaching past the end (out reset) or a frame that fails isValid (fields
// kept).
bool decodeMeshV2BindFrame(const RyByteArray& bytes, MeshV2BindFrame& out);

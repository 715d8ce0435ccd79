// MeshV2BindFrame: the "HM2U" frame that binds the agent's mesh UDP socket
// to the relay: the agent sends its client id and bind token, the relay
// answers with the same two fields.
//
// Layout (big-endian): "HM2U", client id length A and token length B (16
// bits each), then the two texts: an 8-byte header, no version byte. The
// frame is plain; it proves nothing about its sender beyond knowing the
// token.
//
// Pure functions over plain values; any thread; nothing throws for bad input.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

struct MeshV2BindFrame {
    RyString clientId;
    RyString bindToken;

    // Both texts non-empty after trimming.
    bool isValid() const;
};

// The frame with the trimmed texts; empty when the frame is not valid or a
// text is longer than 65535 bytes.
RyByteArray encodeMeshV2BindFrame(const MeshV2BindFrame& frame);

// Parses `bytes` into `out` (reset first); texts are taken as received and
// trailing bytes ignored. False for fewer than 8 bytes, another magic, texts
// reaching past the end (out reset) or a frame that fails isValid (fields
// kept).
bool decodeMeshV2BindFrame(const RyByteArray& bytes, MeshV2BindFrame& out);

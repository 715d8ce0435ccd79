// MeshV2DataFrame: one "HM2D" data frame, the sealed IP packet of a Mesh V2
// session with its three identifiers, and its binary form.
//
// Layout (big-endian): "HM2D", version 2, source length S, target length T,
// session length N (16 bits each), counter (64 bits), ciphertext length C
// (32 bits, the tag included), then the three identifiers and C ciphertext
// bytes: a 23-byte fixed header. The seal's associated data is the header
// with the identifiers (bytes 0 up to 23 + S + T + N).
//
// Pure functions over plain values; any thread. Encoders answer an empty
// array on failure, the decoder false; nothing throws for bad input and the
// decoder never reads outside its input, whatever the lengths claim.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

struct MeshV2DataFrame {
    RyString sourceClientId;
    RyString targetClientId;
    RyString sessionId;
    // The sender's per-session counter: 1 for the first frame; 0 is never
    // valid.
    std::uint64_t counter = 0;
    // The sealed packet with its 16-byte tag.
    RyByteArray ciphertext;

    // The three identifiers non-empty after trimming, counter not 0 and
    // ciphertext not empty.
    bool isValid() const;
};

inline constexpr std::uint32_t kMeshV2DataFrameHeaderSize = 23;

// The header and the trimmed identifiers with `ciphertextLength` in the
// length field: the associated data of the seal. Empty when an identifier is
// longer than 65535 bytes. The frame's validity is not checked.
RyByteArray encodeMeshV2DataFrameHeader(const MeshV2DataFrame& frame, std::uint32_t ciphertextLength);

// The whole frame; empty when the frame is not valid, an identifier is too
// long or the ciphertext is longer than 2^32 - 1 bytes.
RyByteArray encodeMeshV2DataFrame(const MeshV2DataFrame& frame);

// Parses `bytes` into `out` (reset first). Identifiers are taken as received
// (not trimmed); bytes after the C ciphertext bytes are ignored. False for
// fewer than 23 bytes, another magic or version, identifiers or a ciphertext
// reaching past the end, and input over 2^31 - 1 bytes; `out` is then the
// default frame. A structurally complete frame that fails isValid answers
// false with its fields kept. `associatedData`, when given, receives the
// received header and identifiers (also empty on failure before them).
bool decodeMeshV2DataFrame(const RyByteArray& bytes, MeshV2DataFrame& out, RyByteArray* associatedData = nullptr);

// The two identifiers a forwarder needs, trimmed, as views into the bytes it
// was given.
struct MeshV2DataFrameRoute {
    std::string_view sourceClientId;
    std::string_view targetClientId;
};

// Reads only the header and identifiers of `size` bytes at `data`: true
// exactly when decodeMeshV2DataFrame would accept the same bytes, without
// copying the ciphertext. `out` is left alone on false.
bool peekMeshV2DataFrameRoute(const void* data, std::size_t size, MeshV2DataFrameRoute& out);

// The carriage of the offline discovery messages and the helpers their
// records share. While the coordination service is unreachable, agents of
// one VPN exchange four JSON messages on the local network: the announce, the
// gossip, the negotiate and the relay. Each travels alone in one UDP
// datagram as its compact JSON text, with no prefix, version byte or
// trailer; a receiver tells them apart by the "type" member, and anything
// else on the offline socket is taken for a Mesh V2 data frame.
//
// Trust: nothing in these messages is signed. Announce, negotiate and relay
// carry only the group hash, which every announce shows in clear, so anyone
// on the network can send them under any client id; the Noise handshake
// inside the signalling messages and the bundle checks of the gossip are
// what authenticate a peer. Texts taken from a message enter log lines
// through meshRemoteLogText.
//
// Pure functions; any thread. None fails loudly.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <string_view>

class RyJsonObject;

// The four "type" texts; peers compare them byte for byte.
inline constexpr const char* kOfflineAnnounceType = "mesh-v2-offline-announce";
inline constexpr const char* kOfflineGossipType = "mesh-v2-offline-gossip";
inline constexpr const char* kOfflineNegotiateType = "mesh-v2-offline-negotiate";
inline constexpr const char* kOfflineRelayType = "mesh-v2-offline-relay";
// Written in every message; no reader looks at it.
inline constexpr int kOfflineProtocolVersion = 2;

// A text member: absent gives the empty text; a present value its text form
// (a string as is, an integer in decimal, "true"/"false", a double "%f",
// null "null", an object or array the empty text), trimmed of blanks, tabs,
// line feeds and carriage returns.
RyString offlineTextMember(const RyJsonObject& object, std::string_view key);
// An integer member: absent gives `absentValue`; an integer its low 32 bits,
// a boolean 1 or 0, a double truncated toward zero (saturated); a string,
// null, object or array 0.
std::int32_t offlineIntMember(const RyJsonObject& object, std::string_view key, std::int32_t absentValue);

// The trimmed "type" text; empty when absent.
RyString offlineMessageType(const RyJsonObject& object);
// offlineMessageType equal to the kind's text, letter case included.
bool isOfflineAnnounce(const RyJsonObject& object);
bool isOfflineGossip(const RyJsonObject& object);
bool isOfflineNegotiate(const RyJsonObject& object);
bool isOfflineRelay(const RyJsonObject& object);

// The datagram payload: the object's compact JSON text (no encryption key,
// so every value stays plain) as bytes.
RyByteArray encodeOfflineDatagram(const RyJsonObject& object);

// `byteCount` random bytes as lower-case hexadecimal, two digits per byte;
// the empty text when the random source fails (a message built from it is
// then invalid and never sent).
RyString randomHexText(int byteCount);
// The bytes of a "dataFrameBase64" text by lenient standard base64 (decoding
// stops at the first character outside the alphabet); empty for empty text.
RyByteArray decodeOfflineDataFrame(const RyString& text);
// Two lower-case hexadecimal digits per byte, high nibble first.
RyString bytesToLowerHex(const RyByteArray& bytes);

// The data transports of Mesh V2 and the texts that name them: a device's
// preference ("auto", "wss", "udp") and its list of supported transports,
// and the choice of the transport for a peer's packets.
//
// A normalised transport list holds only "wss" and "udp", lower case, each
// once, in order of first appearance, joined by "," without blanks; nothing
// left gives "wss", since every device can use the WebSocket.
//
// Pure functions; any thread; none fails.
#pragma once

#include "core/types/RyString.h"

#include <vector>

class RyJsonObject;

enum class MeshV2DataTransport { None = 0, Auto = 1, Wss = 2, Udp = 3 };

// The trimmed, ASCII lower-cased text compared with "auto", "wss", "udp";
// anything else is None.
MeshV2DataTransport parseDataTransport(const RyString& text);
// "auto", "wss", "udp", or the empty text for None (and any other value).
RyString dataTransportName(MeshV2DataTransport transport);
// The name of the parsed text: " UDP " gives "udp", "tcp" the empty text.
RyString normalizeDataTransport(const RyString& text);

// The tokens between commas, each trimmed and lower-cased; empty ones
// dropped.
std::vector<RyString> splitTransportList(const RyString& text);
// Appends "wss" or "udp" when the token names one and the list lacks it;
// "auto", unknown tokens and repeats add nothing and answer false.
bool addTransportToken(std::vector<RyString>& list, const RyString& token);
// The normalised list of the text's tokens.
RyString normalizeSupportedTransports(const RyString& text);
// Which of the two the normalised text holds (both false first).
void transportSupportFlags(const RyString& text, bool& wss, bool& udp);
// "wss", "udp" or "wss,udp"; "wss" when neither flag is set.
RyString transportListFromFlags(bool wss, bool udp);

// The list an object declares, first rule that applies: its
// "e2eeSupportedTransports" text; its "supported" array (element texts); its
// "supportsWss"/"supportsUdp" flags; otherwise the empty text.
RyString supportedTransportsFromJson(const RyJsonObject& object);

// The transport for a peer: UDP needs both sides' UDP, WSS both sides' WSS.
// Udp and Wss preferences take only their own transport (None otherwise);
// Auto and None take UDP before WSS.
MeshV2DataTransport selectDataTransport(MeshV2DataTransport preference, bool localWss, bool localUdp, bool peerWss,
                                        bool peerUdp);

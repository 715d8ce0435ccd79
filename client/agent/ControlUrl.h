// ControlUrl: the control channel's address texts: the URL derived from the
// agent's five address keys, whether a URL is secure, and the two readings of
// its host that the full tunnel and the relay use.
//
// Pure functions, any thread; none fails (unusable input gives empty).
#pragma once

#include "core/types/RyString.h"

namespace controlurl {

// The control URL of the keys "ws/host", "ws/port", "ws/secure" and
// "ws/hotspot" ("ws/url" only ever holds this result):
// - host (trimmed) empty: empty;
// - host starting with "http://", "https://", "ws://" or "wss://" (any case)
//   is a full URL: "http://" becomes "ws://", "https://" "wss://"; trailing
//   "/" go; "/" + hotspot is appended unless the URL already ends with it;
// - otherwise a bare host: "wss://" (secure) or "ws://", the host, ":" and
//   the port (even when the host already names one), then "/" + hotspot.
RyString buildControlUrl(const RyString& host, int port, bool secure, const RyString& hotspot);

// The trimmed, lower-cased URL begins with "wss://" ("WSS://" counts).
bool isSecureControlUrl(const RyString& url);

// The host of the URL as written, for the exclusion route of the full
// tunnel: empty for a URL of 2 bytes or less or without "://", for an empty
// host, "127.0.0.1" and "localhost". The host ends before the first ":"
// after "://", else before the first "/", else at the end.
RyString controlServerHostPart(const RyString& url);

// A dotted IPv4 literal ("10.1.2.3"; nothing else, no port).
bool isIpv4Literal(const RyString& text);

// The host name of the trimmed URL: the authority after "://" up to the
// first "/"; "[...]" gives the text between the brackets, exactly one ":"
// the part before it, anything else the whole authority. Empty for a URL of
// 2 bytes or less or without "://".
RyString controlServerHostName(const RyString& url);

}  // namespace controlurl

// meshRemoteLogText: the form in which a text taken from a received message,
// frame or datagram enters a log line. Such texts have any length and any
// bytes: a line feed would split the line and a long text would overflow the
// published log signal.
//
// Each control byte (0x00-0x1F and 0x7F) becomes a blank; a text over 128
// bytes is cut at the last UTF-8 character boundary at or below byte 128 and
// "..." appended. The message itself is not judged by this: a long field does
// not make it invalid.
//
// Pure; any thread.
#pragma once

#include "core/types/RyString.h"

#include <string_view>

inline constexpr std::size_t kMeshRemoteLogTextLimit = 128;

RyString meshRemoteLogText(std::string_view text);

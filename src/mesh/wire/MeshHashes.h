// sha256Hex: the SHA-256 digest of a text's UTF-8 bytes as 64 lower-case
// hexadecimal digits, high nibble first. The identity's fingerprint and the
// offline bundle's hashes are written with it, so both ends must agree on
// every digit.
//
// Any thread. The empty text when the system's digest fails (the digest of
// the empty text is a full 64 digits, so an empty answer is always a
// failure).
#pragma once

#include "core/types/RyString.h"

RyString sha256Hex(const RyString& text);

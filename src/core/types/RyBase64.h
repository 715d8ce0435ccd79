// Base64 (RFC 4648, standard alphabet): the framework's text form of binary
// data, used by RyByteArray::toBase64, the AES text operations and the mesh
// layer.
//
// Pure functions without state, safe on any thread; nothing here fails except
// by running out of memory (std::bad_alloc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Base64 of the bytes with the alphabet
// "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", "="
// padding to a multiple of four characters and no line breaks; no bytes give
// the empty text.
std::string base64EncodeBytes(const std::vector<std::uint8_t>& bytes);
std::string base64EncodeBytes(const void* data, std::size_t length);

// Lenient decoding that never fails: decoding stops at the first character
// outside the alphabet, whatever follows ("=" padding, a line break, white
// space, the URL-safe "-" and "_", ...), and answers the bytes decoded up to
// there; the leftover bits of an incomplete final group are dropped. So
// "Zm9vYg==" and "Zm9vYg" both give "foob", "Zm9v\nYmFy" gives "foo".
std::vector<std::uint8_t> base64DecodeBytes(std::string_view text);

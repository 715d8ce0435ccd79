// RyUtf8Sanitizer: text fit for the layout engine, with a byte map back.
//
// A text buffer holds bytes, and log lines come from other processes, so
// what is drawn or measured may not be UTF-8. Each maximal invalid subpart
// (a stray continuation byte, a truncated sequence, an overlong form, an
// encoded surrogate, a code point above U+10FFFF) and each NUL becomes one
// U+FFFD, the same replacement the UTF-16 converters make; valid text is
// returned unchanged. The map lets callers keep counting bytes of the
// original text: widths of its first n bytes, hit tests that answer
// original offsets.
//
// Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class RyUtf8Sanitizer {
public:
    // Sanitises `bytes`.
    explicit RyUtf8Sanitizer(std::string_view bytes);

    // The valid UTF-8 text, without NUL bytes.
    const std::string& text() const { return text_; }
    bool changed() const { return changed_; }
    // The original offset of sanitised offset `offset` (clamped); the bytes
    // of one replacement character all map to the start of what it
    // replaced.
    std::size_t originalOffset(std::size_t offset) const;
    // The sanitised offset of original offset `offset` (clamped): an offset
    // inside a replaced sequence maps to the start of its replacement.
    std::size_t sanitizedOffset(std::size_t offset) const;

private:
    std::string text_;
    // Entry i is the original offset of sanitised byte i; one more entry
    // holds the original length.
    std::vector<std::size_t> toOriginal_;
    bool changed_ = false;
};

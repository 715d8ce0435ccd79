// RySurrogateJoiner: turns typed UTF-16 code units into UTF-8 text.
//
// The window system posts one character record per UTF-16 unit, so a
// character above U+FFFF arrives as a high and then a low surrogate in two
// events. The joiner holds a high surrogate until the next unit: a low one
// completes the character; anything else (another unit, or any other event,
// reported through interrupt) turns the waiting half into U+FFFD. A low
// surrogate with nothing waiting is U+FFFD too, so no unpaired half ever
// reaches a text. The plain-text edit and the code editor each keep one.
//
// Threads: the GUI thread only (a value with one owner).
#pragma once

#include <string>

class RySurrogateJoiner {
public:
    // The UTF-8 text to insert for `unit`: empty while a high surrogate
    // waits, a replacement character plus the unit's text when a waiting
    // half is abandoned.
    std::string feed(char16_t unit);
    // Another event came between two units: the waiting high surrogate (if
    // any) is given up and its replacement character returned; else empty.
    std::string interrupt();
    bool hasPendingHalf() const { return pendingHigh_ != 0; }

private:
    char16_t pendingHigh_ = 0;
};

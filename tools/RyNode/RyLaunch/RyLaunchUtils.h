// Text routines of the launcher: recognising the framework logger's time
// stamp at the start of a child's output line, placing relative paths under a
// base folder, and making ids and uploaded names usable inside file names.
//
// Pure functions on byte texts; safe on any thread.
#pragma once

#include "core/types/RyString.h"

// True when `text` begins with the logger's 15-byte stamp "[hhmmss.uuuuuu]":
// '[', six decimal digits, '.', six decimal digits, ']'. What follows is not
// looked at; a shorter text is false.
bool hasLogTimestampPrefix(const RyString& text);

// `relative` unchanged when `base` is empty; otherwise both with '\' turned
// into '/', the base's trailing and the relative text's leading slashes
// removed, joined by one '/'. ("/" and "x" give "/x".)
RyString joinRelativePath(const RyString& base, const RyString& relative);

// The servers' name for joinRelativePath: the same routine.
RyString joinPath(const RyString& base, const RyString& relative);

// Each '\', '/', ':', ' ', '"' and '\'' replaced by '_'; every other byte
// (non-ASCII, control bytes, NUL) kept, so the length never changes.
RyString sanitizeFileToken(const RyString& text);

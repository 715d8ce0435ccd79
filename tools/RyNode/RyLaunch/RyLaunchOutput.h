// Child output turned into launcher log messages.
//
// A chunk (whatever one stream had buffered when it was read) is split at
// every line feed; each piece loses one trailing carriage return, blank
// pieces are dropped, and nothing carries over to the next chunk. A piece
// that begins with a framework log stamp and level tag is logged at the
// child's level without them; an untagged piece is logged at debug level from
// standard output and at warning level, marked "[stderr]", from standard
// error. Every message starts with "[" + runtime id + "]" and has no category,
// so category rules never hide it. A piece longer than kMaxMessageBytes is
// logged as consecutive messages of at most that many bytes, cut between
// UTF-8 characters, each with the same level and prefix.
//
// Static, stateless; any thread (the launcher calls it on its main thread).
#pragma once

#include "core/types/RyString.h"

#include <string>
#include <string_view>
#include <vector>

class RyLaunchOutput {
public:
    static constexpr std::size_t kMaxMessageBytes = 16 * 1024;

    // 0 no tag, 1 "[DEBUG]", 2 "[WARNING]", 3 "[ERROR]" (exact case). The line
    // loses its leading blanks, a "[hhmmss.uuuuuu]" or bare "hhmmss.uuuuuu"
    // stamp and the tag, each with the blanks after it.
    static int detectChildLevel_(std::string& line);

    // The pieces of `chunk` that produce a message, in order, each without its
    // line feed and one trailing carriage return.
    static std::vector<std::string> splitChunk_(const std::string& chunk);

    // Logs one piece from splitChunk_ (one or more messages).
    static void forwardPiece_(const RyString& runtimeId, bool isStdErr, std::string piece);

    // splitChunk_ then forwardPiece_ for every piece.
    static void forwardChildChunk_(const RyString& runtimeId, bool isStdErr, const RyString& chunk);

    // The largest n <= limit such that cutting `text` at n splits no UTF-8
    // character (limit itself when no boundary is near, for invalid text).
    static std::size_t utf8CutPoint_(std::string_view text, std::size_t limit);
};

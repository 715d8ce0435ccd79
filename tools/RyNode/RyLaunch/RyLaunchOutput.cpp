/*
 * Cleans the text that child processes write and passes it to the log at a matching level.
 * forwardChildChunk_ takes a whole chunk, splitChunk_ breaks it into lines, and forwardPiece_ has
 * detectChildLevel_ strip each line in place before logging what remains, using utf8CutPoint_ to
 * divide long text.
 */
#include "tools/RyNode/RyLaunch/RyLaunchOutput.h"

#include "core/base/RyLogStream.h"
#include "tools/RyNode/RyLaunch/RyLaunchUtils.h"

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Six digits, ".", six digits at `at`.
bool isStamp(const std::string& text, std::size_t at)
{
    // This keeps the indexing below inside the string; 13 is six digits, the dot and six digits.
    if (text.size() < at + 13)
        return false;
    for (std::size_t i = 0; i < 13; ++i) {
        const char c = text[at + i];
        if (i == 6 ? c != '.' : !isDigit(c))
            return false;
    }
    return true;
}

void dropLeading(std::string& text, const char* set)
{
    text.erase(0, std::min(text.find_first_not_of(set), text.size()));
}

bool isBlank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

int RyLaunchOutput::detectChildLevel_(std::string& line)
{
    dropLeading(line, " \t\r\n");
    if (hasLogTimestampPrefix(RyString(line))) {
        // The bracketed stamp is the 13 characters of the bare one plus two brackets.
        line.erase(0, 15);
        dropLeading(line, " \t");
    } else if (isStamp(line, 0)) {
        line.erase(0, 13);
        dropLeading(line, " \t");
    }
    // The order matters: a tag's index plus one is the level returned, and forwardPiece_ compares
    // against those numbers.
    static const char* const kTags[] = {"[DEBUG]", "[WARNING]", "[ERROR]"};
    for (int level = 1; level <= 3; ++level) {
        const std::string_view tag = kTags[level - 1];
        if (line.compare(0, tag.size(), tag) == 0) {
            line.erase(0, tag.size());
            dropLeading(line, " \t");
            return level;
        }
    }
    return 0;
}

std::vector<std::string> RyLaunchOutput::splitChunk_(const std::string& chunk)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < chunk.size()) {
        std::size_t end = chunk.find('\n', start);
        if (end == std::string::npos)
            end = chunk.size();
        std::string piece = chunk.substr(start, end - start);
        // For a last line without a line feed this lands one past the chunk's size, which ends the
        // loop.
        start = end + 1;
        if (!piece.empty() && piece.back() == '\r')
            piece.pop_back();
        if (!isBlank(piece))
            pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::size_t RyLaunchOutput::utf8CutPoint_(std::string_view text, std::size_t limit)
{
    if (limit >= text.size())
        return text.size();
    // With limit 10 and a three-byte character at 9 to 11, text[10] is a continuation byte, so the
    // cut moves back to 9 and the character stays whole.
    std::size_t cut = limit;
    // At most three continuation bytes follow a lead byte.
    while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    // Giving `limit` instead of 0 keeps forwardPiece_ advancing; a length of 0 would repeat its
    // loop forever.
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 || cut == 0)
        return limit;
    return cut;
}

void RyLaunchOutput::forwardPiece_(const RyString& runtimeId, bool isStdErr, std::string piece)
{
    const int level = detectChildLevel_(piece);
    std::string prefix = "[" + runtimeId.toStdString() + "]";
    prefix += (level == 0 && isStdErr) ? "[stderr] " : " ";
    RyLogLevel logLevel = RyLogLevel::Debug;
    if (level == 2 || (level == 0 && isStdErr))
        logLevel = RyLogLevel::Warning;
    else if (level == 3)
        logLevel = RyLogLevel::Error;

    std::size_t offset = 0;
    // The body runs at least once, so a line that held only a stamp or tag still logs its prefix.
    do {
        const std::string_view rest = std::string_view(piece).substr(offset);
        const std::size_t length = utf8CutPoint_(rest, kMaxMessageBytes);
        RY_LOG(logLevel, "") << prefix << rest.substr(0, length);
        offset += length;
    } while (offset < piece.size());
}

void RyLaunchOutput::forwardChildChunk_(const RyString& runtimeId, bool isStdErr, const RyString& chunk)
{
    for (std::string& piece : splitChunk_(chunk.toStdString()))
        forwardPiece_(runtimeId, isStdErr, std::move(piece));
}

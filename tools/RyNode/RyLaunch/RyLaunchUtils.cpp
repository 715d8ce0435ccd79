/*
 * Checks log stamps, joins paths and cleans file name tokens, working byte by byte. Joining
 * normalises copies of both texts before trimming the slashes where they meet.
 */
#include "tools/RyNode/RyLaunch/RyLaunchUtils.h"

#include <string>

namespace {

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string withSlashes(std::string text)
{
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    return text;
}

}  // namespace

bool hasLogTimestampPrefix(const RyString& text)
{
    // The length test must come first, since it makes indexes up to 14 valid. "[120000.123456]"
    // passes.
    if (text.size() < 15 || text[0] != '[' || text[7] != '.' || text[14] != ']')
        return false;
    for (std::size_t i = 1; i <= 13; ++i) {
        if (i != 7 && !isAsciiDigit(text[i]))
            return false;
    }
    return true;
}

RyString joinRelativePath(const RyString& base, const RyString& relative)
{
    if (base.size() == 0)
        return relative;
    std::string head = withSlashes(base.toStdString());
    std::string tail = withSlashes(relative.toStdString());
    // "a//" and "\b" become "a" and "b", giving "a/b". A base of only slashes empties head, and
    // the added slash restores the root.
    while (!head.empty() && head.back() == '/')
        head.pop_back();
    std::size_t leading = 0;
    while (leading < tail.size() && tail[leading] == '/')
        ++leading;
    return RyString(head + "/" + tail.substr(leading));
}

RyString joinPath(const RyString& base, const RyString& relative)
{
    return joinRelativePath(base, relative);
}

RyString sanitizeFileToken(const RyString& text)
{
    RyString result = text;
    result.replace("\\", "_");
    for (const char* unsafe : {"/", ":", " ", "\"", "'"})
        result.replace(unsafe, "_");
    return result;
}

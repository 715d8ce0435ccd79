/*
 * Turns a plain-text corpus into cases, replays their bytes through RyHttpRequestParser in chosen
 * pieces and checks what comes out. loadCorpus builds the cases and decodes their input with
 * unescape, limitsFor supplies the parser limits, and runSplit feeds a fresh parser and returns an
 * Outcome. Its final text comes from stateText in the same form as a case's expectedFinal, so the
 * two compare as strings. matchRequest holds a request against one expected line, while describe
 * renders it whole so that runs with different cuts can be compared. Bad corpus text is reported
 * by exceptions, mismatches by returned text.
 */
#include "HttpCorpus.h"

#include "core/types/RyCrypto.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace httpcorpus {

namespace {

// Returns 0 to 15 for either letter case and -1 for other characters, which unescape relies on to
// reject a bad pair.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Runs of whitespace count as one separator, so no word is empty and a blank line gives an empty
// list.
std::vector<std::string> splitWords(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// The error state is tested first, so it wins over held and in progress. The error form is the
// status and text without quotes, just as loadCorpus stores it.
std::string stateText(const RyHttpRequestParser& parser)
{
    if (parser.state() == RyHttpRequestParser::State::Error)
        return "error " + std::to_string(parser.errorStatus()) + " " + parser.errorText().toStdString();
    if (parser.isHeld())
        return "held";
    return parser.requestInProgress() ? "inprogress" : "idle";
}

// The found flag keeps a missing name apart from one with an empty value, as both return an empty
// string.
std::string headerValue(const RyHttpHeaderMap& map, const std::string& name, bool& found)
{
    const auto it = map.find(RyString(name));
    found = it != map.end();
    return found ? it->second.toStdString() : std::string();
}

}  // namespace

std::string unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // Steps onto the character after the backslash; a lone backslash at the end has none and
        // is refused.
        if (++i >= text.size())
            throw std::runtime_error("escape at end of text");
        switch (text[i]) {
        case 'r': out.push_back('\r'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case '0': out.push_back('\0'); break;
        case '\\': out.push_back('\\'); break;
        case 'x': {
            // Here i stands on the x, so both digits must lie at i + 1 and i + 2. For \x4a they
            // are 4 and 10, giving 74, the letter J.
            if (i + 2 >= text.size())
                throw std::runtime_error("short \\x escape");
            const int hi = hexDigit(text[i + 1]);
            const int lo = hexDigit(text[i + 2]);
            if (hi < 0 || lo < 0)
                throw std::runtime_error("bad \\x escape");
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
            break;
        }
        case '*': {
            const std::size_t open = text.find('{', i);
            if (open == std::string::npos)
                throw std::runtime_error("repeat without {");
            // The count is the text between the star and the brace. In \*3{ab} the star is at 1
            // and the brace at 3, so one character, 3, is read. std::stoul throws if there is no
            // number.
            const std::size_t count = std::stoul(text.substr(i + 1, open - i - 1));
            int depth = 1;
            std::size_t close = open + 1;
            for (; close < text.size() && depth > 0; ++close) {
                // Skips the escaped character, so it never counts as a brace. An unbalanced brace
                // inside the repeated text has to be written as \x7b or \x7d.
                if (text[close] == '\\') {
                    ++close;
                    continue;
                }
                if (text[close] == '{')
                    ++depth;
                else if (text[close] == '}')
                    --depth;
            }
            if (depth != 0)
                throw std::runtime_error("repeat without }");
            // The scan stops one past the closing brace. For \*3{ab} close is 7 and open is 3, so
            // 2 characters are taken. The recursion decodes escapes and nested repeats once,
            // before copying.
            const std::string unit = unescape(text.substr(open + 1, close - open - 2));
            out.reserve(out.size() + unit.size() * count);
            for (std::size_t k = 0; k < count; ++k)
                out += unit;
            // Leaves i on the closing brace, because the loop's own ++i then moves past it.
            i = close - 1;
            break;
        }
        default: throw std::runtime_error(std::string("unknown escape \\") + text[i]);
        }
    }
    return out;
}

std::string toHex(std::string_view bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a negative char would give a negative index after the shift. 0xAF
    // gives a and f.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes)
{
    const std::vector<std::uint8_t> in(bytes.begin(), bytes.end());
    const std::vector<std::uint8_t> digest = RyCrypto::hash(in, RyCrypto::Sha256);
    return toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Reads line by line, with current pointing at the open case. Within a case, input lines come
// first, then expectations; the first expectation or h11 line ends the input. Every failure raised
// inside the loop carries the path and line number through fail.
std::vector<Case> loadCorpus(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open corpus " + path);
    std::vector<Case> cases;
    std::string line;
    int number = 0;
    Case* current = nullptr;
    auto fail = [&](const std::string& why) {
        throw std::runtime_error(path + ":" + std::to_string(number) + ": " + why);
    };
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("== case ", 0) == 0) {
            cases.emplace_back();
            // Must be taken anew after each emplace_back, since growth of the vector can move the
            // earlier cases and leave the old pointer dangling.
            current = &cases.back();
            current->line = number;
            const std::vector<std::string> words = splitWords(line.substr(8));
            if (words.empty())
                fail("case without a name");
            current->name = words[0];
            bool inLimits = false;
            for (std::size_t i = 1; i < words.size(); ++i) {
                if (words[i] == "whole-only") {
                    current->wholeOnly = true;
                } else if (words[i] == "stream") {
                    current->stream = true;
                } else if (words[i] == "limits") {
                    // Pairs with an equals sign are accepted only after this word. "big stream
                    // limits maxBodyBytes=10" gives the name big, the stream mark and one
                    // override. The key itself is not checked until limitsFor.
                    inLimits = true;
                } else if (inLimits && words[i].find('=') != std::string::npos) {
                    const std::size_t eq = words[i].find('=');
                    current->limitOverrides.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
                } else {
                    fail("unknown mark " + words[i]);
                }
            }
            continue;
        }
        if (current == nullptr) {
            if (line.empty() || line[0] == '#')
                continue;
            fail("text before the first case");
        }
        if (line.rfind("-> request ", 0) == 0) {
            current->expectedRequests.push_back(line.substr(11));
        } else if (line.rfind("-> error ", 0) == 0) {
            const std::string rest = line.substr(9);
            // First and last quote are used, so the error text may itself contain quotes. A single
            // quote makes both positions equal and is refused.
            const std::size_t q1 = rest.find('"');
            const std::size_t q2 = rest.rfind('"');
            if (q1 == std::string::npos || q2 == q1)
                fail("error without a quoted text");
            // The character before the first quote is the separating space and is dropped: 400
            // "Bad" becomes error 400 Bad.
            current->expectedFinal = "error " + rest.substr(0, q1 - 1) + " " + rest.substr(q1 + 1, q2 - q1 - 1);
        } else if (line == "-> idle" || line == "-> inprogress" || line == "-> held") {
            current->expectedFinal = line.substr(3);
        } else if (line.rfind("h11: ", 0) == 0) {
            current->h11 = line.substr(5);
        } else if (line.rfind("->", 0) == 0) {
            // Catches misspelt expectations that would otherwise be taken as input. Input that
            // really starts with an arrow needs an escape, such as \x2d for the dash.
            fail("unknown expectation " + line);
        } else if (!current->expectedFinal.empty() || !current->expectedRequests.empty() || !current->h11.empty()) {
            // Blank lines and # lines are skipped here, but before the first expectation a # line
            // is input like any other.
            if (!line.empty() && line[0] != '#')
                fail("input after the expectations");
        } else {
            try {
                // Lines are joined with nothing between them, so a line break in the request has
                // to be written as \r\n. An escape or repeat can't span two lines, as each is
                // decoded alone.
                current->input += unescape(line);
            } catch (const std::exception& e) {
                fail(e.what());
            }
        }
    }
    // Done after the loop because a case's end is known only by the next case or the end of the
    // file; c.line therefore names the line where the case began.
    for (const Case& c : cases) {
        if (c.expectedFinal.empty())
            throw std::runtime_error(path + ":" + std::to_string(c.line) + ": case " + c.name + " has no final state");
    }
    return cases;
}

// Starts from the default limits and replaces those named; for a repeated key the last value wins.
// An unknown key throws, and so does a value that std::stoull can't read.
RyHttpServerLimits limitsFor(const Case& c)
{
    RyHttpServerLimits limits;
    for (const auto& [key, value] : c.limitOverrides) {
        const std::uint64_t v = std::stoull(value);
        if (key == "maxRequestLineBytes") limits.maxRequestLineBytes = v;
        else if (key == "maxHeaderBytes") limits.maxHeaderBytes = v;
        else if (key == "maxHeaderCount") limits.maxHeaderCount = v;
        else if (key == "maxBodyBytes") limits.maxBodyBytes = v;
        else if (key == "maxChunkBytes") limits.maxChunkBytes = v;
        else if (key == "maxPipelinedRequests") limits.maxPipelinedRequests = v;
        else if (key == "maxMultipartParts") limits.maxMultipartParts = v;
        else if (key == "maxMultipartPartHeaderBytes") limits.maxMultipartPartHeaderBytes = v;
        else if (key == "maxMultipartFieldBytes") limits.maxMultipartFieldBytes = v;
        else throw std::runtime_error("unknown limit " + key);
    }
    return limits;
}

// Uses one new parser per run, so runs don't affect each other.
Outcome runSplit(const std::string& input, const RyHttpServerLimits& limits, const std::vector<std::size_t>& cuts)
{
    RyHttpRequestParser parser(limits);
    Outcome out;
    std::size_t from = 0;
    auto feedTo = [&](std::size_t to) {
        // Empty pieces are never fed: a repeated or backward cut is passed over. With 10 bytes and
        // cuts 3, 3 and 12, the pieces are 0 to 3 and 3 to 10.
        if (to > from) {
            std::vector<RyHttpRequest> done;
            (void)parser.feed(input.data() + from, to - from, done);
            for (RyHttpRequest& r : done)
                out.requests.push_back(std::move(r));
            from = to;
        }
    };
    for (std::size_t cut : cuts)
        feedTo(std::min(cut, input.size()));
    feedTo(input.size());
    out.final = stateText(parser);
    return out;
}

Outcome runWhole(const std::string& input, const RyHttpServerLimits& limits)
{
    return runSplit(input, limits, {});
}

Outcome runBytewise(const std::string& input, const RyHttpServerLimits& limits)
{
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < input.size(); ++i)
        cuts.push_back(i);
    return runSplit(input, limits, cuts);
}

// The undivided feed is not in the list; runWhole gives that. An input of 0 or 1 bytes gets one
// pattern with no cuts.
std::vector<std::pair<std::string, std::vector<std::size_t>>> splitPatterns(std::size_t inputSize, std::uint32_t seed)
{
    std::vector<std::pair<std::string, std::vector<std::size_t>>> patterns;
    std::vector<std::size_t> bytewise;
    for (std::size_t i = 1; i < inputSize; ++i)
        bytewise.push_back(i);
    patterns.emplace_back("byte by byte", std::move(bytewise));
    for (std::size_t at : {std::size_t{1023}, std::size_t{1024}, std::size_t{1025}}) {
        if (at < inputSize)
            patterns.emplace_back("split at " + std::to_string(at), std::vector<std::size_t>{at});
    }
    std::mt19937 random(seed);
    // Needs at least 2 bytes, or the range 1 to inputSize - 1 would be empty. The generator starts
    // from the seed, so a failing cut set can be repeated by its name and seed.
    for (int k = 0; k < 20 && inputSize > 1; ++k) {
        std::uniform_int_distribution<std::size_t> pick(1, inputSize - 1);
        std::vector<std::size_t> cuts;
        // Cycles through 1 to 5 cuts; equal picks are merged below, so a set may end up smaller.
        const int count = 1 + k % 5;
        for (int j = 0; j < count; ++j)
            cuts.push_back(pick(random));
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        patterns.emplace_back("random " + std::to_string(k), std::move(cuts));
    }
    return patterns;
}

// A part stored on disk is read back from its temporary file, so call this while that file still
// exists. A file that can't be opened gives an empty string.
std::string partBytes(const RyHttpMultipartPart& part)
{
    if (!part.storedOnDisk)
        return std::string(part.data.data(), part.data.size());
    std::ifstream in(part.tempFilePath.toStdString(), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Names and values are written in hex so that spaces or equals signs in them can't blur the
// fields. For parts, the temporary path and the storage place are left out, so a part in memory
// and the same part on disk read alike.
std::string describe(const RyHttpRequest& r)
{
    std::ostringstream out;
    out << "method=" << toHex(r.method.view()) << " target=" << toHex(r.target.view()) << " path=" << toHex(r.path.view())
        << " query=" << toHex(r.queryString.view()) << " version=" << r.version.toStdString()
        << " keepalive=" << r.keepAlive << " chunked=" << r.chunked << " multipart=" << r.multipart
        << " body=" << sha256Hex(std::string_view(r.body.data(), r.body.size())) << "/" << r.body.size();
    for (const auto& [k, v] : r.headers)
        out << " h:" << toHex(k.view()) << "=" << toHex(v.view());
    for (const auto& [k, v] : r.queryParams)
        out << " q:" << toHex(k.view()) << "=" << toHex(v.view());
    for (const auto& [k, v] : r.formFields)
        out << " f:" << toHex(k.view()) << "=" << toHex(v.view());
    for (const RyHttpMultipartPart& p : r.multipartParts) {
        out << " part[" << toHex(p.name.view()) << "," << toHex(p.filename.view()) << "," << toHex(p.contentType.view())
            << "," << p.size << "," << p.isFile << "," << sha256Hex(partBytes(p)) << "]";
    }
    return out.str();
}

std::string matchRequest(const std::string& expected, const RyHttpRequest& r)
{
    // Words are split before they are unescaped, so a space inside a value must be written as
    // \x20.
    const std::vector<std::string> words = splitWords(expected);
    if (words.size() < 2)
        return "expected line needs a method and a target";
    std::string why;
    // Adds to the text instead of stopping, so one call reports every difference; hex makes
    // unprintable bytes visible.
    auto check = [&](const std::string& what, const std::string& want, const std::string& got) {
        if (want != got)
            why += what + ": want [" + toHex(want) + "] got [" + toHex(got) + "]; ";
    };
    check("method", unescape(words[0]), r.method.toStdString());
    check("target", unescape(words[1]), r.target.toStdString());
    const std::string body(r.body.data(), r.body.size());
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Splits at the first equals sign, so q:a=b=c asks for the value b=c of the parameter a.
        const std::size_t eq = w.find('=');
        const std::string key = w.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : unescape(w.substr(eq + 1));
        bool found = false;
        if (key == "path") check(key, value, r.path.toStdString());
        else if (key == "query") check(key, value, r.queryString.toStdString());
        else if (key == "version") check(key, value, r.version.toStdString());
        else if (key == "body") check(key, value, std::to_string(body.size()));
        else if (key == "bodytext") check(key, value, body);
        else if (key == "sha256") check(key, value, sha256Hex(body));
        else if (key == "keepalive") check(key, value, r.keepAlive ? "1" : "0");
        else if (key == "chunked") check(key, value, r.chunked ? "1" : "0");
        else if (key == "multipart") check(key, value, r.multipart ? "1" : "0");
        else if (key == "parts") check(key, value, std::to_string(r.multipartParts.size()));
        else if (key.rfind("h:", 0) == 0) {
            const std::string got = headerValue(r.headers, key.substr(2), found);
            // The marker makes a missing header differ from an expected empty value.
            check(key, value, found ? got : "<absent>");
        } else if (key.rfind("nh:", 0) == 0) {
            headerValue(r.headers, key.substr(3), found);
            if (found)
                why += key + ": present; ";
        } else if (key.rfind("q:", 0) == 0) {
            const std::string got = headerValue(r.queryParams, key.substr(2), found);
            check(key, value, found ? got : "<absent>");
        } else if (key.rfind("f:", 0) == 0) {
            const std::string got = headerValue(r.formFields, key.substr(2), found);
            check(key, value, found ? got : "<absent>");
        } else {
            why += "unknown key " + key + "; ";
        }
    }
    return why;
}

}  // namespace httpcorpus

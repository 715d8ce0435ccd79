/*
 * Splits an event stream into lines, gathers the lines into events and picks the JSON message that
 * answers a request. The three layers build on each other: messages cuts the text and feeds
 * readLine, readLine fills an EventState and hands it to endEvent at a blank line, and answerFor
 * parses the texts that result. The state lives on the stack of messages, so nothing is kept
 * between calls.
 */
#include "client/mcp_bridge/McpBridgeEventStream.h"

#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyStringFunctions.h"

#include <string>
#include <string_view>

namespace {

// hasData is kept apart from data because a lone "data:" line is an event with empty text, while
// an event without a data line delivers nothing.
struct EventState {
    std::string type;
    std::string data;
    bool hasData = false;
};

void endEvent(EventState& event, std::vector<RyString>& out)
{
    if (event.hasData && (event.type.empty() || event.type == "message"))
        out.emplace_back(RyString(event.data));
    // Reset even when the event was dropped; otherwise its type or data would leak into the next
    // one.
    event = EventState();
}

void readLine(std::string_view line, EventState& event, std::vector<RyString>& out)
{
    if (line.empty()) {
        endEvent(event, out);
        return;
    }
    if (line.front() == ':')
        return;
    const std::size_t colon = line.find(':');
    // Without a colon the position is npos, so substr yields the whole line as the field name, and
    // the value stays empty.
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    if (field == "data") {
        // The line feed goes between data lines, not after each: "data: a" and "data: b" give "a",
        // a line feed, "b".
        if (event.hasData)
            event.data += '\n';
        event.data.append(value);
        event.hasData = true;
    } else if (field == "event") {
        event.type = std::string(value);
    }
}

bool parseKept(const RyString& text, RyJsonValue& value)
{
    if (text.trimmed().isEmpty())
        return false;
    RyJsonDocument document;
    RyString error;
    if (!document.parse(text, error, RyJsonQuotedText::Kept))
        return false;
    value = document.root();
    return true;
}

}  // namespace

bool McpBridgeEventStream::isEventStream(const RyString& contentType)
{
    std::string type = toLowerCopy(contentType.toStdString());
    const std::size_t semicolon = type.find(';');
    // "Text/Event-Stream; charset=utf-8" is cut to "text/event-stream" here; the trim below
    // removes blanks left before the semicolon.
    if (semicolon != std::string::npos)
        type.resize(semicolon);
    return RyString(type).trimmed() == RyString("text/event-stream");
}

std::vector<RyString> McpBridgeEventStream::messages(const RyString& stream)
{
    const std::string text = stream.toStdString();
    std::vector<RyString> out;
    EventState event;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            readLine(std::string_view(text).substr(start), event, out);
            break;
        }
        readLine(std::string_view(text).substr(start, end - start), event, out);
        start = end + 1;
        // Takes CR LF as one line end. Otherwise the LF would read as a blank line and end the
        // event after each line.
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    // A stream cut after its last data line still delivers that event.
    endEvent(event, out);
    return out;
}

RyJsonValue McpBridgeEventStream::answerFor(const RyString& stream, const RyJsonValue& id)
{
    RyJsonValue last;
    for (const RyString& message : messages(stream)) {
        RyJsonValue value;
        // Empty or malformed texts are skipped, so they cannot replace an earlier message that
        // parsed.
        if (!parseKept(message, value))
            continue;
        // A null id matches nothing, so such a call reads through to the last message that parses.
        if (value.isObject() && !id.isNull() && jsonValuesEqual(value.toObject().at("id"), id))
            return value;
        last = value;
    }
    return last;
}

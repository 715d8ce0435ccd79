// Reads the answer of a service that replied with an event stream
// ("content-type: text/event-stream"), as Streamable HTTP servers do by
// default for a POST that lists both JSON and event streams in Accept.
//
// "data:" lines of an event are joined by LF (one blank after the colon
// dropped); "event:", "id:", "retry:" and ":" comment lines carry nothing
// here; CR, LF and CRLF all end a line; a blank line ends an event. Only
// events of type "message" (the default) count.
//
// Limit: the stream is read only once the client reports the response
// complete, so a server that keeps the stream open after its answer ends the
// call by the time-out. Stopping at the matching event would need the HTTP
// client to hand over the body while it is still arriving.
//
// Pure; any thread.
#pragma once

#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <vector>

class McpBridgeEventStream {
public:
    // True for text/event-stream, parameters ignored, any letter case.
    static bool isEventStream(const RyString& contentType);
    // The data of every "message" event, in stream order.
    static std::vector<RyString> messages(const RyString& stream);
    // The first message that parses (quoted texts kept) to an object whose
    // "id" equals `id`, else the last message that parses, else Null.
    static RyJsonValue answerFor(const RyString& stream, const RyJsonValue& id);
};

// Answers that arrive as an event stream.
#include "client/mcp_bridge/McpBridgeEventStream.h"

#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mcpbridgeeventstreamtest {
namespace {

// Runs literal event-stream texts through McpBridgeEventStream::answerFor for request id 1 and
// compares the message it picks, then checks which Content-Type values count as an event stream.
// The stream table covers line endings, joined data lines, skipped event types and the fallback
// when no id matches.
struct StreamCase {
    const char* name;
    const char* stream;
    const char* answer;  // compact JSON, "" for Null
};

TEST(McpBridgeEventStreamTest, AnswerForRequestId)
{
    // A matching id beats position: the CRLF row carries ids 1 and 2 and yields 1, while ids 3 and
    // 4 match nothing, so the last message, 4, is returned.
    const std::vector<StreamCase> cases = {
        {"one event", "event: message\ndata: {\"id\": 1, \"result\": {}}\n\n", R"({"id": 1,"result": {}})"},
        {"two data lines joined by LF", "data: {\"id\": 1,\ndata: \"result\": \"a\"}\n\n",
         R"({"id": 1,"result": "a"})"},
        {"CRLF and CR endings", "event: message\r\ndata: {\"id\": 1}\r\rdata: {\"id\": 2}\r\n\r\n", R"({"id": 1})"},
        {"comments, id and retry lines", ": hello\nid: 5\nretry: 100\ndata: {\"id\": 1}\n\n", R"({"id": 1})"},
        {"notification before the response",
         "data: {\"method\": \"notifications/progress\"}\n\ndata: {\"id\": 1, \"result\": 2}\n\n",
         R"({"id": 1,"result": 2})"},
        {"other event types skipped", "event: ping\ndata: {\"id\": 1, \"x\": 1}\n\ndata: {\"id\": 1}\n\n",
         R"({"id": 1})"},
        {"no matching id gives the last message", "data: {\"id\": 3}\n\ndata: {\"id\": 4}\n\n", R"({"id": 4})"},
        {"nothing that parses", "data: not json\n\n: only a comment\n", ""},
        {"string id kept", "data: {\"id\": \"1\"}\n\ndata: {\"id\": 1}\n\n", R"({"id": 1})"},
    };
    for (const StreamCase& row : cases) {
        SCOPED_TRACE(row.name);
        const RyJsonValue answer = McpBridgeEventStream::answerFor(RyString(row.stream), RyJsonValue(1));
        // Null maps to an empty string, which the row with unparsable data expects. Expected texts
        // must follow the writer's spacing: a blank after a colon, none after a comma.
        EXPECT_EQ(answer.isNull() ? std::string() : RyJsonDocument(answer).toJson(0).toStdString(), row.answer);
    }
}

TEST(McpBridgeEventStreamTest, ContentTypeMatch)
{
    EXPECT_TRUE(McpBridgeEventStream::isEventStream("text/event-stream"));
    EXPECT_TRUE(McpBridgeEventStream::isEventStream(" Text/Event-Stream ; charset=utf-8"));
    EXPECT_FALSE(McpBridgeEventStream::isEventStream("application/json"));
    // One extra letter has to fail, so a prefix comparison is not enough.
    EXPECT_FALSE(McpBridgeEventStream::isEventStream("text/event-streams"));
}

}  // namespace
}  // namespace mcpbridgeeventstreamtest

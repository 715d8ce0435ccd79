// The JSON-RPC checks and envelopes of the MCP endpoint.
#include "client/mcp_bridge/McpBridgeJsonRpc.h"

#include "core/io/http/RyHttpContext.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mcpbridgejsonrpctest {
namespace {

// Checks the bridge's JSON-RPC helpers: the version and id rules, the result and error envelopes,
// the status-only response and the text form of a member. Inputs are either parsed from JSON text
// by parsedKept or built as values, and envelopes are compared as the one-line text that compact
// returns. Parsing keeps quoted text as strings, which the version rule depends on: the number 2
// is valid while the string "2" is not.
RyJsonObject parsedKept(const std::string& text)
{
    RyJsonDocument document;
    RyString error;
    EXPECT_TRUE(document.parse(RyString(text), error, RyJsonQuotedText::Kept)) << error.toStdString();
    return document.root().toObject();
}

std::string compact(const RyJsonObject& object)
{
    return RyJsonDocument(object).toJson(0).toStdString();
}

TEST(McpBridgeJsonRpcTest, VersionRule)
{
    struct Row {
        const char* member;  // the "jsonrpc" value as JSON text, or null for none
        bool valid;
    };
    // A number only has to be close to 2: 2.00005 passes and 2.001 does not. A string must read
    // 2.0 once the blanks around it are removed.
    const Row rows[] = {{"2", true},     {"2.00005", true}, {"2.001", false}, {"\"2.0\"", true},
                        {"\" 2.0 \"", true}, {"\"2\"", false}, {"null", false}, {"true", false},
                        {"{}", false},   {nullptr, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.member ? row.member : "(absent)");
        const std::string text = row.member ? std::string("{\"jsonrpc\": ") + row.member + "}" : "{}";
        EXPECT_EQ(isValidJsonRpcVersion(parsedKept(text)), row.valid);
    }
}

TEST(McpBridgeJsonRpcTest, IdRule)
{
    struct Row {
        const char* name;
        RyJsonValue id;
        bool valid;
    };
    // Strings and whole numbers are valid ids. 2.0 counts as whole although it is given as a
    // double; 1.5, NaN and infinity do not, and neither does Null.
    const Row rows[] = {
        {"1", RyJsonValue(1), true},
        {"\"a\"", RyJsonValue("a"), true},
        {"2.0", RyJsonValue(2.0), true},
        {"1.5", RyJsonValue(1.5), false},
        {"NaN", RyJsonValue(std::numeric_limits<double>::quiet_NaN()), false},
        {"infinity", RyJsonValue(std::numeric_limits<double>::infinity()), false},
        {"null", RyJsonValue(), false},
        {"true", RyJsonValue(true), false},
        {"[]", RyJsonValue(RyJsonArray()), false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(isValidRequestId(row.id), row.valid) << row.name;
}

TEST(McpBridgeJsonRpcTest, EnvelopesAndBodies)
{
    // Members are written in alphabetical order, so "id" precedes "jsonrpc". The string id keeps
    // its quotes, since a reply must carry the id in the type it came in.
    EXPECT_EQ(compact(makeJsonRpcResult(RyJsonValue("7"), RyJsonObject())),
              "{\"id\": \"7\",\"jsonrpc\": \"2.0\",\"result\": {}}");
    EXPECT_EQ(compact(makeJsonRpcError(RyJsonValue(), -32600, "Invalid Request")),
              "{\"error\": {\"code\": -32600,\"message\": \"Invalid Request\"},\"id\": null,\"jsonrpc\": \"2.0\"}");
    // The data member is optional and passed by pointer; the error above omits it and its text has
    // no "data". The id 2.0 is written as 2.
    const RyJsonValue data("x");
    EXPECT_EQ(compact(makeJsonRpcError(RyJsonValue(2.0), -32602, "m", &data)),
              "{\"error\": {\"code\": -32602,\"data\": \"x\",\"message\": \"m\"},\"id\": 2,\"jsonrpc\": \"2.0\"}");
    EXPECT_EQ(compact(makeErrorBody("Nope")), "{\"error\": \"Nope\"}");

    RyHttpRequest request;
    RyHttpContext context(&request);
    // Set before setStatusOnly to show that the call keeps existing headers. It is looked up below
    // in lower case, the form in which header names are stored.
    setResponseHeader(context, "X-Kept", "1");
    setStatusOnly(context, 202);
    EXPECT_TRUE(context.responded);
    EXPECT_EQ(context.response.status, 202);
    EXPECT_TRUE(context.response.body.isEmpty());
    EXPECT_EQ(context.response.headers.at("content-length").toStdString(), "0");
    EXPECT_EQ(context.response.headers.at("x-kept").toStdString(), "1");
}

TEST(McpBridgeJsonRpcTest, MemberTextForm)
{
    const RyJsonObject object =
        parsedKept("{\"s\": \" a \", \"i\": 42, \"d\": 1.5, \"b\": true, \"n\": null, \"o\": {}, \"a\": []}");
    struct Row {
        const char* key;
        const char* text;
    };
    // Strings keep their blanks and doubles get six decimals, so 1.5 becomes "1.500000". Null,
    // objects, arrays and absent members all give an empty text, so a caller cannot tell them
    // apart by the result.
    const Row rows[] = {{"s", " a "}, {"i", "42"}, {"d", "1.500000"}, {"b", "true"},
                        {"n", ""},    {"o", ""},   {"a", ""},         {"absent", ""}};
    for (const Row& row : rows)
        EXPECT_EQ(jsonMemberText(object, row.key).toStdString(), row.text) << row.key;
}

}  // namespace
}  // namespace mcpbridgejsonrpctest

/*
 * Checks how the request layer turns a method, path, body and session state into one HTTP request,
 * and how the different ends of a request reach its callback. The tests build a recording context
 * whose layer makes scripted clients, and then play the server by calling finish, fail or
 * fireTimeout on a client. The callback from recordInto writes into an Outcome, so a test can
 * assert both how often it ran and what it last received. Base URL and token are read from the
 * session, so they are set before a request is sent.
 */
#include "client/agent/ApiRequestLayer.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"
#include "tests/client/agent/support/ScopedHome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using cplanetest::RecordingControlPlaneContext;
using cplanetest::ScriptedApiHttpClient;

// The count is kept beside the result so that a second delivery shows as calls == 2 even if it
// carries the same result.
struct Outcome {
    int calls = 0;
    UserHttpResult_ last;
};

// The callback holds a reference, so the Outcome must outlive any call the layer makes through it.
ControlPlaneContext::ApiCallback recordInto(Outcome& outcome)
{
    return [&outcome](const UserHttpResult_& result) {
        ++outcome.calls;
        outcome.last = result;
    };
}

TEST(ApiRequestLayerTest, RequestBytes)
{
    struct Case {
        const char* name;
        int method;
        const char* path;
        const char* body;
        const char* contentType;
        const char* token;
        const char* expectedUrl;
        const char* expectedBody;
        const char* expectedType;
        const char* expectedAuthorization;  // null: no header
    };
    const Case cases[] = {
        {"POST with empty type", RyHttpClient::Post, "/api/x", "{}", "", "t", "https://h:1/pre/api/x", "{}",
         "application/json", "Bearer t"},
        {"PUT keeps its type", RyHttpClient::Put, "/api/x", "b", "text/plain", "", "https://h:1/pre/api/x", "b",
         "text/plain", nullptr},
        {"GET sends no body", RyHttpClient::Get, "/api/app/me", "ignored", "text/plain", "t",
         "https://h:1/pre/api/app/me", "", "", "Bearer t"},
        {"DELETE sends no body", RyHttpClient::Delete, "/a", "ignored", "", "t", "https://h:1/pre/a", "", "",
         "Bearer t"},
        {"padded token trimmed", RyHttpClient::Get, "/a", "", "", "  tok \t", "https://h:1/pre/a", "", "",
         "Bearer tok"},
        {"blank token: no header", RyHttpClient::Get, "/a", "", "", " \t ", "https://h:1/pre/a", "", "", nullptr},
        {"sign-in never carries it", RyHttpClient::Post, "/api/auth/login", "{}", "", "held", "https://h:1/pre/api/auth/login",
         "{}", "application/json", nullptr},
        {"path without slash", RyHttpClient::Get, "x", "", "", "", "https://h:1/pre/x", "", "", nullptr},
        {"empty path", RyHttpClient::Get, "", "", "", "", "https://h:1/pre", "", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context for each row keeps the one-client check exact and stops a token from
        // carrying over.
        RecordingControlPlaneContext context;
        context.session().baseUrl = "https://h:1/pre";
        context.session().sessionToken = c.token;
        // No callback is given because the rows never complete their request; what reached the
        // client is all that is checked.
        context.layer().sendApiRequest(c.method, c.path, RyByteArray(RyString(c.body)), c.contentType, nullptr);
        ASSERT_EQ(context.clients.size(), 1u);
        ScriptedApiHttpClient& client = context.lastClient();
        EXPECT_EQ(client.method, c.method);
        EXPECT_EQ(client.url, c.expectedUrl);
        EXPECT_EQ(client.requestBody, c.expectedBody);
        EXPECT_EQ(client.contentType, c.expectedType);
        EXPECT_EQ(client.headers["Accept"], "application/json");
        EXPECT_EQ(client.maxBodySize, 8 * 1024 * 1024);
        // A null expectation means the header must be absent, which is stricter than empty: a
        // blank token or a sign-in path must not produce even an empty Authorization.
        if (c.expectedAuthorization)
            EXPECT_EQ(client.headers["Authorization"], c.expectedAuthorization);
        else
            EXPECT_EQ(client.headers.count("Authorization"), 0u);
        // The client has not answered yet, so the time-out must be armed by the time
        // sendApiRequest returns.
        EXPECT_TRUE(client.timeoutArmed);
        EXPECT_EQ(client.timeoutMs, 12000);
    }
}

TEST(ApiRequestLayerTest, CompletionTable)
{
    // The blocks share this context, so its clients add up from block to block, and the count in
    // the last block depends on how many requests came before it.
    RecordingControlPlaneContext context;
    context.session().baseUrl = "https://h:1";

    {
        SCOPED_TRACE("method 6 completes before the return and makes no client");
        Outcome outcome;
        context.layer().sendApiRequest(RyHttpClient::Options, "/a", RyByteArray(), "", recordInto(outcome));
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.last.completed);
        EXPECT_EQ(outcome.last.errorCode, -1);
        // This holds because the block runs first; placed after another block, it would find that
        // block's client.
        EXPECT_TRUE(context.clients.empty());
    }
    {
        SCOPED_TRACE("a refused start completes once with the client's code");
        // The script plays the client's start. It reports -1 through the client and then also
        // returns false, so the layer learns of one failure by two routes and must deliver it
        // once.
        context.script = [](ScriptedApiHttpClient& client) {
            client.fail(-1);
            return false;
        };
        Outcome outcome;
        context.layer().sendApiRequest(RyHttpClient::Get, "/a", RyByteArray(), "", recordInto(outcome));
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.last.errorCode, -1);
        EXPECT_FALSE(context.lastClient().timeoutArmed);
        // The client is let go once as well, although the failure arrived twice.
        EXPECT_EQ(context.lastClient().releases, 1);
        // The script stays on the shared context until it is cleared; left in place, it would
        // refuse the next blocks' requests too.
        context.script = nullptr;
    }
    {
        SCOPED_TRACE("an answer inside request() arms no time-out");
        context.script = [](ScriptedApiHttpClient& client) {
            client.finish(200, "{}");
            return true;
        };
        Outcome outcome;
        context.layer().sendApiRequest(RyHttpClient::Get, "/a", RyByteArray(), "", recordInto(outcome));
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.last.completed);
        // The request is already over when request() returns, so a time-out armed at that point
        // would belong to a finished client.
        EXPECT_FALSE(context.lastClient().timeoutArmed);
        context.script = nullptr;
    }
    {
        SCOPED_TRACE("an error then a finish calls back once, with the error");
        Outcome outcome;
        context.layer().sendApiRequest(RyHttpClient::Get, "/a", RyByteArray(), "", recordInto(outcome));
        context.lastClient().fail(-9);
        context.lastClient().finish(200, "late");
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.last.completed);
        EXPECT_EQ(outcome.last.errorCode, -9);
        // An unanswered request is armed when it is sent, as RequestBytes checks, so false here
        // means that the error disarmed it.
        EXPECT_FALSE(context.lastClient().timeoutArmed);
        EXPECT_EQ(context.lastClient().releases, 1);
    }
    {
        SCOPED_TRACE("a fired time-out: -1001, status 0, empty body; a later finish is never delivered");
        Outcome outcome;
        context.layer().sendApiRequest(RyHttpClient::Get, "/a", RyByteArray(), "", recordInto(outcome));
        ScriptedApiHttpClient& client = context.lastClient();
        client.fireTimeout();
        EXPECT_TRUE(client.aborted);
        client.finish(200, "late");
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.last.completed);
        EXPECT_EQ(outcome.last.errorCode, -1001);
        // The late finish carries status 200 and the body "late", so a zero status and an empty
        // body show that neither got into the result.
        EXPECT_EQ(outcome.last.statusCode, 0);
        EXPECT_TRUE(outcome.last.body.isEmpty());
    }
    {
        SCOPED_TRACE("a 3xx is a completed status, not followed");
        Outcome outcome;
        context.layer().sendApiRequest(RyHttpClient::Get, "/a", RyByteArray(), "", recordInto(outcome));
        context.lastClient().finish(302, "", {{"location", "https://elsewhere.test/"}});
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.last.completed);
        EXPECT_EQ(outcome.last.statusCode, 302);
        EXPECT_EQ(outcome.last.headers.at("location"), RyString("https://elsewhere.test/"));
        // The five blocks that reach a client made one each; following the redirect would have
        // added a sixth.
        EXPECT_EQ(context.clients.size(), 5u);
    }
}

TEST(ApiRequestLayerTest, PlainHttpOffLoopbackIsNotSentWhileSecureTransportIsRequired)
{
    struct Case {
        const char* base;
        bool required;
        bool sent;
    };
    const Case cases[] = {
        {"http://192.0.2.1", true, false},
        {"HTTP://10.0.0.1:80", true, false},
        {"http://127.0.0.1:9", true, true},
        {"http://[::1]:9", true, true},
        {"http://192.0.2.1", false, true},
        {"https://192.0.2.1", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        RecordingControlPlaneContext context;
        context.agentSettings.vpnRequireSecureTransport = c.required;
        context.session().baseUrl = c.base;
        // With a token set, a request that went out would carry a credential in the clear, so the
        // refusal has to come before a client exists.
        context.session().sessionToken = "bearer-secret";
        Outcome outcome;
        context.layer().sendApiRequest(RyHttpClient::Get, "/api/app/me", RyByteArray(), "", recordInto(outcome));
        // A refusal shows twice: no client was made, and the callback has already run with -1 when
        // sendApiRequest returns. Sent rows get no answer here, so their outcome is not checked.
        EXPECT_EQ(context.clients.size(), c.sent ? 1u : 0u);
        if (!c.sent) {
            EXPECT_EQ(outcome.calls, 1);
            EXPECT_FALSE(outcome.last.completed);
            EXPECT_EQ(outcome.last.errorCode, -1);
        }
    }
}

TEST(ApiRequestLayerTest, RequestIdsCountFromOneAndOnlyTheLatestIsActedOn)
{
    // Declared before the context so that it is destroyed after it.
    cplanetest::ScopedHome home;
    RecordingControlPlaneContext context;
    context.session().baseUrl = "https://h:1";
    EXPECT_EQ(context.layer().nextRequestId(), 1u);
    EXPECT_EQ(context.layer().nextRequestId(), 2u);

    // Two validations issued before the first reply: only the second acts.
    context.session().sessionToken = "t";
    context.session().validateUserSession();
    context.session().validateUserSession();
    ASSERT_EQ(context.clients.size(), 2u);
    context.clients[0]->finish(200, R"({"email": "first@x"})");
    // The first reply is a success, yet it is dropped because a newer validation is pending: the
    // status stays at "restoring" until the second reply arrives.
    EXPECT_EQ(context.session().authStatus, RyString("restoring"));
    context.clients[1]->finish(200, R"({"email": "second@x"})");
    EXPECT_EQ(context.session().authStatus, RyString("ready"));
    EXPECT_EQ(context.session().email, RyString("second@x"));
}

}  // namespace

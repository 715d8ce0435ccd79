/*
 * Drives sign-in and sign-out against a recording context while the tests play the service: they
 * answer the HTTP clients by hand, move the clock and fire the timers. loginUser sends the login
 * request, and a reply with a token makes the flow send GET /api/app/me through a further client,
 * which lastClient() returns from then on. A complete sign-in therefore takes two finish() calls
 * in that order, and a test that needs an earlier client again has to hold a reference to it. The
 * checks read the session fields, the recorded lines and what was stored under the scoped home.
 */
#include "client/agent/CredentialStore.h"
#include "client/agent/SignInFlow.h"
#include "client/agent/UserSession.h"
#include "core/types/RyJsonDocument.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"
#include "tests/client/agent/support/ScopedHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using cplanetest::RecordingControlPlaneContext;
using cplanetest::ScopedHome;

class SignInFlowTest : public ::testing::Test {
protected:
    // The default e-mail has blanks around it and the default password has blanks and a quote in
    // it: the e-mail must reach the service trimmed, the password unchanged and correctly escaped.
    void login(const char* baseUrl = "https://h:1", const char* email = " u@x ", const char* password = " p\"w ")
    {
        RyString secret(password);
        context.signIn().loginUser(baseUrl, email, secret);
        // Copied after loginUser has returned, so it is empty only if the call emptied the
        // caller's own string.
        wipedPassword = secret;
    }

    // Declared before the context, so it is destroyed after it and the home outlives everything
    // the context may still do there.
    ScopedHome home;
    RecordingControlPlaneContext context;
    // Starts non-empty, so a check for an empty password cannot pass unless login() ran.
    RyString wipedPassword = "unset";
};

TEST_F(SignInFlowTest, TheRequestCarriesTheCredentialsAndNoBearerToken)
{
    // Without a held token the check for a missing Authorization header would prove nothing.
    context.session().sessionToken = "held-token";
    login();
    ASSERT_EQ(context.clients.size(), 1u);
    const auto& client = context.lastClient();
    EXPECT_EQ(client.method, RyHttpClient::Post);
    EXPECT_EQ(client.url, "https://h:1/api/auth/login");
    EXPECT_EQ(client.contentType, "application/json");
    EXPECT_EQ(client.headers.count("Authorization"), 0u);
    const RyJsonObject body = RyJsonDocument::fromJson(RyString(client.requestBody)).object();
    EXPECT_EQ(body.at("email").toString(), RyString("u@x"));
    EXPECT_EQ(body.at("password").toString(), RyString(" p\"w "));
    // Pins that the body holds the e-mail and the password and no further field.
    EXPECT_EQ(body.size(), 2u);
    // The agent's copy of the password is gone once the request was made.
    EXPECT_TRUE(wipedPassword.isEmpty());
    EXPECT_EQ(context.authStatuses(), std::vector<std::string>{"authenticating"});
    // The old VPN state is reset and both lists are published before the request goes out, so
    // nothing of a former session shows while the login is pending.
    const std::vector<std::string> order = {"resetVpnState", "publishVpnCatalogState", "publishVpnEndpointsState",
                                            "sendApiRequest POST /api/auth/login"};
    std::vector<std::string> got;
    // The authState lines are left out because authStatuses() covers them; rfind with position 0
    // matches only at the start of the line.
    for (const std::string& line : context.lines)
        if (line.rfind("authState ", 0) != 0)
            got.push_back(line);
    EXPECT_EQ(got, order);
}

TEST_F(SignInFlowTest, ReplyTable)
{
    // One reply to the login request and the session expected after it. The field status is the
    // HTTP status to answer with, status_ the expected authStatus.
    struct Case {
        const char* name;
        int status;  // 0: time-out
        const char* body;
        const char* status_;
        const char* error;
        const char* token;
        const char* email;
        const char* displayName;
        std::int64_t expiresAtMs;
        // Whether the reply is good enough for the flow to go on to the workspace request.
        bool requestsMe;
    };
    // The name falls back from displayName to name to the e-mail, and an empty string counts as
    // absent. The e-mail comes from auth before subject. A fractional expiry is cut, 5.9 to 5. The
    // blank-token row ends in an error, yet its e-mail, name and expiry are still taken over.
    const Case cases[] = {
        {"padded token stored trimmed", 200, R"({"token": "  tok-1 ", "expiresAtMs": 5.9})", "authenticating", "",
         "tok-1", "", "", 5, true},
        {"blank token", 200, R"({"token": " ", "expiresAtMs": 77, "subject": {"email": "s@x", "name": "N"}})", "error",
         "Login token missing in response", "", "s@x", "N", 77, false},
        {"no subject, no auth", 200, R"({"token": "t"})", "authenticating", "", "t", "", "", 0, true},
        {"empty displayName uses name", 200, R"({"token": "t", "subject": {"displayName": "", "name": "Nm"}})",
         "authenticating", "", "t", "", "Nm", 0, true},
        {"neither name: the e-mail", 200, R"({"token": "t", "subject": {"email": "s@x"}})", "authenticating", "", "t",
         "s@x", "s@x", 0, true},
        {"auth.email wins", 200, R"({"token": "t", "auth": {"email": "a@x"}, "subject": {"email": "s@x"}})",
         "authenticating", "", "t", "a@x", "a@x", 0, true},
        {"non-object auth ignored", 200, R"({"token": "t", "auth": "a@x", "subject": {"email": "s@x"}})",
         "authenticating", "", "t", "s@x", "s@x", 0, true},
        {"array body", 200, "[]", "error", "Login response is invalid", "", "", "", 0, false},
        {"not JSON", 200, "<html>", "error", "Login response is invalid", "", "", "", 0, false},
        {"401 empty", 401, "", "error", "Login failed (HTTP 401)", "", "", "", 0, false},
        {"403 with error", 403, R"({"error": "Account locked"})", "error", "Account locked", "", "", "", 0, false},
        {"302 without text", 302, "", "error", "Login failed", "", "", "", 0, false},
        {"time-out", 0, "", "error", "Login request failed (timeout)", "", "", "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own home and context, so a token stored by one row cannot be found by
        // the next.
        ScopedHome caseHome;
        RecordingControlPlaneContext fresh;
        RyString password("pw");
        fresh.signIn().loginUser("https://h:1", "u@x", password);
        // Read before the reply, to be compared with the id in use once the workspace request is
        // out.
        const std::uint64_t loginId = fresh.layer().sessionRequestId;
        if (c.status == 0)
            fresh.lastClient().fireTimeout();
        else
            fresh.lastClient().finish(c.status, c.body);
        // A reference, not a copy: the last check in the loop reads the error set by the second
        // reply.
        const UserSession& s = fresh.session();
        EXPECT_EQ(s.authStatus, RyString(c.status_));
        EXPECT_EQ(s.authError, RyString(c.error));
        EXPECT_EQ(s.sessionToken, RyString(c.token));
        EXPECT_EQ(s.email, RyString(c.email));
        EXPECT_EQ(s.displayName, RyString(c.displayName));
        EXPECT_EQ(s.expiresAtMs, c.expiresAtMs);
        // The base URL stays in the session after a failed login too.
        EXPECT_EQ(s.baseUrl, RyString("https://h:1"));
        EXPECT_EQ(fresh.linesStarting("sendApiRequest GET /api/app/me").size(), c.requestsMe ? 1u : 0u);
        if (c.requestsMe) {
            // The same id carries on, and the me-call's failure text is the sign-in's.
            EXPECT_EQ(fresh.layer().sessionRequestId, loginId);
            EXPECT_EQ(fresh.linesStarting("persistUserSession").size(), 1u);
            // lastClient() is now the workspace request, so this answers that one and not the
            // login again.
            fresh.lastClient().finish(400, "");
            EXPECT_EQ(s.authError, RyString("Unable to load workspace context (HTTP 400)"));
        }
    }
}

TEST_F(SignInFlowTest, ASignInEndsReadyWithTheSessionStoredAndNoTokenInClear)
{
    login();
    // The first finish answers the login, the second the workspace request that the first one
    // caused; swapping them would feed the wrong reply to each.
    context.lastClient().finish(200, R"({"token": "tok-secret-42", "subject": {"email": "u@x"}})");
    context.lastClient().finish(200, R"({"email": "u@x", "workspaceId": "ws-1", "role": "member"})");
    EXPECT_EQ(context.authStatuses(), (std::vector<std::string>{"authenticating", "ready"}));
    EXPECT_EQ(context.lastAuthState().at("workspaceId").toString(), RyString("ws-1"));
    EXPECT_EQ(credentials::loadStoredSessionToken(), RyString("tok-secret-42"));
    // The token was just read back whole, so finding its text in no file shows that it is stored
    // in another form.
    EXPECT_TRUE(home.filesHolding("tok-secret-42").empty());
    EXPECT_TRUE(home.filesHolding("p\"w").empty());
    for (const std::string& line : context.lines)
        EXPECT_EQ(line.find("tok-secret-42"), std::string::npos) << line;
}

TEST_F(SignInFlowTest, SignOutWithoutATokenSendsNothing)
{
    context.signIn().logoutUser();
    EXPECT_TRUE(context.clients.empty());
    // Both statuses are still published in order, although there is no reply to wait for.
    EXPECT_EQ(context.authStatuses(), (std::vector<std::string>{"logging_out", "logged_out"}));
}

TEST_F(SignInFlowTest, SignOutForgetsTheSessionWhateverTheServiceAnswers)
{
    login();
    context.lastClient().finish(200, R"({"token": "tok-2"})");
    context.lastClient().finish(200, R"({"email": "u@x"})");
    // Makes sure something is stored, as the empty result expected after the sign-out would
    // otherwise mean nothing.
    ASSERT_FALSE(credentials::loadStoredSessionToken().isEmpty());
    // Drops the sign-in's lines, so the statuses and steps compared below belong to the sign-out
    // alone.
    context.lines.clear();

    context.signIn().logoutUser();
    auto& logout = context.lastClient();
    EXPECT_EQ(logout.url, "https://h:1/api/auth/logout");
    EXPECT_EQ(logout.headers["Authorization"], "Bearer tok-2");
    // Even without an answer the local side has to finish: status, held token, stored token and
    // settings entry are all checked after the time-out.
    logout.fireTimeout();
    EXPECT_EQ(context.authStatuses(), (std::vector<std::string>{"logging_out", "logged_out"}));
    EXPECT_TRUE(context.session().sessionToken.isEmpty());
    EXPECT_TRUE(credentials::loadStoredSessionToken().isEmpty());
    EXPECT_EQ(ScopedHome::read(home.settingsFile()).find("userSession"), std::string::npos);
    std::vector<std::string> got;
    for (const std::string& line : context.lines)
        if (line.rfind("authState ", 0) != 0 && line.rfind("sendApiRequest", 0) != 0)
            got.push_back(line);
    const std::vector<std::string> expected = {"clearUserSession 1", "resetVpnState", "disconnectHotspot",
                                               "stopPeriodicRefresh", "publishVpnCatalogState",
                                               "publishVpnEndpointsState"};
    EXPECT_EQ(got, expected);
}

TEST_F(SignInFlowTest, ASignInDuringASignOutKeepsTheNewSession)
{
    context.session().baseUrl = "https://h:1";
    context.session().sessionToken = "old";
    context.signIn().logoutUser();
    // The reference is used after login() has added another client, so the context must keep its
    // clients at fixed addresses.
    auto& logout = context.lastClient();
    login();
    auto& signIn = context.lastClient();
    signIn.finish(200, R"({"token": "new-tok"})");
    // The sign-out's answer arrives last and belongs to the session that was replaced. Acting on
    // it would clear the new token from memory and from the store.
    logout.finish(200, "{}");
    EXPECT_EQ(context.session().sessionToken, RyString("new-tok"));
    EXPECT_EQ(context.session().authStatus, RyString("authenticating"));
    EXPECT_EQ(credentials::loadStoredSessionToken(), RyString("new-tok"));
}

TEST_F(SignInFlowTest, ABusyServiceIsAskedAgainWithGrowingPausesAndTheSameBody)
{
    login();
    // A copy, because lastClient() refers to another client after each retry.
    const std::string body = context.lastClient().requestBody;
    const RyHttpClient::HeaderMap busy{{"retry-after", "1"}};
    int lastPause = 0;
    // Each round answers the current request with 503, checks that exactly one timer was added and
    // no request sent, then lets the pause pass. Round 3, for example, begins with three clients
    // and ends with four.
    for (std::size_t attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        context.lastClient().finish(503, R"({"error": "Sign-in busy, try again"})", busy);
        // Still signing in; nothing sent until the pause is over.
        EXPECT_EQ(context.session().authStatus, RyString("authenticating"));
        ASSERT_EQ(context.timers.size(), attempt);
        ASSERT_EQ(context.clients.size(), attempt);
        const int pause = context.timers.back().first;
        // At least the header's second, doubling, at most half again the cap.
        EXPECT_GE(pause, std::max(1000, lastPause));
        EXPECT_LE(pause, SignInFlow::kMaxRetryPauseMs * 3 / 2);
        // The pause carries a random share on top, so a capped pause may be shorter than the one
        // before it. Limiting the lower bound to the cap allows 1.4 times the cap to be followed
        // by 1.1 times the cap.
        lastPause = std::min(pause, SignInFlow::kMaxRetryPauseMs);
        // The clock moves before the timer fires, since the flow measures its retry window on that
        // clock.
        context.clock.advance(pause);
        // Fired timers stay in the list, so round n fires index n - 1.
        context.fire(attempt - 1);
        ASSERT_EQ(context.clients.size(), attempt + 1);
        EXPECT_EQ(context.lastClient().url, "https://h:1/api/auth/login");
        EXPECT_EQ(context.lastClient().requestBody, body);
    }
    context.lastClient().finish(200, R"({"token": "tok-after-busy"})");
    EXPECT_EQ(context.session().sessionToken, RyString("tok-after-busy"));
    // Five busy answers publish neither an error nor a second "authenticating".
    EXPECT_EQ(context.authStatuses(), std::vector<std::string>{"authenticating"});
}

TEST_F(SignInFlowTest, BusyAnswersEndTheSignInWhenNotRetryable)
{
    struct Case {
        const char* name;
        int status;
        RyHttpClient::HeaderMap headers;
        std::int64_t elapsedMs;  // since the first attempt
        const char* error;
    };
    // A retry needs status 503, a numeric retry-after and time left in the window. Each row breaks
    // one of these; the last shows that an elapsed time equal to the window is already too late.
    const Case cases[] = {
        {"503 without retry-after", 503, {}, 0, "Login failed (HTTP 503)"},
        {"retry-after not a number", 503, {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}, 0,
         "Login failed (HTTP 503)"},
        {"429 with retry-after", 429, {{"retry-after", "1"}}, 0, "Login failed (HTTP 429)"},
        {"past the retry window", 503, {{"retry-after", "1"}}, SignInFlow::kRetryWindowMs, "Login failed (HTTP 503)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome caseHome;
        RecordingControlPlaneContext fresh;
        RyString password("pw");
        fresh.signIn().loginUser("https://h:1", "u@x", password);
        // Advanced between request and reply, so that the time counts as passed since the first
        // attempt.
        fresh.clock.advance(c.elapsedMs);
        fresh.lastClient().finish(c.status, "", c.headers);
        EXPECT_TRUE(fresh.timers.empty());
        EXPECT_EQ(fresh.session().authStatus, RyString("error"));
        EXPECT_EQ(fresh.session().authError, RyString(c.error));
    }
}

TEST_F(SignInFlowTest, ARetryOvertakenByANewSignInLeavesTheNewOneAlone)
{
    login();
    context.lastClient().finish(503, "", RyHttpClient::HeaderMap{{"retry-after", "1"}});
    ASSERT_EQ(context.timers.size(), 1u);
    login("https://h:1", " u@x ", "second");
    auto& second = context.lastClient();
    // The first sign-in's timer finds its place taken and sends nothing.
    context.fire(0);
    // Two requests are the two login() calls; a third would be the overtaken retry.
    EXPECT_EQ(context.linesStarting("sendApiRequest POST /api/auth/login").size(), 2u);
    // The newer sign-in keeps its own right to retry: its timer is the second in the list, and the
    // request it sends carries the second password.
    second.finish(503, "", RyHttpClient::HeaderMap{{"retry-after", "1"}});
    ASSERT_EQ(context.timers.size(), 2u);
    context.fire(1);
    ASSERT_EQ(context.linesStarting("sendApiRequest POST /api/auth/login").size(), 3u);
    const RyJsonObject body = RyJsonDocument::fromJson(RyString(context.lastClient().requestBody)).object();
    EXPECT_EQ(body.at("password").toString(), RyString("second"));
}

TEST_F(SignInFlowTest, ARetryPendingWhenTheUserSignsOutSendsNothing)
{
    login();
    context.lastClient().finish(503, "", RyHttpClient::HeaderMap{{"retry-after", "2"}});
    ASSERT_EQ(context.timers.size(), 1u);
    EXPECT_GE(context.timers[0].first, 2000);
    context.signIn().logoutUser();
    // Counted after the sign-out, so the comparison sees only what the timer does.
    const std::size_t sent = context.clients.size();
    context.fire(0);
    EXPECT_EQ(context.clients.size(), sent);
    EXPECT_EQ(context.linesStarting("sendApiRequest POST /api/auth/login").size(), 1u);
}

TEST_F(SignInFlowTest, PlainHttpOffLoopbackShowsSecureTransportRequired)
{
    // The address is refused before a client is created, but the password is emptied and the base
    // URL is still stored.
    login("http://192.0.2.1");
    EXPECT_TRUE(context.clients.empty());
    EXPECT_TRUE(wipedPassword.isEmpty());
    EXPECT_EQ(context.session().authStatus, RyString("error"));
    EXPECT_EQ(context.session().authError, RyString("Secure transport required"));
    EXPECT_EQ(context.session().baseUrl, RyString("http://192.0.2.1"));

    // Loopback may use plain HTTP, and a new attempt replaces the error left by the refused one.
    login("http://127.0.0.1:8080");
    EXPECT_EQ(context.clients.size(), 1u);
    EXPECT_EQ(context.session().authStatus, RyString("authenticating"));
}

}  // namespace

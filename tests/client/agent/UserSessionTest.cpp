#include "client/agent/CredentialStore.h"
#include "client/agent/UserSession.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"
#include "tests/client/agent/support/ScopedHome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cplanetest::RecordingControlPlaneContext;
using cplanetest::ScopedHome;

constexpr const char* kToken = "sess-token-XYZ";

class UserSessionTest : public ::testing::Test {
protected:
    // A stored session as a former run left it.
    void storeSession(const char* baseUrl, const char* token, std::int64_t expiresAtMs)
    {
        RecordingControlPlaneContext writer;
        UserSession& s = writer.session();
        s.baseUrl = baseUrl;
        s.sessionToken = token;
        s.expiresAtMs = expiresAtMs;
        s.email = "u@x";
        s.displayName = "U";
        s.workspaceId = "ws-0";
        s.role = "member";
        writer.credentials().persistUserSession();
    }
    void expectNoTokenPublished()
    {
        for (const std::string& line : context.lines) {
            if (line.rfind("authState ", 0) == 0 || line.rfind("log ", 0) == 0) {
                EXPECT_EQ(line.find(kToken), std::string::npos) << line;
            }
        }
    }
    // Lines other than the payloads, in order.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        for (const std::string& line : context.lines)
            if (line.rfind("authState ", 0) != 0)
                out.push_back(line);
        return out;
    }

    ScopedHome home;
    RecordingControlPlaneContext context;
};

TEST_F(UserSessionTest, RestoreTable)
{
    const std::int64_t now = context.clock.nowMs();
    struct Case {
        const char* name;
        const char* baseUrl;
        const char* token;
        std::int64_t expiresAtMs;
        const char* status;
        const char* error;
        bool validates;
        bool recordRemains;
    };
    const Case cases[] = {
        {"expiry equal to now", "https://h:1", kToken, now, "logged_out", "Stored session expired", false, false},
        {"expiry 0 never expires", "https://h:1", kToken, 0, "restoring", "", true, true},
        {"negative expiry never expires", "https://h:1", kToken, -5, "restoring", "", true, true},
        {"future expiry", "https://h:1", kToken, now + 1000, "restoring", "", true, true},
        {"no token", "https://h:1", "", 0, "logged_out", "", false, false},
        {"plain http elsewhere", "http://192.0.2.1:80", kToken, 0, "error", "Secure transport required", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome caseHome;
        if (*c.token)
            storeSession(c.baseUrl, c.token, c.expiresAtMs);
        RecordingControlPlaneContext fresh;
        fresh.clock.set(now);
        fresh.session().restoreUserSession();
        const RyJsonObject state = fresh.lastAuthState();
        EXPECT_EQ(state.at("status").toString(), RyString(c.status));
        EXPECT_EQ(state.at("error").toString(), RyString(c.error));
        EXPECT_EQ(fresh.linesStarting("sendApiRequest GET /api/app/me").size(), c.validates ? 1u : 0u);
        EXPECT_TRUE(fresh.linesStarting("timer").empty());
        EXPECT_EQ(credentials::loadStoredSessionToken().isEmpty(), !c.recordRemains);
        EXPECT_EQ(ScopedHome::read(caseHome.settingsFile()).find("userSession") != std::string::npos, c.recordRemains);
        for (const std::string& line : fresh.lines)
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
}

TEST_F(UserSessionTest, RestoreStartsWithTheCatalogueResetAndEndsExpiredWithoutRefresh)
{
    storeSession("https://h:1", kToken, context.clock.nowMs() - 1000);
    context.session().restoreUserSession();
    const std::vector<std::string> expected = {"resetVpnState", "publishVpnCatalogState", "publishVpnEndpointsState",
                                               "stopPeriodicRefresh"};
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(context.session().baseUrl, RyString("https://h:1"));
}

struct MeCase {
    const char* name;
    int status;  // 0: no response
    const char* body;
    const char* expectedStatus;
    const char* expectedError;
    std::vector<std::string> expectedCalls;
};

TEST_F(UserSessionTest, MeReplyTable)
{
    const std::vector<MeCase> cases = {
        {"no response", 0, "", "reconnecting", "",
         {"log Saved user session retry in 4s: Session validation failed", "timer 4000"}},
        {"429", 429, R"({"error": "Slow down"})", "reconnecting", "",
         {"log Saved user session retry in 4s: Slow down", "timer 4000"}},
        {"503", 503, "", "reconnecting", "",
         {"log Saved user session retry in 4s: Session validation failed (HTTP 503)", "timer 4000"}},
        {"401", 401, "", "logged_out", "Session expired",
         {"resetVpnState", "stopPeriodicRefresh", "disconnectHotspot",
          "publishVpnCatalogState", "publishVpnEndpointsState"}},
        {"404 no workspace, padded", 404, R"({"error": "  No workspace available \t"})", "ready", "",
         {"persistUserSession", "resetVpnState", "stopPeriodicRefresh", "publishVpnCatalogState",
          "publishVpnEndpointsState"}},
        {"404 other text", 404, R"({"error": "No such user"})", "error", "No such user", {}},
        {"2xx array", 200, "[]", "error", "Workspace context response is invalid", {}},
        {"2xx without names", 200, R"({"email": " e@x "})", "ready", "",
         {"persistUserSession", "updatePeriodicRefresh", "onPeriodicRefresh 1"}},
        {"platform admin", 200, R"({"email": "a@x", "displayName": "A", "workspaceId": "w", "role": "platform_admin"})",
         "ready", "", {"persistUserSession", "requestWorkspaces 2 0"}},
    };
    for (const MeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome caseHome;
        RecordingControlPlaneContext fresh;
        fresh.session().baseUrl = "https://h:1";
        fresh.session().sessionToken = kToken;
        fresh.layer().nextRequestId();  // the validation takes id 2
        fresh.session().validateUserSession();
        ASSERT_EQ(fresh.clients.size(), 1u);
        fresh.lines.clear();
        if (c.status == 0)
            fresh.lastClient().fail(-9);
        else
            fresh.lastClient().finish(c.status, c.body);
        std::vector<std::string> got;
        for (const std::string& line : fresh.lines)
            if (line.rfind("authState ", 0) != 0 && line.rfind("clearUserSession", 0) != 0)
                got.push_back(line);
        EXPECT_EQ(got, c.expectedCalls);
        const RyJsonObject state = fresh.lastAuthState();
        EXPECT_EQ(state.at("status").toString(), RyString(c.expectedStatus));
        EXPECT_EQ(state.at("error").toString(), RyString(c.expectedError));
        EXPECT_EQ(state.at("loggedIn").toBool(), std::string(c.expectedStatus) == "ready");
        for (const std::string& line : fresh.lines)
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
}

// A session that ends (another sign-in of the user may trim it) signs the
// user out; a device that holds its device token for the VPN it is on stays
// there, and the console is told to sign in again for the account's actions.
TEST_F(UserSessionTest, AnEndedSessionLeavesTheVpnToTheDeviceToken)
{
    struct Case {
        const char* name;
        const char* deviceToken;
        const char* hotspot;
        bool staysOnTheVpn;
    };
    const Case cases[] = {
        {"device token and a VPN", "dev-token-1", "hs-1", true},
        {"no device token", "", "hs-1", false},
        {"no VPN selected", "dev-token-1", " ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome caseHome;
        RecordingControlPlaneContext fresh;
        fresh.agentSettings.wsHotspot = c.hotspot;
        if (*c.deviceToken != '\0')
            ASSERT_TRUE(fresh.credentials().persistDeviceToken(c.deviceToken));
        fresh.session().baseUrl = "https://h:1";
        fresh.session().sessionToken = kToken;
        fresh.session().validateUserSession();
        ASSERT_EQ(fresh.clients.size(), 1u);
        fresh.lines.clear();
        fresh.lastClient().finish(401, R"({"error": "Session expired"})");
        bool disconnected = false;
        bool reset = false;
        for (const std::string& line : fresh.lines) {
            disconnected = disconnected || line == "disconnectHotspot";
            reset = reset || line == "resetVpnState";
        }
        EXPECT_EQ(disconnected, !c.staysOnTheVpn);
        // The members last listed feed the mesh while the device stays.
        EXPECT_EQ(reset, !c.staysOnTheVpn);
        const RyJsonObject state = fresh.lastAuthState();
        EXPECT_EQ(state.at("status").toString(), RyString("logged_out"));
        EXPECT_FALSE(state.at("loggedIn").toBool());
        const std::string error = state.at("error").toString().toStdString();
        EXPECT_EQ(error.rfind("Session expired", 0), 0u) << error;
        EXPECT_EQ(error.find("sign in again") != std::string::npos, c.staysOnTheVpn) << error;
        EXPECT_TRUE(fresh.session().sessionToken.isEmpty());
        EXPECT_EQ(fresh.currentDeviceToken().toStdString(), c.deviceToken);
    }
}

TEST_F(UserSessionTest, AReplyWithoutNamesShowsTheEmail)
{
    context.session().baseUrl = "https://h:1";
    context.session().sessionToken = kToken;
    context.session().validateUserSession();
    context.lastClient().finish(200, R"({"email": " e@x "})");
    const RyJsonObject state = context.lastAuthState();
    EXPECT_EQ(state.at("email").toString(), RyString("e@x"));
    EXPECT_EQ(state.at("displayName").toString(), RyString("e@x"));
    EXPECT_EQ(state.at("workspaceId").toString(), RyString());
    EXPECT_EQ(state.at("role").toString(), RyString());
    EXPECT_TRUE(state.at("loggedIn").toBool());
    expectNoTokenPublished();
}

TEST_F(UserSessionTest, TheRetryValidatesAgainWhileNothingChanged)
{
    context.session().baseUrl = "https://h:1";
    context.session().sessionToken = kToken;
    context.session().validateUserSession();
    context.lastClient().fail(-9);
    ASSERT_EQ(context.timers.size(), 1u);
    EXPECT_EQ(context.timers[0].first, 4000);
    context.fire(0);
    EXPECT_EQ(context.linesStarting("log Retrying saved user session").size(), 1u);
    EXPECT_EQ(context.clients.size(), 2u);
    EXPECT_EQ(context.session().authStatus, RyString("restoring"));
}

TEST_F(UserSessionTest, StaleRetriesAndRepliesDoNothing)
{
    struct Case {
        const char* name;
        std::function<void(RecordingControlPlaneContext&)> between;
    };
    const Case cases[] = {
        {"sign-out", [](RecordingControlPlaneContext& c) { c.signIn().logoutUser(); }},
        {"new sign-in",
         [](RecordingControlPlaneContext& c) {
             RyString password("pw");
             c.signIn().loginUser("https://h:1", "u@x", password);
         }},
        {"another validation", [](RecordingControlPlaneContext& c) { c.session().validateUserSession(); }},
        {"token cleared", [](RecordingControlPlaneContext& c) { c.session().clearUserSession(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome caseHome;
        RecordingControlPlaneContext fresh;
        fresh.session().baseUrl = "https://h:1";
        fresh.session().sessionToken = kToken;
        fresh.session().validateUserSession();
        fresh.lastClient().fail(-9);
        ASSERT_EQ(fresh.timers.size(), 1u);
        c.between(fresh);
        const std::size_t clients = fresh.clients.size();
        const std::size_t lines = fresh.lines.size();
        const RyString status = fresh.session().authStatus;
        fresh.fire(0);
        EXPECT_EQ(fresh.clients.size(), clients);
        EXPECT_EQ(fresh.lines.size(), lines);
        EXPECT_EQ(fresh.session().authStatus, status);
    }

    // A me-reply with an old id.
    context.session().baseUrl = "https://h:1";
    context.session().sessionToken = kToken;
    context.session().validateUserSession();
    context.session().validateUserSession();
    context.clients[0]->finish(401, "");
    EXPECT_EQ(context.session().sessionToken, RyString(kToken));
    EXPECT_EQ(context.session().authStatus, RyString("restoring"));
}

TEST_F(UserSessionTest, ValidationWithoutATokenSignsOut)
{
    context.session().validateUserSession();
    EXPECT_EQ(context.session().authStatus, RyString("logged_out"));
    EXPECT_EQ(context.linesStarting("stopPeriodicRefresh").size(), 1u);
    EXPECT_TRUE(context.clients.empty());
}

TEST_F(UserSessionTest, AuthStatePayloadHasTheTenKeysInOrder)
{
    context.agentSettings.wsHotspot = "vpn-1";
    context.session().baseUrl = "https://h:1";
    context.session().sessionToken = kToken;
    context.session().authStatus = "ready";
    EXPECT_EQ(context.session().authStatePayload(),
              RyString(R"({"activeHotspotId": "vpn-1","baseUrl": "https://h:1","displayName": "","email": "",)"
                       R"("error": "","expiresAtMs": 0,"loggedIn": true,"role": "","status": "ready","workspaceId": ""})"));
}

}  // namespace

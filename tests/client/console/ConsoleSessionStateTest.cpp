// The session's standing derived from the state record: busy, signed in and
// the page the window choice lands on, driven through state sequences.
#include "client/console/ConsoleSessionState.h"

#include <gtest/gtest.h>

#include <string>

TEST(ConsoleSessionStateTest, BusyTakesTheFirstRuleThatApplies)
{
    // The rows fix the priority. Connected and "ready" is never busy, even before the choice
    // settles; a missing agent is busy in whatever state; then come the three states of a session
    // being set up; last, an unsettled choice keeps "logged_out" busy. "logging_out" is not busy.
    const struct {
        bool connected;
        const char* state;
        bool settled;
        bool busy;
    } cases[] = {
        {true, "ready", false, false},       {true, "restoring", true, true},  {true, "reconnecting", true, true},
        {true, "authenticating", true, true}, {false, "logged_out", true, true}, {false, "ready", true, true},
        {true, "logged_out", false, true},   {true, "logged_out", true, false}, {true, "logging_out", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + (c.connected ? " connected" : " unbound") + (c.settled ? " settled" : ""));
        EXPECT_EQ(isBusy(c.connected, RyString(c.state), c.settled), c.busy);
    }
    // Signed in needs both parts: a "ready" left over from a lost agent does not count.
    EXPECT_TRUE(isSignedIn(true, "ready"));
    EXPECT_FALSE(isSignedIn(false, "ready"));
    EXPECT_FALSE(isSignedIn(true, "restoring"));
}

TEST(ConsoleSessionStateTest, AVisibleStartStaysOnTheConnectingPageUntilSettled)
{
    ConsoleSessionState state;
    EXPECT_EQ(state.currentPage, kConsolePageNone);
    EXPECT_EQ(pageForState(state), kConsolePageConnecting);  // no agent yet

    // The agent is there, but "logged_out" may still turn into a restored session, so the page
    // waits for the choice to settle.
    state.backendConnected = true;  // the agent reports "logged_out"
    EXPECT_EQ(pageForState(state), kConsolePageConnecting);
    state.windowChoiceSettled = true;
    EXPECT_EQ(pageForState(state), kConsolePageSignIn);

    // A settled choice does not pin the page: a sign-in under way is busy again and returns to the
    // connecting page.
    state.authState = "authenticating";
    EXPECT_EQ(pageForState(state), kConsolePageConnecting);
    state.authState = "ready";
    EXPECT_EQ(pageForState(state), kConsolePageMain);
    // Neither busy nor signed in, so the page falls through to the sign-in form.
    state.authState = "logging_out";
    EXPECT_EQ(pageForState(state), kConsolePageSignIn);

    // The state still says "ready", yet the missing agent outranks it.
    state.authState = "ready";
    state.backendConnected = false;  // lost
    EXPECT_EQ(pageForState(state), kConsolePageConnecting);
}

TEST(ConsoleSessionStateTest, InitialValues)
{
    const ConsoleSessionState state;
    EXPECT_EQ(state.authState.toStdString(), "logged_out");
    EXPECT_EQ(state.catalogState.toStdString(), "idle");
    EXPECT_EQ(state.endpointState.toStdString(), "idle");
    // Code 2 belongs with the text "Disconnected". A default of 0 would make the summary line say
    // "Remote connecting" before anything was tried.
    EXPECT_EQ(state.wsStateCode, 2);
    EXPECT_EQ(state.wsStateText.toStdString(), "Disconnected");
    EXPECT_FALSE(state.backendConnected);
    EXPECT_EQ(state.agentProxy, nullptr);
    EXPECT_EQ(state.progressTick, 0);
}

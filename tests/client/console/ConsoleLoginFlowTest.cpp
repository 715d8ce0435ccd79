// Sign-in, the agent's session reports and sign-out, with the login settings
// in a private XDG_CONFIG_HOME: the history rules, the stored defaults, a
// sign-in without an e-mail, a report that is not an object, an agent that
// never answers, and texts that are not stored.
#include "client/console/ConsoleLoginFlow.h"

#include "core/fs/RySettingsStore.h"
#include "core/types/RyAny.h"
#include "support/console/ConsoleRig.h"
#include "support/console/RealAgent.h"
#include "support/console/StandInAgent.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ry::test::ConsoleRig;
using ry::test::StandInAgent;

// Copies a list into standard strings so that a single EXPECT_EQ compares it whole: content, count
// and order. The history checks rely on this, since the newest address has to come first.
std::vector<std::string> texts(const RyList<RyString>& list)
{
    std::vector<std::string> out;
    for (const RyString& text : list)
        out.push_back(text.toStdString());
    return out;
}

// Plants a value under the "login" group without going through saveLogin, so a test can set up
// contents that saveLogin would not write itself. The organisation, application and group names
// must stay those the flow reads, or the load functions would not see the value. Both tests that
// call it construct their ConsoleRig first.
void storeRaw(const char* key, const RyString& value)
{
    RySettingsStore store{RyString("HALVO"), RyString("HalvoVpnConsole")};
    store.beginGroup("login");
    store.setValue(RyString(key), RyAny(value));
    store.endGroup();
    store.sync();
}

// The rig bound to the stand-in (probe, then the binding).
bool bind(ConsoleRig& rig)
{
    // The result is read from the session state straight after the probe, with no wait, so this
    // works only if the binding is complete when probeBackend returns. Callers need a ready
    // StandInAgent and must be inside the loop.
    rig.flows->link->probeBackend();
    return rig.state().backendConnected;
}

}  // namespace

TEST(ConsoleLoginFlowTest, TheHistoryKeepsTheFirstSpellingNewestFirstAndAtMostEight)
{
    ry::test::runInLoop(
        [&] {
            ConsoleRig rig;
            // The stored history is one text with a line for each address. This one splits into
            // "A@x", "a@X" and blanks: the second differs from the first only in case and the
            // blanks are dropped, which leaves one entry in its first spelling.
            storeRaw("emailHistory", "A@x\na@X\n\n");
            EXPECT_EQ(texts(ConsoleLoginFlow::loadEmailHistory()), (std::vector<std::string>{"A@x"}));

            // Empties the history so that "A@x" from the first half cannot take one of the eight
            // places counted below.
            storeRaw("emailHistory", "");
            // Nine saves are one more than the history holds. Each goes to the front, so user1
            // drops off the end and user9 down to user2 remain.
            for (int i = 1; i <= 9; ++i)
                ConsoleLoginFlow::saveLogin("https://h:1", RyString("user" + std::to_string(i) + "@x"));
            const std::vector<std::string> history = texts(ConsoleLoginFlow::loadEmailHistory());
            // This has to be an ASSERT: front() and back() on an empty vector would be undefined
            // behaviour.
            ASSERT_EQ(history.size(), 8u);
            EXPECT_EQ(history.front(), "user9@x");
            EXPECT_EQ(history.back(), "user2@x");
            EXPECT_EQ(ConsoleLoginFlow::loadLastEmail().toStdString(), "user9@x");
            EXPECT_EQ(ConsoleLoginFlow::loadBaseUrl().toStdString(), "https://h:1");
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleLoginFlowTest, ABlankStoredBaseUrlReadsAsTheDefault)
{
    ry::test::runInLoop(
        [&] {
            ConsoleRig rig;
            // The value is present but holds only blanks, so testing for an empty text would not
            // be enough to reach the default.
            storeRaw("baseUrl", "   ");
            EXPECT_EQ(ConsoleLoginFlow::loadBaseUrl(), defaultControlServerBaseUrl());
            // Pins the default's literal text. Payloads and an expected call in other tests spell
            // out the same URL, so a change of the default has to be carried over to them.
            EXPECT_EQ(defaultControlServerBaseUrl().toStdString(), "https://127.0.0.1:9800");
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleLoginFlowTest, TextsWithControlCharactersOrOverTheBoundAreNotStored)
{
    ry::test::runInLoop(
        [&] {
            ConsoleRig rig;
            ConsoleLoginFlow::saveLogin("https://h:1", "ok@x");
            // A line break separates history entries, so storing this text would read back as two
            // addresses, "evil@x" and "other@x".
            ConsoleLoginFlow::saveLogin("https://h:2", "evil@x\nother@x");
            // 3002 characters, with no control character among them, so only the length can be the
            // reason for refusing it.
            ConsoleLoginFlow::saveLogin("https://h:3", RyString(std::string(3000, 'a') + "@x"));
            EXPECT_EQ(texts(ConsoleLoginFlow::loadEmailHistory()), (std::vector<std::string>{"ok@x"}));
            EXPECT_EQ(ConsoleLoginFlow::loadBaseUrl().toStdString(), "https://h:1");
            // A report carrying such an address changes the session, not the store.
            rig.flows->login.applyLoginReply(R"({"status": "ready", "email": "a@x\nb@x", "baseUrl": "https://h:9"})");
            // In the raw string above, \n is a JSON escape that becomes a real line break when the
            // report is parsed. The session therefore shows the address as the agent sent it,
            // while the store keeps the earlier one.
            EXPECT_EQ(rig.state().signedInEmail.toStdString(), "a@x\nb@x");
            EXPECT_EQ(ConsoleLoginFlow::loadLastEmail().toStdString(), "ok@x");
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleLoginFlowTest, AReportThatIsNotAnObjectClearsTheSessionFields)
{
    ry::test::runInLoop(
        [&] {
            ConsoleRig rig;
            // Fills the session fields first, so that the empty values checked later prove they
            // were cleared and not merely never set.
            rig.flows->login.applyLoginReply(
                R"({"status": "ready", "email": "ada@x", "baseUrl": "https://h:1", "activeHotspotId": "hs-1", "role": "r"})");
            EXPECT_EQ(rig.state().authState.toStdString(), "ready");
            EXPECT_EQ(rig.state().activeHotspotId.toStdString(), "hs-1");
            EXPECT_EQ(ConsoleLoginFlow::loadLastEmail().toStdString(), "ada@x");
            // Well-formed JSON, but an array: the case is a report of the wrong shape, not a parse
            // error.
            rig.flows->login.applyLoginReply("[1, 2]");
            EXPECT_TRUE(rig.state().authState.isEmpty());
            EXPECT_TRUE(rig.state().signedInEmail.isEmpty());
            EXPECT_TRUE(rig.state().role.isEmpty());
            EXPECT_TRUE(rig.state().activeHotspotId.isEmpty());
            EXPECT_EQ(rig.state().baseUrl.toStdString(), "https://h:1") << "the saved base URL is no session field";
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

// A saved custom base URL survives an agent that reports its default (a
// restart that restored the session without it): the form shows it and the
// store keeps it. A sign-in against the default stores the default itself.
TEST(ConsoleLoginFlowTest, ASavedCustomBaseUrlIsNotReplacedByTheAgentsDefault)
{
    ry::test::runInLoop(
        [&] {
            ConsoleRig rig;
            const std::string custom = "https://127.0.0.1:49800";
            rig.flows->login.applyLoginReply(
                RyString(R"({"status": "ready", "email": "ada@x", "baseUrl": ")" + custom + R"("})"));
            // The cases below only mean something while the custom URL is the stored one, so the
            // test stops here if it is not.
            ASSERT_EQ(ConsoleLoginFlow::loadBaseUrl().toStdString(), custom);
            struct Case {
                const char* what;
                const char* payload;
            };
            // The reports are applied in turn to the same rig with no reset between them, so each
            // must leave the custom URL in place for the next. The first entry is used again at
            // the end of the test and has to remain a report of the default.
            const Case cases[] = {
                {"the default", R"({"status": "restoring", "email": "ada@x", "baseUrl": "https://127.0.0.1:9800"})"},
                {"no base URL", R"({"status": "ready", "email": "ada@x"})"},
                {"signed out", R"({"status": "logged_out", "baseUrl": "https://127.0.0.1:9800"})"},
            };
            for (const Case& c : cases) {
                rig.flows->login.applyLoginReply(RyString(c.payload));
                EXPECT_EQ(rig.state().baseUrl.toStdString(), custom) << c.what;
                EXPECT_EQ(ConsoleLoginFlow::loadBaseUrl().toStdString(), custom) << c.what;
            }
            // Another URL the agent really uses is taken and stored.
            rig.flows->login.applyLoginReply(R"({"status": "ready", "email": "ada@x", "baseUrl": "https://h:7"})");
            // This URL is neither the default nor the stored one, which is what sets it apart from
            // the reports in the table.
            EXPECT_EQ(ConsoleLoginFlow::loadBaseUrl().toStdString(), "https://h:7");
            // Signed in against the default: stored first by the sign-in,
            // then the agent's default report is the user's own choice.
            rig.flows->login.syncLoginSettings(defaultControlServerBaseUrl(), RyString("ada@x"));
            rig.flows->login.applyLoginReply(cases[0].payload);
            // The very payload that left the custom URL alone in the loop now yields the default,
            // because syncLoginSettings had made the default the stored URL beforehand.
            EXPECT_EQ(rig.state().baseUrl, defaultControlServerBaseUrl());
            EXPECT_EQ(ConsoleLoginFlow::loadBaseUrl(), defaultControlServerBaseUrl());
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleLoginFlowTest, SignInWithoutAnEMailCallsTheAgentAndStoresNothing)
{
    // Declared outside the loop so that the calls it recorded can still be read once the loop and
    // the rig are gone.
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    ry::test::runInLoop(
        [&] {
            ConsoleRig rig;
            // A failed ASSERT inside the lambda leaves only the lambda, so the check of recorded
            // calls after runInLoop runs even then.
            ASSERT_TRUE(bind(rig));
            // The blanks on both sides show that the password is not trimmed. The recorded call
            // joins its arguments with single spaces, so the empty e-mail and the password's
            // leading blank together give three spaces after the URL.
            rig.ui().passwordEdit->setText(" secret ");
            rig.flows->login.signIn();
            EXPECT_TRUE(rig.ui().passwordEdit->getText().isEmpty());
            EXPECT_EQ(rig.state().authState.toStdString(), "authenticating");
            EXPECT_EQ(rig.ui().signInStatusLabel->getText().toStdString(), "Signing in...");
            EXPECT_FALSE(rig.ui().signInButton->isEnabled());
            EXPECT_TRUE(ConsoleLoginFlow::loadLastEmail().isEmpty());
            EXPECT_TRUE(ConsoleLoginFlow::loadEmailHistory().isEmpty());
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
    // An empty e-mail, then the password as typed, blanks and all.
    EXPECT_EQ(agent.callsOf("loginUser"),
              (std::vector<std::string>{"CALL loginUser https://127.0.0.1:9800   secret "}));
}

TEST(ConsoleLoginFlowTest, AnAgentThatNeverAnswersGivesTheFormBack)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    // Both delays are set before the loop starts, one for each call the test makes, so signIn and
    // signOut each have to give up waiting by themselves.
    ASSERT_TRUE(agent.command("delay loginUser 600000"));
    ASSERT_TRUE(agent.command("delay logoutUser 600000"));
    ry::test::runInLoop(
        [&] {
            ConsoleRig rig;
            ASSERT_TRUE(bind(rig));
            rig.ui().emailEdit->setText("ada@example.test");
            rig.flows->login.signIn();
            // No report from the agent brings this state about. signIn itself has to go back from
            // "authenticating", otherwise the button would stay disabled.
            EXPECT_EQ(rig.state().authState.toStdString(), "logged_out");
            EXPECT_EQ(rig.state().authMessage.toStdString(), "Client agent did not answer");
            EXPECT_EQ(rig.ui().signInStatusLabel->getText().toStdString(), "Client agent did not answer");
            EXPECT_TRUE(rig.ui().signInButton->isEnabled());
            // Not stored: no session was signed in with it.
            EXPECT_TRUE(ConsoleLoginFlow::loadLastEmail().isEmpty());
            EXPECT_TRUE(ConsoleLoginFlow::loadEmailHistory().isEmpty());

            // Set by hand, since the unanswered sign-in never produced a session. An unanswered
            // sign-out must leave "ready" as it is, because nothing has confirmed that the session
            // ended.
            rig.state().authState = "ready";
            rig.flows->login.signOut();
            EXPECT_EQ(rig.state().authState.toStdString(), "ready");
            EXPECT_EQ(rig.state().authMessage.toStdString(), "Client agent did not answer");
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleLoginFlowTest, ARefusalComesBackAsTheAgentsReport)
{
    StandInAgent agent;
    ASSERT_TRUE(agent.ready());
    ASSERT_TRUE(agent.command("answer loginUser 0"));
    ry::test::runInLoop(
        [&] {
            ConsoleRig rig;
            ASSERT_TRUE(bind(rig));
            // Puts an earlier address in the store, so the checks at the end can tell an untouched
            // history from an empty one.
            rig.flows->login.syncLoginSettings(RyString("https://127.0.0.1:9800"), RyString("grace@example.test"));
            rig.ui().emailEdit->setText("ada@example.test");
            rig.flows->login.signIn();
            // The handler's false is answered by "authState", not undone here.
            EXPECT_EQ(rig.state().authState.toStdString(), "authenticating");
            ASSERT_TRUE(agent.command(R"(emitline authState {"status": "logged_out", "error": "Invalid credentials"})"));
            // The report reaches the console through the loop, so the label and button may only be
            // checked after this wait.
            ASSERT_TRUE(ry::test::waitInLoop([&] { return rig.state().authMessage == "Invalid credentials"; },
                                             "the refusal"));
            EXPECT_EQ(rig.ui().signInStatusLabel->getText().toStdString(), "Invalid credentials");
            EXPECT_TRUE(rig.ui().signInButton->isEnabled());
            // A refused address is no suggestion; the one stored before stays first.
            EXPECT_EQ(texts(ConsoleLoginFlow::loadEmailHistory()), (std::vector<std::string>{"grace@example.test"}));
            // The list held in the session state has to agree with the stored one, and the refused
            // address must be in neither.
            EXPECT_EQ(texts(rig.state().emailHistory), (std::vector<std::string>{"grace@example.test"}));
        },
        std::chrono::seconds(60), RyFiberPool::Config{});
}

TEST(ConsoleLoginFlowTest, WithTheRealAgentSignInReachesReadyAndSignOutReturnsToTheSignInPage)
{
    RY_SKIP_UNLESS_REAL_AGENT();
    ry::test::RealAgent agent;
    ASSERT_TRUE(agent.started());
    // Four waits on a real agent share this loop, which is why its limit is 120 seconds and not
    // the 60 used elsewhere.
    ry::test::runInLoop(
        [&] {
            ConsoleRig rig;
            // The probe is repeated inside the condition, because the agent may not be reachable
            // yet when the first one runs.
            ASSERT_TRUE(ry::test::waitInLoop(
                [&] {
                    rig.flows->link->probeBackend();
                    return rig.state().backendConnected;
                },
                "the agent's binding"));
            EXPECT_TRUE(rig.logged("Backend auto-connected: tunvpn/HalvoVpnAgent"));
            // The form is filled in only after this first report. Arriving later, its "logged_out"
            // could land in the middle of the sign-in and be mistaken for its outcome.
            ASSERT_TRUE(ry::test::waitInLoop([&] { return rig.state().authState == "logged_out"; },
                                             "the agent's first session report"));
            rig.ui().customBaseUrlCheck->setChecked(true);
            rig.ui().baseUrlEdit->setText(RyString(agent.baseUrl()));
            rig.ui().emailEdit->setText("u@x.test");
            rig.ui().passwordEdit->setText("pw-console-5");
            rig.flows->login.signIn();
            // signIn returning does not mean signed in: the state becomes "ready" only with a
            // later report, and the page, label and stored address are checked after that.
            ASSERT_TRUE(ry::test::waitInLoop([&] { return rig.state().authState == "ready"; }, "the signed-in session"));
            EXPECT_EQ(rig.ui().signInStatusLabel->getText().toStdString(), "Signed in");
            EXPECT_EQ(rig.state().currentPage, kConsolePageMain);
            EXPECT_EQ(ConsoleLoginFlow::loadLastEmail().toStdString(), "u@x.test");
            EXPECT_EQ(texts(ConsoleLoginFlow::loadEmailHistory()), (std::vector<std::string>{"u@x.test"}));

            rig.flows->login.signOut();
            ASSERT_TRUE(ry::test::waitInLoop([&] { return rig.state().authState == "logged_out"; }, "the sign-out"));
            EXPECT_EQ(rig.state().currentPage, kConsolePageSignIn);
            EXPECT_EQ(rig.ui().signInStatusLabel->getText().toStdString(), "Sign in with your user account");
        },
        std::chrono::seconds(120), RyFiberPool::Config{});
}

// The console's derived texts as tables: the session line's rules in
// priority order, the catalogue and users lines, the progress dots of every
// tick (a negative one included), the tones and the transport names.
#include "client/console/ConsoleTexts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row for authStatusText: three inputs and the line they must give. A message that is not
// empty replaces the text for the state, but not the notice that the agent is gone.
struct AuthCase {
    bool connected;
    const char* state;
    const char* message;
    const char* expected;
};

}  // namespace

TEST(ConsoleTextsTest, TheSessionLineTakesTheFirstRuleThatApplies)
{
    // The first row carries a message and a "ready" state and still reads as disconnected, which
    // puts the connection rule on top. The last row shows that an unknown state falls back to the
    // sign-in prompt instead of an empty line.
    const AuthCase cases[] = {
        {false, "ready", "boom", "Client agent disconnected"},
        {true, "ready", "Wrong password", "Wrong password"},
        {true, "authenticating", "", "Signing in..."},
        {true, "restoring", "", "Restoring session..."},
        {true, "reconnecting", "", "Reconnecting saved session..."},
        {true, "logging_out", "", "Signing out..."},
        {true, "ready", "", "Signed in"},
        {true, "logged_out", "", "Sign in with your user account"},
        {true, "something-new", "", "Sign in with your user account"},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " / " + c.message);
        EXPECT_EQ(authStatusText(c.connected, RyString(c.state), RyString(c.message)).toStdString(), c.expected);
    }
}

TEST(ConsoleTextsTest, CatalogueAndUsersLines)
{
    // A message wins even over "ready", so a failed load is not hidden behind a good state. An
    // unknown state such as "odd" ends in the fallback text.
    EXPECT_EQ(catalogStatusText("ready", "Unable to load VPN list").toStdString(), "Unable to load VPN list");
    EXPECT_EQ(catalogStatusText("loading", "").toStdString(), "Loading VPN catalog...");
    EXPECT_EQ(catalogStatusText("ready", "").toStdString(), "VPN catalog ready");
    EXPECT_EQ(catalogStatusText("odd", "").toStdString(), "No VPN catalog loaded");

    // The missing VPN is tested first: the state "ready" and the message "x" are both ignored
    // until one is selected.
    EXPECT_EQ(endpointStatusText("", "ready", "x").toStdString(), "Select a VPN to inspect its users");
    EXPECT_EQ(endpointStatusText("hs", "ready", "gone").toStdString(), "gone");
    EXPECT_EQ(endpointStatusText("hs", "loading", "").toStdString(), "Loading VPN users...");
    EXPECT_EQ(endpointStatusText("hs", "refreshing", "").toStdString(), "Refreshing VPN users...");
    EXPECT_EQ(endpointStatusText("hs", "ready", "").toStdString(), "VPN users ready");
    EXPECT_EQ(endpointStatusText("hs", "idle", "").toStdString(), "VPN user inventory not loaded");
}

TEST(ConsoleTextsTest, ProgressDotsCycleAndANegativeTickCountsFromTheTop)
{
    // The number of dots is the tick modulo 4, so 3 gives three dots and 4 starts again with none.
    // In C++ -1 % 4 is -1, so a negative tick has to be shifted into range: -1 + 4 gives 3 dots.
    const struct {
        int tick;
        const char* expected;
    } cases[] = {
        {-1, "Looking for the local VPN agent..."}, {0, "Looking for the local VPN agent"},
        {1, "Looking for the local VPN agent."},    {2, "Looking for the local VPN agent.."},
        {3, "Looking for the local VPN agent..."},  {4, "Looking for the local VPN agent"},
    };
    // Without an agent the state is ignored: "restoring" is passed in, but the text is about
    // looking for the agent.
    for (const auto& c : cases)
        EXPECT_EQ(progressText(false, "restoring", c.tick).toStdString(), c.expected) << c.tick;
    // Once connected, the state picks the sentence and the tick still adds the dots. "logged_out"
    // has no sentence of its own and gets the general one about the server.
    EXPECT_EQ(progressText(true, "restoring", 0).toStdString(), "Restoring your last session");
    EXPECT_EQ(progressText(true, "reconnecting", 1).toStdString(), "Reconnecting your last session.");
    EXPECT_EQ(progressText(true, "authenticating", 2).toStdString(), "Validating your credentials..");
    EXPECT_EQ(progressText(true, "logged_out", 3).toStdString(), "Querying the VPN server...");
}

TEST(ConsoleTextsTest, TonesAndTransportNames)
{
    // The first flag wins over the second: both set gives 3, the second alone gives 2, neither
    // gives 0.
    EXPECT_EQ(statusTone(true, true), 3);
    EXPECT_EQ(statusTone(false, true), 2);
    EXPECT_EQ(statusTone(false, false), 0);

    // Surrounding white space, tabs and line ends included, is dropped and case is ignored. "ws"
    // and "wss" share index 2, and unknown text falls back to 0, automatic.
    const struct {
        const char* text;
        int index;
    } modes[] = {{"  WSS ", 2}, {"ws", 2}, {"\tudp\r\n", 1}, {"auto", 0}, {"", 0}, {"x", 0}};
    for (const auto& m : modes)
        EXPECT_EQ(parseTransportMode(m.text), m.index) << m.text;
    EXPECT_EQ(transportModeForIndex(1).toStdString(), "udp");
    // Index 2 is written back as "wss", so a stored "ws" changes its spelling after a round trip.
    EXPECT_EQ(transportModeForIndex(2).toStdString(), "wss");
    EXPECT_EQ(transportModeForIndex(0).toStdString(), "auto");
    // An index outside the list, such as the -1 a combo box uses for no selection, also means
    // automatic.
    EXPECT_EQ(transportModeForIndex(-1).toStdString(), "auto");
    // The two halves are independent: the mode picks the left text and the flag the right one, so
    // "wss" still reports whether the UDP relay is ready.
    EXPECT_EQ(transportStatusText("udp", false).toStdString(), "UDP only  |  UDP relay not ready");
    EXPECT_EQ(transportStatusText("wss", true).toStdString(), "WSS only  |  UDP relay ready");
    EXPECT_EQ(transportStatusText("auto", false).toStdString(), "Auto, UDP preferred  |  UDP relay not ready");
}

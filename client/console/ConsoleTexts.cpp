/*
 * Turns session, catalogue, transport and monitor values into the texts and codes the console
 * shows. The functions keep no state, and most are ordered chains of tests in which the first
 * match wins, so moving a test changes what the user sees. The summary line and the light both
 * rely on isRemoteUp, which keeps their idea of a working remote the same.
 */
#include "client/console/ConsoleTexts.h"

#include "client/common/WsState.h"

RyString authStatusText(bool backendConnected, const RyString& authState, const RyString& authMessage)
{
    // The link comes before the message, so a message kept from an earlier connection is not shown
    // while the agent is away.
    if (!backendConnected)
        return "Client agent disconnected";
    if (!authMessage.isEmpty())
        return authMessage;
    if (authState == "authenticating")
        return "Signing in...";
    if (authState == "restoring")
        return "Restoring session...";
    if (authState == "reconnecting")
        return "Reconnecting saved session...";
    if (authState == "logging_out")
        return "Signing out...";
    if (authState == "ready")
        return "Signed in";
    return "Sign in with your user account";
}

RyString catalogStatusText(const RyString& catalogState, const RyString& catalogMessage)
{
    if (!catalogMessage.isEmpty())
        return catalogMessage;
    if (catalogState == "loading")
        return "Loading VPN catalog...";
    if (catalogState == "ready")
        return "VPN catalog ready";
    return "No VPN catalog loaded";
}

RyString endpointStatusText(const RyString& selectedHotspotId, const RyString& endpointState,
                            const RyString& endpointMessage)
{
    // The selection is tested before the message, so a message left from an earlier selection does
    // not appear when nothing is selected.
    if (selectedHotspotId.isEmpty())
        return "Select a VPN to inspect its users";
    if (!endpointMessage.isEmpty())
        return endpointMessage;
    if (endpointState == "loading")
        return "Loading VPN users...";
    if (endpointState == "refreshing")
        return "Refreshing VPN users...";
    if (endpointState == "ready")
        return "VPN users ready";
    return "VPN user inventory not loaded";
}

RyString progressText(bool backendConnected, const RyString& authState, std::int32_t tick)
{
    RyString text;
    if (!backendConnected)
        text = "Looking for the local VPN agent";
    else if (authState == "restoring")
        text = "Restoring your last session";
    else if (authState == "reconnecting")
        text = "Reconnecting your last session";
    else if (authState == "authenticating")
        text = "Validating your credentials";
    else
        text = "Querying the VPN server";
    // The remainder of a negative number is negative in C++, so 4 is added and the remainder taken
    // again: tick 5 gives 1 dot, tick -1 gives -1 + 4 = 3 dots.
    const int dots = ((tick % 4) + 4) % 4;
    for (int i = 0; i < dots; ++i)
        text += ".";
    return text;
}

int statusTone(bool hasMessage, bool isReady)
{
    if (hasMessage)
        return kToneError;
    return isReady ? kToneSuccess : kToneNeutral;
}

RyString transportModeForIndex(int index)
{
    if (index == 1)
        return "udp";
    if (index == 2)
        return "wss";
    return "auto";
}

int parseTransportMode(const RyString& text)
{
    RyString mode = text.trimmed();
    mode.toLowerInPlace();
    if (mode == "udp")
        return 1;
    // "ws" is accepted on reading only; transportModeForIndex turns index 2 back into "wss".
    if (mode == "wss" || mode == "ws")
        return 2;
    return 0;
}

RyString transportStatusText(const RyString& modeText, bool relayReady)
{
    RyString text;
    // Compares exactly, without trimming or lower-casing, so it expects the names
    // transportModeForIndex returns; "ws" would read as auto.
    if (modeText == "udp")
        text = "UDP only";
    else if (modeText == "wss")
        text = "WSS only";
    else
        text = "Auto, UDP preferred";
    text += "  |  UDP relay ";
    text += relayReady ? "ready" : "not ready";
    return text;
}

bool isRemoteUp(std::int32_t code, const RyString& text)
{
    if (code != halvo::api::wsStateCode(halvo::api::WsState::Working))
        return false;
    const RyString trimmed = text.trimmed();
    return trimmed.startsWith(RyString("CONTROL")) || trimmed.startsWith(RyString("VPN"));
}

RyString formatStatusLine(bool agentConnected, bool adapterOpen, std::int32_t code, const RyString& channelText,
                          const RyString& localVpnId, const RyString& rxText, const RyString& txText,
                          const RyString& dropText)
{
    // The counters passed in are ignored here, so old values do not show while the agent is away.
    if (!agentConnected)
        return "Agent disconnected  |  RX 0  |  TX 0  |  DROP 0";
    RyString line = localVpnId.isEmpty() ? RyString("No local VPN") : "VPN " + localVpnId;
    if (!localVpnId.isEmpty()) {
        // A Working code whose text has neither prefix ends in "Remote down". With id "h1", the
        // remote up, the adapter open and counters 5, 7 and 0, the line is "VPN h1  |  Remote up
        // |  TUN up  |  RX 5  |  TX 7  |  DROP 0".
        if (isRemoteUp(code, channelText))
            line += "  |  Remote up";
        else if (code == halvo::api::wsStateCode(halvo::api::WsState::Connecting))
            line += "  |  Remote connecting";
        else
            line += "  |  Remote down";
    }
    line += adapterOpen ? "  |  TUN up" : "  |  TUN down";
    line += "  |  RX " + rxText.trimmed();
    line += "  |  TX " + txText.trimmed();
    line += "  |  DROP " + dropText.trimmed();
    return line;
}

int statusLightState(bool agentConnected, bool adapterOpen, std::int32_t code, const RyString& channelText,
                     const RyString& localVpnId)
{
    // Tested before the agent link, so without a VPN the light stays 0 even when the agent is
    // disconnected, where the summary line reports the lost agent instead.
    if (localVpnId.isEmpty())
        return 0;
    const bool up = agentConnected && isRemoteUp(code, channelText);
    if (up && adapterOpen)
        return 1;
    if (up)
        return 2;
    return 3;
}

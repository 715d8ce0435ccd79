// ConsoleSessionState: the console's one presentation state, shared by every
// handler of the console main, and the rules that derive the session's
// standing from it (signed in, busy, the window to show).
//
// Main thread only: the agent's values are posted there before they touch
// it. The agent proxy is shared, so a call waiting on it keeps it alive when
// the agent is lost meanwhile; callers copy the pointer before a call and
// look at backendConnected and bindingGeneration again after it.
#pragma once

#include "core/object/RyPointer.h"
#include "client/common/WsState.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <memory>

namespace halvo {
class HalvoVpnAgentProxy;
}
class HalvoVpnConsoleClient;

// Which of the three top-level windows the console shows.
enum ConsolePage : std::int32_t {
    kConsolePageNone = -1,
    kConsolePageSignIn = 0,
    kConsolePageConnecting = 1,
    kConsolePageMain = 2,
};

struct ConsoleSessionState {
    // The agent link.
    std::shared_ptr<halvo::HalvoVpnAgentProxy> agentProxy;
    // Owned by the link, parented to the main window's central widget; the
    // pointer reads null once the parent took it down.
    RyPointer<HalvoVpnConsoleClient> agentClient;
    bool backendConnected = false;
    // Raised by every binding and every loss; values and pushes of an older
    // binding are dropped.
    std::uint64_t bindingGeneration = 0;
    bool meshRelayReady = false;
    bool syncingTransportCombo = false;
    bool filterResetInProgress = false;

    // Session.
    RyString authState = "logged_out";
    RyString authMessage;
    RyString baseUrl;
    RyString signedInEmail;
    RyString displayName;
    RyString workspaceId;
    RyString role;
    RyString activeHotspotId;
    RyString requestedHotspotId;
    RyString announcedHotspotId;

    // Catalogue and users.
    RyString catalogState = "idle";
    RyString catalogMessage;
    RyJsonArray catalogItems;
    RyString selectedHotspotId;
    RyString endpointsHotspotId;
    RyString endpointState = "idle";
    RyString endpointMessage;
    RyJsonArray endpointDevices;

    // Monitor.
    RyString localDeviceId;
    bool tunOpen = false;
    // The last "wsState" code as it came (a newer agent may send another).
    std::int32_t wsStateCode = halvo::api::wsStateCode(halvo::api::WsState::Idle);
    RyString wsStateText = "Disconnected";
    std::int32_t rxCount = 0;
    std::int32_t txCount = 0;
    std::int32_t dropCount = 0;

    // Windows.
    bool windowChoiceSettled = false;
    std::int32_t progressTick = 0;
    std::int32_t currentPage = kConsolePageNone;
    // True for a hidden start until the start-up refreshes are done: they
    // record the page and show no window.
    bool startingHidden = false;

    // Mirror of the stored login settings.
    RyString storedBaseUrl;
    RyString lastEmail;
    RyList<RyString> emailHistory;
};

// backendConnected and authState "ready".
bool isSignedIn(bool backendConnected, const RyString& authState);
// Connected and "ready": false; "restoring", "reconnecting", "authenticating":
// true; not connected: true; otherwise not settled.
bool isBusy(bool backendConnected, const RyString& authState, bool windowChoiceSettled);
// 2 when signed in, else 1 when busy, else 0.
std::int32_t pageForState(const ConsoleSessionState& state);

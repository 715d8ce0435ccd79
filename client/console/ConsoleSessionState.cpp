/*
 * Derives the session's standing from the state: signed in outranks busy, and whatever is neither
 * gets the sign-in page.
 */
#include "client/console/ConsoleSessionState.h"

bool isSignedIn(bool backendConnected, const RyString& authState)
{
    return backendConnected && authState == "ready";
}

bool isBusy(bool backendConnected, const RyString& authState, bool windowChoiceSettled)
{
    if (backendConnected && authState == "ready")
        return false;
    if (authState == "restoring" || authState == "reconnecting" || authState == "authenticating")
        return true;
    if (!backendConnected)
        return true;
    // Connected and "logged_out" still counts as busy until the window choice settles, which holds
    // the sign-in page back.
    return !windowChoiceSettled;
}

std::int32_t pageForState(const ConsoleSessionState& state)
{
    if (isSignedIn(state.backendConnected, state.authState))
        return kConsolePageMain;
    if (isBusy(state.backendConnected, state.authState, state.windowChoiceSettled))
        return kConsolePageConnecting;
    return kConsolePageSignIn;
}

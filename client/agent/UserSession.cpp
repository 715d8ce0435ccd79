/*
 * Keeps the signed-in user's state and moves it between "restoring", "ready", "reconnecting",
 * "error" and "logged_out". A stored session is loaded, checked against the server and then either
 * confirmed, retried or ended by the reply. The request id in the shared request layer ties these
 * steps together: each validation takes a new one, and replies and timers that carry an older id
 * do nothing. Fields are set before publishAuthState is called, because the payload is built from
 * them at that moment.
 */
#include "client/agent/UserSession.h"

#include "client/agent/AgentSettings.h"
#include "client/agent/ApiRequestLayer.h"
#include "client/agent/CredentialStore.h"
#include "core/types/RyJsonDocument.h"

namespace {

constexpr const char* kSecureTransportRequired = "Secure transport required";
// Shown when the session ended and the device stayed on its VPN.
constexpr const char* kSignInAgainForAccount =
    " - sign in again to manage the account; this device stays on its VPN";

}  // namespace

UserSession::UserSession(ControlPlaneContext& context, ApiRequestLayer& layer, CredentialStore& credentials)
    : baseUrl(context.defaultBaseUrl()), context_(context), layer_(layer), credentials_(credentials)
{
}

RyString UserSession::authStatePayload() const
{
    RyJsonObject payload;
    payload["activeHotspotId"] = context_.settings().wsHotspot;
    payload["baseUrl"] = baseUrl;
    payload["displayName"] = displayName;
    payload["email"] = email;
    payload["error"] = authError;
    payload["expiresAtMs"] = static_cast<long long>(expiresAtMs);
    // False during "restoring" and "reconnecting" as well, although a token is held then.
    payload["loggedIn"] = authStatus == "ready";
    payload["role"] = role;
    payload["status"] = authStatus;
    payload["workspaceId"] = workspaceId;
    return RyJsonDocument(RyJsonValue(payload)).toJson(0);
}

void UserSession::publishAuthState()
{
    context_.emitAuthState(authStatePayload());
}

void UserSession::restoreUserSession()
{
    // Reset and published before the stored session is read, so that listeners do not keep an
    // earlier session's VPN data while the new one is being checked.
    context_.resetVpnState();
    context_.publishVpnCatalogState();
    context_.publishVpnEndpointsState();
    const StoredUserSession stored = credentials_.loadUserSession();
    // A stored address takes precedence over the present one, and either is normalised with the
    // default at hand.
    baseUrl = apitext::normalizeBaseUrl(stored.baseUrl.isEmpty() ? baseUrl : stored.baseUrl,
                                        context_.defaultBaseUrl());
    sessionToken = stored.token;
    expiresAtMs = stored.expiresAtMs;
    email = stored.email;
    displayName = stored.displayName;
    workspaceId = stored.workspaceId;
    role = stored.role;

    const std::int64_t now = context_.wallClockMs();
    // An expiry of 0 or less means that none is known, and the server is left to judge the token.
    // An expiry equal to the present time already counts as expired.
    if (!sessionToken.isEmpty() && (expiresAtMs <= 0 || expiresAtMs > now)) {
        authStatus = "restoring";
        authError.clear();
        publishAuthState();
        validateUserSession();
        return;
    }
    // Taken before the clear below empties the token. It separates an expired session, which gets
    // an error text, from no session at all, which gets none.
    const bool expired = !sessionToken.isEmpty();
    clearUserSession(true);
    authStatus = "logged_out";
    authError = expired ? RyString("Stored session expired") : RyString();
    context_.stopPeriodicRefresh();
    publishAuthState();
}

void UserSession::validateUserSession()
{
    if (sessionToken.isEmpty()) {
        authStatus = "logged_out";
        authError.clear();
        context_.stopPeriodicRefresh();
        publishAuthState();
        return;
    }
    // The new id outdates any request or retry timer still pending from an earlier validation.
    layer_.sessionRequestId = context_.nextRequestId();
    authStatus = "restoring";
    authError.clear();
    publishAuthState();
    requestCurrentUser(layer_.sessionRequestId, "Session validation failed");
}

void UserSession::requestCurrentUser(std::uint64_t requestId, const RyString& fallbackText)
{
    if (layer_.refusesPlainHttp()) {
        // Retrying would never help: the rule refuses every attempt.
        if (requestId != layer_.sessionRequestId)
            return;
        authStatus = "error";
        authError = kSecureTransportRequired;
        publishAuthState();
        return;
    }
    context_.sendApiRequest(RyHttpClient::Get, "/api/app/me", RyByteArray(), RyString(),
                            [this, requestId, fallbackText](const UserHttpResult_& result) {
                                onCurrentUserReply(requestId, fallbackText, result);
                            });
}

void UserSession::onCurrentUserReply(std::uint64_t requestId, const RyString& fallbackText,
                                     const UserHttpResult_& result)
{
    if (requestId != layer_.sessionRequestId)
        return;
    const int status = result.statusCode;
    // Without a completed reply nothing is known about the session, so the token is kept and the
    // check is repeated.
    if (!result.completed) {
        scheduleUserSessionRetry(requestId, context_.apiErrorText(result, fallbackText));
        return;
    }
    // This is the one status that ends the session here; the other failures leave the token in
    // place.
    if (status == 401) {
        handleAuthenticationRequired("Session expired");
        return;
    }
    // Tested before the general status rules, which would otherwise judge this reply by its code
    // alone. The user counts as signed in, but with no workspace or role, so there is no VPN data
    // to keep or refresh.
    if (apitext::isNoWorkspaceReply(status, result.body)) {
        if (displayName.isEmpty())
            displayName = email;
        workspaceId.clear();
        role.clear();
        authStatus = "ready";
        authError.clear();
        context_.persistUserSession();
        context_.resetVpnState();
        context_.stopPeriodicRefresh();
        publishAuthState();
        context_.publishVpnCatalogState();
        context_.publishVpnEndpointsState();
        return;
    }
    // These are treated as passing conditions and retried. Another refusal, such as 403, falls to
    // the next test and ends in "error" with no retry.
    if (status == 429 || status >= 500) {
        scheduleUserSessionRetry(requestId, context_.apiErrorText(result, fallbackText));
        return;
    }
    if (status < 200 || status > 299) {
        authStatus = "error";
        authError = context_.apiErrorText(result, fallbackText);
        publishAuthState();
        return;
    }
    const RyJsonValue reply = apitext::parseReplyJson(result.body);
    if (!reply.isObject()) {
        authStatus = "error";
        authError = "Workspace context response is invalid";
        publishAuthState();
        return;
    }
    const RyJsonObject object = reply.toObject();
    // A member that is present wins even when it is empty; the helper searches the reply only when
    // it is absent. The email is settled first because the display name lookup takes it as input.
    email = object.contains("email") ? apitext::memberText(object, "email") : apitext::emailFromReply(object);
    if (object.contains("displayName"))
        displayName = apitext::memberText(object, "displayName");
    else
        displayName = apitext::displayNameFromReply(object, email);
    workspaceId = apitext::memberText(object, "workspaceId");
    role = apitext::memberText(object, "role");
    if (displayName.isEmpty())
        displayName = email;
    authStatus = "ready";
    authError.clear();
    context_.persistUserSession();
    publishAuthState();
    // An administrator's workspaces are requested first, under the same request id. For other
    // roles the periodic refresh is set up and run once straight away.
    if (role == "platform_admin") {
        context_.requestWorkspaces(requestId, false);
    } else {
        context_.updatePeriodicRefresh();
        context_.onPeriodicRefresh(true);
    }
}

void UserSession::scheduleUserSessionRetry(std::uint64_t requestId, const RyString& reason)
{
    if (requestId != layer_.sessionRequestId || sessionToken.trimmed().isEmpty())
        return;
    authStatus = "reconnecting";
    authError.clear();
    publishAuthState();
    const RyString why = reason.trimmed();
    context_.appendLog(why.isEmpty() ? RyString("Saved user session retry in 4s")
                                     : "Saved user session retry in 4s: " + why);
    // Both conditions are tested again when the timer fires, since the user may have signed out or
    // another validation may have begun in the meantime. A retry goes through validateUserSession
    // and so takes a new id; if it fails in the same way it schedules the next one, with no limit
    // on the number.
    context_.singleShot(kRetryMs, [this, requestId] {
        if (requestId != layer_.sessionRequestId || sessionToken.trimmed().isEmpty())
            return;
        context_.appendLog("Retrying saved user session");
        validateUserSession();
    });
}

void UserSession::handleAuthenticationRequired(const RyString& text)
{
    // The device's place on its VPN rests on its device token, which this
    // session's end leaves valid (a session can end because the same user
    // signed in elsewhere): only the account's actions need a new sign-in.
    const bool keepVpn = !context_.currentDeviceToken().trimmed().isEmpty()
                         && !context_.settings().wsHotspot.trimmed().isEmpty();
    clearUserSession(true);
    authStatus = "logged_out";
    authError = text.isEmpty() ? RyString("Authentication required") : text;
    if (keepVpn) {
        // The members last listed feed the mesh's peer directory and the
        // site routes: they stay until the channel brings newer ones.
        context_.stopPeriodicRefresh();
        authError += kSignInAgainForAccount;
        context_.appendLog("User session ended; the VPN stays up on the device token");
    } else {
        context_.resetVpnState();
        context_.stopPeriodicRefresh();
        context_.disconnectHotspot();
    }
    publishAuthState();
    // Published in both cases, after the branch has either kept or reset the VPN state, so
    // listeners see the final result.
    context_.publishVpnCatalogState();
    context_.publishVpnEndpointsState();
}

void UserSession::clearUserSession(bool removeStored)
{
    // The token is wiped through secureClear, unlike the plain fields below. baseUrl, authStatus
    // and authError are left alone: the callers set the status and error after this call, and the
    // address stays for the next sign-in.
    secureClear(sessionToken);
    expiresAtMs = 0;
    email.clear();
    displayName.clear();
    workspaceId.clear();
    role.clear();
    if (removeStored)
        credentials_.removeStoredUserSession();
}

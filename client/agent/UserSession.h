// UserSession: the user's session with the coordination service, its seven
// states and the "authState" payload; the restore at start, the validation
// through GET /api/app/me with its 4000 ms retry while the service cannot be
// reached, and the reaction to a rejected session: it signs the user out,
// and takes the device off its VPN only when no device token holds it there.
//
// The token is never published and never logged. A validation the
// plain-HTTP rule refuses is no outage: it ends in "error" with "Secure
// transport required" and arms no retry. Agent thread only.
#pragma once

#include "client/agent/ApiText.h"
#include "client/agent/ControlPlaneContext.h"

#include <cstdint>

class ApiRequestLayer;
class CredentialStore;

class UserSession {
public:
    static constexpr int kRetryMs = 4000;

    UserSession(ControlPlaneContext& context, ApiRequestLayer& layer, CredentialStore& credentials);

    // The session record.
    RyString baseUrl;
    RyString sessionToken;
    std::int64_t expiresAtMs = 0;
    RyString email;
    RyString displayName;
    RyString workspaceId;
    RyString role;
    RyString authStatus = "logged_out";
    RyString authError;

    // The payload of "authState" (compact JSON, sorted keys, no token).
    RyString authStatePayload() const;
    void publishAuthState();
    void restoreUserSession();
    void validateUserSession();
    void requestCurrentUser(std::uint64_t requestId, const RyString& fallbackText);
    void onCurrentUserReply(std::uint64_t requestId, const RyString& fallbackText, const UserHttpResult_& result);
    void scheduleUserSessionRetry(std::uint64_t requestId, const RyString& reason);
    void handleAuthenticationRequired(const RyString& text);
    void clearUserSession(bool removeStored);

private:
    ControlPlaneContext& context_;
    ApiRequestLayer& layer_;
    CredentialStore& credentials_;
};

// CredentialStore: the two credentials kept across restarts, the user
// session and the device-scoped VPN token.
//
// Tokens live only in memory and in RyVolt secret files ("userSession" /
// "token", "vpnDeviceToken" / "deviceToken"); the rest of the session is the
// settings group "userSession" of "HALVO"/"HalvoVpnAgent", which never holds
// a token: every save removes a "token" entry there. Each access opens a
// fresh store or handle and drops it. The deprecated key "ws/device_token"
// is always emptied again. Agent thread only.
#pragma once

#include "client/agent/ControlPlaneContext.h"
#include "core/fs/RySettingsStore.h"
#include "core/fs/RyVolt.h"

#include <cstdint>
#include <memory>

// The session as stored (the token read from its secret file).
struct StoredUserSession {
    RyString baseUrl;
    RyString token;
    std::int64_t expiresAtMs = 0;
    RyString email;
    RyString displayName;
    RyString workspaceId;
    RyString role;
};

namespace credentials {

std::unique_ptr<RySettingsStore> openAgentSettings();
RyVolt userSessionVolt();
RyVolt deviceTokenVolt();
RyString loadStoredSessionToken();
void storeSessionToken(const RyString& token);
void removeStoredSessionToken();
RyString readSettingText(const RySettingsStore& store, const RyString& key);
std::int64_t readSettingInt64(const RySettingsStore& store, const RyString& key);

}  // namespace credentials

class CredentialStore {
public:
    explicit CredentialStore(ControlPlaneContext& context);

    // Writes the session of the context: the settings first, the token last;
    // nothing without a token.
    void persistUserSession();
    // The storage half of clearUserSession(true): the secret, then the group.
    void removeStoredUserSession();
    // The stored session, as restore reads it.
    StoredUserSession loadUserSession() const;

    // Start-up: the stored device token, and an empty "ws/device_token".
    void migrateDeviceToken();
    // Stores the trimmed token (blanks clear it); false when the secret file
    // refused it, the token then living in memory only.
    bool persistDeviceToken(const RyString& token);
    void clearDeviceToken();
    const RyString& currentDeviceToken() const noexcept { return deviceToken_; }

private:
    void emptyDeprecatedKey_();

    ControlPlaneContext& context_;
    RyString deviceToken_;
};

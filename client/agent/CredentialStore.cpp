/*
 * Keeps the user session and the device token across restarts, with secrets in RyVolt files and
 * everything else in the settings store. The session is copied out of the context on saving and
 * handed back as a plain struct on loading, without touching the context. The device token also
 * lives in deviceToken_, and the migrate, persist and clear methods keep that member, the secret
 * file and the deprecated configuration key in step. Where a token is set, the member is assigned
 * before the key is emptied.
 */
#include "client/agent/CredentialStore.h"

#include "client/agent/AgentSettings.h"

namespace {

constexpr const char* kOrganisation = "HALVO";
constexpr const char* kApplication = "HalvoVpnAgent";
constexpr const char* kGroup = "userSession";
constexpr const char* kSessionSecret = "token";
constexpr const char* kDeviceSecret = "deviceToken";

}  // namespace

namespace credentials {

std::unique_ptr<RySettingsStore> openAgentSettings()
{
    return std::make_unique<RySettingsStore>(kOrganisation, kApplication);
}

RyVolt userSessionVolt()
{
    return RyVolt(kOrganisation, kApplication, "userSession");
}

RyVolt deviceTokenVolt()
{
    return RyVolt(kOrganisation, kApplication, "vpnDeviceToken");
}

RyString loadStoredSessionToken()
{
    RyString token;
    if (!userSessionVolt().load(kSessionSecret, token))
        return RyString();
    RyString trimmed = token.trimmed();
    // The untrimmed text is wiped as soon as the trimmed one exists; only the latter goes to the
    // caller.
    secureClear(token);
    return trimmed;
}

void storeSessionToken(const RyString& token)
{
    userSessionVolt().store(kSessionSecret, token.trimmed());
}

void removeStoredSessionToken()
{
    userSessionVolt().remove(kSessionSecret);
}

RyString readSettingText(const RySettingsStore& store, const RyString& key)
{
    // A missing key and a blank value both read as empty, so callers cannot tell them apart.
    return store.contains(key) ? store.value(key).toString().trimmed() : RyString();
}

std::int64_t readSettingInt64(const RySettingsStore& store, const RyString& key)
{
    // A missing key gives 0, the same as the default of StoredUserSession::expiresAtMs.
    return store.contains(key) ? store.value(key).toLongLong() : 0;
}

}  // namespace credentials

CredentialStore::CredentialStore(ControlPlaneContext& context) : context_(context) {}

void CredentialStore::persistUserSession()
{
    const RyString token = context_.sessionAccessToken();
    // Without a token nothing is touched, so a session stored earlier stays; dropping it takes
    // removeStoredUserSession.
    if (token.isEmpty())
        return;
    {
        // The block destroys the settings store before the secret is written.
        std::unique_ptr<RySettingsStore> store = credentials::openAgentSettings();
        store->beginGroup(kGroup);
        store->setValue("baseUrl", RyAny(context_.apiBaseUrl()));
        store->remove("token");
        // std::int64_t is long on some platforms and long long on others; the cast fixes the type
        // RyAny is built from.
        store->setValue("expiresAtMs", RyAny(static_cast<long long>(context_.sessionExpiresAtMs())));
        store->setValue("email", RyAny(context_.sessionEmail()));
        store->setValue("displayName", RyAny(context_.sessionDisplayName()));
        store->setValue("workspaceId", RyAny(context_.selectedWorkspaceId()));
        store->setValue("role", RyAny(context_.sessionRole()));
        store->endGroup();
        store->syncIfDirty();
    }
    credentials::storeSessionToken(token);
}

void CredentialStore::removeStoredUserSession()
{
    // With the secret gone first, a stop between the two steps leaves settings without a token,
    // not a token without settings.
    credentials::removeStoredSessionToken();
    std::unique_ptr<RySettingsStore> store = credentials::openAgentSettings();
    store->remove(kGroup);
    store->syncIfDirty();
}

StoredUserSession CredentialStore::loadUserSession() const
{
    StoredUserSession stored;
    std::unique_ptr<RySettingsStore> store = credentials::openAgentSettings();
    store->beginGroup(kGroup);
    stored.baseUrl = credentials::readSettingText(*store, "baseUrl");
    // The token comes from its secret file, so the group opened on the store has no bearing on it.
    stored.token = credentials::loadStoredSessionToken();
    stored.expiresAtMs = credentials::readSettingInt64(*store, "expiresAtMs");
    stored.email = credentials::readSettingText(*store, "email");
    stored.displayName = credentials::readSettingText(*store, "displayName");
    stored.workspaceId = credentials::readSettingText(*store, "workspaceId");
    stored.role = credentials::readSettingText(*store, "role");
    store->endGroup();
    return stored;
}

void CredentialStore::emptyDeprecatedKey_()
{
    context_.setConfigSaved("ws/device_token", RyJsonValue(RyString()));
}

void CredentialStore::migrateDeviceToken()
{
    RyString stored;
    const bool loaded = credentials::deviceTokenVolt().load(kDeviceSecret, stored);
    RyString trimmed = stored.trimmed();
    secureClear(stored);
    // A failed load and a blank secret are treated alike: both fall through to the end, where the
    // member is cleared.
    if (loaded && !trimmed.isEmpty()) {
        deviceToken_ = trimmed;
        if (!context_.settings().wsDeviceToken.trimmed().isEmpty())
            emptyDeprecatedKey_();
        return;
    }
    // The text in the deprecated key is never adopted as the token; it is only reported and
    // emptied.
    if (!context_.settings().wsDeviceToken.trimmed().isEmpty()) {
        context_.appendLog(
            "Ignoring deprecated ws/device_token config entry; protected device token storage is required");
        emptyDeprecatedKey_();
    }
    deviceToken_.clear();
}

bool CredentialStore::persistDeviceToken(const RyString& token)
{
    const RyString t = token.trimmed();
    // Blank input counts as a successful clear, so false is left to mean that the secret file
    // refused the token.
    if (t.isEmpty()) {
        clearDeviceToken();
        return true;
    }
    RyString error;
    if (credentials::deviceTokenVolt().store(kDeviceSecret, t, &error)) {
        // The token first: emptying the key runs its reaction, which must
        // find the token already in place.
        deviceToken_ = t;
        emptyDeprecatedKey_();
        return true;
    }
    context_.appendLog("WARNING: Unable to persist VPN device token in protected storage: " + error);
    deviceToken_ = t;
    // The key must not keep the token either: it would reach the user's
    // configuration file. The token lives in memory until the process ends.
    if (!context_.settings().wsDeviceToken.trimmed().isEmpty())
        emptyDeprecatedKey_();
    return false;
}

void CredentialStore::clearDeviceToken()
{
    credentials::deviceTokenVolt().remove(kDeviceSecret);
    // The test still reads deviceToken_, so the member is cleared after it. A token in memory is
    // enough to write the key, even when the key is already blank; with both blank no
    // configuration write happens.
    if (!deviceToken_.trimmed().isEmpty() || !context_.settings().wsDeviceToken.trimmed().isEmpty())
        emptyDeprecatedKey_();
    deviceToken_.clear();
}

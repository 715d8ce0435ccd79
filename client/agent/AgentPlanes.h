// AgentPlanes: the production AgentPlaneHooks. It owns the control-plane
// classes and forwards the hooks of their work to them; the hooks of work
// that has not landed keep their do-nothing defaults.
//
// Built with the agent's ControlPlaneContext; the context's own control-plane
// operations reach the classes through the accessors. Agent thread only.
#pragma once

#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/ApiRequestLayer.h"
#include "client/agent/CredentialStore.h"
#include "client/agent/DeviceActions.h"
#include "client/agent/DeviceRegistration.h"
#include "client/agent/SignInFlow.h"
#include "client/agent/UserSession.h"
#include "client/agent/VpnCatalog.h"

class ControlPlaneContext;

class AgentPlanes : public AgentPlaneHooks {
public:
    explicit AgentPlanes(ControlPlaneContext& context);
    ~AgentPlanes() override;

    bool loginUser(const RyString& baseUrl, const RyString& email, const RyString& password) override;
    bool logoutUser() override;
    void storeDeviceToken(const RyString& token) override;
    void migrateStoredDeviceToken() override;
    void restoreUserSession() override;
    bool refreshVpnCatalog() override;
    bool refreshVpnEndpoints(const RyString& vpnId) override;
    bool setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled) override;

    ApiRequestLayer& requestLayer() noexcept { return layer_; }
    const ApiRequestLayer& requestLayer() const noexcept { return layer_; }
    CredentialStore& credentials() noexcept { return credentials_; }
    const CredentialStore& credentials() const noexcept { return credentials_; }
    UserSession& session() noexcept { return session_; }
    const UserSession& session() const noexcept { return session_; }
    SignInFlow& signIn() noexcept { return signIn_; }
    VpnCatalog& catalog() noexcept { return catalog_; }
    const VpnCatalog& catalog() const noexcept { return catalog_; }
    DeviceRegistration& registration() noexcept { return registration_; }
    const DeviceRegistration& registration() const noexcept { return registration_; }
    DeviceAssignment& assignment() noexcept { return registration_.assignment(); }
    DeviceActions& actions() noexcept { return actions_; }

private:
    ApiRequestLayer layer_;
    CredentialStore credentials_;
    UserSession session_;
    SignInFlow signIn_;
    VpnCatalog catalog_;
    DeviceRegistration registration_;
    DeviceActions actions_;
};

#include "client/agent/AgentPlanes.h"

#include "core/fs/RyVolt.h"

AgentPlanes::AgentPlanes(ControlPlaneContext& context)
    : layer_(context), credentials_(context), session_(context, layer_, credentials_),
      signIn_(context, layer_, session_), catalog_(context, layer_, session_),
      registration_(context, layer_, catalog_), actions_(context, layer_, session_, catalog_, registration_)
{
}

AgentPlanes::~AgentPlanes()
{
    secureClear(session_.sessionToken);
}

bool AgentPlanes::loginUser(const RyString& baseUrl, const RyString& email, const RyString& password)
{
    // The remote-call layer hands the password in as a value of its own;
    // this copy is wiped by the sign-in.
    RyString copy = password;
    return signIn_.loginUser(baseUrl, email, copy);
}

bool AgentPlanes::logoutUser()
{
    return signIn_.logoutUser();
}

void AgentPlanes::storeDeviceToken(const RyString& token)
{
    credentials_.persistDeviceToken(token);
}

void AgentPlanes::migrateStoredDeviceToken()
{
    credentials_.migrateDeviceToken();
}

void AgentPlanes::restoreUserSession()
{
    session_.restoreUserSession();
}

bool AgentPlanes::refreshVpnCatalog()
{
    return catalog_.refreshVpnCatalog();
}

bool AgentPlanes::refreshVpnEndpoints(const RyString& vpnId)
{
    return catalog_.refreshVpnEndpoints(vpnId);
}

bool AgentPlanes::setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled)
{
    return actions_.setEndpointVpnState(vpnId, deviceId, enabled);
}

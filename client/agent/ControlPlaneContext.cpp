#include "client/agent/ControlPlaneContext.h"

#include "core/io/RyTun.h"

ControlPlaneContext::~ControlPlaneContext() = default;

void ControlPlaneContext::sendAuthentication() {}
void ControlPlaneContext::handleAuthenticationRefused(const RyJsonObject&) {}
void ControlPlaneContext::handleAuthenticationAccepted(const RyJsonObject&) {}
void ControlPlaneContext::setAssignedNetwork(const RyString&, const RyString&, const RyString&, int, int) {}

bool ControlPlaneContext::openTunNetwork(RyString& address, int& prefix)
{
    if (!tunIsOpen())
        return false;
    address = adapter().address();
    prefix = adapter().prefixLength();
    return true;
}

bool ControlPlaneContext::installFullTunnel() { return false; }
bool ControlPlaneContext::closeTun() { return false; }
bool ControlPlaneContext::reportGatewayInterfaces(bool)
{
    return false;
}
bool ControlPlaneContext::fetchGatewayConfig(bool)
{
    return false;
}
void ControlPlaneContext::setGatewaySiteRoutes(const std::vector<SiteRoute>&) {}

#include "client/agent/ControlPlaneContext.h"

ControlPlaneContext::~ControlPlaneContext() = default;

bool ControlPlaneContext::refreshDeviceToken(const RyString&)
{
    return false;
}

void ControlPlaneContext::sendAuthentication() {}
void ControlPlaneContext::handleAuthenticationRefused(const RyJsonObject&) {}
void ControlPlaneContext::handleAuthenticationAccepted(const RyJsonObject&) {}
void ControlPlaneContext::replaceEndpointsCache(const RyString&, const RyJsonArray&) {}

#include "client/agent/ControlPlaneContext.h"

ControlPlaneContext::~ControlPlaneContext() = default;

void ControlPlaneContext::sendAuthentication() {}
void ControlPlaneContext::handleAuthenticationRefused(const RyJsonObject&) {}
void ControlPlaneContext::handleAuthenticationAccepted(const RyJsonObject&) {}

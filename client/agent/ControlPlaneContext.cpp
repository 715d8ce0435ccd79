#include "client/agent/ControlPlaneContext.h"

ControlPlaneContext::~ControlPlaneContext() = default;

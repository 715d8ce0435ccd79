#include "core/gui/tray/RyTrayHost.h"

#include "core/gui/platform/RyPlatformIntegration.h"

// Answers null, which means that there is no tray.
std::unique_ptr<RyTrayHost> RyPlatformIntegration::createTrayHost()
{
    return nullptr;
}

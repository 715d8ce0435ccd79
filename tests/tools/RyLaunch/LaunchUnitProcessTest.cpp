#include "tools/RyNode/RyLaunch/LaunchUnitProcess.h"

#include <gtest/gtest.h>

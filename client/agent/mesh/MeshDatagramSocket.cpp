#include "client/agent/mesh/MeshDatagramSocket.h"

bool isTransientSendError(int frameworkErrorNumber)
{
    return frameworkErrorNumber == 10035 || frameworkErrorNumber == 10055 || frameworkErrorNumber == 8;
}

#include "client/agent/mesh/MeshDatagramSocket.h"

#include "core/platform/sock/DatagramBatch.h"

bool isTransientSendError(int frameworkErrorNumber)
{
    namespace sock = ry::plat::sock;
    return sock::classifySendError(frameworkErrorNumber) == sock::SendErrorKind::Transient;
}

#include "client/agent/mesh/MeshDatagramSocket.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/sock/DatagramBatch.h"

bool isTransientSendError(int frameworkErrorNumber)
{
    namespace sock = ry::plat::sock;
    // Out of memory arrives in both forms: the framework's system number from
    // the packet threads, the socket table's pass-through from a socket.
    return frameworkErrorNumber == ry::plat::kOutOfMemory
        || sock::classifySendError(frameworkErrorNumber) == sock::SendErrorKind::Transient;
}

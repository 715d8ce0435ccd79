/*
 * Supplies the binary send of sockets without data frames: it refuses every message.
 */
#include "client/agent/ControlSocket.h"

ControlSocket::~ControlSocket() = default;

std::int64_t ControlSocket::sendBinaryMessage(const RyByteArray&)
{
    return -1;
}

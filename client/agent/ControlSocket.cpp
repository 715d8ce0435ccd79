#include "client/agent/ControlSocket.h"

ControlSocket::~ControlSocket() = default;

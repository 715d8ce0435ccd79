// A blocking TCP client for code that cannot use the event loop (the logger's
// socket sink).
//
// connect() resolves the host (any family, stream, TCP) and tries the
// addresses in the resolver's order with a blocking connect; sendAll() writes
// without raising SIGPIPE. One owner; not for concurrent use.
#pragma once

#include "core/platform/handle/UniqueFd.h"

#include <cstdint>
#include <string_view>

namespace ry::plat {

class BlockingTcpClient {
public:
    // Closes any current connection, then connects. False when no address connects.
    bool connect(const char* host, std::uint16_t port);

    // Sends every byte, retrying partial sends. On a send that writes nothing
    // the connection is closed and false is returned (the rest is dropped).
    bool sendAll(std::string_view data);

    void close() noexcept { fd_.reset(); }
    bool connected() const noexcept { return fd_.valid(); }

private:
    UniqueFd fd_;
};

// One process-wide start-up of the socket layer (ignores SIGPIPE); concurrent
// first callers wait until it has run; later calls do nothing. Never undone.
void startSocketLayerOnce();

}  // namespace ry::plat

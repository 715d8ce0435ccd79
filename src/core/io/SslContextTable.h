// SslContextTable: the TLS server contexts one listener shares with every
// session it starts — the certificate material of the server side.
//
// Reference-counted by hand (the count changes atomically, since sessions
// on other threads may hold it): whoever makes a table holds its first
// reference; RySslSession::initServer takes one per session;
// RySslSession::releaseSharedContext drops one, and the last frees every
// context in `contexts` through the table's OpenSSL entry points and the
// table itself. `primary` is the context new connections use (null makes
// every server start fail); `serverNames` picks a context by the lower-case
// server name a client asks for. The fields are set up before the table is
// shared and not changed afterwards.
#pragma once

#include "core/io/RyOpenSslApi.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct SslContextTable {
    RyOpenSslApi* api = nullptr;
    std::atomic<std::int32_t> references{1};
    RyOpenSslApi::SSL_CTX* primary = nullptr;
    std::vector<RyOpenSslApi::SSL_CTX*> contexts;
    std::map<std::string, RyOpenSslApi::SSL_CTX*> serverNames;
};

// The name the credential handling uses for the same holder.
using ServerTlsContextSet = SslContextTable;

// A TLS server context table for tests: one SSL_CTX from a certificate
// chain file and its key, made through the run-time OpenSSL table.
//
// buildServerContext answers a table holding one reference (the caller's)
// with that context as primary, or null with `error` set. Partial writes
// and a moving write buffer are on, as for the framework's client contexts.
// buildEmptyServerContext answers a table without any context (every server
// start with it fails).
#pragma once

#include "core/io/SslContextTable.h"

#include <string>

namespace ry::test {

SslContextTable* buildServerContext(const std::string& chainFile, const std::string& keyFile, std::string* error = nullptr);
SslContextTable* buildEmptyServerContext();

}  // namespace ry::test

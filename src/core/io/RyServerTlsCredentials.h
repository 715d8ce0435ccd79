// The server side's TLS credentials: which certificate chain and key a
// listener serves, and the context table made from them.
//
// Least form: one chain and its key, no server-name selection and no
// reload. buildServerTlsContext loads through the run-time OpenSSL table;
// an encrypted key is refused ("Failed to load private key: <path>")
// instead of prompting on a terminal, since a service has nobody to ask.
// Any thread; a built table is handed to RyHttpServer::listenTls (or
// RySslServer::installServerContext), which adopts its reference.
#pragma once

#include "core/io/SslContextTable.h"

#include <string>
#include <vector>

struct TlsCredential {
    std::string certPath;  // PEM chain: the leaf first, then its issuers
    std::string keyPath;   // PEM private key of the leaf, not encrypted
};

// One credential from the two paths (no checks yet).
std::vector<TlsCredential> credentialsFromPaths(const std::string& certPath, const std::string& keyPath);

// A table holding one reference with the first credential's context as
// primary, or null with `error` set: "OpenSSL not loaded: <why>",
// "Failed to load certificate: <path>", "Failed to load private key:
// <path>", "Private key does not match certificate: <path>", "No TLS
// credential".
ServerTlsContextSet* buildServerTlsContext(const std::vector<TlsCredential>& credentials, std::string& error);

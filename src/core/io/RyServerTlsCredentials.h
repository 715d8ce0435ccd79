// The server side's TLS credentials: which certificate chain and key a
// listener serves, selected by the server name a client asks for, and the
// context set made from them.
//
// Every OpenSSL call goes through RyOpenSslApi::current(). A set holds one
// context per credential, a default context and a map from normalised host
// name to context; with host names, the default context carries
// sniServerNameCallback, which moves a connection to the named context.
// Wildcards are not matched: "*.example" is an ordinary key.
//
// Encrypted keys are refused ("Failed to load private key: <path>") instead
// of prompting on a terminal, since a service has nobody to ask: the load
// answers an empty pass phrase, and without that entry point a key whose PEM
// says it is encrypted is refused before OpenSSL reads it.
//
// Threads: any; a built set is not changed afterwards, so handshakes on any
// thread read its map without a lock. Ownership: a built set holds one
// reference for the caller, who hands it to RySslServer (installServerContext,
// reloadLocalCredentials) or drops it with RySslSession::releaseSharedContext.
#pragma once

#include "core/io/RyOpenSslApi.h"
#include "core/io/SslContextTable.h"

#include <string>
#include <vector>

struct TlsCredential {
    std::string serverName;       // host name selecting it; "" for none
    std::string certificatePath;  // PEM: the leaf, optionally followed by its issuers
    std::string privateKeyPath;   // PEM private key of the leaf, not encrypted
    bool isDefault = false;       // its context serves names without a match
};

// Both paths trimmed; one default credential without a name when both are
// then non-empty, else none.
std::vector<TlsCredential> credentialsFromPaths(const std::string& certificatePath,
                                                const std::string& privateKeyPath);

// A new set (one reference) holding a context for each credential with both
// paths, or null with `error`; the first failure decides:
//   "No TLS certificate configured"            an empty list
//   "OpenSSL libraries not found"              the table does not load
//   "TLS_server_method not available"
//   the texts of loadServerTlsContext          one bad credential fails all
//   "No valid TLS certificate configured"      no credential had both paths
//   "OpenSSL SNI symbols are not available"    host names, entry points missing
//   "Unable to install TLS SNI callback" / "... callback context"
// The default context is the last credential marked default, else the
// first; a later credential with the same normalised name takes the name.
// Every context made before a failure is freed.
ServerTlsContextSet* buildServerTlsContext(const std::vector<TlsCredential>& credentials, std::string& error);

// A new server context with the chain (or, failing that, the single
// certificate) and the key, or null with `error`: "TLS_server_method not
// available", "SSL_CTX_new (server) failed", "Failed to load certificate: " +
// path, "Failed to load private key: " + path, "Private key does not match
// certificate". Partial writes and a moving write buffer are enabled.
// OpenSSL's error queue is cleared after a failed step.
RyOpenSslApi::SSL_CTX* loadServerTlsContext(RyOpenSslApi* api, const std::string& certificatePath,
                                            const std::string& privateKeyPath, std::string& error);

// The server-name callback; `set` is the ServerTlsContextSet. Moves the
// connection to the context of its requested name when the map has one and
// always answers 0, so an unknown or missing name keeps the default.
int sniServerNameCallback(RyOpenSslApi::SSL* connection, int* alert, void* set);

// Trailing '.', blanks, tabs, CR and LF removed, then ASCII lower case.
std::string normalizeSniHostName(const std::string& name);

/*
 * Builds server-side context tables on OpenSSL functions that are looked up at run time.
 * buildServerContext loads the library, checks the entry points it needs, creates a context, gives
 * it chain and key, confirms that they match, and only then wraps it in a table. A failure on the
 * way leaves through failWith, which frees the context made so far. buildEmptyServerContext skips
 * all of this and sets just the api pointer.
 */
#include "support/tls/ServerContext.h"

#include "core/io/RySslSession.h"

namespace ry::test {

namespace {

constexpr int kFileTypePem = 1;
constexpr int kCtrlSetMode = 33;
// The sum of two mode bits: 1 for partial writes and 2 for a moving write buffer.
constexpr long kModePartialWrites = 3;

SslContextTable* failWith(std::string* error, const std::string& text, RyOpenSslApi::SSL_CTX* context,
                          RyOpenSslApi& api)
{
    if (context != nullptr && api.SSL_CTX_free)
        api.SSL_CTX_free(context);
    // OpenSSL queues errors per thread; entries left here could be blamed on a later call.
    if (api.ERR_clear_error)
        api.ERR_clear_error();
    if (error != nullptr)
        *error = text;
    return nullptr;
}

}  // namespace

SslContextTable* buildServerContext(const std::string& chainFile, const std::string& keyFile, std::string* error)
{
    RyOpenSslApi& api = RyOpenSslApi::current();
    RyString loadError;
    if (!api.load(loadError))
        return failWith(error, "OpenSSL not loaded: " + loadError.toStdString(), nullptr, api);
    if (!api.TLS_server_method || !api.SSL_CTX_new || !api.SSL_CTX_use_certificate_chain_file
        || !api.SSL_CTX_use_PrivateKey_file || !api.SSL_CTX_check_private_key)
        return failWith(error, "server entry points missing", nullptr, api);
    RyOpenSslApi::SSL_CTX* context = api.SSL_CTX_new(api.TLS_server_method());
    if (context == nullptr)
        return failWith(error, "SSL_CTX_new failed", nullptr, api);
    if (api.SSL_CTX_use_certificate_chain_file(context, chainFile.c_str()) != 1)
        return failWith(error, "certificate chain not loaded: " + chainFile, context, api);
    if (api.SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), kFileTypePem) != 1)
        return failWith(error, "key not loaded: " + keyFile, context, api);
    // Needs both files loaded first, as it compares the key with the certificate already in the
    // context.
    if (api.SSL_CTX_check_private_key(context) != 1)
        return failWith(error, "key does not match the certificate", context, api);
    if (api.SSL_CTX_ctrl)
        api.SSL_CTX_ctrl(context, kCtrlSetMode, kModePartialWrites, nullptr);
    auto* table = new SslContextTable;
    table->api = &api;
    table->primary = context;
    table->contexts.push_back(context);
    return table;
}

SslContextTable* buildEmptyServerContext()
{
    auto* table = new SslContextTable;
    table->api = &RyOpenSslApi::current();
    return table;
}

}  // namespace ry::test

#include "core/io/RyServerTlsCredentials.h"

#include "core/io/RyOpenSslApi.h"

#include <fstream>
#include <sstream>

namespace {

constexpr int kFileTypePem = 1;
constexpr int kCtrlSetMode = 33;
// Partial writes and a moving write buffer, as the sessions expect.
constexpr long kModePartialWrites = 3;

ServerTlsContextSet* fail(RyOpenSslApi& api, RyOpenSslApi::SSL_CTX* context, std::string& error, std::string text)
{
    if (context != nullptr && api.SSL_CTX_free)
        api.SSL_CTX_free(context);
    if (api.ERR_clear_error)
        api.ERR_clear_error();
    error = std::move(text);
    return nullptr;
}

// Both PEM forms of an encrypted key say so in clear: the PKCS#8 label and
// the traditional "Proc-Type: 4,ENCRYPTED" header.
bool keyFileReadableAndPlain(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    return pem.find("ENCRYPTED") == std::string::npos;
}

}  // namespace

std::vector<TlsCredential> credentialsFromPaths(const std::string& certPath, const std::string& keyPath)
{
    return {TlsCredential{certPath, keyPath}};
}

ServerTlsContextSet* buildServerTlsContext(const std::vector<TlsCredential>& credentials, std::string& error)
{
    RyOpenSslApi& api = RyOpenSslApi::current();
    if (credentials.empty())
        return fail(api, nullptr, error, "No TLS credential");
    RyString loadError;
    if (!api.load(loadError))
        return fail(api, nullptr, error, "OpenSSL not loaded: " + loadError.toStdString());
    if (!api.TLS_server_method || !api.SSL_CTX_new || !api.SSL_CTX_use_certificate_chain_file ||
        !api.SSL_CTX_use_PrivateKey_file || !api.SSL_CTX_check_private_key)
        return fail(api, nullptr, error, "OpenSSL not loaded: server entry points missing");
    const TlsCredential& credential = credentials.front();
    RyOpenSslApi::SSL_CTX* context = api.SSL_CTX_new(api.TLS_server_method());
    if (context == nullptr)
        return fail(api, nullptr, error, "OpenSSL not loaded: no server context");
    // The key first: loading a certificate beside a key of another pair
    // drops the key, so the check below names the mismatch, whereas the
    // other order fails the key load itself.
    if (!keyFileReadableAndPlain(credential.keyPath) ||
        api.SSL_CTX_use_PrivateKey_file(context, credential.keyPath.c_str(), kFileTypePem) != 1)
        return fail(api, context, error, "Failed to load private key: " + credential.keyPath);
    if (api.SSL_CTX_use_certificate_chain_file(context, credential.certPath.c_str()) != 1)
        return fail(api, context, error, "Failed to load certificate: " + credential.certPath);
    if (api.SSL_CTX_check_private_key(context) != 1)
        return fail(api, context, error, "Private key does not match certificate: " + credential.keyPath);
    if (api.SSL_CTX_ctrl)
        api.SSL_CTX_ctrl(context, kCtrlSetMode, kModePartialWrites, nullptr);
    auto* table = new ServerTlsContextSet;
    table->api = &api;
    table->primary = context;
    table->contexts.push_back(context);
    return table;
}

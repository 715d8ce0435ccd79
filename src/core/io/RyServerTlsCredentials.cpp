#include "core/io/RyServerTlsCredentials.h"

#include <fstream>

namespace {

constexpr int kFileTypePem = 1;
constexpr int kCredentialsCtrlSetMode = 33;
constexpr int kCtrlSetServerNameCallback = 53;
constexpr int kCtrlSetServerNameArgument = 54;
constexpr int kNameTypeHost = 0;
// Partial writes and a moving write buffer: the sessions resend a shorter
// slice from another address after a want-write.
constexpr long kCredentialsModePartialWrites = 3;
// PEM keys are a few kilobytes; the markers sit in the first lines.
constexpr std::streamsize kKeyScanBytes = 1 << 20;

bool isTrimmed(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trimmed(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmed(text[begin]))
        ++begin;
    while (end > begin && isTrimmed(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

void clearErrors(RyOpenSslApi& api)
{
    if (api.ERR_clear_error)
        api.ERR_clear_error();
}

RyOpenSslApi::SSL_CTX* failLoad(RyOpenSslApi& api, RyOpenSslApi::SSL_CTX* context, std::string& error,
                                std::string text)
{
    if (context != nullptr && api.SSL_CTX_free)
        api.SSL_CTX_free(context);
    clearErrors(api);
    error = std::move(text);
    return nullptr;
}

ServerTlsContextSet* failBuild(ServerTlsContextSet* set, std::string& error, std::string text)
{
    if (set != nullptr) {
        RyOpenSslApi& api = *set->api;
        if (api.SSL_CTX_free) {
            for (RyOpenSslApi::SSL_CTX* context : set->contexts)
                api.SSL_CTX_free(context);
        }
        clearErrors(api);
        delete set;
    }
    error = std::move(text);
    return nullptr;
}

// Both PEM forms of an encrypted key say so in clear: the PKCS#8 label and
// the traditional "Proc-Type: 4,ENCRYPTED" header.
bool pemSaysEncrypted(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string text(static_cast<std::size_t>(kKeyScanBytes), '\0');
    in.read(text.data(), kKeyScanBytes);
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

// An empty pass phrase: an encrypted key fails to load instead of OpenSSL
// asking on the terminal.
int refusePassPhrase(char*, int, int, void*)
{
    return 0;
}

}  // namespace

std::vector<TlsCredential> credentialsFromPaths(const std::string& certificatePath, const std::string& privateKeyPath)
{
    TlsCredential credential;
    credential.certificatePath = trimmed(certificatePath);
    credential.privateKeyPath = trimmed(privateKeyPath);
    credential.isDefault = true;
    if (credential.certificatePath.empty() || credential.privateKeyPath.empty())
        return {};
    return {credential};
}

RyOpenSslApi::SSL_CTX* loadServerTlsContext(RyOpenSslApi* table, const std::string& certificatePath,
                                            const std::string& privateKeyPath, std::string& error)
{
    if (table == nullptr || !table->TLS_server_method) {
        error = "TLS_server_method not available";
        return nullptr;
    }
    RyOpenSslApi& api = *table;
    RyOpenSslApi::SSL_CTX* context = api.SSL_CTX_new ? api.SSL_CTX_new(api.TLS_server_method()) : nullptr;
    if (context == nullptr)
        return failLoad(api, nullptr, error, "SSL_CTX_new (server) failed");
    const std::string keyFailure = "Failed to load private key: " + privateKeyPath;
    if (api.SSL_CTX_set_default_passwd_cb)
        api.SSL_CTX_set_default_passwd_cb(context, &refusePassPhrase);
    else if (pemSaysEncrypted(privateKeyPath))
        return failLoad(api, context, error, keyFailure);
    // The key before the certificate: OpenSSL 3 refuses a key that does not
    // fit the certificate already loaded, which would name the key file as
    // unusable, while a certificate loaded over a foreign key drops that key,
    // so the check below names the mismatch.
    if (!api.SSL_CTX_use_PrivateKey_file ||
        api.SSL_CTX_use_PrivateKey_file(context, privateKeyPath.c_str(), kFileTypePem) != 1)
        return failLoad(api, context, error, keyFailure);
    bool certificateLoaded = false;
    if (api.SSL_CTX_use_certificate_chain_file) {
        certificateLoaded = api.SSL_CTX_use_certificate_chain_file(context, certificatePath.c_str()) == 1;
        if (!certificateLoaded)
            clearErrors(api);
    }
    if (!certificateLoaded && api.SSL_CTX_use_certificate_file)
        certificateLoaded = api.SSL_CTX_use_certificate_file(context, certificatePath.c_str(), kFileTypePem) == 1;
    if (!certificateLoaded)
        return failLoad(api, context, error, "Failed to load certificate: " + certificatePath);
    if (api.SSL_CTX_check_private_key && api.SSL_CTX_check_private_key(context) != 1)
        return failLoad(api, context, error, "Private key does not match certificate");
    if (api.SSL_CTX_ctrl)
        api.SSL_CTX_ctrl(context, kCredentialsCtrlSetMode, kCredentialsModePartialWrites, nullptr);
    return context;
}

ServerTlsContextSet* buildServerTlsContext(const std::vector<TlsCredential>& credentials, std::string& error)
{
    if (credentials.empty())
        return failBuild(nullptr, error, "No TLS certificate configured");
    RyOpenSslApi& api = RyOpenSslApi::current();
    RyString loadError;
    if (!api.load(loadError))
        return failBuild(nullptr, error, "OpenSSL libraries not found");
    if (!api.TLS_server_method)
        return failBuild(nullptr, error, "TLS_server_method not available");
    auto* set = new ServerTlsContextSet;
    set->api = &api;
    for (const TlsCredential& credential : credentials) {
        if (credential.certificatePath.empty() || credential.privateKeyPath.empty())
            continue;
        std::string loadFailure;
        RyOpenSslApi::SSL_CTX* context =
            loadServerTlsContext(&api, credential.certificatePath, credential.privateKeyPath, loadFailure);
        if (context == nullptr)
            return failBuild(set, error, loadFailure);
        set->contexts.push_back(context);
        const std::string name = normalizeSniHostName(credential.serverName);
        if (!name.empty())
            set->serverNames[name] = context;
        if (set->primary == nullptr || credential.isDefault)
            set->primary = context;
    }
    if (set->contexts.empty())
        return failBuild(set, error, "No valid TLS certificate configured");
    if (!set->serverNames.empty()) {
        if (!api.SSL_CTX_callback_ctrl || !api.SSL_get_servername || !api.SSL_set_SSL_CTX || !api.SSL_CTX_ctrl)
            return failBuild(set, error, "OpenSSL SNI symbols are not available");
        using Callback = int (*)(RyOpenSslApi::SSL*, int*, void*);
        const Callback callback = &sniServerNameCallback;
        if (api.SSL_CTX_callback_ctrl(set->primary, kCtrlSetServerNameCallback,
                                      reinterpret_cast<void (*)()>(callback)) == 0)
            return failBuild(set, error, "Unable to install TLS SNI callback");
        if (api.SSL_CTX_ctrl(set->primary, kCtrlSetServerNameArgument, 0, set) == 0)
            return failBuild(set, error, "Unable to install TLS SNI callback context");
    }
    return set;
}

int sniServerNameCallback(RyOpenSslApi::SSL* connection, int*, void* argument)
{
    auto* set = static_cast<ServerTlsContextSet*>(argument);
    if (set == nullptr || set->api == nullptr || !set->api->SSL_get_servername || !set->api->SSL_set_SSL_CTX)
        return 0;
    const char* name = set->api->SSL_get_servername(connection, kNameTypeHost);
    if (name == nullptr || *name == '\0')
        return 0;
    const auto found = set->serverNames.find(normalizeSniHostName(name));
    if (found != set->serverNames.end() && found->second != nullptr)
        set->api->SSL_set_SSL_CTX(connection, found->second);
    return 0;
}

std::string normalizeSniHostName(const std::string& name)
{
    std::string key = name;
    while (!key.empty() && (key.back() == '.' || isTrimmed(key.back())))
        key.pop_back();
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

// The TLS set-up the side-by-side TLS benchmarks share, so the framework and
// the plain baselines run like for like: the run-time OpenSSL table, one
// P-256 leaf for "localhost" made once per run with the `openssl` tool in a
// private temporary folder (removed at exit), and contexts pinned to TLS 1.3
// with TLS_AES_128_GCM_SHA256. Any thread; a table that does not load ends
// the program with its text.
#pragma once

#include "core/io/RyOpenSslApi.h"
#include "core/platform/crypto/LibraryLoader.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/platform/sock/BlockingTcpClient.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ry::bench {

// The loaded run-time table (the socket layer started once).
inline RyOpenSslApi& tlsApi()
{
    static RyOpenSslApi& table = []() -> RyOpenSslApi& {
        RyString error;
        if (!RyOpenSslApi::current().load(error)) {
            std::fprintf(stderr, "OpenSSL: %s\n", error.constData());
            std::abort();
        }
        ry::plat::startSocketLayerOnce();
        return RyOpenSslApi::current();
    }();
    return table;
}

struct TlsCertificate {
    std::string dir, cert, key;
    TlsCertificate()
    {
        std::string pattern = "/tmp/ry_tls_bench_XXXXXX";
        dir = ::mkdtemp(pattern.data());
        cert = dir + "/leaf.pem";
        key = dir + "/leaf.key";
        auto& run = ry::plat::proc::CommandRunner::host();
        run.run("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
        run.run("openssl", {"req", "-x509", "-new", "-key", key, "-subj", "/CN=localhost", "-days", "2", "-addext",
                            "subjectAltName=DNS:localhost", "-out", cert});
    }
    ~TlsCertificate()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TlsCertificate(const TlsCertificate&) = delete;
    TlsCertificate& operator=(const TlsCertificate&) = delete;
};

// The run's leaf, made on first use.
inline const TlsCertificate& tlsCertificate()
{
    static TlsCertificate certificate;
    return certificate;
}

// TLS 1.3 only, with the one cipher suite both sides measure.
inline void pinTls13(RyOpenSslApi::SSL_CTX* context)
{
    constexpr int kSetMinProto = 123;  // SSL_CTX_ctrl commands
    constexpr int kSetMaxProto = 124;
    constexpr long kTls13 = 0x0304;
    tlsApi().SSL_CTX_ctrl(context, kSetMinProto, kTls13, nullptr);
    tlsApi().SSL_CTX_ctrl(context, kSetMaxProto, kTls13, nullptr);
    using SetSuites = int (*)(RyOpenSslApi::SSL_CTX*, const char*);
    auto setSuites = reinterpret_cast<SetSuites>(
        ry::plat::LibraryLoader::system().symbol(tlsApi().libssl, "SSL_CTX_set_ciphersuites"));
    if (setSuites)
        setSuites(context, "TLS_AES_128_GCM_SHA256");
}

// A new server context with the leaf and its key; the caller frees it.
inline RyOpenSslApi::SSL_CTX* newTlsServerContext()
{
    constexpr int kFiletypePem = 1;
    RyOpenSslApi::SSL_CTX* context = tlsApi().SSL_CTX_new(tlsApi().TLS_server_method());
    tlsApi().SSL_CTX_use_certificate_file(context, tlsCertificate().cert.c_str(), kFiletypePem);
    tlsApi().SSL_CTX_use_PrivateKey_file(context, tlsCertificate().key.c_str(), kFiletypePem);
    pinTls13(context);
    return context;
}

// A new client context that verifies the peer against the leaf; the caller
// frees it.
inline RyOpenSslApi::SSL_CTX* newTlsClientContext()
{
    RyOpenSslApi::SSL_CTX* context = tlsApi().SSL_CTX_new(tlsApi().TLS_client_method());
    tlsApi().SSL_CTX_set_verify(context, 1, nullptr);
    tlsApi().SSL_CTX_load_verify_locations(context, tlsCertificate().cert.c_str(), nullptr);
    pinTls13(context);
    return context;
}

}  // namespace ry::bench

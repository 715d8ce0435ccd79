// Test support for TLS: a clean TLS environment per case, private folders,
// certificates made at test time, `openssl s_server` and the python TLS peer
// on loopback, and a blocking loopback connection.
//
// Certificates: TlsCertificates::get() makes them once per test process with
// the `openssl` tool in a mkdtemp folder (0700, keys 0600) and removes the
// folder at exit. No key or certificate is ever committed. Authorities CA-A
// and CA-B; leaves with P-256 keys:
//   localhostA  SAN DNS:localhost, IP:127.0.0.1, IP:::1, signed by CA-A
//   otherA      SAN DNS:other.test, signed by CA-A
//   localhostB  as localhostA, signed by CA-B
//   expiredA    as localhostA, signed by CA-A, already expired
// caDirA is a CA folder holding CA-A under its hash link ("<hash>.0").
//
// Threads: the test's own thread. Failures are reported with ADD_FAILURE and
// leave empty paths or a port of 0.
#pragma once

#include "core/platform/proc/ChildProcess.h"
#include "core/platform/proc/SecureEnvironment.h"
#include "core/platform/handle/UniqueFd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ry::test {

// Clears SSL_CERT_FILE, SSL_CERT_DIR, RY_SSL_PATH, RY_SSL_CA_FILE and
// RY_SSL_CA_DIR for one case and puts every variable it touched back.
class ScopedTlsEnvironment {
public:
    ScopedTlsEnvironment();
    ~ScopedTlsEnvironment();
    ScopedTlsEnvironment(const ScopedTlsEnvironment&) = delete;
    ScopedTlsEnvironment& operator=(const ScopedTlsEnvironment&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember_(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// A mkdtemp folder, removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct CertPair {
    std::string cert;
    std::string key;
};

struct TlsCertificates {
    std::string caA;
    std::string caB;
    std::string caDirA;
    CertPair localhostA;
    CertPair otherA;
    CertPair localhostB;
    CertPair expiredA;

    static const TlsCertificates& get();
};

// A child process serving on 127.0.0.1 that prints its port behind
// `marker` first; killed (with its group) and reaped when the object goes.
class PortedPeer {
public:
    PortedPeer(const std::string& program, std::vector<std::string> arguments, const std::string& marker);
    ~PortedPeer();
    PortedPeer(const PortedPeer&) = delete;
    PortedPeer& operator=(const PortedPeer&) = delete;

    // The listening port, 0 when the peer did not start.
    std::uint16_t port() const { return port_; }

private:
    ry::plat::proc::ChildProcess child_;
    ry::plat::UniqueFd input_;
    ry::plat::UniqueFd output_;
    ry::plat::UniqueFd cancel_;
    std::thread drain_;
    std::uint16_t port_ = 0;
};

// `openssl s_server` with an ephemeral port, read from its
// "ACCEPT 127.0.0.1:<port>" line. It serves up to `accepts` connections,
// then ends.
class OpensslServer : public PortedPeer {
public:
    OpensslServer(const CertPair& pair, int accepts, std::vector<std::string> extraArguments = {});
};

// tests/peers/tls_peer.py in `mode` ("echo", "burst", "starttls", "reset")
// with `pair`; further arguments (--end, --bytes, --connections) as given.
class PythonTlsPeer : public PortedPeer {
public:
    PythonTlsPeer(const std::string& mode, const CertPair& pair, std::vector<std::string> extraArguments = {});
};

// A blocking TCP connection to 127.0.0.1:`port` (-1 on failure), owned by
// the caller. Runs the socket layer's start-up first (SIGPIPE ignored).
// With `waitForConnect` false the socket is non-blocking and the connect
// may still be under way when it returns.
ry::plat::UniqueFd connectLoopback(std::uint16_t port, bool waitForConnect = true);

// Gives the process back its real secure-execution state when a case that
// forced one ends.
struct SecureModeReset {
    ~SecureModeReset() { ry::plat::TEST_setSecureExecution(std::nullopt); }
};

}  // namespace ry::test

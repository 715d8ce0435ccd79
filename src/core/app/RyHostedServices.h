// The services an RyHttpApp can host beside its routes (certificates by
// ACME, mail, authentication): their option blocks and the owned service
// objects.
//
// Only the defaults, the owned slots and the teardown order are built: no
// protocol runs here and no store is opened. HostedMailService and
// HostedAuthService hold exactly what their stop sequences touch, so that
// order is tested code; RyHttpApp::TEST_installHostedServices starts both.
// The fields without a default beyond empty are open for the services that
// will use them.
//
// Threads: the blocks are plain values. A service is made, started and
// stopped on its owner's thread; the mail worker thread touches only the
// worker members, behind workerMutex.
#pragma once

#include "core/base/RyMutex.h"
#include "core/io/SslContextTable.h"
#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/types/RyString.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

class RyTcpServer;

struct MailServiceOptions {
    RyString hostName;
    RyString domain;
    RyString serviceName = "mail";
    RyEmbeddedDbOptions store;
    std::uint16_t smtpPort = 25;
    std::uint16_t submissionPort = 587;
    std::uint16_t imapsPort = 993;
    std::uint64_t maxMessageBytes = 26214400;     // 25 MiB
    std::uint64_t maxMailboxBytes = 1073741824;   // 1 GiB
    std::uint64_t commandTimeoutMs = 30000;
    std::uint64_t deliveryRetryWindowMs = 432000000;  // 5 days
    std::uint64_t deliveryRetryIntervalMs = 300000;
    std::int32_t sessionIdleTimeoutMs = 60000;
    std::int32_t maxConnectionsPerClient = 8;
    RyString adminApiPath = "/api/admin/mail";
    bool requireTls = true;
    RyString adminToken;
    std::uint16_t relayPort = 0;
    RyString relayHost;
    RyString tlsCertificatePath;
    RyString tlsPrivateKeyPath;
    std::uint16_t submissionTlsPort = 0;
};

struct AcmeOptions {
    std::int32_t mode = 0;
    RyString contactEmail;
    RyString accountKeyPath;
    std::vector<RyString> domains;
    RyString storageDirectory;
    // Empty: nothing is requested. A program that uses ACME names its
    // certificate authority itself, so no outside address is built in.
    RyString directoryUrl;
    RyString serviceName = "acme";
    RyString certificatePath;
    RyString privateKeyPath;
    RyString challengeDirectory;
    std::uint16_t httpPort = 80;
    std::uint16_t httpsPort = 443;
};

struct AuthServiceOptions {
    RyString apiPath = "/api/auth";
    RyString serviceName = "auth";
    RyEmbeddedDbOptions store;
    RyString cookieName = "ry_auth";
    std::uint64_t sessionLifetimeMs = 604800000;  // 7 days
    std::int32_t minPasswordLength = 8;
    bool secureCookie = true;
    bool httpOnlyCookie = true;
    std::uint64_t failureWindowMs = 900000;
    std::uint64_t lockoutMs = 900000;
    std::uint64_t codeLifetimeMs = 300000;
    RyString issuer = "Ryvane";
    RyString signingKeyPath;
    RyString texts[9];
};

// The mail service's slots. Guards: `mutex` for running and the listeners'
// and set's slots; `workerMutex` for workerStop, waited on through
// workerWake by the worker.
class HostedMailService {
public:
    // Each step of stop() is passed to `record` when one is given.
    explicit HostedMailService(std::function<void(const char*)> record = {});
    // Stops when still running.
    ~HostedMailService();
    HostedMailService(const HostedMailService&) = delete;
    HostedMailService& operator=(const HostedMailService&) = delete;

    // Not running, no listener and no worker: closes the store and drops
    // the TLS reference under `mutex`. Otherwise clears running under
    // `mutex`, then without it: stops and joins the worker, closes each
    // listener, drops the TLS reference, closes the store.
    void stop();

    // Tests: three listeners on 127.0.0.1:0, the worker started (it calls
    // onFrameworkThreadStart and waits for its stop flag), `tls` adopted
    // (one reference), running set. False when a listener fails.
    bool TEST_start(ServerTlsContextSet* tls);
    bool workerRunning() const { return worker.joinable(); }

    RyMutex mutex;
    RyEmbeddedDb store;
    std::unique_ptr<RyTcpServer> listeners[3];
    ServerTlsContextSet* tls = nullptr;  // one reference while set
    std::thread worker;
    bool workerStop = false;
    RyMutex workerMutex;
    std::condition_variable_any workerWake;
    bool running = false;

private:
    void step_(const char* name) const;
    std::function<void(const char*)> record_;
};

// The authentication service's slots. `mapMutex` guards `entries` and
// `active`.
class HostedAuthService {
public:
    explicit HostedAuthService(std::function<void(const char*)> record = {});
    HostedAuthService(const HostedAuthService&) = delete;
    HostedAuthService& operator=(const HostedAuthService&) = delete;

    // Under mapMutex clears active and empties the map; then closes the
    // store (a store never opened is left alone).
    void stop();

    RyEmbeddedDb store;
    HostedMailService* mail = nullptr;  // cleared when the mail service goes
    RyMutex mapMutex;
    std::map<RyString, RyString> entries;
    bool active = false;

private:
    void step_(const char* name) const;
    std::function<void(const char*)> record_;
};

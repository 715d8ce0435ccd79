// HalvoCoordService: the coordination service. Without a sub-command it
// serves the HTTPS API until SIGINT or SIGTERM; `admin <words…>` runs one
// administrator command.
#include "core/base/RyLogStream.h"
#include "core/base/RyLogger.h"
#include "core/platform/fs/PrivateFile.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/io/RyServerTlsCredentials.h"
#include "core/io/RySslServer.h"
#include "core/io/http/RyHttpServer.h"
#include "core/platform/crypto/DevTlsCredentials.h"
#include "core/platform/thread/ThreadScheduling.h"
#include "core/runtime/RyThreadPool.h"
#include "core/runtime/RyTimer.h"
#include "server/coord/AdminCommand.h"
#include "server/coord/CoordClock.h"
#include "server/coord/CoordConfig.h"
#include "server/coord/CoordIdentity.h"
#include "server/coord/DeviceRegistry.h"
#include "server/coord/api/CoordApi.h"
#include "server/coord/hub/CoordHub.h"
#include "server/coord/hub/NotifiedChangeFeedWatcher.h"
#include "server/coord/hub/PollingChangeFeedWatcher.h"
#include "server/coord/store/postgres/PostgresCoordStore.h"
#include "server/coord/relay/CoordRelay.h"
#include "server/coord/signer/BundleSigner.h"
#include "server/coord/CoordStoreOpener.h"

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr std::int64_t kDayMs = 24ll * 3600 * 1000;
// HTTP sessions at once (a control channel leaves the count once upgraded):
// past it a connection is closed unanswered, so idle keep-alive clients
// cannot take every descriptor the process has.
constexpr std::uint64_t kMaxHttpSessions = 4096;

// Lines go to standard error (standard output carries the admin command's
// results) and, with a log file, there too.
bool setUpLogging(const CoordConfig& config)
{
    RyLogger& logger = RyLogger::instance();
    logger.setAppName("HalvoCoordService");
    logger.setVersion(kVersion);
    RyLogger::setConsoleEnabled(false);
    logger.addCallback([](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
    if (config.logFile.empty())
        return true;
    // Made private before the logger appends to it: lines name users and devices.
    const std::filesystem::path path(config.logFile);
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    ry::plat::UniqueFd fd;
    const ry::plat::PrivateFileOpen created = ry::plat::preparePrivateFolder(folder)
        ? ry::plat::createPrivateFile(folder, path.filename().string(), fd)
        : ry::plat::PrivateFileOpen::Failed;
    std::error_code ec;
    const auto permissions = std::filesystem::status(path, ec).permissions();
    if (created == ry::plat::PrivateFileOpen::Failed || ec ||
        (permissions & std::filesystem::perms(0077)) != std::filesystem::perms::none) {
        std::fprintf(stderr, "error: log file %s must be a private file in a private folder\n", config.logFile.c_str());
        return false;
    }
    logger.setLogFile(config.logFile);
    logger.setFileLoggingEnabled(true);
    return true;
}

struct TlsFiles {
    std::string cert;
    std::string key;
    std::string ca;  // dev profile only
};

// The certificate and key to serve: made in the data folder for "dev",
// the configured files for "prod". False with one line printed; the
// program exits 2 then.
bool prepareTls(const CoordConfig& config, TlsFiles& files)
{
    if (config.profile == "dev") {
        // The data folder first, private: made here as a parent of tls/ it
        // would take the umask's mode, and the store then refuses it.
        if (!ry::plat::preparePrivateFolder(config.dataDir)) {
            std::fprintf(stderr, "error: data folder %s is not private\n", config.dataDir.c_str());
            return false;
        }
        const std::string folder = config.dataDir + "/tls";
        std::string error;
        std::vector<std::string> hosts{"127.0.0.1", "::1", "localhost"};
        if (config.publicHost != "127.0.0.1" && config.publicHost != "::1" && config.publicHost != "localhost")
            hosts.push_back(config.publicHost);
        if (!ry::plat::makeDevTlsCredentials(folder, hosts, error)) {
            std::fprintf(stderr, "error: %s\n", error.c_str());
            return false;
        }
        files = {folder + "/server.pem", folder + "/server.key", folder + "/ca.pem"};
        return true;
    }
    if (config.tlsCertPath.empty() || config.tlsKeyPath.empty()) {
        std::fprintf(stderr, "error: profile prod needs --tls_cert_path and --tls_key_path\n");
        return false;
    }
    for (const std::string* path : {&config.tlsCertPath, &config.tlsKeyPath}) {
        if (!std::ifstream(*path, std::ios::binary).good()) {
            std::fprintf(stderr, "error: TLS file %s cannot be read\n", path->c_str());
            return false;
        }
    }
    std::error_code ec;
    const auto permissions = std::filesystem::status(config.tlsKeyPath, ec).permissions();
    if (ec || (permissions & std::filesystem::perms::others_read) != std::filesystem::perms::none) {
        std::fprintf(stderr, "error: TLS key %s must not be readable by others\n", config.tlsKeyPath.c_str());
        return false;
    }
    files = {config.tlsCertPath, config.tlsKeyPath, {}};
    return true;
}

int serve(CoordConfig config, const char* program)
{
    TlsFiles tls;
    if (!prepareTls(config, tls))
        return 2;
    // The application's console-control handler ends the loop on SIGINT and
    // SIGTERM.
    const char* const arguments[] = {program};
    RyCoreApplication application(1, arguments);
    // Each pool thread and each sign-in thread holds at most one store
    // connection; two more cover the main thread and the change feed.
    const int poolThreads = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    const SignInLane::Settings signInLane = SignInLane::defaultSettings();
    CoordResult<std::unique_ptr<CoordStore>> opened =
        CoordStoreOpener::open(config, poolThreads + signInLane.workers + 2);
    if (!opened.ok()) {
        RY_LOG_ERROR(nullptr) << opened.message;
        return 1;
    }
    std::unique_ptr<CoordStore> store = std::move(opened.value);
    const CoordResult<> sameInstance = CoordStoreOpener::checkInstance(*store, config);
    if (!sameInstance.ok()) {
        RY_LOG_ERROR(nullptr) << sameInstance.message;
        return 1;
    }
    const CoordClock clock;
    CoordIdentity::Settings identitySettings;
    identitySettings.sessionLifetimeMs = config.sessionLifetimeMs();
    identitySettings.maxSessionsPerUser = config.maxSessionsPerUser;
    CoordIdentity identity(*store, clock, identitySettings);
    DeviceRegistry::Settings registrySettings;
    registrySettings.deviceTokenLifetimeMs = config.deviceTokenLifetimeMs();
    registrySettings.quarantineMs = config.quarantineMs();
    DeviceRegistry registry(*store, clock, registrySettings);

    // Every handler makes blocking store calls, so they run on a pool; a
    // flood beyond the backlog is answered 503 instead of queueing.
    RyThreadPool pool;
    pool.setMaxThreadCount(poolThreads);
    auto server = std::make_unique<RyHttpServer>();
    RyHttpServerLimits limits;
    limits.maxBodyBytes = CoordApi::kReportLimit;
    limits.maxThreadPoolBacklog = 1024;
    limits.maxSessions = kMaxHttpSessions;
    server->setLimits(limits);
    server->setThreadPool(&pool);
    server->setDispatchMode(RyHttpDispatchMode::ThreadPool);
    CoordApi api(*store, identity, registry, clock, kVersion, signInLane);
    api.install(*server);
    // The relay answers from the address and port agents send to: they
    // take relay datagrams from there only.
    CoordRelay::Options relayOptions;
    relayOptions.host = RyString(config.relayHost);
    relayOptions.port = static_cast<std::uint16_t>(config.relayPort);
    relayOptions.ratePps = config.relayRatePps;
    relayOptions.rateMbps = config.relayRateMbps;
    // One socket per processor the service may run on.
    relayOptions.workers = std::min(ry::plat::availableProcessorCount(), CoordRelay::kMaxWorkers);
    CoordRelay relay(&clock, relayOptions);
    RyString relayError;
    if (!relay.start(&relayError)) {
        std::fprintf(stderr, "error: %s\n", relayError.toStdString().c_str());
        return 2;
    }
    config.relayPort = relay.localPort();
    RY_LOG_DEBUG(nullptr) << "UDP relay on " << config.relayHost << ":" << config.relayPort;

    // The control channels share the HTTPS port; their routes run inline.
    BundleSigner signer(*store, BundleSigner::Options{config.dataDir, std::int64_t(config.bundleLifetimeH) * 3600,
                                    config.instance});
    // PostgreSQL tells of each commit; the SQLite file is polled.
    std::unique_ptr<ChangeFeedWatcher> changes;
    if (auto* postgres = dynamic_cast<PostgresCoordStore*>(store.get()))
        changes = std::make_unique<NotifiedChangeFeedWatcher>(*store, postgres->connectionSettings(), pool,
            application.ioDispatcher());
    else
        changes = std::make_unique<PollingChangeFeedWatcher>(*store, pool);
    CoordHub::Options hubOptions;
    hubOptions.authTimeoutMs = config.authTimeoutMs;
    hubOptions.idleTimeoutMs = config.wsIdleTimeoutS * 1000;
    hubOptions.instance = config.instance;
    hubOptions.udpHost = config.relayHost;
    hubOptions.udpPort = config.relayPort;
    CoordHub hub(*store, clock, pool, hubOptions, CoordHub::Services{&relay, &signer, &registry, changes.get()});
    hub.install(*server);
    hub.startChangeFeed();
    std::string listenError;
    if (!server->listenTls(RyString(config.listen), static_cast<std::uint16_t>(config.port), tls.cert, tls.key,
            &listenError)) {
        std::fprintf(stderr, "error: %s\n", listenError.c_str());
        return 2;
    }
    config.port = server->sslServer()->boundPort();

    const CoordResult<> instance =
        store->saveInstance({config.instance, config.publicUrl(), config.relayHost, config.relayPort});
    if (!instance.ok()) {
        RY_LOG_ERROR(nullptr) << "instance not registered: " << instance.message;
        return 1;
    }
    // The change feed only has to cover a reader's outage; a day is plenty.
    // Dead sessions, tokens and quarantines go too, so sign-ins repeated for
    // ever do not grow the file for ever.
    auto prune = [&store, &clock] {
        const CoordResult<> pruned = store->pruneChanges(clock.nowMs() - kDayMs);
        if (!pruned.ok()) {
            RY_LOG_WARNING(nullptr) << "change feed not pruned: " << pruned.message;
        }
        const CoordResult<std::int64_t> expired = store->pruneExpired(clock.nowMs());
        if (!expired.ok()) {
            RY_LOG_WARNING(nullptr) << "expired rows not pruned: " << expired.message;
        }
    };
    prune();
    // Every half hour (the interval is in microseconds).
    const int timer = application.addTimer(prune, 1800 * 1000 * 1000, false);
    RY_LOG_DEBUG(nullptr) << "listening on https://" << config.listen << ":" << config.port << " base URL "
                          << config.publicUrl();
    if (!tls.ca.empty()) {
        RY_LOG_DEBUG(nullptr) << "development CA " << tls.ca << "; agents trust it with RY_SSL_CA_FILE=" << tls.ca
                              << " and the setting ws/ca_file=" << tls.ca;
    }
    RY_LOG_DEBUG(nullptr) << "HalvoCoordService " << kVersion << " store " << store->location() << " ready";
    application.exec();
    application.removeTimer(timer);
    changes->stop();
    // Agents told "going away" reconnect elsewhere at once instead of
    // waiting out a dead channel; a peer that never answers the close does
    // not hold the stop up for long.
    hub.closeAll(1001);
    bool drainEnded = false;
    RyTimer::singleShot(2000, [&drainEnded] { drainEnded = true; });
    while (hub.connectionCount() > 0 && !drainEnded)
        application.processEvents(true);
    server->close();
    server.reset();
    pool.waitForDone();
    store.reset();
    RY_LOG_DEBUG(nullptr) << "HalvoCoordService stopped";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The words and options are split here: the application's own parser
    // would glue bare words onto the option before them.
    std::vector<std::string> words;
    std::map<std::string, std::string> serviceOptions;
    std::map<std::string, std::string> commandOptions;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i] != nullptr ? argv[i] : "";
        if (argument.rfind("--", 0) != 0 || argument.size() == 2) {
            words.push_back(argument);
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const std::string value = equals == std::string::npos ? "true" : argument.substr(equals + 1);
        (CoordConfig::isOption(name) ? serviceOptions : commandOptions)[name] = value;
    }
    const bool admin = !words.empty() && words.front() == "admin";
    if (!admin && !words.empty()) {
        std::fprintf(stderr, "error: unexpected argument %s (sub-command: admin)\n", words.front().c_str());
        return 2;
    }
    if (!admin && !commandOptions.empty()) {
        std::fprintf(stderr, "error: unknown option --%s\n", commandOptions.begin()->first.c_str());
        return 2;
    }
    const CoordResult<CoordConfig> config = CoordConfig::parse(serviceOptions);
    if (!config.ok()) {
        std::fprintf(stderr, "error: %s\n", config.message.c_str());
        return 2;
    }
    if (!setUpLogging(config.value))
        return 1;
    if (!admin)
        return serve(config.value, argv[0]);

    words.erase(words.begin());
    CoordResult<std::unique_ptr<CoordStore>> opened = CoordStoreOpener::open(config.value, 2);
    if (!opened.ok()) {
        std::fprintf(stderr, "error: %s\n", opened.message.c_str());
        return 1;
    }
    const CoordClock clock;
    AdminCommand command(*opened.value, clock, config.value);
    const int code = command.run(words, commandOptions, std::cin, std::cout, std::cerr);
    std::cout.flush();
    return code;
}

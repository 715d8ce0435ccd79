// HalvoCoordService: the coordination service. Without a sub-command it
// serves (so far: opens the store, registers its instance and waits for
// SIGINT or SIGTERM); `admin <words…>` runs one administrator command.
#include "core/base/RyLogStream.h"
#include "core/base/RyLogger.h"
#include "core/platform/fs/PrivateFile.h"
#include "core/runtime/RyCoreApplication.h"
#include "server/coord/AdminCommand.h"
#include "server/coord/CoordClock.h"
#include "server/coord/CoordConfig.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr std::int64_t kDayMs = 24ll * 3600 * 1000;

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

int serve(const CoordConfig& config, const char* program)
{
    // The application's console-control handler ends the loop on SIGINT and
    // SIGTERM.
    const char* const arguments[] = {program};
    RyCoreApplication application(1, arguments);
    SqliteCoordStore::Options options;
    options.dataDir = config.dataDir;
    CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
    if (!opened.ok()) {
        RY_LOG_ERROR(nullptr) << opened.message;
        return 1;
    }
    std::unique_ptr<SqliteCoordStore> store = std::move(opened.value);
    const CoordClock clock;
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
    RY_LOG_DEBUG(nullptr) << "HalvoCoordService " << kVersion << " store " << store->location() << " ready";
    application.exec();
    application.removeTimer(timer);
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
    SqliteCoordStore::Options options;
    options.dataDir = config.value.dataDir;
    CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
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

// ry_launch_unit: a framework program that behaves like a managed unit.
//
// Reads --sys, --ns, --name, --config_file, --config_root and --duration_ms,
// prints one JSON start line {"argv", "config" (the parsed file or null),
// "pid", "env": {RY_LAUNCH_CONTROL_TOKEN, RY_CRASH_DUMPS, RY_PARENT_PID}}
// and then does what "params" of its configuration file asks:
//   "lines": N / "stderrLines": N  numbered lines "line <i>" / "err <i>"
//   "longLine": N                  N bytes ('x') without a line feed
//   "levels": true                 one framework log line per level
//   "ticker": true                 "tick <i>" once a second
//   "exitCode" with "exitAfterMs"  ends with that code after that time
//   "crash": true                  SIGSEGV with core dumps off (139)
//   "ignoreTerm": true             SIGTERM does not end it
//   "bindPort": P                  holds 127.0.0.1:P; exit 98 when taken
//   "publish": true                a remote object of its sys, ns and name
//   "hang": true                   stops serving its loop
// It ends at --duration_ms when that is above 0. Bad "params" print
// "ERROR <text>" and exit 2.
#include "core/base/RyLogStream.h"
#include "core/object/RyObject.h"
#include "core/remote/RyRemoteObject.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string optionValue(int argc, char** argv, const std::string& key)
{
    const std::string prefix = "--" + key + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, prefix.size(), prefix) == 0)
            return arg.substr(prefix.size());
    }
    return std::string();
}

RyJsonValue envValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? RyJsonValue(value) : RyJsonValue();
}

int fail(const std::string& text)
{
    std::printf("ERROR %s\n", text.c_str());
    std::fflush(stdout);
    return 2;
}

void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // The environment as the launcher handed it, before the application's
    // start-up clears the re-arm variables.
    RyJsonObject env;
    env.insert("RY_LAUNCH_CONTROL_TOKEN", envValue("RY_LAUNCH_CONTROL_TOKEN"));
    env.insert("RY_CRASH_DUMPS", envValue("RY_CRASH_DUMPS"));
    env.insert("RY_PARENT_PID", envValue("RY_PARENT_PID"));

    RyCoreApplication app(argc, argv);
    const std::string configFile = optionValue(argc, argv, "config_file");
    RyJsonValue config;
    if (!configFile.empty()) {
        std::ifstream in(configFile, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        RyJsonDocument document;
        RyString error;
        if (!in || !document.parse(RyString(text.str()), error))
            return fail("cannot read config file " + configFile);
        config = document.root();
    }
    RyJsonArray argvJson;
    for (int i = 0; i < argc; ++i)
        argvJson.append(RyJsonValue(argv[i]));
    RyJsonObject start;
    start.insert("argv", RyJsonValue(argvJson));
    start.insert("config", config);
    start.insert("pid", RyJsonValue(static_cast<int>(::getpid())));
    start.insert("env", RyJsonValue(env));
    writeAll(1, RyJsonDocument(RyJsonValue(start)).toJson(0).toStdString() + "\n");

    const RyJsonObject params = config.isObject() ? config.toObject().at("params").toObject() : RyJsonObject();
    if (config.isObject() && config.toObject().contains("params") && !config.toObject().at("params").isObject())
        return fail("params must be an object");

    if (params.at("crash").toBool()) {
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
    if (params.contains("bindPort")) {
        const int port = params.at("bindPort").toInt();
        if (port <= 0 || port > 65535)
            return fail("bindPort out of range");
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            return 98;
    }
    if (params.at("ignoreTerm").toBool())
        std::signal(SIGTERM, SIG_IGN);

    std::string out;
    for (int i = 0; i < params.at("lines").toInt(); ++i)
        out += "line " + std::to_string(i) + "\n";
    writeAll(1, out);
    std::string err;
    for (int i = 0; i < params.at("stderrLines").toInt(); ++i)
        err += "err " + std::to_string(i) + "\n";
    writeAll(2, err);
    if (params.contains("longLine"))
        writeAll(1, std::string(static_cast<std::size_t>(std::max(0, params.at("longLine").toInt())), 'x'));
    if (params.at("levels").toBool()) {
        RY_LOG_DEBUG("") << "unit debug";
        RY_LOG_WARNING("") << "unit warning";
        RY_LOG_ERROR("") << "unit error";
    }

    std::unique_ptr<RyRemoteObject> published;
    if (params.at("publish").toBool())
        published = std::make_unique<RyRemoteObject>(RyString(optionValue(argc, argv, "sys")),
                                                     RyString(optionValue(argc, argv, "ns")),
                                                     RyString(optionValue(argc, argv, "name")));
    RyTimer ticker(1000, nullptr);
    int ticks = 0;
    if (params.at("ticker").toBool()) {
        connectToFunctionSlot(&ticker, "timeout", [&ticks] { writeAll(1, "tick " + std::to_string(ticks++) + "\n"); });
        ticker.start();
    }
    if (params.contains("exitCode")) {
        const int code = params.at("exitCode").toInt();
        RyTimer::singleShot(std::max(0, params.at("exitAfterMs").toInt()), [&app, code] {
            app.setExitCode(code);
            app.quit();
        });
    }
    if (params.at("hang").toBool())
        RyTimer::singleShot(0, [] {
            for (;;)
                ::pause();
        });
    const int duration = std::atoi(optionValue(argc, argv, "duration_ms").c_str());
    if (duration > 0)
        RyTimer::singleShot(duration, [&app] { app.quit(); });
    return app.exec();
}

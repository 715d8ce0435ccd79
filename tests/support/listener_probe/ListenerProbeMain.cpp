// ry_listener_probe: a RyTcpServer in a process whose descriptor table is
// small, for the descriptor-exhaustion test.
//
// Lowers its own RLIMIT_NOFILE to 64 before building its application,
// listens on 127.0.0.1 port 0 and prints "PORT <n>"; accepted connections
// are kept. Commands on standard input, one a line, each answered with one
// line:
//   fill   open descriptors until the table is full   "FILLED <count>"
//   free   close them again                           "FREED <count>"
//   cpu    user plus system CPU time so far           "CPU <microseconds>"
//   stats  connections accepted, "accept failed: 10024" lines, suppression
//          warnings                                   "STATS <a> <f> <w>"
// It ends when its standard input closes.
#include "core/io/RyTcpServer.h"
#include "core/io/RyTcpSocket.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyLogger.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
    }
    RyCoreApplication app(argc, argv);

    std::atomic<int> failures{0};
    std::atomic<int> warnings{0};
    RyLogger::instance().addCallback([&](const std::string& line) {
        if (line.find("accept failed: 10024") != std::string::npos)
            ++failures;
        if (line.find("[RyTcpServer] accept failures suppressed: ") != std::string::npos)
            ++warnings;
    });

    RyTcpServer server;
    std::vector<RyTcpSocket*> accepted;
    RyObject::connectLambda(&server, &RyTcpServer::newConnection, [&] {
        while (RyTcpSocket* s = server.nextPendingConnection())
            accepted.push_back(s);
    });
    if (!server.listen("127.0.0.1", 0)) {
        std::printf("LISTEN FAILED\n");
        return 3;
    }
    std::printf("PORT %u\n", static_cast<unsigned>(server.boundPort()));
    std::fflush(stdout);

    std::vector<int> filled;
    auto answer = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    auto run = [&](const std::string& command) {
        if (command == "fill") {
            for (;;) {
                const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    break;
                filled.push_back(fd);
            }
            answer("FILLED " + std::to_string(filled.size()));
        } else if (command == "free") {
            const std::size_t n = filled.size();
            for (int fd : filled)
                ::close(fd);
            filled.clear();
            answer("FREED " + std::to_string(n));
        } else if (command == "cpu") {
            rusage u{};
            ::getrusage(RUSAGE_SELF, &u);
            const long long us = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec
                                 + u.ru_stime.tv_usec;
            answer("CPU " + std::to_string(us));
        } else if (command == "stats") {
            answer("STATS " + std::to_string(accepted.size()) + " " + std::to_string(failures.load()) + " "
                   + std::to_string(warnings.load()));
        } else {
            answer("UNKNOWN " + command);
        }
    };

    // The reader only hands commands to the loop thread.
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line))
            app.postEvent([&run, line] { run(line); });
        app.quit();
    });
    app.exec();
    reader.join();
    for (RyTcpSocket* s : accepted)
        delete s;
    return 0;
}

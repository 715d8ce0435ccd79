/*
 * Runs the Python client on a worker thread and hands over its text after a join. The thread fills
 * output_ and then sets done_, while pid_ lets stop() signal the child.
 */
#include "LaunchSseReader.h"

#include "LaunchProgramRun.h"
#include "LaunchTestSupport.h"

#include <csignal>
#include <sstream>

namespace launchtest {

std::vector<RyJsonObject> sseRows(const std::string& output)
{
    std::vector<RyJsonObject> rows;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] == '{')
            rows.push_back(parseObject(line));
    return rows;
}

SseReader::SseReader(std::uint16_t port, const std::vector<std::string>& options)
{
    std::vector<std::string> argv{"python3", std::string(RY_TEST_PEERS_DIR) + "/sse_client.py", "--port",
                                  std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    // Started in the constructor body, when the members the thread uses already exist; argv is
    // copied because the local ends first.
    thread_ = std::thread([this, argv] {
        std::string out;
        runCommand(argv, out, &pid_);
        output_ = out;
        done_ = true;
    });
}

void SseReader::stop()
{
    const int pid = pid_.load();
    // The pid is 0 before the spawn and after the output ends, and kill() with 0 would signal the
    // test's whole process group.
    if (pid > 0)
        ::kill(pid, SIGTERM);
}

SseReader::~SseReader()
{
    if (thread_.joinable())
        thread_.join();
}

std::vector<RyJsonObject> SseReader::rows()
{
    return sseRows(output());
}

std::string SseReader::output()
{
    // The join makes the plain string output_ readable here; later calls skip it.
    if (thread_.joinable())
        thread_.join();
    return output_;
}

}  // namespace launchtest

#include "LaunchProgramRun.h"

namespace launchtest {

namespace {

// How long a tool run (curl, python3, the program's one-shot commands) may take.
constexpr std::chrono::milliseconds kCommandLimit{120000};
// How much of its output a failure shows.
constexpr std::size_t kCommandTailBytes = 2000;

}  // namespace

int runCommand(const std::vector<std::string>& argv, std::string& output, std::atomic<int>* childPid)
{
    output.clear();
    int out[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> copy = argv;
    std::vector<char*> raw;
    for (std::string& a : copy)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return -1;
    }
    if (childPid != nullptr)
        childPid->store(pid);
    // A tool run ends by itself; past the limit it fails the test with what
    // it printed and is killed, so a hang of it is no hang of the suite.
    const std::chrono::milliseconds limit = ry::test::scaledLimit(kCommandLimit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{out[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            ADD_FAILURE() << argv.front() << " did not end within " << limit.count() << " ms; its output:\n"
                          << output.substr(output.size() > kCommandTailBytes ? output.size() - kCommandTailBytes : 0);
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // A zombie's pid is never reused, so a signal sent before this point
    // reaches this child or nobody.
    if (childPid != nullptr)
        childPid->store(0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace launchtest

// Runs a system tool (ip, nft, resolvectl, ...) to its end and captures what
// it prints.
//
// The program comes only from /usr/sbin, /usr/bin, /sbin or /bin, never
// through PATH; the arguments go to it unchanged, never through a shell; its
// environment is just that PATH and LC_ALL=C. It is started through the
// process spawner like every child (own group, parent-death signal). A run
// over its time limit is killed with its whole group and fails.
//
// While the calling thread's CommandCancel (CommandCancel.h) is raised, run()
// starts nothing and answers errorNumber 1223; raised during a run, it kills
// the tool's group and answers 1223 with started set.
//
// Threads: run() from any thread; it blocks until the tool ended. The class is
// a forwarding base: a fake overrides run() to stand in for the host.
// current() is what the framework's callers use: the host's runner unless a
// test installed another (installing is not synchronised with running
// commands; tests install first).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ry::plat::proc {

struct CommandResult {
    bool started = false;    // the tool ran at all
    bool timedOut = false;   // killed at the time limit
    int exitCode = -1;       // when it ended by itself: its code (128 + N for signal N)
    int errorNumber = 0;     // why it did not start or was stopped: framework number (1223: cancelled)
    std::string output;      // standard output and error as they came, at most kMaxOutput bytes
    bool succeeded() const noexcept { return started && !timedOut && exitCode == 0; }
};

class CommandRunner {
public:
    static constexpr int kDefaultTimeoutMs = 5000;
    static constexpr std::size_t kMaxOutput = 1u << 20;

    virtual ~CommandRunner() = default;

    // The real runner.
    static CommandRunner& host();
    static CommandRunner& current();
    // Makes `runner` current (null: the host's) and answers the previous one
    // (null when that was the host's); the caller keeps ownership and
    // restores the previous one afterwards.
    static CommandRunner* TEST_install(CommandRunner* runner);

    // `program` is a bare name looked up in the four folders in order, or an
    // absolute path inside one of them; anything else does not start (2).
    virtual CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                              int timeoutMs = kDefaultTimeoutMs);
};

}  // namespace ry::plat::proc

// A python3 test peer (tests/peers/*.py) run as a child process.
//
// The peer prints "PORT <n>" first; the constructor waits for that line (at
// most 30 s, scaled to the build) and fails the test when it never comes,
// saying whether the peer ended; the peer is stopped then. The child's standard
// input is a pipe held here: a peer exits when it closes, so a crashed test
// leaves none behind. stop() (also run by the destructor) closes it, sends
// SIGTERM, and SIGKILL when the peer is still there after 2 s, then reaps it.
//
// Threads: the test's own thread. Not copyable.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ry::test {

// Absolute paths of the peers and the interpreter.
std::string tcpPeerScript();
std::string udpPeerScript();
inline constexpr const char* kPython = "/usr/bin/python3";

class PeerProcess {
public:
    // `interpreter` runs the script (python3 unbuffered by default).
    PeerProcess(const std::string& script, const std::vector<std::string>& arguments,
                const std::string& interpreter = kPython);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // 0 when the peer did not start.
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    // The next line the peer prints, without its newline; "" after
    // `timeoutMs` (scaled to the build) or at the end of its output.
    std::string readLine(int timeoutMs = 10000);

    // Writes `line` and a newline to the peer's standard input; false when
    // it could not be written whole.
    bool writeLine(const std::string& line);

    void stop();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::uint16_t port_ = 0;
};

}  // namespace ry::test

// HalvoMcpBridgeAgent run as a user runs it, for the program tests.
//
// The binary (RY_MCP_BRIDGE_PATH) starts with the given options in a
// mkdtemp working folder that also serves as HOME and TMPDIR; standard
// output and error are read apart. Every wait has a hang bound and fails the
// test with what was seen when it passes. The destructor kills and reaps a
// child still running and removes the folder.
//
// freeLoopbackPort() binds 127.0.0.1:0, reads the port and closes it, so a
// start can race another process for it: startListening() retries once
// after an exit 2 with "Unable to start on".
//
// Threads: the test's own thread. Not copyable.
#pragma once

#include "core/platform/proc/ChildProcess.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ry::test {

std::uint16_t freeLoopbackPort();
// What a shell command (loopback only) wrote to its standard output.
std::string commandOutput(const std::string& command);
// The whole file, or "" when it cannot be read.
std::string fileText(const std::string& path);

class McpBridgeProcess {
public:
    McpBridgeProcess();
    ~McpBridgeProcess();
    McpBridgeProcess(const McpBridgeProcess&) = delete;
    McpBridgeProcess& operator=(const McpBridgeProcess&) = delete;

    // The working folder; relative option paths are taken from it.
    const std::string& folder() const { return folder_; }
    // Writes `text` to folder()/name with `mode`; the full path.
    std::string writeFile(const std::string& name, const std::string& text, unsigned mode = 0600) const;

    // Starts the binary with `arguments`; with a `prefix`, that program
    // (prefix[0]) runs instead with the rest of it, then `arguments`: a
    // wrapper such as "script" given the bridge's command line itself.
    // False when it could not be started.
    bool start(const std::vector<std::string>& arguments, const std::vector<std::string>& prefix = {});
    // start, then waits for the start line; retries once when the start
    // failed with "Unable to start on" (a lost port race). True once
    // "[McpBridge] listening on" was read.
    bool startListening(const std::vector<std::string>& arguments);

    // Waits until the stream ("out" or "err") holds `text`; false after
    // `limitMs`.
    bool waitFor(const std::string& stream, const std::string& text, int limitMs = 20000);
    // The exit code once the child ended (reaped), or -1 after `limitMs`.
    int waitExit(int limitMs = 20000);
    // SIGTERM / SIGINT to the child.
    void terminate();
    void interrupt();

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    bool running() const { return child_.valid(); }
    // The child's process id, 0 before a start.
    std::uint32_t pid() const { return child_.pid(); }

private:
    void pump_(int waitMs);
    void closePipes_();

    std::string folder_;
    ry::plat::proc::ChildProcess child_;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    int exitCode_ = -1;
};

}  // namespace ry::test

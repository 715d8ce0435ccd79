// The two-process fixture: one running ry_ipc_peer (or another peer program), spawned with posix_spawn
// (never fork, since the layer's threads may run in the test process), found
// by its build path (RY_IPC_PEER_PATH, a compile definition of the test
// program).
//
// Lines go to the peer's stdin and come from its stdout; a line that does not
// arrive within 30 s fails the test with the sub-command's name. The
// destructor kills the peer with SIGKILL by its pid and reaps it. One owner,
// one thread.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace ry::test {

class IpcPeer {
public:
    // `args` starts with the sub-command; `environment` holds "NAME=value"
    // entries that replace or add to this process's environment for the peer.
    explicit IpcPeer(std::vector<std::string> args, std::vector<std::string> environment = {});
    // Another peer program speaking lines the same way (a stand-in server).
    struct Program {
        std::string path;
    };
    IpcPeer(Program program, std::vector<std::string> args, std::vector<std::string> environment = {});
    ~IpcPeer();
    IpcPeer(const IpcPeer&) = delete;
    IpcPeer& operator=(const IpcPeer&) = delete;

    bool started() const { return pid_ > 0; }
    void send(const std::string& line);
    std::string readLine();
    // Closes the peer's stdin (it then exits) and waits: the exit code, or
    // 128 + the signal that ended it.
    int finish();
    // Waits without closing stdin.
    int wait();
    void kill();
    pid_t pid() const { return pid_; }

private:
    std::string command_;
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string pending_;
    bool reaped_ = false;
    int status_ = -1;
};

}  // namespace ry::test

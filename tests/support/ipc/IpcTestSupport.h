// Test support for the named-object tests: a private scope directory for the
// whole test program, forked peers that talk in lines, unique object names and
// a probe of the descriptors an exec'd child inherits.
//
// The scope: before the first test, RY_IPC_DIR is pointed at a fresh mkdtemp
// folder (children inherit it); the folder is removed after the last test.
#pragma once

#include "support/fdprobe/ExecFdProbe.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ry::test {

// The scope directory of this test program.
const std::string& ipcTestDirectory();

// A name no other test of this program uses: prefix + pid + counter.
std::string uniqueIpcName(const std::string& prefix);

// A forked peer. The body runs in the child with a line link to the parent and
// its return value becomes the exit code; a child whose command stream ends
// (the parent went away) exits at once. The destructor kills (SIGKILL) and
// reaps a peer still running. Fork only where the test process has no other
// threads.
class ForkedChild {
public:
    class Link {
    public:
        // Next command line (without '\n'); exits the child at end of file.
        std::string readLine();
        void writeLine(const std::string& line);

    private:
        friend class ForkedChild;
        int in_ = -1;
        int out_ = -1;
        std::string pending_;
    };
    using Body = std::function<int(Link&)>;

    explicit ForkedChild(const Body& body);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    void send(const std::string& line);
    // The child's next line; adds a test failure naming `what` and answers ""
    // when none arrives within 30 s (a hang fails loudly, it is not timed).
    std::string readLine(const std::string& what);
    // Waits for the end: the exit code, or 128 + the signal that ended it.
    int wait();
    void kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string pending_;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs `body` in a forked child and answers its exit code (128 + signal).
int runInChild(const std::function<int()>& body);

}  // namespace ry::test

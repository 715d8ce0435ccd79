// A peer program for the X tests (xclip, xwininfo): started with the test's
// DISPLAY, its standard input read from a file holding `input` and its
// standard output written to a file, both in a private folder.
//
// exitDescriptor() becomes readable when the peer ends, so a test can wait
// for that beside the X connection without sleeping. stop() and resume()
// freeze and thaw it (an owner that answers late). The destructor kills a
// peer still running, by its pid, and reaps it.
//
// Threads: the test thread only.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace ry::test {

class PeerProcess {
public:
    PeerProcess(const std::vector<std::string>& argv, const std::string& input = std::string());
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const noexcept { return pid_ > 0; }
    int exitDescriptor() const noexcept { return pidfd_; }
    // Reaps the peer when it ended; true from then on.
    bool finished();
    // SIGSTOP, returning once the peer is stopped; SIGCONT. False when the
    // peer is gone.
    bool stop();
    bool resume();
    // What the peer wrote so far.
    std::string output() const;
    static bool available(const std::string& path);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    std::string folder_;
};

}  // namespace ry::test

/*
 * Starts a script as a child process with its standard input and output on two pipes, then talks
 * to it one text line at a time. The constructor spawns the child and uses readLine() itself to
 * fetch the announced port, so that line is already consumed when a test begins reading. Bytes
 * read past a newline wait in a buffer shared by successive readLine() calls. A descriptor or pid
 * of -1 means "not held", which lets stop() run after a partial start or a second time.
 */
#include "support/net/PeerProcess.h"

#include "support/wait/TestDeadline.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ry::test {

namespace {

// How long a peer may take to print its port: python's start with the
// peer's imports took over 10 s on a machine loaded far past its cores.
constexpr int kPortLimitMs = 30000;

}  // namespace

std::string tcpPeerScript()
{
    return RY_TEST_PEERS_DIR "/tcp_peer.py";
}

std::string udpPeerScript()
{
    return RY_TEST_PEERS_DIR "/udp_peer.py";
}

PeerProcess::PeerProcess(const std::string& script, const std::vector<std::string>& arguments,
                         const std::string& interpreter)
{
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps the child from inheriting the parent's pipe ends; with its own copy of
    // the write end it would never see its input close. The dup2 copies on 0 and 1 do not carry
    // the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes for the peer";
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    std::vector<std::string> argv{interpreter};
    // Python block-buffers output to a pipe, so without -u the port line could sit unseen in the
    // child.
    if (interpreter == kPython)
        argv.push_back("-u");
    argv.push_back(script);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    // The raw pointers borrow the strings' storage, so argv must not change until the spawn
    // returns.
    for (std::string& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, interpreter.c_str(), &actions, nullptr, raw.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (rc != 0) {
        // posix_spawn returns the error number, and pid_ may hold anything after a failure; -1
        // keeps stop() from signalling it.
        pid_ = -1;
        ADD_FAILURE() << "the peer " << script << " did not start: " << rc;
        return;
    }
    const std::string first = readLine(kPortLimitMs);
    if (first.rfind("PORT ", 0) != 0) {
        int status = 0;
        const bool ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        // The child is reaped by now, so its pid may be reused and must not be signalled.
        if (ended)
            pid_ = -1;
        ADD_FAILURE() << "the peer " << script << " never printed its port within "
                      << scaledLimit(std::chrono::milliseconds(kPortLimitMs)).count() << " ms (got \"" << first << "\""
                      << (ended ? (WIFEXITED(status) ? ", it exited with " + std::to_string(WEXITSTATUS(status))
                                                     : ", a signal ended it: " + std::to_string(WTERMSIG(status)))
                                : std::string(", still running"))
                      << ")";
        stop();
        return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
}

PeerProcess::~PeerProcess()
{
    stop();
}

std::string PeerProcess::readLine(int timeoutMs)
{
    // One deadline covers the whole call, so interrupted polls and partial lines do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + scaledLimit(std::chrono::milliseconds(timeoutMs));
    for (;;) {
        const auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (output_ < 0 || left <= 0)
            return {};
        pollfd p{output_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char chunk[512];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        // An unfinished line stays in buffered_, and a later call can complete it.
        if (n <= 0)
            return {};
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool PeerProcess::writeLine(const std::string& line)
{
    if (input_ < 0)
        return false;
    const std::string data = line + "\n";
    std::size_t done = 0;
    // A pipe may accept only part of the data, so the loop resumes at the first unwritten byte.
    while (done < data.size()) {
        const ssize_t n = ::write(input_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void PeerProcess::stop()
{
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool gone = false;
        // 200 polls of 10 ms give the 2 s of grace.
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // Complete lines already buffered can still be read after this; then readLine() returns "".
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
}

}  // namespace ry::test
